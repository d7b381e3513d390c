import { beforeEach, describe, expect, it, vi } from 'vitest';

const exportBridge = vi.hoisted(() => ({
  ExportVideo: vi.fn(async (_id: string, _options: unknown) => 'task'),
  ExportSRT: vi.fn(),
  ExportToJianying: vi.fn(),
  ExportToJianyingBatch: vi.fn(),
}));
const lipsyncBridge = vi.hoisted(() => ({
  SelectDirectory: vi.fn(async (_title: string) => ''),
  SaveLipSyncResult: vi.fn(async (_from: string, _to: string) => null),
}));
const methods = vi.hoisted(() => ({
  GetProject: vi.fn(),
  SaveProject: vi.fn(async () => null),
  OpenFileInExplorer: vi.fn(),
  OpenProjectFolder: vi.fn(),
}));
const alerts = vi.hoisted(() => ({
  showAlert: vi.fn(async (_m: string) => true),
  showConfirm: vi.fn(async (_m: string, _o?: unknown) => true),
}));
const toasts = vi.hoisted(() => ({ info: vi.fn(), success: vi.fn(), error: vi.fn() }));
vi.mock('../bridge/exportMethods', () => exportBridge);
vi.mock('../bridge/lipsyncMethods', () => lipsyncBridge);
vi.mock('../bridge/methods', () => methods);
vi.mock('./dialogStore', () => alerts);
vi.mock('../lib/toast', () => ({ toast: toasts }));

import { DEFAULT_EXPORT_STYLE, exportSubtitleStyle, redubExportQuestion } from '../screens/export/exportLogic';
import type { Project, SubtitleItem } from '../types/models';
import { useExportStore } from './exportStore';
import { useProjectStore } from './projectStore';

const line = (fields: Partial<SubtitleItem> = {}) =>
  ({
    id: 'l1',
    isBgm: false,
    textOriginal: '你好',
    textTranslated: 'hello',
    originalTextOriginal: '你好',
    originalTextTranslated: 'hello',
    cloneAudioPath: '/d/1.wav',
    ...fields,
  }) as SubtitleItem;

const project = (id: string, fields: Partial<Project> = {}) =>
  ({ id, name: id, srcLang: 'zh', tgtLang: 'en', subtitles: [line()], tracks: [], ...fields }) as unknown as Project;

function family(children: Project[]) {
  const main = project('main', {
    langChildren: children.map((c) => ({ lang: c.tgtLang, projectId: c.id, name: c.name })),
  });
  methods.GetProject.mockImplementation(async (id: string) => {
    const found = children.find((c) => c.id === id);
    if (!found) throw 'not found';
    return found;
  });
  useProjectStore.setState({ currentProject: children[0], mainProject: main });
}

const status = (projectId: string, status: string, fields: Record<string, unknown> = {}) =>
  useExportStore.getState().onStatus({ taskId: 't-' + projectId, projectId, status, progress: 0, ...fields } as never);

beforeEach(() => {
  vi.clearAllMocks();
  useExportStore.getState().reset();
  useProjectStore.setState({ currentProject: null, mainProject: null });
});

