// What the editor header decides before it queues a video export: the fixed options of every
// export, whether a project has the subtitles a mode needs and whether it has dubbing, and the
// summaries of batch results.
import type { ExportOptions } from '../../bridge/exportMethods';
import type { Project, SubtitleStyle } from '../../types/models';

export type ExportMode = 'normal' | 'originalAudio';

export const EXPORT_MODES: { id: ExportMode; label: string }[] = [
  { id: 'normal', label: '配音视频 + 视频字幕' },
  { id: 'originalAudio', label: '原声 + 视频字幕（没有配音）' },
];

export const modeLabel = (mode: ExportMode) => EXPORT_MODES.find((m) => m.id === mode)?.label ?? '';

// The style burnt into an export when the first line has none (or leaves a field unset).
export const DEFAULT_EXPORT_STYLE = {
  fontFamily: 'Arial',
  fontSize: 24,
  color: '#FFFFFF',
  backgroundColor: '#000000',
  position: 'bottom',
  alignment: 'center',
  borderWidth: 2,
  x: 50,
  y: 85,
  width: 50,
} as const;

// The style fields an export sends, every one set.
export type ExportStyle = Required<
  Pick<
    SubtitleStyle,
    | 'fontFamily'
    | 'fontSize'
    | 'color'
    | 'backgroundColor'
    | 'position'
    | 'alignment'
    | 'borderWidth'
    | 'x'
    | 'y'
    | 'width'
  >
>;

// A field that is missing, empty or 0 takes its default; fields outside the list are not sent.
export function exportSubtitleStyle(style: Partial<SubtitleStyle> | null | undefined): ExportStyle {
  const out: ExportStyle = { ...DEFAULT_EXPORT_STYLE };
  const set = out as unknown as Record<string, unknown>;
  if (!style) return out;
  for (const key of Object.keys(DEFAULT_EXPORT_STYLE) as (keyof ExportStyle)[]) {
    const v = (style as Record<string, unknown>)[key];
    if (typeof DEFAULT_EXPORT_STYLE[key] === 'number') {
      if (typeof v === 'number' && Number.isFinite(v) && v !== 0) set[key] = v;
    } else if (typeof v === 'string' && v !== '') {
      set[key] = v;
    }
  }
  return out;
}

export function exportOptionsFor(project: Project, mode: ExportMode): ExportOptions {
  return {
    format: 'mp4',
    burnSubtitle: true,
    useOriginalAudio: mode === 'originalAudio',
    exportSubtitleFile: true,
    subtitleStyle: exportSubtitleStyle(project.subtitles?.[0]?.style),
    videoCodec: '',
    audioCodec: '',
    quality: 0,
    outputPath: '',
  };
}

const filled = (s: string | null | undefined) => typeof s === 'string' && s.trim() !== '';

// The same rule the export worker applies: translated text, or for the original-audio mode the
// recognised text too.
export function hasSubtitlesFor(project: Project, mode: ExportMode): boolean {
  if (project.subtitleOnly) return true;
  return (project.subtitles ?? []).some(
    (s) => !s.isBgm && (filled(s.textTranslated) || (mode === 'originalAudio' && filled(s.textOriginal))),
  );
}

export function hasDubbing(project: Project): boolean {
  if ((project.subtitles ?? []).some((s) => filled(s.cloneAudioPath) || filled(s.cloneAudioAdjustPath))) return true;
  return (project.tracks ?? []).some(
    (t) => (t.type === 'dubbing' || (t.name ?? '').startsWith('配音')) && (t.clips?.length ?? 0) > 0,
  );
}

export function missingDubbingText(lacking: number, total: number): string {
  return total > 1
    ? `有 ${lacking}/${total} 个语种未生成配音，将使用原始音频导出`
    : '当前项目未生成配音，将使用原始音频导出';
}

