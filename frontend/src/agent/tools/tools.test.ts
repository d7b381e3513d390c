import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AgentToolResult, WorkflowProgressReport } from '../types';

// A recording stand-in for the bound methods: every call is kept with its arguments and answered by
// the handler the test sets; a call without one fails, so a tool calling what it should not fails.
const fake = vi.hoisted(() => {
  const calls: { name: string; args: unknown[] }[] = [];
  const handlers: Record<string, (...args: any[]) => unknown> = {};
  const names = [
    'AnalyzeVideoMultiLang',
    'CancelDubbing',
    'CheckAIServiceReady',
    'CloneBySpeaker',
    'CreateProjectFromPath',
    'CreateSeries',
    'DeleteProject',
    'ExportSRT',
    'ExportSeries',
    'ExportToJianying',
    'ExportVideo',
    'GenerateDubbingWithMode',
    'GetAIProgress',
    'GetCloneModelsByLang',
    'GetConfig',
    'GetDigitalHumanScriptModels',
    'GetExportStatus',
    'GetProject',
    'GetSeriesProjects',
    'GetSupportedLanguages',
    'GetToneList',
    'InspectGitHubRepository',
    'InstallAgentSkillPackage',
    'LaunchAIServer',
    'ListBuiltInVideoGenerationStyleSkills',
    'ListEnabledAgentSkillResources',
    'ListEnabledAgentSkills',
    'ListProjects',
    'ListSeries',
    'ListVideoGenerationRenderers',
    'ReadEnabledAgentSkill',
    'ReadEnabledAgentSkillResource',
    'RegenerateSegmentWithParams',
    'ResolveTonePath',
    'ScanVideoDirectory',
    'SelectFile',
    'StartSeriesAIProcess',
    'TranslateAllLanguages',
    'TranslateProject',
    'UpdateSubtitle',
  ];
  const module: Record<string, unknown> = { logInfo: () => {}, logError: () => {} };
  for (const name of names) {
    module[name] = (...args: unknown[]) => {
      calls.push({ name, args });
      const h = handlers[name];
      if (!h) return Promise.reject(`unexpected call ${name}`);
      try {
        return Promise.resolve(h(...args));
      } catch (e) {
        return Promise.reject(e);
      }
    };
  }
  return {
    calls,
    handlers,
    module,
    names: () => calls.map((c) => c.name),
    argsOf: (name: string) => calls.filter((c) => c.name === name).map((c) => c.args),
    reset() {
      calls.length = 0;
      for (const k of Object.keys(handlers)) delete handlers[k];
    },
  };
});
vi.mock('../../bridge', () => fake.module);

// The fixed workflows are tested on their own; here they only report and answer.
const workflows = vi.hoisted(() => ({
  runVideoTranslationWorkflow: vi.fn(),
  runSeriesWorkflow: vi.fn(),
  runLipSyncWorkflow: vi.fn(),
  runVideoGenerationWorkflow: vi.fn(),
}));
vi.mock('../workflows', async (importOriginal) => ({
  ...(await importOriginal<Record<string, unknown>>()),
  ...workflows,
}));

import { GATED_TOOL_NAMES, createAgentTools } from './index';

const tool = (name: string) => {
  const t = createAgentTools().find((x) => x.name === name);
  if (!t) throw new Error(`no tool ${name}`);
  return t;
};

function run(name: string, args: Record<string, unknown>, signal = new AbortController().signal) {
  const updates: AgentToolResult[] = [];
  const promise = tool(name).execute('call-1', args, signal, (u) => updates.push(u));
  return { promise, updates };
}

// Advances fake time until the promise settles (the tools poll every 2 s).
async function settle<T>(promise: Promise<T>, stepMs = 1000, maxSteps = 10_000): Promise<T> {
  let done = false;
  const watched = promise.finally(() => (done = true));
  watched.catch(() => undefined);
  for (let i = 0; i < maxSteps && !done; i++) await vi.advanceTimersByTimeAsync(stepMs);
  return watched;
}

const text = (r: AgentToolResult) => r.content[0].text;

beforeEach(() => {
  vi.useFakeTimers();
  fake.reset();
  for (const f of Object.values(workflows)) f.mockReset();
});
afterEach(() => vi.useRealTimers());