describe('burnt subtitle style', () => {
  it('takes the default for a field that is 0, empty or missing, and sends no other field', () => {
    expect(
      exportSubtitleStyle({ fontSize: 0, color: '', fontFamily: 'Noto', shadow: { color: '#000' } } as never),
    ).toEqual({
      ...DEFAULT_EXPORT_STYLE,
      fontFamily: 'Noto',
    });
    expect(exportSubtitleStyle(undefined)).toEqual(DEFAULT_EXPORT_STYLE);
    expect(exportSubtitleStyle({ fontSize: 40, y: 70 } as never)).toMatchObject({ fontSize: 40, y: 70, x: 50 });
  });

  it('sends the first line style with defaults and the fixed options', async () => {
    const p = project('p1', {
      subtitles: [line({ style: { fontSize: 0, color: '#FF0000' } as never }), line({ id: 'l2' })],
    });
    useProjectStore.setState({ currentProject: p });
    await useExportStore.getState().exportCurrent('normal');
    expect(methods.SaveProject).toHaveBeenCalledWith(p);
    expect(exportBridge.ExportVideo).toHaveBeenCalledWith('p1', {
      format: 'mp4',
      burnSubtitle: true,
      useOriginalAudio: false,
      exportSubtitleFile: true,
      subtitleStyle: { ...DEFAULT_EXPORT_STYLE, color: '#FF0000' },
      videoCodec: '',
      audioCodec: '',
      quality: 0,
      outputPath: '',
    });

    const bare = project('p2', { subtitles: [line({ style: undefined })] });
    useProjectStore.setState({ currentProject: bare });
    useExportStore.getState().reset();
    await useExportStore.getState().exportCurrent('originalAudio');
    const options = exportBridge.ExportVideo.mock.calls[1][1] as { subtitleStyle: unknown; useOriginalAudio: boolean };
    expect(options.subtitleStyle).toEqual(DEFAULT_EXPORT_STYLE);
    expect(options.useOriginalAudio).toBe(true);
  });
});

describe('single export', () => {
  it('refuses a project without translated lines, but the original-audio mode takes recognised text', async () => {
    useProjectStore.setState({ currentProject: project('p1', { subtitles: [line({ textTranslated: '  ' })] }) });
    await useExportStore.getState().exportCurrent('normal');
    expect(alerts.showAlert).toHaveBeenCalledWith('项目还没有翻译字幕，请先执行翻译获取字幕后再导出');
    expect(exportBridge.ExportVideo).not.toHaveBeenCalled();
    await useExportStore.getState().exportCurrent('originalAudio');
    expect(exportBridge.ExportVideo).toHaveBeenCalledTimes(1);
  });

  it('queues a project without dubbing after telling so, then follows its own events only', async () => {
    useProjectStore.setState({ currentProject: project('p1', { subtitles: [line({ cloneAudioPath: '' })] }) });
    await useExportStore.getState().exportCurrent('normal');
    expect(toasts.info).toHaveBeenCalledWith('当前项目未生成配音，将使用原始音频导出', { duration: 4000 });
    expect(useExportStore.getState()).toMatchObject({ exporting: true, message: '正在排队导出', progress: 0 });

    status('other', 'completed', { resultUrl: '/x.mp4' });
    expect(useExportStore.getState().result.shown).toBe(false);
    status('p1', 'processing', { progress: 40, message: '正在合成视频' });
    expect(useExportStore.getState()).toMatchObject({ progress: 40, message: '正在合成视频' });
    status('p1', 'completed', { progress: 100, resultUrl: '/out/p1.mp4' });
    expect(useExportStore.getState()).toMatchObject({
      exporting: false,
      result: { shown: true, success: true, message: '视频导出成功！', filePath: '/out/p1.mp4' },
    });
  });

  it('shows a failed task and a refused call', async () => {
    useProjectStore.setState({ currentProject: project('p1') });
    await useExportStore.getState().exportCurrent('normal');
    status('p1', 'failed');
    expect(useExportStore.getState().result).toMatchObject({
      shown: true,
      success: false,
      message: '导出失败: 未知错误',
    });

    exportBridge.ExportVideo.mockRejectedValueOnce('项目正在分析，请等待当前任务完成后再试');
    useExportStore.getState().closeResult();
    await useExportStore.getState().exportCurrent('normal');
    expect(alerts.showAlert).toHaveBeenCalledWith('导出失败: 项目正在分析，请等待当前任务完成后再试');
    expect(useExportStore.getState().exporting).toBe(false);
  });
});

