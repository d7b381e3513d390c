// The rules the analysis, translation and dubbing screens share: the voice-clone model names, the
// automatic pick of the all-language dialog, the speaker count of the settings dialog, the re-dub
// request of one line, the batch re-dub's path, the progress follower that ignores a review status
// left over from an earlier run, and the summary of an all-language run.
import type { RegenerateSegmentRequest } from '../../bridge/dubbingMethods';
import { modifiedFlags } from '../../lib/redub';
import { LANGUAGE_NAMES } from '../../lib/languageNames';
import type { Project, SubtitleItem } from '../../types/models';

// The service mode of the open project: the main project's when there is one.
export function projectServiceMode(project: Project, main: Project | null): string {
  return (main?.serviceMode || project.serviceMode || 'local').trim().toLowerCase() || 'local';
}

// ---- model names ----

const MODEL_ALIASES: Record<string, string> = {
  indextts: 'qk-v01',
  index: 'qk-v01',
  omnivoice: 'qk-v02',
  voxcpm: 'qk-v03',
  voxcpm2: 'qk-v03',
};

const MODEL_NAMES: Record<string, string> = {
  'qk-v01': 'Tarvio·Orsen',
  'qk-v02': 'Tarvio·Velin',
  'qk-v03': 'Tarvio·Quorra',
};

export const UNKNOWN_MODEL_NAME = '未记录模型';

// The product code of a voice-clone model name ("" when it is none of ours).
export function canonicalModel(name: string | undefined | null): string {
  const n = (name ?? '').trim().toLowerCase();
  if (!n) return '';
  if (MODEL_NAMES[n]) return n;
  if (MODEL_ALIASES[n]) return MODEL_ALIASES[n];
  const product = /^tarvio[-_]?0?([123])$/.exec(n);
  if (product) return `qk-v0${product[1]}`;
  return '';
}

export function modelDisplayName(name: string | undefined | null): string {
  const code = canonicalModel(name);
  return code ? MODEL_NAMES[code] : UNKNOWN_MODEL_NAME;
}

const policyText = (item: SubtitleItem, key: string): string => {
  const v = item.durationPolicy?.[key];
  return typeof v === 'string' ? v : '';
};

// A line's model: the one its duration policy records, else the one it was cloned with.
export function lineModel(item: SubtitleItem): string {
  return policyText(item, 'model').trim() || (item.cloneModel ?? '').trim();
}

// A project's model: its default, else the model of its first spoken line that has one.
export function projectModel(project: Project): string {
  if (project.defaultCloneModel?.trim()) return project.defaultCloneModel.trim();
  for (const s of project.subtitles ?? []) {
    if (s.isBgm) continue;
    const m = lineModel(s);
    if (m) return m;
  }
  return '';
}

// ---- the all-language dubbing dialog ----

const PREFERRED = ['qk-v03', 'qk-v01', 'qk-v02'];

// The model the application picks for a language left on "自动推荐".
export function automaticModel(offered: { id: string }[]): string {
  for (const code of PREFERRED) if (offered.some((m) => m.id === code)) return code;
  return offered[0]?.id ?? '';
}

// The preselected choice of a language: its recorded model when offered, else automatic ("").
export function initialLanguageChoice(recorded: string, offered: { id: string }[]): string {
  return recorded && offered.some((m) => m.id === recorded) ? recorded : '';
}

// ---- the settings dialog ----

// The speaker count sent with an analysis: the whole part of the entry when above 0, else 0.
export function parseSpeakerCount(entry: string | number | null | undefined): number {
  const v = typeof entry === 'number' ? entry : Number.parseFloat(String(entry ?? '').trim());
  if (!Number.isFinite(v)) return 0;
  const whole = Math.trunc(v);
  return whole > 0 ? whole : 0;
}

// A multi-choice list of codes with `code` switched: dropped when chosen, else added at the end.
export function toggleCode(codes: string[], code: string): string[] {
  return codes.includes(code) ? codes.filter((x) => x !== code) : [...codes, code];
}

// ---- re-dubbing one line ----

export function underReferenceReview(item: SubtitleItem): boolean {
  return policyText(item, 'status') === 'needs_review' && policyText(item, 'review_kind') === 'reference';
}

export interface RedubOptions {
  model?: string;
  allowDurationRewrite?: boolean;
  enableFineDubbing?: boolean;
  refToneEnabled?: boolean;
  refToneId?: string;
  refEmotionEnabled?: boolean;
  refEmotionId?: string;
}

// The request of a single re-dub: the line as edited, its modified flags, the mode, everything
// optional off, then the caller's options. A duration rewrite is allowed only in local mode and
// never for a line whose reference audio is under review.
export function redubRequest(item: SubtitleItem, mode: string, options: RedubOptions): RegenerateSegmentRequest {
  const f = modifiedFlags(item);
  const local = mode === 'local';
  return {
    textOriginal: item.textOriginal,
    textTranslated: item.textTranslated,
    startTime: item.startTime,
    endTime: item.endTime,
    speakerId: item.speakerId,
    isTextOriginalModified: f.textOriginalModified,
    isTextTranslatedModified: f.textTranslatedModified,
    isStartTimeModified: f.startTimeModified,
    isEndTimeModified: f.endTimeModified,
    isSpeakerModified: f.speakerModified,
    serviceMode: mode,
    enableFineDubbing: false,
    enableLipsync: false,
    refToneEnabled: false,
    refToneId: '',
    refEmotionEnabled: false,
    refEmotionId: '',
    ...options,
    allowDurationRewrite: local && !underReferenceReview(item) && !!options.allowDurationRewrite,
  };
}