describe('the tool set', () => {
  it('offers the 39 tools in order, nine of them gated, each with an object schema', () => {
    const tools = createAgentTools();
    expect(tools.map((t) => t.name)).toEqual([
      'list_projects',
      'get_project',
      'list_series',
      'get_series_projects',
      'get_config',
      'get_ai_progress',
      'get_export_status',
      'get_supported_languages',
      'get_clone_models_by_lang',
      'get_ai_server_status',
      'select_video_file',
      'scan_video_directory',
      'create_project_from_path',
      'process_video_directory',
      'process_video_project',
      'create_series',
      'delete_project',
      'analyze_video',
      'start_series_process',
      'translate_project',
      'translate_all_languages',
      'update_subtitle',
      'generate_dubbing',
      'regenerate_segment',
      'clone_by_speaker',
      'cancel_dubbing',
      'export_video',
      'export_series',
      'export_srt',
      'export_to_jianying',
      'get_ai_video_generation_options',
      'generate_ai_video',
      'generate_lipsync_video',
      'inspect_github_repository',
      'install_agent_skill_from_github',
      'list_agent_skills',
      'read_agent_skill',
      'list_agent_skill_resources',
      'read_agent_skill_resource',
    ]);
    expect([...GATED_TOOL_NAMES].sort()).toEqual(
      [
        'delete_project',
        'export_video',
        'export_series',
        'export_to_jianying',
        'process_video_directory',
        'process_video_project',
        'install_agent_skill_from_github',
        'generate_ai_video',
        'generate_lipsync_video',
      ].sort(),
    );
    for (const t of tools) {
      expect(t.parameters.type, t.name).toBe('object');
      expect(t.parameters.$schema, t.name).toBeUndefined();
      expect(t.label, t.name).toMatch(/^[\x20-\x7e]+$/);
    }
    // Required arguments are the table's unmarked ones.
    expect(tool('analyze_video').parameters.required).toEqual([
      'projectId',
      'srcLang',
      'sourceLanguageConfirmed',
      'tgtLangs',
      'serviceMode',
    ]);
  });

  it('refuses arguments of the wrong type with the argument named, before any call', async () => {
    await expect(run('get_project', { projectId: 7 }).promise).rejects.toThrow(/get_project: projectId/);
    // An optional argument sent as null counts as left out.
    fake.handlers.ExportSRT = () => null;
    await run('export_srt', { projectId: 'p1', lang: null }).promise;
    expect(fake.calls).toEqual([{ name: 'ExportSRT', args: ['p1', 'source'] }]);
  });

  it('starts nothing once the prompt was stopped', async () => {
    const ctl = new AbortController();
    ctl.abort();
    await expect(run('delete_project', { projectId: 'p1' }, ctl.signal).promise).rejects.toMatchObject({
      name: 'AbortError',
    });
    expect(fake.calls).toEqual([]);
  });
});