describe('all-language export', () => {
  const three = () => [project('c-en'), project('c-ja', { tgtLang: 'ja' }), project('c-fr', { tgtLang: 'fr' })];

  it('exports nothing when one of three languages lacks translated lines', async () => {
    const children = three();
    children[2] = project('c-fr', { tgtLang: 'fr', subtitles: [line({ textTranslated: '' })] });
    family(children);
    await useExportStore.getState().exportAllLanguages('normal');
    expect(alerts.showAlert).toHaveBeenCalledWith('有 1/3 个语种还没有翻译字幕，请先执行翻译获取字幕后再导出');
    expect(exportBridge.ExportVideo).not.toHaveBeenCalled();
    expect(useExportStore.getState().exporting).toBe(false);
  });

  it('summarises three tasks with one failure once the third reports, with the mean progress meanwhile', async () => {
    family(three());
    await useExportStore.getState().exportAllLanguages('normal');
    expect(exportBridge.ExportVideo.mock.calls.map((c) => c[0])).toEqual(['c-en', 'c-ja', 'c-fr']);
    // Only the open project is saved before its export.
    expect(methods.SaveProject).toHaveBeenCalledTimes(1);
    expect(useExportStore.getState()).toMatchObject({ expected: 3, exporting: true });

    status('c-en', 'processing', { progress: 50 });
    status('c-ja', 'processing', { progress: 25 });
    expect(useExportStore.getState().progress).toBe(25);
    status('c-en', 'completed', { resultUrl: '/o/en.mp4' });
    status('c-ja', 'failed', { error: '编码失败' });
    expect(useExportStore.getState().result.shown).toBe(false);
    expect(useExportStore.getState().progress).toBe(33);
    status('c-fr', 'completed', { resultUrl: '/o/fr.mp4' });
    const s = useExportStore.getState();
    expect(s.result).toEqual({
      shown: true,
      success: true,
      message: '导出完成：2 成功，1 失败',
      filePath: '/o/en.mp4',
    });
    expect(s.exporting).toBe(false);
    expect(s.rows.map((r) => [r.lang, r.status, r.progress, r.error ?? ''])).toEqual([
      ['en', 'completed', 100, ''],
      ['ja', 'failed', 0, '编码失败'],
      ['fr', 'completed', 100, ''],
    ]);
  });

  it('reports all succeeded, and copies every video with its SRT into the chosen folder', async () => {
    family(three());
    await useExportStore.getState().exportAllLanguages('originalAudio');
    for (const l of ['en', 'ja', 'fr']) status('c-' + l, 'completed', { resultUrl: `/proj/${l}/out ${l}.mp4` });
    expect(useExportStore.getState().result.message).toBe('全部 3 个语种导出成功');
    expect(useExportStore.getState().lastAllMode).toBe('originalAudio');

    lipsyncBridge.SelectDirectory.mockResolvedValueOnce('');
    await useExportStore.getState().saveAllResults();
    expect(lipsyncBridge.SaveLipSyncResult).not.toHaveBeenCalled();

    lipsyncBridge.SelectDirectory.mockResolvedValueOnce('/chosen');
    await useExportStore.getState().saveAllResults();
    expect(lipsyncBridge.SelectDirectory).toHaveBeenCalledWith('选择所有导出视频的保存文件夹', 'write');
    expect(lipsyncBridge.SaveLipSyncResult.mock.calls.slice(0, 2)).toEqual([
      ['/proj/en/out en.mp4', '/chosen/out en.mp4'],
      ['/proj/en/字幕文件/out en.srt', '/chosen/字幕文件/out en.srt'],
    ]);
    expect(lipsyncBridge.SaveLipSyncResult).toHaveBeenCalledTimes(6);
    expect(toasts.success).toHaveBeenCalledWith('已保存 3 个视频，附带 SRT 保存在“字幕文件”子目录');
  });

  it('all failed reads as a failure', async () => {
    family(three());
    await useExportStore.getState().exportAllLanguages('normal');
    for (const l of ['en', 'ja', 'fr']) status('c-' + l, 'failed');
    expect(useExportStore.getState().result).toMatchObject({ success: false, message: '全部 3 个语种导出失败' });
  });
});

