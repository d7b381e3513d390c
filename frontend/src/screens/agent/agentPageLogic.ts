// The agent page's rules that do not need React: label tables, whether and why the user can send,
// the composer's checks and the message it sends, the progress strip, the stages shown and where a
// stage opens.
import type { Language, Model, ProviderInfo, TranslationModelChoice } from '../../bridge/mirrors';
import type {
  AgentArtifact,
  AgentStatus,
  AgentStep,
  AgentTaskParameters,
  AgentWorkflow,
  NavigationTarget,
  WorkflowStage,
} from '../../agent/types';

// ---- label tables ----

export const STATUS_LABELS: Record<AgentStatus, string> = {
  idle: '等待任务',
  planning: '正在理解任务',
  running: '正在执行',
  awaiting_confirm: '等待确认',
  done: '任务完成',
  error: '需要处理',
};

export const STAGE_LABELS: Record<string, string> = {
  create: '创建生成项目',
  script: '生成文稿',
  storyboard: '设计分镜',
  visuals: '生成并渲染画面',
  subtitle: '生成字幕',
  compose: '合成成片',
  intake: '确认任务',
  reading: '确认任务',
  media_prep: '媒体准备',
  separation: '分离人声与背景音',
  analysis: '语音与说话人识别',
  transcription: '语音与说话人识别',
  translation: '翻译字幕',
  dubbing: '生成配音',
  export: '导出成品',
  completed: '全部完成',
};

export const TOOL_LABELS: Record<string, string> = {
  generate_ai_video: '生成 AI 视频',
  get_ai_video_generation_options: '检查视频生成选项',
  generate_lipsync_video: '生成数字人对口型视频',
  scan_video_directory: '读取视频目录',
  process_video_directory: '处理视频目录',
  process_video_project: '执行完整视频工作流',
  create_project_from_path: '导入视频',
  create_series: '建立批处理任务',
  analyze_video: '识别语音与说话人',
  translate_project: '翻译字幕',
  generate_dubbing: '生成配音',
  export_video: '导出视频',
  export_series: '批量导出视频',
  get_supported_languages: '检查支持语种',
  get_clone_models_by_lang: '检查配音模型',
  get_ai_server_status: '检查 AI 服务',
};

export const toolLabel = (name: string): string => TOOL_LABELS[name] ?? name;

// The stages a video translation task shows before its workflow reports its own.
export const DEFAULT_STAGES: { id: string; label: string }[] = [
  { id: 'intake', label: '确认任务' },
  { id: 'media_prep', label: '媒体准备' },
  { id: 'analysis', label: '语音识别' },
  { id: 'translation', label: '字幕翻译' },
  { id: 'dubbing', label: '配音生成' },
  { id: 'export', label: '成品导出' },
];

export const QUALITY_OPTIONS: { value: number; label: string }[] = [
  { value: 0, label: '自动（接近原片）' },
  { value: 18, label: '高质量' },
  { value: 23, label: '平衡' },
  { value: 28, label: '较小文件' },
];

export const ATTACHMENT_KIND_LABELS = { video: '视频文件', directory: '视频文件夹' } as const;

export const EXAMPLE_REQUESTS = [
  '根据我的主题全自动生成一条 AI 视频并合成成片',
  '选择一个视频，翻译为英文、生成配音并导出成品',
  '继续上次未完成的视频处理任务',
  '列出最近项目，并告诉我每个项目处理到了哪一步',
];

export const VIDEO_PATTERN = '*.mp4;*.mov;*.avi;*.mkv;*.webm';

export const isBusy = (status: AgentStatus): boolean =>
  status === 'planning' || status === 'running' || status === 'awaiting_confirm';

// A stage's own label when it has one, else the table's.
export function stageLabel(stage: { id: string; label?: string }): string {
  if (stage.label && stage.label !== stage.id) return stage.label;
  return STAGE_LABELS[stage.id] ?? stage.id;
}

// ---- can the user send? ----

export interface SettingsCheck {
  checked: boolean;
  configured: boolean;
  error: string;
}

export const SETTINGS_READ_FAILED = '无法读取翻译配置，请确认翻译服务已启动并重试。';

export type ServiceMode = 'local' | 'remote';

export function canSend(mode: ServiceMode, ready: boolean | undefined, check: SettingsCheck): boolean {
  return mode === 'local' && ready === true && check.checked && check.configured && !check.error;
}

// What the text box says: why nothing can be sent, or what to type.
export function composerPlaceholder(mode: ServiceMode, ready: boolean | undefined, check: SettingsCheck): string {
  if (mode === 'remote') return '云端任务处理暂未开放，可查看已有结果';
  if (ready === undefined) return '正在检查翻译服务…';
  if (!ready) return '请先在功能中心启动翻译服务';
  if (check.error) return check.error;
  if (check.checked && check.configured) return '描述任务，或对当前阶段提出修改…';
  if (check.checked) return '请先在全局设置中配置大模型翻译';
  return '正在读取翻译配置…';
}