describe('single operations', () => {
  it.each<[Record<string, unknown>, string]>([
    [{}, 'missing'],
    [{ sourceLanguageConfirmed: false }, 'false'],
  ])('analyze_video with the source language %j (%s) is refused before any call', async (extra) => {
    const args = { projectId: 'p1', srcLang: 'zh', tgtLangs: ['en'], serviceMode: 'local', ...extra };
    await expect(run('analyze_video', args).promise).rejects.toThrow(
      '开始识别前需要用户确认视频源语种，不能根据聊天语言推断',
    );
    expect(fake.calls).toEqual([]);
  });

  it.each(['../../escape', '/home/u/.config/autostart', 'a\\b', 'C:x', '..', ' . '])(
    'export_to_jianying with the draft name %j is refused before any call',
    async (projectName) => {
      await expect(run('export_to_jianying', { projectId: 'p1', projectName }).promise).rejects.toThrow(
        `剪映草稿名称只能是一个名称，不能包含文件夹或路径: ${projectName}`,
      );
      expect(fake.calls).toEqual([]);
    },
  );

  it('export_to_jianying passes a plain draft name on as it is', async () => {
    fake.handlers.ExportToJianying = () => '/drafts/第 1 集. 终';
    await run('export_to_jianying', { projectId: 'p1', projectName: '第 1 集. 终' }).promise;
    expect(fake.argsOf('ExportToJianying')).toEqual([['p1', '第 1 集. 终', 0]]);
  });

  it('analyze_video starts with the defaults and waits until the project leaves analysis', async () => {
    fake.handlers.AnalyzeVideoMultiLang = () => null;
    const statuses = ['analyzing', 'analyzing', 'analyzed'];
    fake.handlers.GetProject = () => ({
      id: 'p1',
      status: statuses.shift() ?? 'analyzed',
      analysisSteps: { separation: { status: 'processing', progress: 40 } },
    });
    const { promise, updates } = run('analyze_video', {
      projectId: 'p1',
      srcLang: 'zh',
      sourceLanguageConfirmed: true,
      tgtLangs: ['en', 'ja'],
      serviceMode: 'local',
    });
    expect(text(await settle(promise))).toBe('Analysis done for project p1.');
    expect(fake.argsOf('AnalyzeVideoMultiLang')).toEqual([['p1', 'zh', ['en', 'ja'], 'local', '', 'qk-s01', 0]]);
    expect(fake.argsOf('GetProject')).toHaveLength(3);
    expect(text(updates[0])).toBe('processing 18% — 正在分离人声与背景音');
    expect(updates[0].details).toEqual({ progress: 18, status: 'processing', message: '正在分离人声与背景音' });
  });

  it('translate_all_languages waits for each language child in order, spreading the progress', async () => {
    fake.handlers.TranslateAllLanguages = () => null;
    const steps: Record<string, string[]> = { c1: ['processing', 'completed'], c2: ['processing', 'completed'] };
    fake.handlers.GetProject = (id: string) =>
      id === 'p1'
        ? {
            id,
            langChildren: [
              { lang: 'en', projectId: 'c1' },
              { lang: 'ja', projectId: 'c2' },
            ],
          }
        : { id, status: 'analyzed', translateStep: steps[id].length > 1 ? steps[id].shift() : steps[id][0] };
    fake.handlers.GetAIProgress = () => ({ status: 'processing', progress: 50, message: '翻译中' });
    const { promise, updates } = run('translate_all_languages', { projectId: 'p1', serviceMode: 'local' });
    expect(text(await settle(promise))).toBe('Translated 2 language project(s) for p1.');
    expect(fake.argsOf('TranslateAllLanguages')).toEqual([['p1', '', 'local', 'user_config']]);
    expect(updates.map(text)).toEqual([
      'processing 25% — [1/2] en：翻译中',
      'completed 50% — [1/2] en：翻译状态：completed',
      'processing 75% — [2/2] ja：翻译中',
      'completed 100% — [2/2] ja：翻译状态：completed',
    ]);
  });

  it("regenerate_segment re-dubs with the model and keeps the segment's texts, times and speaker", async () => {
    fake.handlers.RegenerateSegmentWithParams = () => ({ id: 's3' });
    const r = await run('regenerate_segment', { projectId: 'p1', subtitleId: 's3', model: 'qk-v02' }).promise;
    expect(text(r)).toBe('Regenerated segment s3.');
    // Nothing flagged as modified and no text sent: the stored translation is what gets dubbed.
    expect(fake.argsOf('RegenerateSegmentWithParams')).toEqual([
      ['p1', 's3', { model: 'qk-v02', serviceMode: 'local' }],
    ]);
  });

  it('get_config tells the model only the theme and the language', async () => {
    fake.handlers.GetConfig = () => ({
      theme: 'dark',
      language: 'zh',
      defaultTranslationProvider: 'deepseek',
      serverPort: 11223,
      remoteConfig: { pollIntervalSec: 3 },
    });
    const r = await run('get_config', {}).promise;
    expect(text(r)).toBe(
      'Current app config (sensitive fields omitted):\n' + JSON.stringify({ theme: 'dark', language: 'zh' }, null, 2),
    );
    expect(JSON.stringify(r.details)).not.toMatch(/deepseek|11223|remoteConfig/);
  });

  it('get_supported_languages names languages in Chinese (else their own name, else the code)', async () => {
    fake.handlers.CheckAIServiceReady = () => true;
    fake.handlers.GetSupportedLanguages = () => [
      { code: 'en', name: 'English' },
      { code: 'xx', name: 'Xish' },
      { code: 'qq', name: '' },
    ];
    const r = await run('get_supported_languages', { modelType: 'clone' }).promise;
    expect(text(r)).toMatch(/^支持的语种（3 个）：英语、Xish、qq。/);
    expect(text(r)).toContain(
      JSON.stringify(
        [
          { code: 'en', name: '英语' },
          { code: 'xx', name: 'Xish' },
          { code: 'qq', name: 'qq' },
        ],
        null,
        2,
      ),
    );
    expect(fake.argsOf('GetSupportedLanguages')).toEqual([['clone']]);
  });

  it('get_clone_models_by_lang adds display names, "未记录模型" for an unlisted id', async () => {
    fake.handlers.CheckAIServiceReady = () => true;
    fake.handlers.GetCloneModelsByLang = () => ({ en: ['qk-v01', 'qk-v03'], ja: ['other'] });
    const r = await run('get_clone_models_by_lang', {}).promise;
    const json = JSON.parse(text(r).slice(text(r).indexOf('\n') + 1));
    expect(json).toEqual({
      models: { en: ['qk-v01', 'qk-v03'], ja: ['other'] },
      modelNames: { 'qk-v01': 'Tarvio·Orsen', 'qk-v03': 'Tarvio·Quorra', other: '未记录模型' },
    });
  });

  it('export_series passes a cancelled folder choice on as "未选择导出目录"', async () => {
    fake.handlers.ExportSeries = () => {
      throw '未选择导出目录';
    };
    await expect(run('export_series', { seriesId: 's1' }).promise).rejects.toBe('未选择导出目录');
    expect(fake.argsOf('ExportSeries')[0][1]).toMatchObject({ format: 'mp4', burnSubtitle: false, quality: 0 });
  });
});

