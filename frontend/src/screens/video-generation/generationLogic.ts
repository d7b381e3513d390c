// The rules of the video generation screen that do not draw anything: steps, status texts, search,
// button states and the preview's time table.
import { formatListDate } from '../../lib/dates';
import type { GenerationProject, GenerationScene } from '../../bridge/generationMethods';

export type StepId = 'runtime' | 'script' | 'storyboard' | 'dubbing' | 'visual' | 'subtitle';

export interface StepInfo {
  id: StepId;
  label: string;
  hint: string;
  description: string;
}

export const STEPS: StepInfo[] = [
  {
    id: 'runtime',
    label: '环境准备',
    hint: '检查渲染组件',
    description: '先检查渲染环境；首次使用或缺少组件时会自动准备。',
  },
  { id: 'script', label: '文稿', hint: '内容与节奏', description: '调整文稿内容与每段时长。' },
  { id: 'storyboard', label: '分镜', hint: '旁白与画面', description: '设计各镜头的画面方案。' },
  { id: 'dubbing', label: '配音', hint: '逐段试听', description: '选择音色，逐段生成并试听。' },
  { id: 'visual', label: '画面', hint: '逐镜预览', description: '逐镜预览，按需重新生成。' },
  { id: 'subtitle', label: '字幕与成片', hint: '校对与交付', description: '对照字幕与画面，确认后合成。' },
];

export const stepInfo = (id: StepId): StepInfo => STEPS.find((s) => s.id === id) ?? STEPS[0];
export const stepIndex = (id: StepId): number => STEPS.findIndex((s) => s.id === id);

export function currentStep(p: Pick<GenerationProject, 'status' | 'stage'>): StepId {
  if (p.status === 'completed' || p.stage === 'subtitle' || p.stage === 'compose') return 'subtitle';
  if (p.stage === 'script' || p.stage === 'storyboard' || p.stage === 'dubbing') return p.stage;
  if (p.stage === 'idle') return 'runtime';
  return 'visual';
}

export function statusText(p: Pick<GenerationProject, 'status' | 'progress'>): string {
  switch (p.status) {
    case 'completed':
      return '已完成';
    case 'failed':
      return '失败';
    case 'running':
      return `${Math.round(p.progress || 0)}%`;
    case 'canceled':
      return '已暂停';
    case 'awaiting_review':
      return '待确认';
    default:
      return '待开始';
  }
}

const scenesOf = (p: GenerationProject): GenerationScene[] => p.scenes ?? [];

export function stepHasContent(p: GenerationProject, step: StepId): boolean {
  const scenes = scenesOf(p);
  switch (step) {
    case 'runtime':
      return true;
    case 'script':
      return (p.scriptLines ?? []).length > 0;
    case 'storyboard':
      return scenes.length > 0;
    case 'dubbing':
      return p.stage === 'dubbing' || scenes.some((s) => s.audioStatus !== 'dirty');
    case 'visual':
      return scenes.some((s) => s.sourceStatus !== 'dirty' || s.renderStatus !== 'dirty');
    case 'subtitle':
      return (
        p.stage === 'subtitle' ||
        p.stage === 'compose' ||
        p.status === 'completed' ||
        scenes.some((s) => s.subtitleStatus !== 'dirty')
      );
  }
}

// ---- search ----

const searchForm = (s: string) => s.normalize('NFKC').toLowerCase();

export function searchWords(query: string): string[] {
  return searchForm(query)
    .trim()
    .split(/\s+/u)
    .filter((w) => w !== '');
}

export function matchesSearch(p: Pick<GenerationProject, 'title' | 'topic'>, query: string): boolean {
  const words = searchWords(query);
  if (words.length === 0) return true;
  const title = searchForm(p.title ?? '');
  const topic = searchForm(p.topic ?? '');
  return words.every((w) => title.includes(w) || topic.includes(w));
}

// Newest first by the text of `updatedAt`.
export function sortProjects(list: GenerationProject[]): GenerationProject[] {
  return [...list].sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0));
}

// The list with a project replacing the entry of its id (or put in front), sorted again.
export function withProject(list: GenerationProject[], p: GenerationProject): GenerationProject[] {
  const i = list.findIndex((x) => x.id === p.id);
  const next = i >= 0 ? list.map((x) => (x.id === p.id ? p : x)) : [p, ...list];
  return sortProjects(next);
}

