// What the series screens derive from a series, its episode summaries and its episode × language
// grid: target languages, episode counts, status labels and step dots, the run state, the media
// preparation summary, export labels, and how a run is started.
import { formatListDate } from '../../lib/dates';
import { linesToRedub } from '../../lib/redub';
import { redubExportQuestion } from '../export/exportLogic';
import { StartSeriesAIProcess, StartSeriesAutoMode, type SeriesAutoStatus } from '../../bridge/seriesMethods';
import type { MediaPreparationEntry } from '../../media/mediaPreparation';
import type { Project, Series, SeriesLanguageProject } from '../../types/models';

export type StatusTone = 'busy' | 'failure' | 'done' | 'neutral';

const stepStatus = (p: Project | null | undefined, key: string): string => p?.analysisSteps?.[key]?.status ?? '';

const hasDubbingModel = (series: Series | null | undefined) => !!series?.dubbingModel?.trim();

function addUnique(list: string[], value: string | undefined) {
  const v = (value ?? '').trim();
  if (v && !list.includes(v)) list.push(v);
}

// The target languages of a series: its own list, else every language its episodes and grid know.
export function seriesTargetLangs(
  series: Series | null | undefined,
  grid: SeriesLanguageProject[] = [],
  episodes: Project[] = [],
): string[] {
  if (!series) return [];
  const own: string[] = [];
  for (const l of series.tgtLangs ?? []) addUnique(own, l);
  if (own.length > 0) return own;
  const out: string[] = [];
  addUnique(out, series.tgtLang);
  for (const cell of grid) addUnique(out, cell.language);
  for (const ep of episodes) {
    for (const l of ep.targetLangs ?? []) addUnique(out, l);
    for (const c of ep.langChildren ?? []) addUnique(out, c.lang);
    addUnique(out, ep.tgtLang);
  }
  return out;
}

type Judgement = 'completed' | 'failed' | 'pending';

function judgeProject(p: Project | null, withDubbing: boolean): Judgement {
  if (!p) return 'pending';
  const steps = Object.values(p.analysisSteps ?? {});
  if (p.status === 'failed' || p.translateStep === 'failed') return 'failed';
  if (steps.some((s) => s?.status === 'failed' || s?.status === 'blocked')) return 'failed';
  if (steps.some((s) => s?.status === 'processing')) return 'pending';
  const align = stepStatus(p, 'dubbing_alignment');
  if (p.analysisSteps?.dubbing_alignment && align !== 'completed' && align !== 'degraded') return 'pending';
  if (withDubbing) return ['dubbed', 'completed', 'exported'].includes(p.status) ? 'completed' : 'pending';
  return p.translateStep === 'completed' ? 'completed' : 'pending';
}

// The project a grid cell stands for: its own when ready, none when not; without a cell, the
// episode itself for a one-language series whose episode has no language children.
function cellProject(cell: SeriesLanguageProject | undefined, episode: Project, languageCount: number): Project | null {
  if (cell) return cell.ready ? cell.project : null;
  if (languageCount === 1 && (episode.langChildren?.length ?? 0) === 0) return episode;
  return null;
}

export function episodeJudgement(
  episode: Project,
  series: Series,
  grid: SeriesLanguageProject[],
  langs: string[],
): Judgement {
  if (stepStatus(episode, 'separation') === 'failed' || stepStatus(episode, 'transcription') === 'failed')
    return 'failed';
  const withDubbing = hasDubbingModel(series);
  if (langs.length === 0) return judgeProject(episode, withDubbing);
  const states = langs.map((lang) => {
    const cell = grid.find((c) => c.episodeId === episode.id && c.language === lang);
    if (cell?.error) return 'failed' as Judgement;
    return judgeProject(cellProject(cell, episode, langs.length), withDubbing);
  });
  if (states.includes('failed')) return 'failed';
  if (states.every((s) => s === 'completed')) return 'completed';
  return 'pending';
}

export interface SeriesCounts {
  total: number;
  completed: number;
  failed: number;
  pending: number;
}