describe('lines edited since their dubbing', () => {
  const edited = (id: string) => line({ id, textTranslated: 'hi there' });
  const family2 = () => {
    const en = project('c-en', { subtitles: [line(), edited('a'), edited('b')] });
    const ja = project('c-ja', { tgtLang: 'ja', subtitles: [line()] });
    const fr = project('c-fr', { tgtLang: 'fr', subtitles: [edited('c')] });
    family([en, ja, fr]);
  };

  it.each([
    [
      [{ name: '', count: 1 }],
      0,
      '有 1 条字幕已修改，需要重新配音。现在导出，视频中这些字幕仍是修改前的配音，是否继续导出？',
    ],
    [
      [
        { name: '英语', count: 2 },
        { name: '日语', count: 0 },
        { name: '法语', count: 1 },
      ],
      0,
      '有 3 条字幕已修改，需要重新配音（英语 2 条、法语 1 条）。现在导出，视频中这些字幕仍是修改前的配音，是否继续导出？',
    ],
    [
      [
        { name: '英语', count: 2 },
        { name: '英语', count: 1 },
        { name: '日语', count: 4 },
      ],
      2,
      '2 集中有 7 条字幕已修改，需要重新配音（英语 3 条、日语 4 条）。现在导出，视频中这些字幕仍是修改前的配音，是否继续导出？',
    ],
    [[{ name: '英语', count: 0 }], 0, ''],
  ])('the question names how many lines: %j', (parts, episodes, want) => {
    expect(redubExportQuestion(parts, episodes)).toBe(want);
  });

  it('a dubbed export of the open project asks first, on 取消; a refusal exports nothing', async () => {
    useProjectStore.setState({ currentProject: project('p1', { subtitles: [line(), edited('l2')] }) });
    alerts.showConfirm.mockResolvedValueOnce(false);
    await useExportStore.getState().exportCurrent('normal');
    expect(alerts.showConfirm).toHaveBeenCalledWith(redubExportQuestion([{ name: '', count: 1 }]), {
      refuseByDefault: true,
    });
    expect(exportBridge.ExportVideo).not.toHaveBeenCalled();
    expect(useExportStore.getState().exporting).toBe(false);

    await useExportStore.getState().exportCurrent('normal');
    expect(exportBridge.ExportVideo).toHaveBeenCalledTimes(1);
    // Without the dubbing nothing is out of date.
    alerts.showConfirm.mockClear();
    await useExportStore.getState().exportCurrent('originalAudio');
    expect(alerts.showConfirm).not.toHaveBeenCalled();
  });

  it('the all-language export names the languages, and a refusal queues none', async () => {
    family2();
    useExportStore.getState().setNameOf((c) => ({ en: '英语', ja: '日语', fr: '法语' })[c] ?? c);
    alerts.showConfirm.mockResolvedValueOnce(false);
    await useExportStore.getState().exportAllLanguages('normal');
    expect(alerts.showConfirm.mock.calls[0][0]).toBe(
      '有 3 条字幕已修改，需要重新配音（英语 2 条、法语 1 条）。现在导出，视频中这些字幕仍是修改前的配音，是否继续导出？',
    );
    expect(exportBridge.ExportVideo).not.toHaveBeenCalled();
    expect(useExportStore.getState()).toMatchObject({ exporting: false, rows: [] });

    alerts.showConfirm.mockClear();
    await useExportStore.getState().exportLanguage({ lang: 'fr', projectId: 'c-fr' } as never, 'normal');
    expect(alerts.showConfirm.mock.calls[0][0]).toBe(
      '有 1 条字幕已修改，需要重新配音（法语 1 条）。现在导出，视频中这些字幕仍是修改前的配音，是否继续导出？',
    );
    expect(exportBridge.ExportVideo).toHaveBeenCalledWith('c-fr', expect.anything());
  });
});

