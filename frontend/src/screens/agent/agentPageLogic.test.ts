import { describe, expect, it } from 'vitest';
import { Language, Model, ProviderInfo, TranslationModelChoice } from '../../bridge/mirrors';
import type { AgentStep, AgentWorkflow, WorkflowStage } from '../../agent/types';
import {
  EMPTY_FORM,
  buildMessage,
  canSend,
  composerPlaceholder,
  dedupeArtifacts,
  effectiveDubbingModel,
  errorOf,
  progressStrip,
  stageTarget,
  stagesShown,
  taskParameters,
  validateTask,
  type Attachment,
  type ComposerForm,
  type PanelLists,
} from './agentPageLogic';

const lang = (code: string, name: string) => Language.createFrom({ code, name });
const model = (id: string, name: string) => Model.createFrom({ id, name, type: 'clone' });
const choice = TranslationModelChoice.createFrom({
  provider: 'deepseek',
  modelName: 'deepseek-chat',
  label: 'DeepSeek Chat',
});

const lists = (over: Partial<PanelLists> = {}): PanelLists => ({
  sources: [lang('zh', '中文'), lang('en', '英语')],
  targets: [lang('en', '英语'), lang('ja', '日语')],
  recognitionAvailable: ['qk-a01'],
  asrProviders: [ProviderInfo.createFrom({ id: 'qk-a01', name_zh: '本地识别', name_en: 'Local ASR' })],
  translationModels: [choice],
  dubbingModels: [model('qk-v01', 'Tarvio·Orsen'), model('qk-v03', 'Tarvio·Quorra')],
  errors: [],
  ...over,
});

const form = (over: Partial<ComposerForm> = {}): ComposerForm => ({
  ...EMPTY_FORM,
  srcLang: 'zh',
  tgtLang: 'en',
  tgtLangs: ['en'],
  asrProvider: 'qk-a01',
  translationProvider: 'deepseek::deepseek-chat',
  ...over,
});

const video: Attachment = { kind: 'video', path: '/videos/clip.mp4', files: ['/videos/clip.mp4'] };
const folder = (n: number): Attachment => ({
  kind: 'directory',
  path: '/videos/series',
  files: Array.from({ length: n }, (_, i) => `/videos/series/${i + 1}.mp4`),
});

describe('whether and why the user can send', () => {
  const checked = { checked: true, configured: true, error: '' };
  it.each([
    ['remote', true, checked, '云端任务处理暂未开放，可查看已有结果', false],
    ['local', undefined, checked, '正在检查翻译服务…', false],
    ['local', false, checked, '请先在功能中心启动翻译服务', false],
    ['local', true, { checked: false, configured: false, error: '读取失败' }, '读取失败', false],
    ['local', true, checked, '描述任务，或对当前阶段提出修改…', true],
    ['local', true, { checked: true, configured: false, error: '' }, '请先在全局设置中配置大模型翻译', false],
    ['local', true, { checked: false, configured: false, error: '' }, '正在读取翻译配置…', false],
  ] as const)('%s, ready %s', (mode, ready, check, placeholder, sendable) => {
    expect(composerPlaceholder(mode, ready, check)).toBe(placeholder);
    expect(canSend(mode, ready, check)).toBe(sendable);
  });
});