// ---- the composer's form, its checks and the message ----

export interface Attachment {
  kind: 'video' | 'directory';
  path: string;
  files: string[];
}

export interface ComposerForm {
  srcLang: string;
  tgtLang: string;
  tgtLangs: string[];
  asrProvider: string;
  // The chosen translation model as provider::model.
  translationProvider: string;
  dubbingModel: string;
  speakerNum: number;
  burnSubtitle: boolean;
  quality: number;
}

export const EMPTY_FORM: ComposerForm = {
  srcLang: '',
  tgtLang: '',
  tgtLangs: [],
  asrProvider: '',
  translationProvider: '',
  dubbingModel: '',
  speakerNum: 0,
  burnSubtitle: true,
  quality: 0,
};

export const choiceKey = (c: { provider: string; modelName: string }): string => `${c.provider}::${c.modelName}`;

// What the panel's lists hold now; `null` while one is loading (or not loaded yet).
export interface PanelLists {
  sources: Language[] | null;
  targets: Language[] | null;
  // Installed recognition models (local mode), null when unknown.
  recognitionAvailable: string[] | null;
  asrProviders: ProviderInfo[] | null;
  translationModels: TranslationModelChoice[] | null;
  dubbingModels: Model[] | null;
  errors: string[];
}

// The targets of the form for this attachment: one for a video, all for a folder.
export function formTargets(form: ComposerForm, attachment: Attachment | null): string[] {
  const list = form.tgtLangs.length > 0 ? form.tgtLangs : form.tgtLang ? [form.tgtLang] : [];
  return attachment?.kind === 'directory' ? list : list.slice(0, 1);
}

const PREFERRED_DUBBING_MODELS = ['qk-v03', 'qk-v01', 'qk-v02'];

// The chosen model while offered, else the first offered of the preferred ones, else the first.
export function effectiveDubbingModel(chosen: string, offered: Model[]): Model | null {
  const byId = (id: string) => offered.find((m) => m.id === id) ?? null;
  if (chosen && byId(chosen)) return byId(chosen);
  for (const id of PREFERRED_DUBBING_MODELS) if (byId(id)) return byId(id);
  return offered[0] ?? null;
}

// The first failing check of a send with an attachment, or '' when it may go.
export function validateTask(form: ComposerForm, attachment: Attachment, lists: PanelLists): string {
  const targets = formTargets(form, attachment);
  if (
    !lists.sources ||
    !lists.targets ||
    !lists.asrProviders ||
    !lists.translationModels ||
    (targets.length > 0 && !lists.dubbingModels)
  ) {
    if (lists.errors.length > 0) return lists.errors[0];
    return '正在加载任务配置，请稍候';
  }
  if (lists.errors.length > 0) return lists.errors[0];
  if (!form.srcLang || !lists.sources.some((l) => l.code === form.srcLang)) return '请选择当前服务支持的原视频语种';
  if (targets.length === 0 || targets.some((t) => !lists.targets!.some((l) => l.code === t))) {
    return '请选择当前服务支持的目标语种';
  }
  if (!form.asrProvider || !lists.asrProviders.some((p) => p.id === form.asrProvider)) return '请选择说话人识别服务商';
  if (
    form.asrProvider.toLowerCase().startsWith('qk-') &&
    lists.recognitionAvailable !== null &&
    !lists.recognitionAvailable.includes(form.asrProvider)
  ) {
    return '所选识别模型尚未安装，请前往资源管理下载';
  }
  if (!lists.translationModels.some((c) => choiceKey(c) === form.translationProvider)) return '请选择已配置的翻译模型';
  if (!effectiveDubbingModel(form.dubbingModel, lists.dubbingModels ?? [])) {
    return '没有同时支持全部所选语种且已安装的配音模型，请调整目标语种或安装兼容模型';
  }
  if (attachment.kind === 'directory' && attachment.files.length === 0) return '所选文件夹第一层没有可处理的视频';
  return '';
}

export function taskParameters(
  form: ComposerForm,
  attachment: Attachment,
  translation: TranslationModelChoice,
  dubbingModel: Model,
): AgentTaskParameters {
  const targets = formTargets(form, attachment);
  return {
    srcLang: form.srcLang,
    tgtLang: targets[0] ?? '',
    tgtLangs: targets,
    asrProvider: form.asrProvider,
    translationProvider: translation.provider,
    dubbingModel: dubbingModel.id,
    speakerNum: form.speakerNum,
    burnSubtitle: form.burnSubtitle,
    quality: form.quality,
    serviceMode: 'local',
    attachment: { kind: attachment.kind, path: attachment.path, files: [...attachment.files] },
  };
}