describe('Jianying drafts of all languages', () => {
  it('counts every requested language, also those the reply left out', async () => {
    family([project('c-en', { name: '' }), project('c-ja', { tgtLang: 'ja' }), project('c-fr', { tgtLang: 'fr' })]);
    exportBridge.ExportToJianyingBatch.mockResolvedValueOnce([
      { project_id: 'c-en', success: true, message: '', draft_path: '/drafts/en' },
      { project_id: 'c-ja', success: true, message: '', draft_path: '/drafts/ja' },
    ]);
    await useExportStore.getState().exportDraftAll();
    expect(exportBridge.ExportToJianyingBatch).toHaveBeenCalledWith(
      ['c-en', 'c-ja', 'c-fr'],
      ['未命名项目', 'c-ja', 'c-fr'],
    );
    const s = useExportStore.getState();
    expect(s.result).toMatchObject({
      shown: true,
      success: true,
      message: '部分导出完成：2 成功，1 失败',
      filePath: '/drafts/en',
    });
    expect(s.rows.map((r) => r.status)).toEqual(['completed', 'completed', 'failed']);
  });

  it('names the first failure when none succeeded', async () => {
    family([project('c-en'), project('c-ja', { tgtLang: 'ja' })]);
    exportBridge.ExportToJianyingBatch.mockResolvedValueOnce([
      { project_id: 'c-en', success: false, message: '草稿目录不可写', draft_path: '' },
      { project_id: 'c-ja', success: false, message: '', draft_path: '' },
    ]);
    await useExportStore.getState().exportDraftAll();
    expect(useExportStore.getState().result).toMatchObject({ success: false, message: '导出失败: 草稿目录不可写' });
  });

  it('a single draft always sends the font size 24', async () => {
    useProjectStore.setState({ currentProject: project('p1', { name: '' }) });
    exportBridge.ExportToJianying.mockResolvedValueOnce('/drafts/p1');
    await useExportStore.getState().exportDraft();
    expect(exportBridge.ExportToJianying).toHaveBeenCalledWith('p1', '未命名项目', 24);
    expect(useExportStore.getState().result).toMatchObject({
      success: true,
      message: '剪映草稿导出成功！',
      filePath: '/drafts/p1',
    });
  });
});

describe('subtitle files', () => {
  it('asks once with "auto" for a project without children and reports what was written', async () => {
    useProjectStore.setState({ currentProject: project('p1') });
    exportBridge.ExportSRT.mockResolvedValueOnce({
      files: [{ kind: 'source', path: '/p1/字幕文件/a.srt' }],
      error: '',
    });
    await useExportStore.getState().exportSubtitleFiles();
    expect(exportBridge.ExportSRT).toHaveBeenCalledTimes(1);
    expect(exportBridge.ExportSRT).toHaveBeenCalledWith('p1', 'auto');
    expect(useExportStore.getState().subtitleResult.rows).toEqual([
      { srcLang: 'zh', tgtLang: 'en', files: [{ kind: 'source', path: '/p1/字幕文件/a.srt' }], error: '' },
    ]);
    expect(toasts.error).not.toHaveBeenCalled();
  });

  it('says so when no language wrote a file', async () => {
    family([project('c-en'), project('c-ja', { tgtLang: 'ja' })]);
    exportBridge.ExportSRT.mockResolvedValueOnce({ files: null, error: '' }).mockRejectedValueOnce('服务未就绪');
    await useExportStore.getState().exportSubtitleFiles();
    expect(useExportStore.getState().subtitleResult.rows.map((r) => r.error)).toEqual([
      '没有可导出的字幕',
      '服务未就绪',
    ]);
    expect(toasts.error).toHaveBeenCalledWith('字幕导出失败，请查看各语种的错误信息');
  });
});
