// The rules of the subtitle extraction panel: processing modes, running steps, the start button's
// label and disable reasons, the progress dialog's title and bars, the result of a finished job,
// and the language search.
import { MEDIA_FAILED_REASON, NO_AUDIO_REASON } from '../../lib/mediaFailure';
import type { AnalysisStepState, Project } from '../../types/models';

export type ProcessingMode = 'ocr' | 'remove' | 'speech' | 'fusion' | 'fusion_remove';
export type SubtitleStep = 'subtitle_ocr' | 'subtitle_remove';

export const PROCESSING_MODES: { value: ProcessingMode; label: string }[] = [
  { value: 'ocr', label: '只输出字幕' },
  { value: 'remove', label: '只擦除字幕' },
  { value: 'speech', label: '语音识别' },
  { value: 'fusion', label: '语音识别+融合OCR字幕' },
  { value: 'fusion_remove', label: '语音识别+融合OCR字幕+擦除字幕' },
];

export const AREA_HINT = '温馨提示:请拖动视频预览中的字幕框，确保所有字幕都位于框内';

// Modes that work on subtitle areas.
export const isSubtitleMode = (m: ProcessingMode) => m !== 'speech';
// Modes that run the subtitle jobs themselves (the others start an analysis).
export const isJobMode = (m: ProcessingMode): m is 'ocr' | 'remove' => m === 'ocr' || m === 'remove';
export const needsLocalAI = (m: ProcessingMode) => m === 'ocr' || m === 'remove' || m === 'fusion_remove';
export const jobStep = (m: 'ocr' | 'remove'): SubtitleStep => (m === 'ocr' ? 'subtitle_ocr' : 'subtitle_remove');

const RUNNING = new Set(['pending', 'processing', 'loading_model']);

export function isStepRunning(step: AnalysisStepState | undefined | null): boolean {
  return !!step && RUNNING.has(step.status);
}

export function runningSubtitleStep(project: Project | null): SubtitleStep | null {
  const steps = project?.analysisSteps ?? {};
  if (isStepRunning(steps.subtitle_ocr)) return 'subtitle_ocr';
  if (isStepRunning(steps.subtitle_remove)) return 'subtitle_remove';
  return null;
}

export function removalRunning(project: Project | null): boolean {
  return isStepRunning(project?.analysisSteps?.subtitle_remove);
}

export function startButtonLabel(mode: ProcessingMode): string {
  if (mode === 'ocr') return '开始识别字幕';
  if (mode === 'remove') return '开始擦除字幕';
  if (mode === 'speech') return '配置 / 开始语音识别';
  return '配置 / 开始处理';
}

export interface StartContext {
  mode: ProcessingMode;
  projectStatus: string;
  // The video could not be read: nothing can be processed until another file is imported.
  mediaFailed?: boolean;
  // The video has no sound track: the modes that recognise speech cannot start.
  noAudio?: boolean;
  gpuBlocked: boolean;
  // A subtitle step runs, or a job is being started or polled.
  subtitleJobActive: boolean;
  editorBusy: boolean;
  savingAreas: boolean;
  areaCount: number;
  localAIReady: boolean;
  languageValid: boolean;
}

// The first reason the start button is disabled, or the empty text.
export function startDisabledReason(c: StartContext): string {
  const local = needsLocalAI(c.mode);
  if (c.mediaFailed) return MEDIA_FAILED_REASON;
  if (c.projectStatus === 'uploaded' || c.projectStatus === 'processing') return '视频仍在加载，请等待媒体准备完成';
  if (c.noAudio && !isJobMode(c.mode)) return NO_AUDIO_REASON;
  if (local && c.gpuBlocked) return '本地GPU正在处理其他任务，请等待完成或暂停剧集后再操作';
  if (c.subtitleJobActive || c.projectStatus === 'analyzing') return '当前字幕任务正在处理中';
  if (c.editorBusy) return '当前有其他任务正在处理中';
  if (c.savingAreas) return '正在保存字幕区域';
  if (isSubtitleMode(c.mode) && c.areaCount === 0) return '请先在视频预览中确认字幕框';
  if (local && !c.localAIReady) return '请先启动本地 AI 服务并确认本地服务权限可用';
  if (isJobMode(c.mode) && !c.languageValid) return '正在加载视频语种，请稍候';
  return '';
}

export const LOCAL_AI_NOT_READY_LINE = '字幕处理需要本地 AI 服务，当前未就绪';

