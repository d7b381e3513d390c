// The rules of the lip-sync screens that are not drawing: badges, step marks, the narration
// request and its currency, the event filters, subtitle line normalisation, the subtitle box's
// geometry and the proposed export name.
import type {
  ActiveLipSyncState,
  CloneProgressState,
  LipSyncProject,
  LipSyncSubtitle,
} from '../../bridge/lipsyncMethods';
import type { AIServiceConfigGetBody, ProviderInfo } from '../../bridge/mirrors';
import { LANGUAGE_NAMES } from '../../lib/languageNames';
import { isNarrationReady, isUserSuppliedNarration, projectServiceMode, voiceModeOf } from '../../stores/lipSyncStore';

// ---- list ----

const STATUS_LABELS: Record<string, string> = {
  draft: '草稿',
  audio_ready: '配音就绪',
  rendering: '渲染中',
  completed: '已完成',
  failed: '失败',
};

export function statusLabel(status: string): string {
  if (!status) return '草稿';
  return STATUS_LABELS[status] ?? status;
}

export const LIST_LIMIT = 10;

// The lip-sync screens also name Malay.
const LIPSYNC_LANGUAGE_NAMES: Record<string, string> = { ...LANGUAGE_NAMES, ms: '马来语' };

export function languageName(code: string): string {
  if (!code) return '未设置';
  return LIPSYNC_LANGUAGE_NAMES[code] ?? code;
}

export function languagePair(p: Pick<LipSyncProject, 'cloneLang'>): string {
  return `${languageName('zh')} → ${languageName(p.cloneLang)}`;
}

// ---- editor frame ----

export const READY_CHECK_MS = 5000;
export const NOT_READY_TEXT = '视频智能翻译服务未启动，请使用页面顶部的按钮启动翻译服务。';
export const GPU_BUSY_TIP = '本地GPU使用中，请等待当前任务结束';

export function scriptStepDone(p: LipSyncProject): boolean {
  return p.skipScript || (p.scriptText ?? '').trim() !== '' || isUserSuppliedNarration(p);
}

// Which of the four steps show their check mark (the current step never does).
export function stepMarks(p: LipSyncProject, renderStatus: string, current: number): boolean[] {
  const done = [
    !!p.faceVideoPath,
    scriptStepDone(p),
    isNarrationReady(p),
    renderStatus === 'success' || !!p.resultVideoPath,
  ];
  return done.map((d, i) => d && i + 1 !== current);
}

// ---- script step ----

export const SCRIPT_STYLES = [
  { id: 'rewrite_keep_meaning', label: '保持原意，优化表达' },
  { id: 'rewrite_professional', label: '更专业正式' },
  { id: 'rewrite_casual', label: '更口语化' },
  { id: 'expand', label: '扩展内容' },
  { id: 'condense', label: '精简内容' },
  { id: 'new_topic', label: '根据主题新写' },
] as const;

export const LOCAL_ASR_ENGINE = 'qk-a01';

function canonicalAsr(id: string): string {
  const key = id.trim().toLowerCase();
  if (key === 'qwenasr' || key === 'qwen-asr') return LOCAL_ASR_ENGINE;
  if (key === 'volcengine' || key === 'bytedance') return 'volcano';
  return key;
}

// The engines that may transcribe a reference video in a language: the local engine always, the
// volcano engine only when a speech-recognition entry with an API key is configured for it.
export function usableContentEngines(
  providers: readonly Pick<ProviderInfo, 'id' | 'name_zh'>[],
  config: Pick<AIServiceConfigGetBody, 'speaker_recognition'> | null,
): { id: string; name: string }[] {
  const volcanoConfigured = (config?.speaker_recognition ?? []).some(
    (e) => canonicalAsr(e.provider ?? '') === 'volcano' && (e.api_key ?? '').trim() !== '',
  );
  const names = new Map<string, string>();
  for (const p of providers) {
    const id = canonicalAsr(p.id);
    if (!names.has(id)) names.set(id, p.name_zh || p.id);
  }
  const out = [{ id: LOCAL_ASR_ENGINE, name: names.get(LOCAL_ASR_ENGINE) ?? '本地识别引擎' }];
  if (volcanoConfigured && names.has('volcano')) out.push({ id: 'volcano', name: names.get('volcano') ?? 'volcano' });
  return out;
}

// ---- narration ----

export interface CloneRequest {
  projectId: string;
  text: string;
  referenceAudioPath: string;
  model: string;
  language: string;
  serviceMode: 'local' | 'remote';
}