export function modifiedText(updatedAt: string): string {
  const d = new Date(updatedAt);
  if (!updatedAt || Number.isNaN(d.getTime())) return '修改时间未知';
  return `修改于 ${formatListDate(updatedAt)}`;
}

// ---- the main button of the top area ----

export type MainAction = 'stop' | 'continue' | 'start';

export interface MainButton {
  action: MainAction;
  label: string;
  disabled: boolean;
  tooltip: string;
}

export const allAudioReady = (p: GenerationProject) =>
  scenesOf(p).length > 0 && scenesOf(p).every((s) => s.audioStatus === 'ready');

export function mainButton(
  p: GenerationProject,
  { serverReady, llmReady, busy }: { serverReady: boolean; llmReady: boolean; busy: boolean },
): MainButton {
  if (p.status === 'running') return { action: 'stop', label: '停止生成', disabled: false, tooltip: '' };
  if (p.status === 'awaiting_review') {
    let label = '画面确认，生成字幕';
    if (p.stage === 'script') label = '文稿确认，生成分镜';
    else if (p.stage === 'storyboard') label = '分镜确认，生成配音';
    else if (p.stage === 'dubbing') label = allAudioReady(p) ? '配音确认，生成画面' : '生成配音并试听';
    else if (p.stage === 'subtitle') label = '字幕确认，合成成片';
    return { action: 'continue', label: busy ? '正在检查配置…' : label, disabled: false, tooltip: '' };
  }
  const label =
    p.status === 'completed'
      ? '从文稿重新检查'
      : p.status === 'failed' || p.status === 'canceled'
        ? '继续生成'
        : '开始生成文稿';
  const ready = serverReady && llmReady;
  return { action: 'start', label, disabled: !ready, tooltip: ready ? '' : '请先启动翻译服务并配置大模型' };
}

// What tells one review point from the next (the narration review comes back to stage "dubbing"
// with new narration); a project at no review point has none.
export function reviewPoint(p: GenerationProject): string {
  if (p.status !== 'awaiting_review') return '';
  const audio = scenesOf(p).map((s) => `${s.id}:${s.audioStatus}:${s.audioPath ?? ''}`);
  return [p.stage, String(p.progress ?? 0), ...audio].join('|');
}

// The first scene (numbered from 1) that lacks a voice for dubbing, or 0 when every scene has one.
export function sceneLackingVoice(p: GenerationProject): number {
  const scenes = scenesOf(p);
  for (let i = 0; i < scenes.length; i++) {
    const s = scenes[i];
    if (s.audioStatus === 'ready' && s.audioPath) continue;
    const model = (s.dubbingModel || p.dubbingModel || '').trim();
    const voice = (s.referenceVoicePath || p.referenceVoicePath || '').trim();
    if (!model || !voice) return i + 1;
  }
  return 0;
}

// ---- regeneration buttons ----

export type RegenStep = 'storyboard' | 'dubbing' | 'visual' | 'subtitle';

export const REGEN_LABELS: Record<RegenStep, string> = {
  storyboard: '重新生成分镜',
  dubbing: '全部重新生成配音',
  visual: '重新生成画面',
  subtitle: '重新生成成片',
};

export const REGEN_QUESTIONS: Record<RegenStep, string> = {
  storyboard: '将按当前文稿重新设计全部分镜，后续配音、画面和成片需要重新生成。是否继续？',
  dubbing: '将重新生成全部配音，后续画面和成片需要重新生成。是否继续？',
  visual: '将保留现有文稿与配音，重新生成全部画面源码并渲染。是否继续？',
  subtitle: '将使用当前配音、画面和已校对字幕重新合成成片。是否继续？',
};

export const STORYBOARD_REGEN_INSTRUCTION =
  '根据当前项目主题、视觉风格与文稿重新设计全部分镜画面方案，保持文稿内容和旁白顺序，不修改旁白文案。';