export function seriesCounts(series: Series | null, episodes: Project[], grid: SeriesLanguageProject[]): SeriesCounts {
  const counts: SeriesCounts = { total: episodes.length, completed: 0, failed: 0, pending: 0 };
  if (!series) return counts;
  const langs = seriesTargetLangs(series, grid, episodes);
  for (const ep of episodes) counts[episodeJudgement(ep, series, grid, langs)] += 1;
  return counts;
}

export interface StatusLabel {
  label: string;
  tone: StatusTone;
}

// The episode status label: the first matching row wins.
export function episodeStatusLabel(p: Project, gridError: string | undefined, withDubbing: boolean): StatusLabel {
  const sep = stepStatus(p, 'separation');
  const tr = stepStatus(p, 'transcription');
  const dub = stepStatus(p, 'dubbing');
  const align = stepStatus(p, 'dubbing_alignment');
  const ts = p.translateStep ?? '';
  const redub = linesToRedub(p.subtitles);
  const rows: [boolean, string, StatusTone][] = [
    [sep === 'processing', '音频分离中', 'busy'],
    [tr === 'processing', '说话人识别中', 'busy'],
    [ts === 'processing', '翻译中', 'busy'],
    [p.status === 'dubbing' || dub === 'processing', '配音中', 'busy'],
    [!!gridError, gridError ?? '', 'failure'],
    [sep === 'failed', '音频分离失败', 'failure'],
    [tr === 'failed', '说话人识别失败', 'failure'],
    [ts === 'failed', '翻译失败', 'failure'],
    [dub === 'failed', '配音失败', 'failure'],
    [align === 'blocked', '配音未完成 · 待补配', 'failure'],
    [align === 'failed', '配音已保留 · 字幕对齐失败', 'failure'],
    [align === 'processing', '字幕对齐中', 'busy'],
    // Lines edited since their dubbing (the summary carries only those): not 配音完成 any more.
    [redub > 0, `${redub} 条字幕需要重新配音`, 'neutral'],
    [align === 'pending', '配音完成 · 待字幕对齐', 'neutral'],
    [align === 'degraded', '配音完成 · 字幕时间已估算', 'done'],
    [['dubbed', 'completed', 'exported'].includes(p.status), '配音完成', 'done'],
    [p.status === 'failed', '处理失败', 'failure'],
    [p.status === 'pending_language', '等待该语种项目', 'neutral'],
    [ts === 'completed', withDubbing ? '翻译完成 · 待配音' : '翻译完成', withDubbing ? 'neutral' : 'done'],
    [tr === 'completed' || p.status === 'analyzed', '识别完成 · 待翻译', 'neutral'],
    [sep === 'completed', '分离完成 · 待识别', 'neutral'],
    [p.status === 'uploaded', '待准备', 'neutral'],
    [p.status === 'media_ready', '待处理', 'neutral'],
    [p.status === 'analyzing', '识别中', 'busy'],
    [p.status === 'processing', '处理中', 'busy'],
  ];
  const hit = rows.find(([when]) => when);
  return hit ? { label: hit[1], tone: hit[2] } : { label: '待处理', tone: 'neutral' };
}

const STEP_NAMES: Record<string, string> = {
  separation: '音频分离',
  transcription: '说话人识别',
  translation: '翻译',
  dubbing: '配音',
  dubbing_alignment: '字幕对齐',
};

// The row's tooltip: the name, the label, then every step's error (or message) on its own line.
export function episodeTooltip(p: Project, label: string): string {
  const lines = [p.name, label];
  for (const [key, st] of Object.entries(p.analysisSteps ?? {})) {
    const text = (st?.error || st?.message || '').trim();
    if (text) lines.push(`${STEP_NAMES[key] ?? key}：${text}`);
  }
  return lines.join('\n');
}

export interface StepDot {
  name: string;
  status: string;
  word: string;
}

const DOT_WORDS: Record<string, string> = {
  completed: '完成',
  processing: '中',
  failed: '失败',
  pending: '待处理',
  skipped: '未选择',
};