// A dubbed export of lines edited since they were dubbed speaks the old sentence under the new
// subtitle: it is asked about first, naming how many lines (by language, when there are several).
// `episodes` counts the episodes they lie in for a series batch (0 otherwise). '' when no line
// needs re-dubbing.
export function redubExportQuestion(parts: { name: string; count: number }[], episodes = 0): string {
  const stale = parts.filter((p) => p.count > 0);
  if (stale.length === 0) return '';
  const total = stale.reduce((sum, p) => sum + p.count, 0);
  const byLanguage: { name: string; count: number }[] = [];
  for (const p of stale) {
    const same = byLanguage.find((b) => b.name === p.name);
    if (same) same.count += p.count;
    else byLanguage.push({ ...p });
  }
  const named = byLanguage.filter((b) => b.name);
  const which = named.length > 0 ? `（${named.map((b) => `${b.name} ${b.count} 条`).join('、')}）` : '';
  const where = episodes > 0 ? `${episodes} 集中` : '';
  return `${where}有 ${total} 条字幕已修改，需要重新配音${which}。现在导出，视频中这些字幕仍是修改前的配音，是否继续导出？`;
}

export type BatchStatus = 'pending' | 'exporting' | 'completed' | 'failed';

export interface BatchRow {
  projectId: string;
  lang: string;
  langName: string;
  status: BatchStatus;
  progress: number;
  filePath?: string;
  error?: string;
}

export interface ExportResult {
  success: boolean;
  message: string;
  filePath: string;
}

export function videoBatchSummary(rows: BatchRow[]): ExportResult {
  const done = rows.filter((r) => r.status === 'completed');
  const c = done.length;
  const f = rows.filter((r) => r.status === 'failed').length;
  const filePath = done[0]?.filePath ?? '';
  if (f === 0) return { success: true, message: `全部 ${c} 个语种导出成功`, filePath };
  if (c > 0) return { success: true, message: `导出完成：${c} 成功，${f} 失败`, filePath };
  return { success: false, message: `全部 ${f} 个语种导出失败`, filePath };
}

export interface JianyingReplyRow {
  project_id: string;
  success: boolean;
  message: string;
  draft_path: string;
}

// One row per requested project, matched by position: a project the reply says nothing about
// failed (the server answering fewer rows must not make the summary look complete), and reply
// rows beyond the request are ignored.
export function jianyingBatchRows(
  requested: { projectId: string; lang: string; langName: string }[],
  reply: JianyingReplyRow[] | null | undefined,
): BatchRow[] {
  const answers = reply ?? [];
  return requested.map((r, i) => {
    const a = answers[i];
    if (a?.success) return { ...r, status: 'completed', progress: 100, filePath: a.draft_path };
    return { ...r, status: 'failed', progress: 0, error: a?.message || '导出失败' };
  });
}

export function jianyingBatchSummary(rows: BatchRow[]): ExportResult {
  const s = rows.filter((r) => r.status === 'completed');
  const f = rows.length - s.length;
  const filePath = s[0]?.filePath ?? '';
  if (f === 0) return { success: true, message: `全部 ${s.length} 个语种剪映草稿已导出`, filePath };
  if (s.length > 0) return { success: true, message: `部分导出完成：${s.length} 成功，${f} 失败`, filePath };
  return { success: false, message: `导出失败: ${rows[0]?.error || '未知错误'}`, filePath };
}

// The draft size the header sends (the draft export ignores it).
export const DRAFT_FONT_SIZE = Math.min(120, Math.max(8, 24));

// Where the SRT of an exported video lies: the folder "字幕文件" beside it, the video's name with
// ".srt".
export function srtBesideVideo(videoPath: string): string {
  const cut = Math.max(videoPath.lastIndexOf('/'), videoPath.lastIndexOf('\\'));
  const dir = cut >= 0 ? videoPath.slice(0, cut) : '';
  const sep = cut >= 0 ? videoPath[cut] : '/';
  return `${dir}${dir ? sep : ''}字幕文件${sep}${srtName(baseName(videoPath))}`;
}

export function baseName(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return path.slice(cut + 1);
}

export function srtName(videoName: string): string {
  const dot = videoName.lastIndexOf('.');
  return (dot > 0 ? videoName.slice(0, dot) : videoName) + '.srt';
}

export function joinPath(dir: string, name: string): string {
  if (!dir) return name;
  const sep = dir.includes('\\') && !dir.includes('/') ? '\\' : '/';
  return dir.endsWith('/') || dir.endsWith('\\') ? dir + name : dir + sep + name;
}
