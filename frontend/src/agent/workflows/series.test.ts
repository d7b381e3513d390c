import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from './fakeBridge.testkit';

const holder = vi.hoisted(() => ({ bridge: null as unknown as FakeBridge }));
vi.mock('../../bridge', async () => {
  const { createFakeBridge } = await import('./fakeBridge.testkit');
  holder.bridge = createFakeBridge();
  return holder.bridge.module;
});

import { drive } from './fakeBridge.testkit';
import type { WorkflowProgressReport } from '../types';
import { isAbortError } from './common';
import { SERIES_STAGES, runSeriesWorkflow, seriesStagesFor, type SeriesRequest } from './series';

type Loose = Record<string, any>;
const bridge = () => holder.bridge;

const FILES = ['/videos/剧集/ep1.mp4', '/videos/剧集/ep2.mp4', '/videos/剧集/ep3.mp4'];

let reports: WorkflowProgressReport[];
let autoStatus: Loose[]; // answers of GetSeriesAutoStatus in turn; the last one repeats

const request = (extra: Partial<SeriesRequest> = {}): SeriesRequest => ({
  runId: 'r1',
  dir: '/videos/剧集/',
  files: [...FILES],
  srcLang: 'zh',
  sourceLanguageConfirmed: true,
  tgtLangs: ['en', ' ja', 'en', ''],
  dubbingModel: 'qk-v01',
  serviceMode: 'local',
  ...extra,
});

const episodes = () =>
  FILES.map((path, i) => ({
    id: `e${i + 1}`,
    name: `ep${i + 1}.mp4`,
    videoPath: path,
    status: 'dubbed',
    langChildren: [
      { lang: 'en', projectId: `e${i + 1}-en` },
      { lang: 'ja', projectId: `e${i + 1}-ja` },
    ],
  }));

const run = (req: SeriesRequest, signal = new AbortController().signal) =>
  drive(runSeriesWorkflow(req, signal, (r) => reports.push(r)));

beforeEach(() => {
  vi.useFakeTimers();
  bridge().reset();
  reports = [];
  autoStatus = [
    { autoModeStatus: '' },
    { autoModeStatus: 'running', autoModeStep: 'translation', currentEpisodeIndex: 1 },
    { autoModeStatus: 'completed' },
  ];
  const h = bridge().handlers;
  h.ScanVideoDirectory = () => [...FILES];
  h.CreateProjectFromPath = (name: string) => ({ id: `e${name.slice(2, 3)}`, name, status: 'media_ready' });
  h.GetProject = (id: string) => ({ id, status: 'media_ready' });
  h.CreateSeries = (name: string, ids: string[]) => ({ id: 's1', name, projectIds: ids });
  h.GetSeriesProjectSummaries = () => episodes();
  h.GetSeriesAutoStatus = () => ({
    seriesId: 's1',
    totalCount: 3,
    failedCount: 0,
    ...(autoStatus.length > 1 ? autoStatus.shift() : autoStatus[0]),
  });
  h.StartSeriesAIProcess = () => null;
  h.StopSeriesAutoMode = () => null;
  h.ExportVideo = (projectId: string) => `t-${projectId}`;
  h.GetExportStatus = (taskId: string) =>
    taskId === 't-e2-ja'
      ? { id: taskId, status: 'failed', error: '编码失败' }
      : { id: taskId, status: 'completed', progress: 100, resultURL: `/out/${taskId.slice(2)}.mp4` };
});
afterEach(() => vi.useRealTimers());

