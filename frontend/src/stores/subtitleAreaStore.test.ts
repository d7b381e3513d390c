import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({ SetSubtitleAreas: vi.fn() }));
vi.mock('../bridge/subtitleMethods', () => bridge);
const toasts = vi.hoisted(() => ({ error: vi.fn() }));
vi.mock('../lib/toast', () => ({ toast: toasts }));

import type { Project } from '../types/models';
import { useEditorStore } from './editorStore';
import { useProjectStore } from './projectStore';
import { useSubtitleAreaStore } from './subtitleAreaStore';

const stored = { xMin: 0, xMax: 1280, yMin: 475, yMax: 533 };
const drawn = { xMin: 100, xMax: 900, yMin: 500, yMax: 600 };

beforeEach(() => {
  bridge.SetSubtitleAreas.mockReset();
  toasts.error.mockReset();
  useProjectStore.setState({ currentProject: { id: 'p1', subtitleAreas: [stored] } as Project });
  useSubtitleAreaStore.getState().load('p1', [stored]);
  useEditorStore.setState({ processingMode: 'remove' });
});

describe('subtitle area store', () => {
  it('goes back to speech recognition when the last area is deleted, and saves the empty list', async () => {
    bridge.SetSubtitleAreas.mockResolvedValue({ id: 'p1', subtitleAreas: [] });
    await useSubtitleAreaStore.getState().commit([]);
    expect(useEditorStore.getState().processingMode).toBe('speech');
    expect(bridge.SetSubtitleAreas).toHaveBeenCalledWith('p1', []);
    expect(useProjectStore.getState().currentProject?.subtitleAreas).toEqual([]);
  });

  it('shows a change at once and puts the stored areas back when its save fails', async () => {
    let reject!: (e: string) => void;
    bridge.SetSubtitleAreas.mockReturnValue(new Promise((_, r) => (reject = r)));
    const done = useSubtitleAreaStore.getState().commit([drawn]);
    expect(useSubtitleAreaStore.getState()).toMatchObject({ areas: [drawn], saving: true });
    reject('disk full');
    await done;
    expect(useSubtitleAreaStore.getState()).toMatchObject({ areas: [stored], saving: false });
    expect(useEditorStore.getState().processingMode).toBe('remove');
    expect(toasts.error).toHaveBeenCalledWith('保存字幕区域失败：disk full');
  });
});