export function qualityLabel(quality: number): string {
  const option = QUALITY_OPTIONS.find((o) => o.value === quality);
  const label = option?.label ?? String(quality);
  return quality === 0 ? label : `${label}（CRF ${quality}）`;
}

export function providerText(provider: ProviderInfo | undefined, id: string): string {
  const names = [provider?.name_zh ?? '', provider?.name_en ?? '']
    .map((n) => n.trim())
    .filter((n, i, all) => n && n !== id && all.indexOf(n) === i);
  return `${names.join(' ')}（${id}）`;
}

export interface MessageNames {
  sources: Language[];
  targets: Language[];
  asrProviders: ProviderInfo[];
  translation: TranslationModelChoice;
  dubbingModel: Model;
}

const nameOf = (list: Language[], code: string) => list.find((l) => l.code === code)?.name || code;

// The message a send carries: the attachment line, the confirmed parameters and the user's text.
export function buildMessage(
  text: string,
  attachment: Attachment | null,
  params: AgentTaskParameters | null,
  names: MessageNames | null,
): string {
  const typed = text.trim();
  if (!attachment || !params || !names) return typed;
  const parts: string[] = [];
  if (attachment.kind === 'directory') {
    parts.push(
      `已附加视频文件夹路径：${attachment.path}\n共 ${attachment.files.length} 集（仅当前文件夹，不含子文件夹）`,
    );
  } else {
    parts.push(`已附加视频文件路径：${attachment.path}`);
  }
  const lines = [
    '任务参数（以下均为用户已确认的输入）：',
    `- 视频源语种：${params.srcLang}（${nameOf(names.sources, params.srcLang)}，已确认）`,
    `- 目标语种：${params.tgtLangs.map((c) => `${c}（${nameOf(names.targets, c)}）`).join('、')}`,
    `- 说话人数：${params.speakerNum > 0 ? params.speakerNum : '自动识别'}`,
    `- 导出字幕：${params.burnSubtitle ? '烧录到视频' : '不烧录'}`,
    `- 导出质量：${qualityLabel(params.quality)}`,
    '- 项目处理方式：local（本地项目，使用本地 .config 配置）',
    `- 说话人识别服务商：${providerText(
      names.asrProviders.find((p) => p.id === params.asrProvider),
      params.asrProvider,
    )}`,
    `- 翻译模型：${names.translation.label || names.translation.modelName}（服务商：${names.translation.provider}）`,
    `- 配音模型：${names.dubbingModel.name || names.dubbingModel.id}（${names.dubbingModel.id}）`,
  ];
  parts.push(lines.join('\n'));
  parts.push(
    typed || (attachment.kind === 'directory' ? '请处理这个视频文件夹中的所有视频。' : '请处理这个视频文件。'),
  );
  return parts.join('\n\n');
}

// ---- the progress strip ----

export interface ProgressStrip {
  title: string;
  detail: string;
  percent: number;
}

const lastStageInError = (workflow: AgentWorkflow | undefined | null): WorkflowStage | undefined =>
  workflow ? [...workflow.stages].reverse().find((s) => s.status === 'error') : undefined;

const currentStage = (workflow: AgentWorkflow | undefined | null): WorkflowStage | undefined =>
  workflow?.currentStageId ? workflow.stages.find((s) => s.id === workflow.currentStageId) : undefined;

export function progressStrip(
  status: AgentStatus,
  error: string | null | undefined,
  workflow: AgentWorkflow | null | undefined,
  steps: AgentStep[],
): ProgressStrip | null {
  const busy = isBusy(status);
  const runningStep = [...steps].reverse().find((s) => s.status === 'running');
  const wf = workflow ?? null;
  const workflowShown =
    !!wf &&
    wf.status !== 'done' &&
    ((wf.status === 'pending' && busy) || wf.status === 'running' || wf.status === 'paused' || wf.status === 'error');
  if (!runningStep && !workflowShown) return null;

  const runningStage = wf?.stages.find((s) => s.status === 'running');
  const current = currentStage(wf);
  let title: string;
  if (wf?.status === 'error') title = '任务未完成';
  else if (wf?.status === 'paused') title = '任务已暂停';
  else if (status === 'awaiting_confirm') title = '等待确认';
  else if (runningStage ?? current) title = stageLabel((runningStage ?? current)!);
  else if (runningStep) title = toolLabel(runningStep.toolName);
  else if (busy) title = '正在准备任务';
  else title = '等待开始';

  let detail = '';
  if (wf?.status === 'error') detail = lastStageInError(wf)?.error || error || '';
  else detail = current?.message || runningStep?.message || '';

  let percent = 0;
  if (wf) {
    if (typeof wf.overallProgress === 'number' && Number.isFinite(wf.overallProgress)) percent = wf.overallProgress;
    else if (wf.stages.length > 0) {
      const sum = wf.stages.reduce(
        (acc, s) => acc + (s.status === 'done' || s.status === 'skipped' ? 100 : Number(s.progress) || 0),
        0,
      );
      percent = sum / wf.stages.length;
    }
  } else percent = runningStep?.progress ?? 0;
  return { title, detail, percent: Math.round(Math.max(0, Math.min(100, percent))) };
}