describe('folder workflow', () => {
  it('imports 3 episodes, runs the batch, exports 6 videos; one failed export ends partial', async () => {
    const result = await run(request());

    expect(bridge().callsOf('CreateProjectFromPath')).toEqual(FILES.map((f, i) => [`ep${i + 1}.mp4`, f]));
    expect(bridge().callsOf('CreateSeries')).toEqual([['剧集', ['e1', 'e2', 'e3']]]);
    expect(bridge().callsOf('StartSeriesAIProcess')).toEqual([
      ['s1', 'zh', ['en', 'ja'], 'qk-v01', 'local', '', '', 0],
    ]);
    expect(
      bridge()
        .callsOf('ExportVideo')
        .map((c) => c[0]),
    ).toEqual(['e1-en', 'e1-ja', 'e2-en', 'e2-ja', 'e3-en', 'e3-ja']);
    expect(result).toMatchObject({
      seriesId: 's1',
      episodeCount: 3,
      total: 6,
      completed: 5,
      failed: 1,
      status: 'partial',
    });
    expect(result.message).toBe('共 3 集、2 个目标语种：5 个视频成功，1 个失败');
    expect(result.failures).toEqual([
      { projectId: 'e2-ja', name: '第 2 集 · ep2.mp4 · 日语', language: 'ja', error: '编码失败' },
    ]);
    expect(result.artifacts[0]).toEqual({
      projectId: 'e1-en',
      name: '第 1 集 · ep1.mp4 · 英语',
      inputPath: FILES[0],
      outputPath: '/out/e1-en.mp4',
      language: 'en',
    });

    const last = reports[reports.length - 1];
    expect(last).toMatchObject({ status: 'partial', stage: 'completed', overallProgress: 100, tgtLangs: ['en', 'ja'] });
    expect(last.artifacts).toHaveLength(5);
    expect(last.stages.map((s) => s.status)).toEqual(['done', 'done', 'done', 'done', 'done', 'done', 'error']);
    expect(last.resumeRequest).toMatchObject({
      seriesId: 's1',
      workflowKind: 'series',
      tgtLangs: ['en', ' ja', 'en', ''],
    });
    expect(last.resumeRequest).not.toHaveProperty('dir');
    expect(last.resumeRequest).not.toHaveProperty('files');
    // the batch report: episode 2 of 3 in translation → 20 + (2 + 1/3) / 5 × 60
    const batch = reports.find((r) => r.stage === 'translation')!;
    expect(batch.overallProgress).toBeCloseTo(48);
    expect(batch.message).toBe('第 2/3 集 · 多语种翻译 · 2 个目标语种');
    expect(bridge().names()).not.toContain('StopSeriesAutoMode');
  });

  it.each([
    ['count', FILES.slice(0, 2)],
    ['membership', [FILES[0], FILES[1], '/videos/剧集/ep9.mp4']],
  ])('a folder whose %s changed since the user confirmed it is refused before any import', async (_n, files) => {
    await expect(run(request({ files }))).rejects.toThrow('文件夹中的视频已变更，请重新选择文件夹并确认集数后再开始');
    expect(bridge().names()).toEqual(['ScanVideoDirectory']);
    expect(reports[reports.length - 1]).toMatchObject({ status: 'failed', stage: 'media_prep' });
  });

  // The run state is the status map's autoModeStatus (empty: idle), never the series status.
  it.each([
    ['idle', { status: 'created', autoModeStatus: '' }, true],
    ['stopped', { status: 'paused', autoModeStatus: 'stopped' }, true],
    ['running', { status: 'processing', autoModeStatus: 'running' }, false],
    ['pausing', { status: 'pausing', autoModeStatus: 'pausing' }, false],
    ['completed', { status: 'completed', autoModeStatus: 'completed' }, false],
    ['completed with failures', { status: 'partial_failed', autoModeStatus: 'completed', failedCount: 2 }, true],
  ])('a resume with the series id imports nothing; a run that is %s is started: %s', async (_n, first, starts) => {
    autoStatus = [first, { autoModeStatus: 'completed' }];
    bridge().handlers.GetExportStatus = (id: string) => ({ id, status: 'completed', resultURL: `/out/${id}.mp4` });
    const result = await run(request({ seriesId: 's1', dir: '', files: [] }));
    expect(bridge().names()).not.toContain('ScanVideoDirectory');
    expect(bridge().names()).not.toContain('CreateProjectFromPath');
    expect(bridge().names()).not.toContain('CreateSeries');
    expect(bridge().callsOf('StartSeriesAIProcess').length).toBe(starts ? 1 : 0);
    expect(result).toMatchObject({ status: 'completed', total: 6, completed: 6 });
  });

  it.each([
    ['stopped', '', 'paused', '剧集处理已暂停，可在剧集管理中继续'],
    ['failed', '第 2 集识别失败', 'failed', '第 2 集识别失败'],
    ['', '', 'failed', '剧集处理未完成，请检查分集状态'],
  ])('a batch run that turns %s ends the workflow %s', async (state, error, reportStatus, text) => {
    autoStatus = [
      { autoModeStatus: 'running' },
      { autoModeStatus: state, autoModeError: error, autoModeStep: 'dubbing' },
    ];
    await expect(run(request({ seriesId: 's1', dir: '' }))).rejects.toThrow(text);
    expect(reports[reports.length - 1]).toMatchObject({ status: reportStatus, stage: 'dubbing' });
    expect(bridge().names()).not.toContain('StopSeriesAutoMode');
    expect(bridge().names()).not.toContain('ExportVideo');
  });

  it('a pause while the batch runs stops the run', async () => {
    autoStatus = [{ autoModeStatus: 'running', autoModeStep: 'separation' }];
    const ctl = new AbortController();
    const p = runSeriesWorkflow(request({ seriesId: 's1', dir: '' }), ctl.signal, (r) => reports.push(r));
    p.catch(() => undefined);
    await vi.advanceTimersByTimeAsync(6000);
    ctl.abort();
    expect(isAbortError(await drive(p).catch((x) => x))).toBe(true);
    expect(bridge().callsOf('StopSeriesAutoMode')).toEqual([['s1']]);
    expect(reports[reports.length - 1]).toMatchObject({ status: 'paused', stage: 'separation' });
  });

  it('no export at all fails with every reason', async () => {
    bridge().handlers.GetSeriesProjectSummaries = () =>
      episodes()
        .slice(0, 1)
        .map((e) => ({ ...e, langChildren: [] }));
    autoStatus = [{ autoModeStatus: 'completed' }];
    await expect(run(request({ seriesId: 's1', dir: '', tgtLangs: ['en'] }))).rejects.toThrow(
      '没有生成成品：第 1 集 · ep1.mp4 · 英语：未找到 en 语种子项目，不能用原项目代替导出',
    );
  });

  it.each([
    [{ sourceLanguageConfirmed: false }, '开始识别前需要用户确认视频源语种'],
    [{ tgtLangs: [' '], tgtLang: '' }, '请选择至少一个目标语种'],
    [{ serviceMode: 'remote' }, '云端剧集处理暂未开放'],
    [{ dubbingModel: ' ' }, '请选择支持全部目标语种的配音模型'],
  ])('%j is refused before any call', async (extra, text) => {
    await expect(run(request(extra))).rejects.toThrow(text);
    expect(bridge().calls).toEqual([]);
  });
});

describe('series stages from a report', () => {
  const pending = SERIES_STAGES.map((s) => ({ id: s.id, label: s.label, status: 'pending' as const, progress: 0 }));
  it.each([
    ['running', { stage: 'translation', overallProgress: 50 }, ['done', 'done', 'done', 'running', 'pending'], 50],
    ['paused', { stage: 'dubbing', overallProgress: 59 }, ['done', 'done', 'done', 'done', 'paused'], 25],
    ['failed', { stage: 'separation', overallProgress: 20 }, ['done', 'error', 'pending', 'pending', 'pending'], 0],
  ])('a %s report', (status, r, expected, progress) => {
    const stages = seriesStagesFor(pending, { ...r, status, message: 'm' });
    expect(stages.slice(0, 5).map((s) => s.status)).toEqual(expected);
    expect(stages.find((s) => s.id === r.stage)!.progress).toBe(progress);
  });
});
