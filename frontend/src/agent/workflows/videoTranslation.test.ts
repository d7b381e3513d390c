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
import { PAUSED_STAGE_MESSAGE, runVideoTranslationWorkflow, type VideoTranslationRequest } from './videoTranslation';

type Loose = Record<string, any>;
const bridge = () => holder.bridge;

// The application's side: projects by id (read back as copies) and export tasks by id.
let projects: Record<string, Loose>;
let exportTasks: Record<string, Loose>;

const line = (id: string, extra: Loose = {}) => ({
  id,
  startTime: 0,
  endTime: 2,
  textOriginal: '你好',
  textTranslated: 'hello',
  speakerId: 's1',
  originAudioPath: `/p/ref_${id}.wav`,
  cloneAudioPath: '',
  isBgm: false,
  ...extra,
});

const request = (extra: Partial<VideoTranslationRequest> = {}): VideoTranslationRequest => ({
  runId: 'r1',
  projectId: 'm1',
  srcLang: 'zh',
  tgtLang: 'en',
  sourceLanguageConfirmed: true,
  dubbingModel: 'qk-v01',
  serviceMode: 'local',
  ...extra,
});

// A main project already analysed, with its English child translated but not dubbed.
function analysedAndTranslated() {
  projects.m1 = {
    id: 'm1',
    status: 'analyzed',
    subtitles: [line('a'), line('b', { speakerId: 's2' }), line('bgm', { isBgm: true, speakerId: '' })],
    langChildren: [{ lang: 'en', projectId: 'c1' }],
  };
  projects.c1 = {
    id: 'c1',
    status: 'analyzed',
    isLangChild: true,
    parentId: 'm1',
    tgtLang: 'en',
    translateStep: 'completed',
    subtitles: [line('a'), line('b', { speakerId: 's2' }), line('bgm', { isBgm: true, speakerId: '' })],
  };
}

const dubAll = (id: string) => {
  const p = projects[id];
  p.status = 'dubbed';
  p.subtitles = p.subtitles.map((s: Loose) => (s.isBgm ? s : { ...s, cloneAudioPath: `/p/dub_${s.id}.wav` }));
};

let reports: WorkflowProgressReport[];
const onProgress = (r: WorkflowProgressReport) => reports.push(r);
const stageStatus = (stages: { id: string; status: string }[]) =>
  Object.fromEntries(stages.map((s) => [s.id, s.status]));

beforeEach(() => {
  vi.useFakeTimers();
  bridge().reset();
  vi.mocked(bridge().module.logInfo as () => void).mockClear();
  vi.mocked(bridge().module.logError as () => void).mockClear();
  projects = {};
  exportTasks = {};
  reports = [];
  const h = bridge().handlers;
  h.GetProject = (id: string) => {
    if (!projects[id]) throw `project not found: ${id}`;
    return structuredClone(projects[id]);
  };
  h.GetAIProgress = () => ({ progress: 0, status: 'idle', message: '' });
  h.GetExportStatus = (id: string) => {
    if (!exportTasks[id]) throw `export task not found: ${id}`;
    return { ...exportTasks[id] };
  };
  let created = 0;
  h.ExportVideo = (projectId: string) => {
    const id = `t${++created}`;
    exportTasks[id] = { id, projectId, status: 'completed', progress: 100, resultURL: `/out/${projectId}_en.mp4` };
    return id;
  };
  h.CancelDubbing = () => null;
});
afterEach(() => vi.useRealTimers());

