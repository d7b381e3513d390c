import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  GetSeriesAutoStatus: vi.fn(),
  GetSeriesLanguageProjects: vi.fn(),
  GetSeriesProjectSummaries: vi.fn(),
  ListSeries: vi.fn(),
  StartSeriesAutoMode: vi.fn(),
  StartSeriesAIProcess: vi.fn(),
}));
vi.mock('../bridge/seriesMethods', () => bridge);

import type { Series } from '../types/models';
import { seriesStatusLabel, tableStatus } from '../screens/series/seriesLogic';
import { useSeriesStore } from './seriesStore';

const series = (id: string, s: Partial<Series> = {}): Series =>
  ({
    id,
    name: id,
    projectIds: ['e1'],
    totalDuration: 0,
    status: 'processing',
    srcLang: 'zh',
    tgtLang: 'en',
    createdAt: '',
    ...s,
  }) as Series;

describe('series store', () => {
  beforeEach(() => {
    useSeriesStore.setState({
      seriesList: [],
      currentSeries: null,
      currentSeriesProjects: [],
      languageProjects: [],
      autoStatus: null,
      error: '',
    });
    bridge.GetSeriesProjectSummaries.mockResolvedValue([]);
    bridge.GetSeriesLanguageProjects.mockResolvedValue([]);
    bridge.GetSeriesAutoStatus.mockRejectedValue('offline');
  });

  it('a stopped run without a status shows the series as paused in the table', () => {
    useSeriesStore.setState({ seriesList: [series('a'), series('b')] });
    useSeriesStore.getState().setAutoStatus({ seriesId: 'a', autoModeStatus: 'stopped' });
    const [a, b] = useSeriesStore.getState().seriesList;
    expect(seriesStatusLabel(tableStatus(a))).toBe('已暂停');
    expect(a.status).toBe('paused');
    expect(b.status).toBe('processing');
  });

  it('drops an episode load overtaken by a later one or by another series', async () => {
    let answerFirst: (v: unknown) => void = () => undefined;
    bridge.GetSeriesProjectSummaries.mockImplementationOnce(() => new Promise((r) => (answerFirst = r)));
    useSeriesStore.setState({ currentSeries: series('a') });
    const first = useSeriesStore.getState().loadSeriesProjects('a');
    bridge.GetSeriesProjectSummaries.mockResolvedValueOnce([{ id: 'new' }]);
    await useSeriesStore.getState().loadSeriesProjects('a');
    answerFirst([{ id: 'old' }]);
    await first;
    expect(useSeriesStore.getState().currentSeriesProjects.map((p) => p.id)).toEqual(['new']);
  });

  it('keeps the selected language while the series still has it', async () => {
    useSeriesStore.getState().openSeries(series('a', { tgtLangs: ['en', 'ja'] }));
    expect(useSeriesStore.getState().selectedTargetLang).toBe('en');
    useSeriesStore.getState().setSelectedTargetLang('ja');
    await useSeriesStore.getState().loadSeriesProjects('a');
    expect(useSeriesStore.getState().selectedTargetLang).toBe('ja');
  });

  it('a failed list load says so', async () => {
    bridge.ListSeries.mockRejectedValueOnce('boom');
    await useSeriesStore.getState().loadSeriesList();
    expect(useSeriesStore.getState().error).toBe('加载剧集列表失败');
  });
});
