import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  ExportSeries: vi.fn(async (_id: string, _options: unknown) => null),
  GetSeriesLanguageProjects: vi.fn(),
  OpenFolder: vi.fn(),
  subscribe: vi.fn(() => () => {}),
}));
vi.mock('../../bridge', () => bridge);

import { useDialogStore } from '../../stores/dialogStore';
import { useSeriesExportStore } from '../../stores/seriesExportStore';
import { eventually } from '../../test/eventually';
import type { Project, SeriesLanguageProject, SubtitleItem } from '../../types/models';
import { exportSeries } from './SeriesExport';

const stale = (id: string) =>
  ({ id, textTranslated: 'Hi', originalTextTranslated: 'Hello', cloneAudioPath: `/d/${id}.wav` }) as SubtitleItem;
const cell = (episodeId: string, language: string, subtitles: SubtitleItem[], ready = true) =>
  ({
    episodeId,
    language,
    ready,
    project: { id: `${episodeId}-${language}`, subtitles } as Project,
  }) as SeriesLanguageProject;
const names: Record<string, string> = { en: '英语', ja: '日语' };
const nameOf = (code: string) => names[code] ?? code;

beforeEach(() => {
  vi.clearAllMocks();
  useSeriesExportStore.getState().finish('s1');
  bridge.GetSeriesLanguageProjects.mockResolvedValue([
    cell('e1', 'en', [stale('a'), stale('b')]),
    cell('e1', 'ja', []),
    cell('e2', 'en', []),
    cell('e2', 'ja', [stale('c')]),
    // A language project not made yet is not exported.
    cell('e3', 'ja', [stale('d')], false),
  ]);
});

describe('the batch export of a series with lines edited since their dubbing', () => {
  it('asks first, naming the lines, on 取消; a refusal exports nothing', async () => {
    const refused = exportSeries('s1', false, nameOf);
    await eventually(() =>
      expect(useDialogStore.getState().message).toBe(
        '2 集中有 3 条字幕已修改，需要重新配音（英语 2 条、日语 1 条）。现在导出，视频中这些字幕仍是修改前的配音，是否继续导出？',
      ),
    );
    expect(useDialogStore.getState().refuseByDefault).toBe(true);
    useDialogStore.getState().close(false);
    await refused;
    expect(bridge.ExportSeries).not.toHaveBeenCalled();
    expect(useSeriesExportStore.getState().phase).toBe('idle');

    const accepted = exportSeries('s1', false, nameOf);
    await eventually(() => expect(useDialogStore.getState().type).toBe('confirm'));
    useDialogStore.getState().close(true);
    await accepted;
    expect(bridge.ExportSeries).toHaveBeenCalledWith('s1', expect.objectContaining({ useOriginalAudio: false }));
  });

  it('with the original audio, or nothing edited, it exports without a question', async () => {
    await exportSeries('s1', true, nameOf);
    expect(bridge.ExportSeries).toHaveBeenCalledTimes(1);
    useSeriesExportStore.getState().finish('s1');
    bridge.GetSeriesLanguageProjects.mockResolvedValue([cell('e1', 'en', [])]);
    await exportSeries('s1', false, nameOf);
    expect(bridge.ExportSeries).toHaveBeenCalledTimes(2);
    expect(useDialogStore.getState().type).toBe('');
  });
});