export function stepDots(p: Project, withDubbing: boolean): StepDot[] {
  const hasVocalTrack = (p.tracks ?? []).some((t) => t.id === 'track_vocal_1') || !!p.vocalAudioPath;
  const sep = stepStatus(p, 'separation') || (hasVocalTrack ? 'completed' : 'pending');
  const tr = stepStatus(p, 'transcription') || 'pending';
  const ts = p.translateStep || 'pending';
  let clone = 'skipped';
  if (withDubbing) {
    clone =
      stepStatus(p, 'dubbing') ||
      (['dubbed', 'completed', 'exported'].includes(p.status)
        ? 'completed'
        : p.status === 'dubbing'
          ? 'processing'
          : 'pending');
  }
  return [
    ['音频分离', sep],
    ['说话人识别', tr],
    ['翻译', ts],
    ['克隆', clone],
  ].map(([name, status]) => ({ name, status, word: DOT_WORDS[status] ?? status }));
}

// Run state of the open series.
export type RunState = 'running' | 'pausing' | 'paused' | 'completed' | 'failed' | 'none';

export function runState(autoStatus: SeriesAutoStatus | null, series: Series | null): RunState {
  const run = autoStatus?.autoModeStatus ?? '';
  if (run === 'running') return 'running';
  if (run === 'pausing') return 'pausing';
  if (run === 'stopped' || run === 'paused') return 'paused';
  if (!autoStatus && series?.status === 'processing') return 'paused';
  if (run === 'completed') return 'completed';
  if (run === 'failed') return 'failed';
  return 'none';
}

// The status the series table shows.
export function tableStatus(series: Series): string {
  const run = series.autoModeStatus ?? '';
  if (run === 'stopped' || run === 'paused') return 'paused';
  if (run === 'pausing') return 'pausing';
  if (run === 'running') return 'processing';
  return series.status || 'created';
}

const TABLE_LABELS: Record<string, string> = {
  created: '待处理',
  processing: '处理中',
  pausing: '正在暂停',
  paused: '已暂停',
  completed: '已完成',
  partial_failed: '部分失败',
  failed: '失败',
};

export const seriesStatusLabel = (status: string): string => TABLE_LABELS[status] ?? TABLE_LABELS.created;

export const STEP_LABELS: Record<string, string> = {
  media_prep: '媒体准备',
  separation: '音源分离',
  transcription: '说话人识别',
  translation: '翻译',
  dubbing: '配音',
  dubbing_alignment: '集中字幕对齐',
  export: '导出',
};

export const stepLabel = (step: string) => STEP_LABELS[step] ?? step;

// ---- media preparation ----

export interface MediaEntry {
  id: string;
  name: string;
  state: 'completed' | 'failed' | 'processing' | 'waiting';
  percent: number;
  message: string;
}

export interface MediaSummary {
  entries: MediaEntry[];
  total: number;
  completed: number;
  failed: number;
  processing: number;
  waiting: number;
  pending: boolean;
  percent: number;
}

export function mediaSummary(
  series: Series | null,
  episodes: Project[],
  progress: Record<string, MediaPreparationEntry>,
): MediaSummary {
  const byId = new Map(episodes.map((e) => [e.id, e]));
  const ids: string[] = [];
  for (const id of series?.projectIds ?? []) if (!ids.includes(id)) ids.push(id);
  const entries = ids.map((id, i): MediaEntry => {
    const ep = byId.get(id);
    const prog = progress[id];
    const name = ep?.name || `第 ${i + 1} 集`;
    const epFailed = ep?.status === 'failed';
    const epDone =
      !!ep && ((ep.status !== 'uploaded' && !epFailed) || (epFailed && !!ep.proxyVideoPath && !!ep.oriAudioPath));
    let state: MediaEntry['state'];
    if (epDone || prog?.status === 'completed') state = 'completed';
    else if (prog?.status === 'failed' || epFailed) state = 'failed';
    else if (prog?.status === 'processing') state = 'processing';
    else state = 'waiting';
    const percent =
      state === 'completed' || state === 'failed' ? 100 : Math.min(99.9, Math.max(0, prog?.progress ?? 0));
    const message =
      state === 'completed'
        ? '加载完成'
        : state === 'failed'
          ? prog?.error || '媒体准备失败，请检查视频文件'
          : prog?.message || '等待加载';
    return { id, name, state, percent, message };
  });
  const count = (s: MediaEntry['state']) => entries.filter((e) => e.state === s).length;
  const summary: MediaSummary = {
    entries,
    total: entries.length,
    completed: count('completed'),
    failed: count('failed'),
    processing: count('processing'),
    waiting: count('waiting'),
    pending: false,
    percent: entries.length ? entries.reduce((a, e) => a + e.percent, 0) / entries.length : 0,
  };
  summary.pending = summary.processing + summary.waiting > 0;
  return summary;
}