export function regenEnabled(
  p: GenerationProject,
  step: RegenStep,
  { serverReady, llmReady, regenBusy }: { serverReady: boolean; llmReady: boolean; regenBusy: boolean },
): { enabled: boolean; tooltip: string } {
  const tooltip = step !== 'subtitle' && !serverReady ? '请先启动翻译服务' : '重新生成前将自动保存修改';
  const scenes = scenesOf(p);
  let enabled = p.status !== 'running' && !regenBusy && (p.serviceMode || 'local') === 'local';
  if ((step === 'storyboard' || step === 'visual') && !llmReady) enabled = false;
  if (step !== 'subtitle' && !serverReady) enabled = false;
  if (step === 'storyboard' && (p.scriptLines ?? []).length === 0) enabled = false;
  if (step !== 'storyboard' && scenes.length === 0) enabled = false;
  if (step === 'visual' && !scenes.every((s) => s.audioStatus === 'ready')) enabled = false;
  if (step === 'subtitle' && !scenes.every((s) => s.audioStatus === 'ready' && s.renderStatus === 'ready')) {
    enabled = false;
  }
  return { enabled, tooltip };
}

// ---- numbers of the script step ----

export function scriptFigures(p: GenerationProject): { lines: number; chars: number; seconds: number } {
  const lines = p.scriptLines ?? [];
  return {
    lines: lines.length,
    chars: lines.reduce((n, l) => n + [...(l.text ?? '')].length, 0),
    seconds: Math.round(lines.reduce((n, l) => n + (l.estimatedDurationMs || 0), 0) / 1000),
  };
}

export const lineSeconds = (ms: number) => Math.max(1, Math.round((ms || 0) / 1000));
export const sceneDuration = (ms: number) => `${((ms || 0) / 1000).toFixed(1)}s`;
export const twoDigits = (n: number) => String(n).padStart(2, '0');

// ---- preview times ----

// mm:ss.ss: minutes in two digits, seconds with two decimals padded to five characters.
export function clockText(seconds: number): string {
  const cs = Math.max(0, Math.round((Number.isFinite(seconds) ? seconds : 0) * 100));
  const minutes = Math.floor(cs / 6000);
  const rest = (cs % 6000) / 100;
  return `${twoDigits(minutes)}:${rest.toFixed(2).padStart(5, '0')}`;
}

export function orderedScenes(p: GenerationProject): GenerationScene[] {
  return [...scenesOf(p)].sort((a, b) => a.orderIndex - b.orderIndex);
}

// The scene playing at a position of the continuous video: start ≤ position < end.
export function sceneAt(scenes: GenerationScene[], position: number): GenerationScene | undefined {
  return scenes.find((s) => s.startTime <= position && position < s.endTime);
}

// Where playback of one scene in the continuous video stops: a little before the next scene begins.
export const SCENE_STOP_MARGIN = 0.02;
export const sceneStopAt = (s: GenerationScene) => Math.max(s.startTime, s.endTime - SCENE_STOP_MARGIN);

// The next later scene (by order) that has a clip, or undefined.
export function nextSceneWithClip(
  scenes: GenerationScene[],
  fromIndex: number,
  clips: Record<string, string>,
): GenerationScene | undefined {
  for (let i = fromIndex + 1; i < scenes.length; i++) if (clips[scenes[i].id]) return scenes[i];
  return undefined;
}

// ---- list width ----

export const LIST_WIDTH = { initial: 288, min: 200, max: 480, step: 16, bodyReserve: 486 };

export function listMaxWidth(bodyWidth: number): number {
  return Math.max(LIST_WIDTH.min, Math.min(LIST_WIDTH.max, bodyWidth - LIST_WIDTH.bodyReserve));
}

export function clampListWidth(width: number, bodyWidth: number): number {
  return Math.min(listMaxWidth(bodyWidth), Math.max(LIST_WIDTH.min, width));
}

// ---- audio uploads ----

// "." plus the file name's last dot-part in lower case.
export function fileExtension(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot >= 0 ? '.' + name.slice(dot + 1).toLowerCase() : '.';
}

// The base64 part of a data address.
export function dataURLPayload(url: string): string {
  const comma = url.indexOf(',');
  return comma >= 0 ? url.slice(comma + 1) : '';
}

// A voice save refused because the local AI server is not reachable.
export function looksLikeServerDown(text: string): boolean {
  return [
    'connectex',
    'connection refused',
    'ECONNREFUSED',
    'dial tcp',
    '服务未启动',
    '服务尚未启用',
    '服务未开启',
  ].some((needle) => text.includes(needle));
}