export const groupConfirmText = (size: number) =>
  `这是一组连续台词（${size} 个分句），将整组重新配音并更新组内字幕时间，以保持语气连贯。是否继续？`;

// The reference tone id that points at another line's original audio.
export const segmentReference = (lineId: string) => `segment:${lineId}`;

// ---- batch re-dubbing ----

export type BatchPlan =
  | { method: 'CloneManySegments'; ids: string[]; model: string }
  | { method: 'RegenerateMultipleSegments'; ids: string[]; mode: string };

// Local mode with more than one line re-dubs them in one clone request with the first line's model;
// otherwise each line is re-dubbed on its own.
export function batchPlan(project: Project, ids: string[], mode: string): BatchPlan {
  if (mode === 'local' && ids.length > 1) {
    const lines = project.subtitles ?? [];
    const first = ids.map((id) => lines.find((s) => s.id === id)).find((s) => !!s);
    return { method: 'CloneManySegments', ids, model: first?.cloneModel ?? '' };
  }
  return { method: 'RegenerateMultipleSegments', ids, mode };
}

// ---- progress of a dubbing run ----

export interface ProgressReading {
  status: string;
  progress: number;
  message: string;
}

// Follows GetAIProgress("cloning") for one run: a "needs_review" left from an earlier run is not
// shown until this run has reported "processing" or "loading_model"; the first one after that is
// shown and ends the following.
export class ProgressFollower {
  private active = false;
  done = false;

  // What to show for a reading, or null to keep what is shown.
  take(r: ProgressReading): ProgressReading | null {
    if (this.done) return null;
    if (r.status === 'processing' || r.status === 'loading_model') this.active = true;
    if (r.status === 'needs_review') {
      if (!this.active) return null;
      this.done = true;
    }
    return r;
  }
}

// ---- the end of an all-language run ----

export type LangMark = 'idle' | 'cloning' | 'done' | 'error';

export function allLanguagesSummary(marks: Record<string, LangMark>): { ok: boolean; text: string } {
  const failed = Object.values(marks).filter((m) => m === 'error').length;
  if (failed === 0) return { ok: true, text: '所有语种配音生成完成！' };
  const total = Object.keys(marks).length;
  if (failed >= total) return { ok: false, text: `所有语种配音均未完成：${failed} 个语种失败` };
  return { ok: false, text: `多语种配音已结束：${failed} 个语种失败` };
}

// The language names of the untranslated children, joined for the refusal of all-language dubbing.
export function untranslatedText(names: string[]): string {
  return `存在未翻译的语种，请先翻译：${names.join('、')}`;
}

export function languageName(code: string, names: Record<string, string>): string {
  return names[code] || LANGUAGE_NAMES[code] || code.toUpperCase();
}

// ---- the covering view of a project family ----

export interface FamilyEntry {
  progress: number;
  message: string;
  lang?: string;
}

export interface CoverView {
  kind: 'cloning' | 'translating';
  lang: string;
  message: string;
  progress: number;
  waiting: number;
}

// What covers the editor while a project of the open family is dubbed or translated. An
// all-language run reports on one scale over all languages, through the main project's entry and
// the entry of the language being dubbed: the view keeps the furthest point of that scale, so the
// bar neither jumps back nor vanishes between two languages.
export function coverView(
  familyIds: string[],
  cloning: Record<string, FamilyEntry>,
  translating: Record<string, FamilyEntry>,
  marks: Record<string, LangMark>,
  allLanguagesRunning: boolean,
): CoverView | null {
  const pick = (map: Record<string, FamilyEntry>) => familyIds.filter((id) => map[id]).map((id) => map[id]);
  const dubbed = pick(cloning);
  if (dubbed.length > 0) {
    const withLang = dubbed.filter((e) => e.lang);
    const shown = withLang[withLang.length - 1] ?? dubbed[0];
    const waiting = allLanguagesRunning
      ? Object.values(marks).filter((m) => m === 'idle' || m === 'cloning').length
      : dubbed.length;
    return {
      kind: 'cloning',
      lang: shown.lang ?? '',
      message: shown.message,
      progress: Math.max(...dubbed.map((e) => e.progress)),
      waiting,
    };
  }
  const translated = pick(translating);
  if (translated.length > 0) {
    const shown = translated[0];
    return {
      kind: 'translating',
      lang: shown.lang ?? '',
      message: shown.message,
      progress: Math.round(translated.reduce((a, e) => a + e.progress, 0) / translated.length),
      waiting: translated.length,
    };
  }
  return null;
}
