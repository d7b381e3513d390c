import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { domRoot } from '../../test/domRoot';

const bridge = vi.hoisted(() => ({ GetProject: vi.fn() }));
vi.mock('../../bridge', () => bridge);

import { useEditorStore } from '../../stores/editorStore';
import { useProjectStore } from '../../stores/projectStore';
import { useSubtitleJobStore } from '../../stores/subtitleJobStore';
import type { Project } from '../../types/models';
import { useProgressDialogShown } from './SubtitleProgressDialog';
import { useSubtitleJobFollow } from './useSubtitleJobFollow';

const project = (status: string, extra: Partial<Project> = {}) =>
  ({
    id: 'p1',
    name: 'v.mp4',
    status: 'analyzed',
    subtitles: [],
    tracks: [],
    analysisSteps: { subtitle_remove: { status } },
    ...extra,
  }) as Project;

let shown: boolean[] = [];
function Editor() {
  const p = useProjectStore((s) => s.currentProject)!;
  useSubtitleJobFollow(p);
  shown.push(useProgressDialogShown(p));
  return null;
}

const dom = domRoot();

beforeEach(() => {
  vi.useFakeTimers();
  shown = [];
  bridge.GetProject.mockReset();
  useEditorStore.setState({ processingMode: 'speech' });
  useSubtitleJobStore.getState().reset('p1');
  dom.mount();
});

afterEach(() => {
  dom.unmount();
  vi.useRealTimers();
});

describe('following a subtitle step', () => {
  it('ends the progress dialog of a project opened while removal runs, in the speech mode', async () => {
    bridge.GetProject.mockResolvedValueOnce(project('processing'))
      .mockRejectedValueOnce('connection refused')
      .mockResolvedValueOnce(project('completed', { subtitleRemovedVideoPath: '/p/removed.mp4' }));
    useProjectStore.getState().openProject(project('processing'));
    await act(async () => dom.root.render(<Editor />));
    expect(shown.at(-1)).toBe(true);
    expect(bridge.GetProject).toHaveBeenCalledTimes(1);
    // The next read waits a second after the answer; a failed read keeps following.
    await act(async () => vi.advanceTimersByTime(1000));
    expect(useSubtitleJobStore.getState().connectionLost).toBe(true);
    await act(async () => vi.advanceTimersByTime(1000));
    expect(bridge.GetProject).toHaveBeenCalledTimes(3);
    expect(shown.at(-1)).toBe(false);
    expect(useSubtitleJobStore.getState().completion).toEqual({ job: 'remove', path: '/p/removed.mp4' });
    expect(useProjectStore.getState().currentProject?.subtitleRemovedVideoPath).toBe('/p/removed.mp4');
    await act(async () => vi.advanceTimersByTime(5000));
    expect(bridge.GetProject).toHaveBeenCalledTimes(3);
  });

  it('copies only the steps while the step runs', async () => {
    bridge.GetProject.mockResolvedValue(project('processing', { name: 'renamed elsewhere' }));
    useProjectStore.getState().openProject(project('pending'));
    await act(async () => dom.root.render(<Editor />));
    const open = useProjectStore.getState().currentProject!;
    expect(open.analysisSteps?.subtitle_remove.status).toBe('processing');
    expect(open.name).toBe('v.mp4');
  });
});