describe('the checks of a send with an attachment, first failure wins', () => {
  it.each<[string, ComposerForm, Attachment, PanelLists, string]>([
    ['lists loading', form(), video, lists({ asrProviders: null }), '正在加载任务配置，请稍候'],
    [
      'a loading error',
      form(),
      video,
      lists({ errors: ['语种加载失败，请检查翻译服务后重试'] }),
      '语种加载失败，请检查翻译服务后重试',
    ],
    ['source not offered', form({ srcLang: 'fr' }), video, lists(), '请选择当前服务支持的原视频语种'],
    ['no target', form({ tgtLang: '', tgtLangs: [] }), video, lists(), '请选择当前服务支持的目标语种'],
    ['a target not offered', form({ tgtLangs: ['en', 'de'] }), folder(2), lists(), '请选择当前服务支持的目标语种'],
    ['no recognition provider', form({ asrProvider: '' }), video, lists(), '请选择说话人识别服务商'],
    [
      'a recognition model not installed',
      form(),
      video,
      lists({ recognitionAvailable: [] }),
      '所选识别模型尚未安装，请前往资源管理下载',
    ],
    ['no translation model', form({ translationProvider: 'kimi::x' }), video, lists(), '请选择已配置的翻译模型'],
    [
      'no dubbing model for every target',
      form(),
      video,
      lists({ dubbingModels: [] }),
      '没有同时支持全部所选语种且已安装的配音模型，请调整目标语种或安装兼容模型',
    ],
    ['a folder without videos', form(), folder(0), lists(), '所选文件夹第一层没有可处理的视频'],
    ['everything in order', form(), video, lists(), ''],
  ])('%s', (_, f, attachment, l, expected) => {
    expect(validateTask(f, attachment, l)).toBe(expected);
  });

  it('prefers the chosen dubbing model, then qk-v03, qk-v01, qk-v02, then the first offered', () => {
    const offered = [model('x', 'X'), model('qk-v01', 'A'), model('qk-v03', 'B')];
    expect(effectiveDubbingModel('qk-v01', offered)?.id).toBe('qk-v01');
    expect(effectiveDubbingModel('', offered)?.id).toBe('qk-v03');
    expect(effectiveDubbingModel('gone', [model('x', 'X')])?.id).toBe('x');
    expect(effectiveDubbingModel('', [])).toBeNull();
  });
});

describe('the message a send carries', () => {
  const names = (m: Model) => ({
    sources: lists().sources!,
    targets: lists().targets!,
    asrProviders: lists().asrProviders!,
    translation: choice,
    dubbingModel: m,
  });

  it('a video: attachment line, the confirmed parameters and the default request', () => {
    const m = model('qk-v03', 'Tarvio·Quorra');
    const params = taskParameters(form({ tgtLangs: ['en', 'ja'], speakerNum: 2, quality: 18 }), video, choice, m);
    // A video keeps only its first target.
    expect(params.tgtLangs).toEqual(['en']);
    expect(params.translationProvider).toBe('deepseek');
    expect(buildMessage('  ', video, params, names(m))).toBe(
      [
        '已附加视频文件路径：/videos/clip.mp4',
        [
          '任务参数（以下均为用户已确认的输入）：',
          '- 视频源语种：zh（中文，已确认）',
          '- 目标语种：en（英语）',
          '- 说话人数：2',
          '- 导出字幕：烧录到视频',
          '- 导出质量：高质量（CRF 18）',
          '- 项目处理方式：local（本地项目，使用本地 .config 配置）',
          '- 说话人识别服务商：本地识别 Local ASR（qk-a01）',
          '- 翻译模型：DeepSeek Chat（服务商：deepseek）',
          '- 配音模型：Tarvio·Quorra（qk-v03）',
        ].join('\n'),
        '请处理这个视频文件。',
      ].join('\n\n'),
    );
  });

  it('a folder of 12: the episode line, every target, the user text', () => {
    const m = model('qk-v01', 'Tarvio·Orsen');
    const attachment = folder(12);
    const params = taskParameters(form({ tgtLangs: ['en', 'ja'], burnSubtitle: false }), attachment, choice, m);
    const message = buildMessage('翻译全部', attachment, params, names(m));
    expect(message.startsWith('已附加视频文件夹路径：/videos/series\n共 12 集（仅当前文件夹，不含子文件夹）\n\n')).toBe(
      true,
    );
    expect(message).toContain('- 目标语种：en（英语）、ja（日语）');
    expect(message).toContain('- 说话人数：自动识别');
    expect(message).toContain('- 导出字幕：不烧录');
    expect(message).toContain('- 导出质量：自动（接近原片）\n');
    expect(message.endsWith('\n\n翻译全部')).toBe(true);
    expect(params.attachment.files).toHaveLength(12);
  });

  it('without an attachment the text alone', () => {
    expect(buildMessage(' 列出最近项目 ', null, null, null)).toBe('列出最近项目');
  });
});

