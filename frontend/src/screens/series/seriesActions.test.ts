import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  GetProject: vi.fn(),
  SaveProject: vi.fn(async () => null),
  DeleteSeries: vi.fn(async () => null),
}));
vi.mock('../../bridge', () => bridge);
vi.mock('../../bridge/seriesMethods', () => ({}));

import { useProjectStore } from '../../stores/projectStore';
import { useSeriesStore } from '../../stores/seriesStore';
import type { Project, Series } from '../../types/models';
import { useDialogStore } from '../../stores/dialogStore';
import { eventually } from '../../test/eventually';
import { deleteSeries, openEpisode, saveOpenProject } from './seriesActions';

const project = (p: Partial<Project>) => ({ id: 'e1', name: 'ep1', status: 'analyzed', ...p }) as Project;

describe('episode actions', () => {
  beforeEach(() => {
    bridge.GetProject.mockReset();
    bridge.SaveProject.mockClear();
    useProjectStore.setState({ currentProject: null, mainProject: null });
    useSeriesStore.setState({ currentSeries: { id: 's', status: 'created' } as Series, autoStatus: null });
  });

  it('opens the language project of the episode, else the episode itself', async () => {
    const episode = project({ langChildren: [{ lang: 'ja', projectId: 'e1-ja' }] });
    bridge.GetProject.mockImplementation(async (id: string) =>
      id === 'e1' ? episode : project({ id, isLangChild: true, parentId: 'e1', tgtLang: 'ja' }),
    );
    await openEpisode('e1', 'ja');
    expect(useProjectStore.getState().currentProject?.id).toBe('e1-ja');
    expect(useProjectStore.getState().mainProject?.id).toBe('e1');
    await openEpisode('e1', 'en');
    expect(useProjectStore.getState().currentProject?.id).toBe('e1');
  });

  it('does not write the editor copy over episodes a running series is changing', async () => {
    useProjectStore.setState({ currentProject: project({}) });
    useSeriesStore.setState({ autoStatus: { seriesId: 's', autoModeStatus: 'running' } as never });
    await saveOpenProject();
    expect(bridge.SaveProject).not.toHaveBeenCalled();
    useSeriesStore.setState({ autoStatus: { seriesId: 's', autoModeStatus: 'stopped' } as never });
    await saveOpenProject();
    expect(bridge.SaveProject).toHaveBeenCalledTimes(1);
  });
});

describe('deleting a series', () => {
  it('asks with the focus on 取消; a refusal deletes nothing, a yes deletes and reloads the list', async () => {
    const loadSeriesList = vi.fn(async () => {});
    useSeriesStore.setState({ loadSeriesList });
    const series = { id: 's1', name: '短剧一' } as Series;
    const refused = deleteSeries(series);
    await eventually(() =>
      expect(useDialogStore.getState().message).toBe('确定要删除系列“短剧一”及其所有分集吗？此操作不可恢复。'),
    );
    // Enter alone must not delete the series for good.
    expect(useDialogStore.getState().refuseByDefault).toBe(true);
    useDialogStore.getState().close(false);
    await refused;
    expect(bridge.DeleteSeries).not.toHaveBeenCalled();

    const accepted = deleteSeries(series);
    await eventually(() => expect(useDialogStore.getState().type).toBe('confirm'));
    useDialogStore.getState().close(true);
    await accepted;
    expect(bridge.DeleteSeries).toHaveBeenCalledExactlyOnceWith('s1');
    expect(loadSeriesList).toHaveBeenCalled();
  });
});