// ---- export ----

// The question before a dubbed batch export of a series whose language projects hold lines edited
// since their dubbing (the grid's summaries carry only those); '' when there are none.
export function seriesRedubQuestion(cells: SeriesLanguageProject[], nameOf: (code: string) => string): string {
  const stale = cells
    .filter((c) => c.ready)
    .map((c) => ({ episodeId: c.episodeId, name: nameOf(c.language), count: linesToRedub(c.project?.subtitles) }))
    .filter((c) => c.count > 0);
  return redubExportQuestion(stale, new Set(stale.map((c) => c.episodeId)).size);
}

// ---- export labels ----

export function episodeExportLabel(episodeName: string | undefined, episodeNumber: number | undefined): string {
  const name = (episodeName ?? '').trim().replace(/\.(mp4|mov|mkv|avi|webm)$/i, '');
  if (/^\d+$/.test(name)) return `第${name}集`;
  if (/^第.+集$/.test(name)) return name;
  if (episodeNumber && episodeNumber > 0) return name ? `第${episodeNumber}集（${name}）` : `第${episodeNumber}集`;
  if (name) return `分集「${name}」`;
  return '当前分集';
}

// ---- starting a run ----

export interface RunParams {
  srcLang: string;
  targets: string[];
  dubbingModel: string;
  serviceMode: string;
  asrProvider: string;
  llmProvider: string;
  speakerNum: number;
}

// One target language runs the auto mode; several run the multi-language batch (which alone takes
// the speaker number).
export function startSeriesRun(seriesId: string, p: RunParams): Promise<void> {
  if (p.targets.length === 1) {
    return StartSeriesAutoMode(
      seriesId,
      p.srcLang,
      p.targets[0],
      p.dubbingModel,
      p.serviceMode,
      p.asrProvider,
      p.llmProvider,
    );
  }
  return StartSeriesAIProcess(
    seriesId,
    p.srcLang,
    p.targets,
    p.dubbingModel,
    p.serviceMode,
    p.asrProvider,
    p.llmProvider,
    p.speakerNum,
  );
}

// The parameters stored on a series, for "继续" and "继续未完成分集".
export function storedRunParams(s: Series): RunParams {
  const targets = s.tgtLangs?.length ? s.tgtLangs : s.tgtLang ? [s.tgtLang] : ['en'];
  return {
    srcLang: s.srcLang || 'zh',
    targets,
    dubbingModel: s.dubbingModel || '',
    serviceMode: s.serviceMode || 'local',
    asrProvider: s.asrProvider || '',
    llmProvider: s.llmProvider || '',
    speakerNum: s.speakerNum || 0,
  };
}

export function formatHMS(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds || 0));
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${pad(Math.floor(s / 3600))}:${pad(Math.floor((s % 3600) / 60))}:${pad(s % 60)}`;
}

export function formatLocalTime(iso: string | undefined): string {
  return formatListDate(iso, '-');
}

// An error text without a leading bracketed code ("[E123] text" → "text").
export const withoutCode = (text: string) => text.replace(/^\s*\[[^\]]*\]\s*/, '');