const stage = (id: string, status: WorkflowStage['status'], over: Partial<WorkflowStage> = {}): WorkflowStage => ({
  id,
  label: id,
  status,
  progress: 0,
  ...over,
});

const workflow = (over: Partial<AgentWorkflow> = {}): AgentWorkflow => ({
  id: 'run-1',
  kind: 'video_translation',
  title: '视频翻译与配音',
  status: 'running',
  stages: [],
  overallProgress: 0,
  startedAt: 1,
  updatedAt: 1,
  ...over,
});

const step = (over: Partial<AgentStep> = {}): AgentStep => ({
  id: 'call-1',
  toolName: 'get_ai_server_status',
  status: 'running',
  startedAt: 1,
  ...over,
});

describe('the progress strip', () => {
  it('is hidden for a finished or absent workflow with no running step', () => {
    expect(progressStrip('idle', undefined, undefined, [])).toBeNull();
    expect(progressStrip('done', undefined, workflow({ status: 'done' }), [step({ status: 'done' })])).toBeNull();
    // A pending workflow shows only while the agent works.
    expect(progressStrip('idle', undefined, workflow({ status: 'pending' }), [])).toBeNull();
    expect(progressStrip('running', undefined, workflow({ status: 'pending' }), [])?.title).toBe('正在准备任务');
  });

  it.each<[string, Parameters<typeof progressStrip>, { title: string; detail: string; percent: number }]>([
    [
      'a running stage by its table label, its message, the overall progress',
      [
        'running',
        undefined,
        workflow({
          currentStageId: 'translation',
          overallProgress: 50.4,
          stages: [stage('translation', 'running', { message: '正在翻译字幕' })],
        }),
        [],
      ],
      { title: '翻译字幕', detail: '正在翻译字幕', percent: 50 },
    ],
    [
      'an error: the last stage error',
      [
        'error',
        'store error',
        workflow({ status: 'error', stages: [stage('analysis', 'error', { error: '识别失败' })] }),
        [],
      ],
      { title: '任务未完成', detail: '识别失败', percent: 0 },
    ],
    [
      'paused',
      ['idle', undefined, workflow({ status: 'paused', overallProgress: 30, stages: [] }), []],
      { title: '任务已暂停', detail: '', percent: 30 },
    ],
    [
      'awaiting confirmation',
      ['awaiting_confirm', undefined, workflow({ status: 'pending' }), [step({ toolName: 'process_video_project' })]],
      { title: '等待确认', detail: '', percent: 0 },
    ],
    [
      'no workflow: the running tool and its progress',
      ['running', undefined, undefined, [step({ progress: 40, message: '检查中' })]],
      { title: '检查 AI 服务', detail: '检查中', percent: 40 },
    ],
  ])('%s', (_, args, expected) => {
    expect(progressStrip(...args)).toEqual(expected);
  });

  it('without an overall progress takes the mean of the stages, done and skipped as 100', () => {
    const wf = workflow({
      overallProgress: undefined as unknown as number,
      stages: [
        stage('a', 'done'),
        stage('b', 'skipped'),
        stage('c', 'running', { progress: 40 }),
        stage('d', 'pending'),
      ],
    });
    expect(progressStrip('running', undefined, wf, [])?.percent).toBe(60);
  });
});