describe('one-video workflow', () => {
  it.each([
    ['answers once dubbing has ended', 'done'],
    // CancelDubbing left the earlier clone request running: the resumed start is refused and waits
    ['is refused because the earlier dubbing still runs', 'busy'],
  ])('a resume skips analysis and translation; dubbing that %s ends exported', async (_name, mode) => {
    analysedAndTranslated();
    bridge().handlers.GenerateDubbingWithMode = () => {
      if (mode === 'busy') {
        setTimeout(() => dubAll('c1'), 7000);
        return Promise.reject('项目正在配音，请等待当前任务完成后再试');
      }
      projects.c1.status = 'dubbing';
      return new Promise((resolve) =>
        setTimeout(() => {
          dubAll('c1');
          resolve(null);
        }, 7000),
      );
    };
    const result = await drive(
      runVideoTranslationWorkflow(
        request({ speakerMapping: { s1: 'qk-v02' } }),
        new AbortController().signal,
        onProgress,
      ),
    );

    expect(bridge().names()).not.toContain('AnalyzeVideoMultiLang');
    expect(bridge().names()).not.toContain('TranslateProject');
    // every speaker without a chosen voice takes the dubbing model; the given choice stays
    expect(bridge().callsOf('GenerateDubbingWithMode')).toEqual([
      ['c1', 'qk-v01', { s1: 'qk-v02', s2: 'qk-v01' }, 'local', false, false],
    ]);
    expect(stageStatus(result.stages)).toEqual({
      media_prep: 'done',
      analysis: 'skipped',
      translation: 'skipped',
      dubbing: 'done',
      export: 'done',
    });
    expect(result).toMatchObject({
      projectId: 'm1',
      childProjectId: 'c1',
      outputPath: '/out/c1_en.mp4',
      exportTaskId: 't1',
    });
    const options = bridge().callsOf('ExportVideo')[0][1] as Loose;
    expect(options).toMatchObject({ format: 'mp4', burnSubtitle: true, quality: 0 });
    // reports carry a resume request for the main project and, once created, the export task
    const last = reports[reports.length - 1];
    expect(last.resumeRequest).toMatchObject({
      projectId: 'm1',
      exportTaskId: 't1',
      workflowKind: 'video_translation',
    });
    expect(last.resumeRequest).not.toHaveProperty('videoPath');
    expect(last.overallProgress).toBe(100);
    expect(last.navigationTarget).toEqual({ view: 'translation', projectId: 'c1', lang: 'en', panel: 'export' });
    expect(bridge().module.logInfo).toHaveBeenCalledWith(
      '[AgentWorkflow] runId=r1 projectId=c1 stage=export completed artifact=c1_en.mp4',
    );
  });

  it.each([
    ['failed', { status: 'failed', error: 'x' }, 1, 't1'],
    ['gone', undefined, 1, 't1'],
    ['still running', { status: 'processing', progress: 40 }, 0, 'old'],
    // Another project's export is never this video's result, however far it got.
    ['of another project', { projectId: 'x9', status: 'completed', resultURL: '/out/x9.mp4' }, 1, 't1'],
    [
      'of the main project, not its language child',
      { projectId: 'm1', status: 'completed', resultURL: '/m.mp4' },
      1,
      't1',
    ],
  ])('a stored export task that is %s: %i new task, waits for %s', async (_name, stored, created, usedId) => {
    analysedAndTranslated();
    dubAll('c1');
    if (stored) {
      exportTasks.old = { id: 'old', projectId: 'c1', ...stored };
      if (stored.status === 'processing') {
        setTimeout(() => Object.assign(exportTasks.old, { status: 'completed', resultURL: '/out/old.mp4' }), 5000);
      }
    }
    const result = await drive(
      runVideoTranslationWorkflow(request({ exportTaskId: 'old' }), new AbortController().signal, onProgress),
    );
    expect(bridge().callsOf('ExportVideo').length).toBe(created);
    expect(result.exportTaskId).toBe(usedId);
    expect(result.outputPath).toBe(usedId === 'old' ? '/out/old.mp4' : '/out/c1_en.mp4');
    expect(reports[reports.length - 1].resumeRequest?.exportTaskId).toBe(usedId);
  });

  it('a pause during dubbing cancels the dubbing job and leaves the stage paused', async () => {
    analysedAndTranslated();
    bridge().handlers.GenerateDubbingWithMode = () => {
      projects.c1.status = 'dubbing';
      return new Promise(() => undefined);
    };
    const ctl = new AbortController();
    const run = runVideoTranslationWorkflow(request(), ctl.signal, onProgress);
    run.catch(() => undefined);
    await vi.advanceTimersByTimeAsync(9000);
    expect(bridge().names()).not.toContain('CancelDubbing');
    ctl.abort();
    const e = await drive(run).catch((x) => x);

    expect(isAbortError(e)).toBe(true);
    expect(bridge().callsOf('CancelDubbing')).toEqual([['c1']]);
    expect(bridge().names()).not.toContain('ExportVideo');
    const dubbing = reports[reports.length - 1].stages.find((s) => s.id === 'dubbing')!;
    expect(dubbing).toMatchObject({ status: 'paused', message: PAUSED_STAGE_MESSAGE });
    expect(bridge().module.logInfo).toHaveBeenCalledWith('[AgentWorkflow] runId=r1 projectId=c1 stage=dubbing paused');
  });

  it('a new video is imported, analysed and translated; a failure marks its stage and is logged without secrets', async () => {
    bridge().handlers.CreateProjectFromPath = (name: string, path: string) => {
      projects.m1 = { id: 'm1', name, videoPath: path, status: 'uploaded', subtitles: [] };
      setTimeout(() => (projects.m1.status = 'media_ready'), 3000);
      return structuredClone(projects.m1);
    };
    bridge().handlers.AnalyzeVideoMultiLang = () => {
      projects.m1.status = 'analyzing';
      projects.m1.analysisSteps = { separation: { status: 'processing', progress: 50 } };
      setTimeout(() => {
        analysedAndTranslated();
        projects.c1.translateStep = 'pending';
        projects.c1.subtitles = projects.c1.subtitles.map((s: Loose) => ({ ...s, textTranslated: '' }));
      }, 5000);
      return null;
    };
    bridge().handlers.TranslateProject = () => {
      projects.c1.translateStep = 'processing';
      setTimeout(() => {
        projects.c1.translateStep = 'failed';
        projects.c1.error = '翻译服务拒绝: https://llm.example/v1?key=sk-secret';
      }, 3000);
      return null;
    };
    const req = request({ projectId: undefined, videoPath: '/videos/a.mp4', speakerNum: 2, asrProvider: 'qk-a01' });
    const e = await drive(runVideoTranslationWorkflow(req, new AbortController().signal, onProgress)).catch((x) => x);

    expect(e.message).toBe('翻译服务拒绝: https://llm.example/v1?key=sk-secret');
    expect(bridge().callsOf('CreateProjectFromPath')).toEqual([['', '/videos/a.mp4']]);
    expect(bridge().callsOf('AnalyzeVideoMultiLang')).toEqual([['m1', 'zh', ['en'], 'local', 'qk-a01', 'qk-s01', 2]]);
    expect(bridge().callsOf('TranslateProject')).toEqual([['c1', '', 'local', 'user_config']]);
    const stages = stageStatus(reports[reports.length - 1].stages);
    expect(stages).toMatchObject({ media_prep: 'done', analysis: 'done', translation: 'error', dubbing: 'pending' });
    // the resume request names the imported project and never the video path
    expect(reports[reports.length - 1].resumeRequest).toMatchObject({ projectId: 'm1' });
    expect(reports[reports.length - 1].resumeRequest).not.toHaveProperty('videoPath');
    expect(bridge().module.logError).toHaveBeenCalledWith(
      '[AgentWorkflow] runId=r1 projectId=c1 stage=translation failed error=翻译服务拒绝: https://llm.example/v1?key=***',
    );
    // analysis progress followed the formula while it ran
    expect(reports.some((r) => r.stage === 'analysis' && r.message === '正在分离人声与背景音')).toBe(true);
  });

  it.each([
    [{ srcLang: ' ' }, '缺少源语种，请先选择视频中的实际说话语言'],
    [{ tgtLang: '' }, '缺少目标语种'],
    [
      { projectId: undefined, videoPath: '/v.mp4', sourceLanguageConfirmed: false },
      '开始识别前需要用户确认视频源语种，不能根据聊天语言推断',
    ],
    [{ projectId: undefined }, '请提供视频文件或已有项目'],
    [{ dubbingModel: '' }, '缺少目标语种可用的配音模型'],
    [{ serviceMode: 'auto' }, '缺少 AI 服务选择，请让用户明确选择本地或云端服务'],
  ])('%j is refused before any call', async (extra, text) => {
    await expect(runVideoTranslationWorkflow(request(extra), new AbortController().signal)).rejects.toThrow(text);
    expect(bridge().calls).toEqual([]);
  });

  it.each([
    [{ subtitles: [line('a', { isBgm: true })] }, '没有识别到可翻译的说话片段，请检查识别结果'],
    [
      { subtitles: [line('a', { endTime: 0 }), line('', {}), line('c')] },
      '有 2 个识别片段缺少文本、ID 或有效时间，请先在字幕页修正',
    ],
  ])('the recognition check refuses %j', async (child, text) => {
    analysedAndTranslated();
    Object.assign(projects.c1, child);
    await expect(drive(runVideoTranslationWorkflow(request(), new AbortController().signal))).rejects.toThrow(text);
    expect(bridge().names()).not.toContain('TranslateProject');
  });

  it('the dubbing check lists what is missing before dubbing starts', async () => {
    analysedAndTranslated();
    projects.c1.subtitles = [line('a', { speakerId: '', originAudioPath: '' }), line('b', { originAudioPath: '' })];
    await expect(drive(runVideoTranslationWorkflow(request(), new AbortController().signal))).rejects.toThrow(
      '配音前检查未通过：1 段缺少说话人，2 段缺少原声参考音频。请打开编辑器修正后重试当前阶段',
    );
    expect(bridge().names()).not.toContain('GenerateDubbingWithMode');
  });

  it('a language child with another target is refused', async () => {
    analysedAndTranslated();
    projects.c1.tgtLang = 'ja';
    await expect(
      drive(runVideoTranslationWorkflow(request({ projectId: 'c1' }), new AbortController().signal)),
    ).rejects.toThrow('当前项目目标语种是 ja，与任务目标 en 不一致');
  });
});