// ---- the stages shown and where they open ----

export function stagesShown(workflow: AgentWorkflow | null | undefined): WorkflowStage[] {
  if (workflow && workflow.kind !== 'video_translation') return workflow.stages;
  const own = workflow?.stages ?? [];
  const shown: WorkflowStage[] = DEFAULT_STAGES.map((d) => {
    const reported = own.find((s) => s.id === d.id);
    if (reported) return { ...reported, label: reported.label && reported.label !== d.id ? reported.label : d.label };
    if (d.id === 'intake' && workflow)
      return { id: d.id, label: d.label, status: 'done', progress: 100, message: '任务信息已确认' };
    return { id: d.id, label: d.label, status: 'pending', progress: 0 };
  });
  for (const s of own) if (!DEFAULT_STAGES.some((d) => d.id === s.id)) shown.push(s);
  return shown;
}

export const NO_PROJECT_YET = '当前阶段还没有关联项目，任务创建项目后即可打开编辑器。';

export function stageTarget(
  stage: WorkflowStage | undefined,
  workflow: AgentWorkflow | null | undefined,
): NavigationTarget | null {
  if (workflow?.projectId && workflow.kind === 'lipsync') return { view: 'lipsync', projectId: workflow.projectId };
  if (workflow?.projectId && workflow.kind === 'video_generation') {
    return { view: 'video-generation', projectId: workflow.projectId };
  }
  if (stage?.navigationTarget) return stage.navigationTarget;
  const projectId = stage?.projectId || workflow?.projectId;
  if (!projectId) return null;
  return {
    view: 'translation',
    projectId,
    ...(stage?.lang ? { lang: stage.lang } : {}),
    panel: stage?.id === 'dubbing' ? 'speakers' : 'subtitles',
  };
}

// A stored workflow continues from its project or series; one that failed before it had either
// (a video that could not be imported) has nothing a retry could continue.
export const canResume = (workflow: AgentWorkflow | null | undefined): boolean =>
  !!(workflow?.resumeRequest?.projectId || workflow?.resumeRequest?.seriesId);

export const NOT_RESUMABLE_TEXT =
  '这个任务还没有可继续的项目，无法从此阶段重试：请重新发送任务，本地视频或文件夹请先用输入框左侧的「+」添加。';

// The stage an error box speaks of, and its text; a failed workflow that no retry can continue
// says what to do instead.
export function errorOf(
  error: string | null | undefined,
  workflow: AgentWorkflow | null | undefined,
  navigationError: string,
): { stage: WorkflowStage | undefined; text: string } | null {
  const failed = lastStageInError(workflow);
  if (failed) {
    const text = failed.error || failed.message || error || '';
    const stuck = !!workflow?.resumeRequest && !canResume(workflow);
    return { stage: failed, text: stuck ? `${text}\n${NOT_RESUMABLE_TEXT}` : text };
  }
  if (error) return { stage: workflow?.status === 'error' ? currentStage(workflow) : undefined, text: error };
  if (navigationError) return { stage: undefined, text: navigationError };
  return null;
}

// ---- produced files ----

// Drive-letter and network paths name the same file whatever their slashes and letter case.
export function pathKey(path: string): string {
  const slashed = path.replace(/\\/g, '/');
  return /^[a-zA-Z]:\//.test(slashed) || slashed.startsWith('//') ? slashed.toLowerCase() : slashed;
}

export function fileNameOf(artifact: AgentArtifact): string {
  if (artifact.name) return artifact.name;
  const parts = artifact.outputPath.split(/[\\/]/).filter(Boolean);
  return parts[parts.length - 1] ?? artifact.outputPath;
}

// Each artifact message's files with the paths an earlier message (or the same one) showed left out.
export function dedupeArtifacts(lists: AgentArtifact[][]): AgentArtifact[][] {
  const seen = new Set<string>();
  return lists.map((list) =>
    list.filter((a) => {
      if (!a.outputPath) return false;
      const key = pathKey(a.outputPath);
      if (seen.has(key)) return false;
      seen.add(key);
      return true;
    }),
  );
}

export function baseName(path: string): string {
  const parts = path.replace(/[\\/]+$/, '').split(/[\\/]/);
  return parts[parts.length - 1] || path;
}