describe('stages and where they open', () => {
  it('shows the six default stages, replaced by the reported ones, then the others', () => {
    const none = stagesShown(undefined);
    expect(none.map((s) => [s.id, s.label, s.status])).toEqual([
      ['intake', '确认任务', 'pending'],
      ['media_prep', '媒体准备', 'pending'],
      ['analysis', '语音识别', 'pending'],
      ['translation', '字幕翻译', 'pending'],
      ['dubbing', '配音生成', 'pending'],
      ['export', '成品导出', 'pending'],
    ]);
    const shown = stagesShown(workflow({ stages: [stage('analysis', 'running'), stage('completed', 'done')] }));
    expect(shown[0]).toMatchObject({ id: 'intake', status: 'done', message: '任务信息已确认' });
    expect(shown[2]).toMatchObject({ id: 'analysis', label: '语音识别', status: 'running' });
    expect(shown.map((s) => s.id).slice(-1)).toEqual(['completed']);
    const series = workflow({
      kind: 'series',
      stages: [stage('separation', 'running', { label: '全部分集音频分离' })],
    });
    expect(stagesShown(series).map((s) => s.id)).toEqual(['separation']);
  });

  it.each<[string, WorkflowStage | undefined, AgentWorkflow | undefined, unknown]>([
    [
      'a lip-sync workflow opens its project',
      stage('render', 'running'),
      workflow({ kind: 'lipsync', projectId: 'lp1' }),
      { view: 'lipsync', projectId: 'lp1' },
    ],
    [
      'an AI video workflow opens the generation project',
      stage('script', 'done'),
      workflow({ kind: 'video_generation', projectId: 'g1' }),
      { view: 'video-generation', projectId: 'g1' },
    ],
    [
      "the stage's own target",
      stage('export', 'done', {
        navigationTarget: { view: 'translation', projectId: 'c1', lang: 'en', panel: 'export' },
      }),
      workflow({ projectId: 'p1' }),
      { view: 'translation', projectId: 'c1', lang: 'en', panel: 'export' },
    ],
    [
      'dubbing opens the speakers tab',
      stage('dubbing', 'error', { projectId: 'c1', lang: 'en' }),
      workflow(),
      { view: 'translation', projectId: 'c1', lang: 'en', panel: 'speakers' },
    ],
    [
      "else the workflow's project on subtitles",
      stage('analysis', 'done'),
      workflow({ projectId: 'p1' }),
      { view: 'translation', projectId: 'p1', panel: 'subtitles' },
    ],
    ['no project yet', stage('media_prep', 'pending'), workflow(), null],
  ])('%s', (_, s, wf, expected) => {
    expect(stageTarget(s, wf)).toEqual(expected);
  });

  it("an error box speaks of the last stage in error, else the store's error, else a navigation error", () => {
    const wf = workflow({
      status: 'error',
      stages: [stage('analysis', 'error', { error: 'a' }), stage('translation', 'error', { error: 'b' })],
    });
    expect(errorOf('x', wf, '')).toMatchObject({ stage: { id: 'translation' }, text: 'b' });
    expect(errorOf('x', workflow(), '')).toEqual({ stage: undefined, text: 'x' });
    expect(errorOf(undefined, undefined, 'nav')).toEqual({ stage: undefined, text: 'nav' });
    expect(errorOf(undefined, workflow(), '')).toBeNull();
  });
});

describe('produced files', () => {
  it('shows each path once over the conversation; drive-letter paths match whatever their slashes and case', () => {
    const shown = dedupeArtifacts([
      [{ name: 'a.mp4', outputPath: 'C:\\Out\\a.mp4' }],
      [
        { name: 'a.mp4', outputPath: 'c:/out/A.mp4' },
        { name: 'b.mp4', outputPath: '/out/b.mp4' },
        { name: 'B.mp4', outputPath: '/out/B.mp4' },
        { name: 'b.mp4', outputPath: '/out/b.mp4' },
      ],
    ]);
    expect(shown.map((l) => l.map((a) => a.outputPath))).toEqual([['C:\\Out\\a.mp4'], ['/out/b.mp4', '/out/B.mp4']]);
  });
});