describe('the local AI server', () => {
  it.each([
    // readiness answers, launch answer, expected result or failure
    [[true], undefined, 'AI server is ready.'],
    [[false, false, true], true, 'AI server started automatically and is ready.'],
    [['throw', true], true, 'AI server started automatically and is ready.'],
    [[false], false, new Error('本地 AI 服务未能启动')],
    [[false], true, new Error('本地 AI 服务已启动，但 3 分钟内未就绪，请检查服务日志')],
  ])('readiness %j, launch %j: %s', async (answers, launched, expected) => {
    const ready = [...answers];
    fake.handlers.CheckAIServiceReady = () => {
      const v = ready.length > 1 ? ready.shift() : ready[0];
      if (v === 'throw') throw 'AI service is not local';
      return v;
    };
    if (launched !== undefined) fake.handlers.LaunchAIServer = () => launched;
    const { promise } = run('get_ai_server_status', {});
    if (expected instanceof Error) {
      await expect(settle(promise)).rejects.toThrow(expected.message);
    } else {
      expect(text(await settle(promise))).toBe(expected);
    }
    expect(fake.argsOf('LaunchAIServer')).toHaveLength(launched === undefined ? 0 : 1);
  });

  it('polls every 2 s for 3 minutes after the launch', async () => {
    fake.handlers.CheckAIServiceReady = () => false;
    fake.handlers.LaunchAIServer = () => true;
    const { promise } = run('get_ai_server_status', {});
    promise.catch(() => undefined);
    await vi.advanceTimersByTimeAsync(179_000);
    expect(fake.argsOf('CheckAIServiceReady')).toHaveLength(1 + 89);
    await expect(settle(promise)).rejects.toThrow('3 分钟内未就绪');
    expect(fake.argsOf('CheckAIServiceReady')).toHaveLength(1 + 90);
  });

  it('an abort ends the wait for readiness', async () => {
    fake.handlers.CheckAIServiceReady = () => false;
    fake.handlers.LaunchAIServer = () => true;
    const ctl = new AbortController();
    const { promise } = run('get_ai_server_status', {}, ctl.signal);
    promise.catch(() => undefined);
    await vi.advanceTimersByTimeAsync(5_000);
    ctl.abort();
    await expect(promise).rejects.toMatchObject({ name: 'AbortError' });
  });
});