// editedScript: the script box's text while the script is being edited in the step, else null.
export function buildCloneRequest(p: LipSyncProject, editedScript: string | null): CloneRequest {
  const text = editedScript !== null ? editedScript : p.skipScript ? '' : (p.scriptText ?? '');
  return {
    projectId: p.id,
    text: text.trim(),
    referenceAudioPath: p.voiceRefPath ?? '',
    model: p.cloneModel ?? '',
    language: p.cloneLang || 'zh',
    serviceMode: projectServiceMode(p),
  };
}

export function sameCloneRequest(a: CloneRequest, b: CloneRequest): boolean {
  return (
    a.projectId === b.projectId &&
    a.text === b.text &&
    a.referenceAudioPath === b.referenceAudioPath &&
    a.model === b.model &&
    a.language === b.language &&
    a.serviceMode === b.serviceMode
  );
}

// A request is current while it is the pending one and the project, rebuilt, still asks for it.
export function isCloneRequestCurrent(
  request: CloneRequest,
  pending: CloneRequest | null,
  project: LipSyncProject | null,
  editedScript: string | null,
): boolean {
  if (!project || pending !== request) return false;
  if (voiceModeOf(project) === 'direct') return false;
  return sameCloneRequest(request, buildCloneRequest(project, editedScript));
}

const CLONE_FINAL = new Set(['completed', 'success', 'failed', 'idle']);

// The clone state to show for a progress event, or null when the event is not this editor's.
export function acceptCloneProgress(
  event: Partial<CloneProgressState> | null | undefined,
  pending: CloneRequest | null,
  currentProjectId: string,
): CloneProgressState | null {
  if (!event || !pending || pending.projectId !== currentProjectId) return null;
  if (!event.isRunning || CLONE_FINAL.has(event.status ?? '')) return null;
  const raw = Number(event.progress);
  const progress = Number.isFinite(raw) ? Math.min(99, Math.max(0, raw)) : 0;
  return { isRunning: true, progress, status: event.status ?? '', message: event.message ?? '' };
}

// ---- render ----

export const IDLE_RENDER: ActiveLipSyncState = {
  projectId: '',
  isRunning: false,
  progress: 0,
  status: 'idle',
  message: '等待任务提交...',
  resultPath: '',
  error: '',
};

export function acceptRenderEvent(
  event: Partial<ActiveLipSyncState> | null | undefined,
  currentProjectId: string,
): boolean {
  if (!event) return false;
  return !(event.projectId && event.projectId !== currentProjectId);
}

export function renderStageText(progress: number): string {
  if (progress < 10) return '准备文件与就绪检测';
  if (progress < 20) return '音频特征提取及人脸检测中';
  if (progress < 90) return '逐帧表情渲染口型驱动中';
  if (progress < 100) return '面部超分辨率精细高清化';
  return '对口型视频制作完成';
}

// A whole number from 0 to 9; 0 for anything that is not a number.
export function parseFaceId(text: string): number {
  const n = Math.trunc(Number(text));
  if (!Number.isFinite(n) || text.trim() === '') return 0;
  return Math.min(9, Math.max(0, n));
}

export const LAUNCH_CHECK_MS = 2000;
export const LAUNCH_CHECK_LIMIT = 15;

// ---- subtitles ----

function numberOr(v: unknown, fallback: number): number {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : Number.NaN;
  return Number.isFinite(n) ? n : fallback;
}

// Lines as stored when an input is left: start ≥ 0, end ≥ start + 0.01.
export function normaliseSubtitles(lines: readonly LipSyncSubtitle[]): LipSyncSubtitle[] {
  return lines.map((l) => {
    const start = Math.max(0, numberOr(l.start, 0));
    const end = Math.max(round2(start + 0.01), numberOr(l.end, round2(start + 0.01)));
    return { ...l, start, end };
  });
}

function round2(v: number): number {
  return Math.round(v * 100) / 100;
}

// The line shown at a playback time: the first whose widened interval contains it.
export function currentLineIndex(lines: readonly LipSyncSubtitle[], time: number): number {
  return lines.findIndex((l) => time >= l.start - 0.08 && time <= l.end + 0.04);
}

export const LINE_SEEK_OFFSET = 0.02;

// ---- subtitle box (per cent of the shown picture; font in pixels of a 1080-high picture) ----

export interface SubtitleBox {
  x: number;
  y: number;
  width: number;
  height: number;
  fontSize: number;
}

export const DEFAULT_BOX: SubtitleBox = { x: 10, y: 80, width: 80, height: 16, fontSize: 32 };
export const MIN_BOX_WIDTH = 24;
export const FONT_MIN = 16;
export const FONT_MAX = 72;
export const FONT_STEP = 4;

export function minBoxHeight(fontSize: number): number {
  return Math.max(8, ((fontSize * 1.8) / 1080) * 100);
}