export interface ProgressBar {
  key: string;
  label: string;
  percent: number;
  done: boolean;
  message: string;
}

function bar(key: string, label: string, step: AnalysisStepState | undefined): ProgressBar {
  const done = step?.status === 'completed';
  const raw = typeof step?.progress === 'number' && Number.isFinite(step.progress) ? step.progress : 0;
  return { key, label, done, percent: done ? 100 : Math.round(raw), message: step?.message ?? '' };
}

export interface ProgressView {
  title: string;
  bars: ProgressBar[];
}

// The progress dialog while a job starts, a subtitle step runs or the project is analysed.
export function progressView(project: Project, mode: ProcessingMode, starting: ProcessingMode | null): ProgressView {
  const steps = project.analysisSteps ?? {};
  const analysing = project.status === 'analyzing';
  const fusion = mode === 'fusion' || mode === 'fusion_remove';
  let title: string;
  if (starting) title = '正在启动处理';
  else if (analysing) {
    title =
      mode === 'speech'
        ? '正在语音识别'
        : mode === 'fusion'
          ? '正在语音识别并融合字幕'
          : mode === 'fusion_remove'
            ? '正在识别、融合并擦除字幕'
            : '正在识别与处理字幕';
  } else {
    const running = runningSubtitleStep(project);
    const job = starting ?? (running === 'subtitle_remove' ? 'remove' : running === 'subtitle_ocr' ? 'ocr' : mode);
    title = job === 'remove' ? '正在擦除字幕' : '正在识别字幕';
  }
  const bars: ProgressBar[] = [];
  if (analysing || (starting && !isJobMode(starting))) {
    bars.push(bar('separation', '音源分离', steps.separation));
    bars.push(bar('transcription', fusion ? '语音识别 / 字幕融合' : '语音识别', steps.transcription));
    if (mode === 'fusion_remove') bars.push(bar('subtitle_remove', '字幕擦除', steps.subtitle_remove));
  } else {
    const running = runningSubtitleStep(project);
    const showOcr = running === 'subtitle_ocr' || (!running && (starting ?? mode) === 'ocr');
    if (showOcr) bars.push(bar('subtitle_ocr', '字幕识别', steps.subtitle_ocr));
    else bars.push(bar('subtitle_remove', '字幕擦除', steps.subtitle_remove));
  }
  return { title, bars };
}

export type JobOutcome =
  | { kind: 'running' }
  | { kind: 'failed'; message: string }
  | { kind: 'completed'; job: 'ocr' | 'remove'; path: string }
  | { kind: 'missing-video' };

export const MISSING_VIDEO_ALERT = '字幕处理未返回完整视频路径，请保留工程和日志以便排查，不代表翻译服务需要更新。';

// What a polled project says about the step being followed.
export function jobOutcome(project: Project, step: SubtitleStep): JobOutcome {
  const s = project.analysisSteps?.[step];
  if (!s || (s.status !== 'completed' && s.status !== 'failed')) return { kind: 'running' };
  if (s.status === 'failed') return { kind: 'failed', message: s.message || s.error || '字幕处理失败' };
  if (step === 'subtitle_ocr')
    return { kind: 'completed', job: 'ocr', path: project.subtitleOcrSrtPath || project.subtitleOcrJsonPath || '' };
  if (!project.subtitleRemovedVideoPath) return { kind: 'missing-video' };
  return { kind: 'completed', job: 'remove', path: project.subtitleRemovedVideoPath };
}

export interface LanguageOption {
  code: string;
  name: string;
}

const squeeze = (s: string) => s.replace(/\s+/g, '').toLowerCase();

function isSubsequence(needle: string, hay: string): boolean {
  let i = 0;
  for (const c of hay) if (i < needle.length && c === needle[i]) i++;
  return i === needle.length;
}

// The search of the language list: the query without white space, lower-cased, contained in
// "name code" (also squeezed) or found in it as a subsequence.
export function languageMatches(query: string, lang: LanguageOption): boolean {
  const q = squeeze(query);
  if (!q) return true;
  const hay = squeeze(`${lang.name} ${lang.code}`);
  return hay.includes(q) || isSubsequence(q, hay);
}

// The project's source language when offered, else Chinese when offered, else the first.
export function initialLanguage(langs: LanguageOption[], srcLang: string | undefined): string {
  if (srcLang && langs.some((l) => l.code === srcLang)) return srcLang;
  if (langs.some((l) => l.code === 'zh')) return 'zh';
  return langs[0]?.code ?? '';
}