describe('export_video', () => {
  it.each([
    [{}, { format: 'mp4', burnSubtitle: false, quality: 0 }],
    [
      { burnSubtitle: true, format: 'webm', quality: 23 },
      { format: 'webm', burnSubtitle: true, quality: 23 },
    ],
  ])('%j exports with %j and waits for the task', async (extra, options) => {
    fake.handlers.GetProject = () => ({ id: 'c1', subtitles: [{ style: { fontSize: 30 } }] });
    fake.handlers.ExportVideo = () => 'export_c1_1';
    const states = [
      { status: 'processing', progress: 40 },
      { status: 'completed', progress: 100, resultURL: '/out/c1.mp4' },
    ];
    fake.handlers.GetExportStatus = () => states.shift();
    const { promise, updates } = run('export_video', { projectId: 'c1', ...extra });
    const r = await settle(promise);
    expect(text(r)).toBe('Export done: /out/c1.mp4.');
    expect(r.details.artifacts).toEqual([{ name: 'c1.mp4', outputPath: '/out/c1.mp4' }]);
    const [id, sent] = fake.argsOf('ExportVideo')[0] as [string, Record<string, unknown>];
    expect(id).toBe('c1');
    expect(sent).toMatchObject({ ...options, useOriginalAudio: false, subtitleStyle: { fontSize: 30 } });
    expect(text(updates[0])).toBe('processing 40% — 正在导出');
  });

  it('a failed export task fails the tool with its error', async () => {
    fake.handlers.GetProject = () => ({ id: 'c1', subtitles: [] });
    fake.handlers.ExportVideo = () => 'export_c1_1';
    fake.handlers.GetExportStatus = () => ({ status: 'failed', progress: 10, error: 'ffmpeg exited 1' });
    await expect(settle(run('export_video', { projectId: 'c1' }).promise)).rejects.toThrow('ffmpeg exited 1');
  });
});

describe('generate_dubbing', () => {
  const args = { projectId: 'c1', model: 'qk-v01', speakerMapping: { spk1: 'qk-v02' } };

  // GenerateDubbingWithMode answers only when the run has ended; the test decides when.
  function dubbingCall() {
    let resolve!: () => void;
    let reject!: (e: unknown) => void;
    fake.handlers.GenerateDubbingWithMode = () =>
      new Promise<null>((res, rej) => {
        resolve = () => res(null);
        reject = rej;
      });
    return { resolve: () => resolve(), reject: (e: unknown) => reject(e) };
  }

  it('waits by polling and ends when the project is dubbed', async () => {
    const call = dubbingCall();
    let status = 'dubbing';
    fake.handlers.GetProject = () => ({ id: 'c1', status });
    fake.handlers.GetAIProgress = () => ({ status: 'processing', progress: 30, message: '克隆中' });
    const { promise, updates } = run('generate_dubbing', args);
    await vi.advanceTimersByTimeAsync(5_000);
    status = 'dubbed';
    call.resolve();
    expect(text(await settle(promise))).toBe('Dubbing done for project c1.');
    expect(fake.argsOf('GenerateDubbingWithMode')).toEqual([
      ['c1', 'qk-v01', { spk1: 'qk-v02' }, 'local', false, false],
    ]);
    expect(text(updates[0])).toBe('dubbing 30% — 克隆中');
  });

  it('a rejected start fails the tool with its text, even over a failed status left from before', async () => {
    const call = dubbingCall();
    fake.handlers.GetProject = () => ({ id: 'c1', status: 'failed', error: 'old failure' });
    const { promise } = run('generate_dubbing', args);
    promise.catch(() => undefined);
    await vi.advanceTimersByTimeAsync(3_000);
    call.reject('DUBBING_INPUT_INVALID: 配音前检查未通过：第 1 个字幕片段译文为空。请在字幕或说话人页面修正后重试');
    await expect(settle(promise)).rejects.toThrow(/^DUBBING_INPUT_INVALID: 配音前检查未通过/);
  });

  it('a dubbed status from an earlier run does not end the wait before the new run answers', async () => {
    const call = dubbingCall();
    fake.handlers.GetProject = () => ({ id: 'c1', status: 'dubbed' });
    const { promise } = run('generate_dubbing', args);
    let done = false;
    promise.then(() => (done = true)).catch(() => undefined);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(done).toBe(false);
    call.resolve();
    expect(text(await settle(promise))).toBe('Dubbing done for project c1.');
  });

  it('an abort stops the wait and resets the project with CancelDubbing', async () => {
    dubbingCall();
    fake.handlers.GetProject = () => ({ id: 'c1', status: 'dubbing' });
    fake.handlers.CancelDubbing = () => null;
    const ctl = new AbortController();
    const { promise } = run('generate_dubbing', args, ctl.signal);
    promise.catch(() => undefined);
    await vi.advanceTimersByTimeAsync(5_000);
    ctl.abort();
    await expect(promise).rejects.toMatchObject({ name: 'AbortError' });
    expect(fake.argsOf('CancelDubbing')).toEqual([['c1']]);
  });
});