// The box kept within the picture and above its minimum size.
export function clampBox(box: SubtitleBox): SubtitleBox {
  const width = Math.min(100, Math.max(MIN_BOX_WIDTH, box.width));
  const height = Math.min(100, Math.max(minBoxHeight(box.fontSize), box.height));
  const x = Math.min(100 - width, Math.max(0, box.x));
  const y = Math.min(100 - height, Math.max(0, box.y));
  return { ...box, x, y, width, height };
}

export function moveBox(box: SubtitleBox, dx: number, dy: number): SubtitleBox {
  return {
    ...box,
    x: Math.min(100 - box.width, Math.max(0, box.x + dx)),
    y: Math.min(100 - box.height, Math.max(0, box.y + dy)),
  };
}

export type BoxHandle = 'n' | 's' | 'e' | 'w' | 'ne' | 'nw' | 'se' | 'sw';
export const BOX_HANDLES: BoxHandle[] = ['nw', 'n', 'ne', 'e', 'se', 's', 'sw', 'w'];

// Resizing by a handle keeps the opposite edges in place and stops at the minimum size and the picture.
export function resizeBox(box: SubtitleBox, handle: BoxHandle, dx: number, dy: number): SubtitleBox {
  const minH = minBoxHeight(box.fontSize);
  let left = box.x;
  let top = box.y;
  let right = box.x + box.width;
  let bottom = box.y + box.height;
  if (handle.includes('w')) left = Math.min(right - MIN_BOX_WIDTH, Math.max(0, left + dx));
  if (handle.includes('e')) right = Math.max(left + MIN_BOX_WIDTH, Math.min(100, right + dx));
  if (handle.includes('n')) top = Math.min(bottom - minH, Math.max(0, top + dy));
  if (handle.includes('s')) bottom = Math.max(top + minH, Math.min(100, bottom + dy));
  return { ...box, x: left, y: top, width: right - left, height: bottom - top };
}

// The box grown about its centre to `needed` per cent of the picture's height (its burnt lines and
// the room its handles take), kept within the picture: the text never spills out of it, under a
// handle or below the picture. A box tall enough already is returned as it is; none is shrunk.
export function boxHolding(box: SubtitleBox, needed: number): SubtitleBox {
  if (!(needed > box.height + 0.01)) return box;
  const height = Math.min(100, needed);
  return clampBox({ ...box, height, y: box.y + box.height / 2 - height / 2 });
}

export function changeFontSize(box: SubtitleBox, delta: number): SubtitleBox {
  const fontSize = Math.min(FONT_MAX, Math.max(FONT_MIN, box.fontSize + delta));
  return clampBox({ ...box, fontSize, height: Math.max(box.height, minBoxHeight(fontSize)) });
}

// The face and the outline width (pixels of the frame) the lip-sync exports burn their subtitles in;
// the export narrows the face to an installed one for each line, as the editor's exports do.
export const LIPSYNC_BURN_FACE = 'Microsoft YaHei';
export const LIPSYNC_BURN_BORDER = 2;

// The style handed to the export: the box's centre, its size and the font.
export function exportStyle(box: SubtitleBox) {
  return {
    x: box.x + box.width / 2,
    y: box.y + box.height / 2,
    width: box.width,
    height: box.height,
    fontSize: box.fontSize,
  };
}

export function proposedExportName(
  languageZhName: string,
  cloneLang: string,
  withSubtitles: boolean,
  nowMs: number,
): string {
  const lang = languageZhName || cloneLang || '中文';
  return `数字人_${lang}${withSubtitles ? '_含字幕' : ''}_${nowMs}.mp4`;
}

export const SUBTITLE_QUESTION =
  '还没有生成字幕，是否先生成精准时间戳字幕再导出？\n\n选择「确认」将自动生成字幕并导出含字幕视频，选择「取消」将直接导出无字幕视频。';

export function fileName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? path;
}

export function stripExtension(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

// What the rewrite panel says when it has no model to offer: the service is what is missing only
// while it is not ready; once it is, the missing piece is a configured model.
export function scriptModelHint(aiReady: boolean, loaded: boolean): string {
  if (!aiReady) return '请先启动翻译服务，并配置大模型。';
  if (!loaded) return '正在加载改写模型…';
  return '翻译服务已就绪，但还没有配置可用的大模型，请先配置大模型。';
}

// A render's message as the page shows it. The service's task id means nothing to the user (it is
// in the log for support); "任务已提交 (ID:1a2b3c4d)，等待引擎处理..." reads "任务已提交，等待引擎处理...".
export function shownRenderMessage(message: string): string {
  return message.replace(/\s*[(（]ID[:：][^)）]*[)）]/g, '');
}