describe('workflow tools', () => {
  const report = (overallProgress: number, message: string): WorkflowProgressReport => ({
    runId: 'run-1',
    overallProgress,
    stage: 'analysis',
    message,
    projectId: 'p1',
    stages: [{ id: 'media_prep', label: '', status: 'done', progress: 100 }],
  });

  it('process_video_project runs the workflow with the bound arguments and passes its reports on', async () => {
    workflows.runVideoTranslationWorkflow.mockImplementation(async (_req, _signal, onProgress) => {
      onProgress(report(20.4, '正在分离音源并识别说话人'));
      return {
        runId: 'run-1',
        projectId: 'p1',
        childProjectId: 'c1',
        tgtLang: 'en',
        outputPath: '/work/p1/out.mp4',
        exportTaskId: 'export_c1_1',
        stages: [],
      };
    });
    const args = {
      videoPath: '/videos/a.mp4',
      srcLang: 'zh',
      tgtLang: 'en',
      sourceLanguageConfirmed: true,
      dubbingModel: 'qk-v01',
      serviceMode: 'local',
    };
    const signal = new AbortController().signal;
    const { promise, updates } = run('process_video_project', { ...args, runId: 'run-1' }, signal);
    const r = await promise;
    expect(text(r)).toBe('完整视频工作流已完成，成品路径：/work/p1/out.mp4');
    expect(workflows.runVideoTranslationWorkflow.mock.calls[0][0]).toEqual({ ...args, runId: 'run-1' });
    expect(workflows.runVideoTranslationWorkflow.mock.calls[0][1]).toBe(signal);
    expect(text(updates[0])).toBe('20% 正在分离音源并识别说话人');
    expect(updates[0].details).toMatchObject({
      progress: 20.4,
      overallProgress: 20.4,
      stage: 'analysis',
      workflowStages: report(0, '').stages,
    });
    expect(r.details).toMatchObject({
      progress: 100,
      stage: 'completed',
      artifacts: [{ name: 'out.mp4', outputPath: '/work/p1/out.mp4' }],
      navigationTarget: { view: 'translation', projectId: 'c1', lang: 'en', panel: 'export' },
      resumeRequest: { projectId: 'p1', exportTaskId: 'export_c1_1', workflowKind: 'video_translation' },
    });
    expect(r.details.resumeRequest).not.toHaveProperty('videoPath');
  });

  it('process_video_directory hands the confirmed file list on and reports a partial result', async () => {
    const result = {
      seriesId: 's1',
      tgtLangs: ['en', 'ja'],
      episodeCount: 1,
      total: 2,
      completed: 1,
      failed: 1,
      status: 'partial',
      message: '共 1 集、2 个目标语种：1 个视频成功，1 个失败',
      artifacts: [{ name: 'e1_en.mp4', outputPath: '/x/e1_en.mp4' }],
      failures: [{ projectId: 'c2', name: 'e1', language: 'ja', error: 'boom' }],
    };
    workflows.runSeriesWorkflow.mockResolvedValue(result);
    const args = {
      dir: '/videos/show',
      files: ['/videos/show/e1.mp4'],
      srcLang: 'zh',
      sourceLanguageConfirmed: true,
      tgtLangs: ['en', 'ja'],
      dubbingModel: 'qk-v01',
      serviceMode: 'local',
    };
    const r = await run('process_video_directory', args).promise;
    expect(workflows.runSeriesWorkflow.mock.calls[0][0]).toMatchObject({ files: ['/videos/show/e1.mp4'] });
    expect(text(r)).toBe(`${result.message}\n${JSON.stringify(result, null, 2)}`);
    expect(r.details).toMatchObject({ status: 'partial', stage: 'completed', progress: 100, failed: 1 });
  });

  it('a workflow check failure reaches the model with its own text', async () => {
    workflows.runVideoTranslationWorkflow.mockRejectedValue(new Error('缺少目标语种'));
    await expect(run('process_video_project', { videoPath: '/v.mp4' }).promise).rejects.toThrow('缺少目标语种');
  });
});
