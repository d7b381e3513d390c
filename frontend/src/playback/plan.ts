// Turns a project into playback plans: timed video and audio segments with fallbacks, which the
// engine plays. A dubbed timeline is a segment video per line, the project's video between lines and
// one dubbed audio file per line; a source timeline is the clips of the visible video tracks.
import type { Clip, Project, SubtitleItem, Track } from '../types/models';
import type { PlanMode, PlanWarning, PlaybackPlan, PlaybackSegment } from './types';

// Tolerance of the managed main clip's length check.
const MANAGED_CLIP_TOLERANCE = 0.001;

export function isBlank(s: string | null | undefined): boolean {
  return !s || s.trim() === '';
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

function subtitlesOf(p: Project): SubtitleItem[] {
  return Array.isArray(p.subtitles) ? p.subtitles : [];
}

function tracksOf(p: Project): Track[] {
  return Array.isArray(p.tracks) ? p.tracks : [];
}

function clipsOf(t: Track): Clip[] {
  return Array.isArray(t.clips) ? t.clips : [];
}

export function isVideoTrack(t: Track): boolean {
  return t.type === 'video' || t.name === 'Main Video' || t.name === '主视频';
}

export function isDubbingTrack(t: Track): boolean {
  return typeof t.name === 'string' && t.name.startsWith('配音');
}

function hasDubbedAudio(s: SubtitleItem): boolean {
  return !isBlank(s.cloneAudioPath) || !isBlank(s.cloneAudioAdjustPath);
}

// ---- time mapping --------------------------------------------------------------------------

export function sourceTimeAt(seg: PlaybackSegment, t: number): number {
  return seg.sourceOffset + (t - seg.timeline.start) * seg.playbackRate;
}

export function timelineTimeAt(seg: PlaybackSegment, s: number): number {
  return seg.timeline.start + (s - seg.sourceOffset) / Math.max(0.01, seg.playbackRate);
}

export function covers(seg: PlaybackSegment, t: number): boolean {
  return seg.timeline.start <= t && t < seg.timeline.end;
}

// The source time the segment needs at its end.
export function expectedSourceEnd(seg: PlaybackSegment): number {
  return sourceTimeAt(seg, seg.timeline.end);
}

// ---- normalisation -------------------------------------------------------------------------

// The interface's copy of the pipeline's dubbed-timeline synchronisation: once lines have dubbed
// audio, the managed main video clip stretches to the last line's end. Returns a copy; the record
// handed in is never changed.
export function normalizeProject(project: Project): Project {
  const subs = subtitlesOf(project);
  const dubbed = subs.some((s) => !s.isBgm && hasDubbedAudio(s));
  if (!dubbed) return project;
  let t = -Infinity;
  for (const s of subs) t = Math.max(t, num(s.endTime));
  if (!Number.isFinite(t) || t <= 0) return project;

  const tracks = tracksOf(project);
  const trackIndex = tracks.findIndex((tr) => tr.id === 'track_video_1' && tr.type === 'video');
  if (trackIndex < 0) return project;
  const track = tracks[trackIndex];
  const clips = clipsOf(track);
  if (clips.length !== 1) return project;
  const clip = clips[0];
  const ownPaths = [project.videoPath, project.proxyVideoPath, project.subtitleRemovedVideoPath].filter(
    (p): p is string => !isBlank(p),
  );
  const speed = clip.speed;
  const reference = clip.autoDuration ? clip.autoDuration : num(project.duration);
  const managed =
    clip.id === 'clip_video_1' &&
    clip.sourceId === 'video_source_1' &&
    num(clip.startTime) === 0 &&
    num(clip.offset) === 0 &&
    (speed === undefined || speed === null || speed === 0 || speed === 1) &&
    ownPaths.includes(clip.sourceUrl) &&
    Math.abs(num(clip.duration) - reference) <= MANAGED_CLIP_TOLERANCE;
  if (!managed) return project;

  const newClip: Clip = { ...clip, duration: t, autoDuration: t };
  const newTracks = tracks.slice();
  newTracks[trackIndex] = { ...track, clips: [newClip] };
  let duration = t;
  for (const tr of newTracks) for (const c of clipsOf(tr)) duration = Math.max(duration, num(c.startTime) + num(c.duration));
  return { ...project, tracks: newTracks, duration };
}

// ---- main plan -----------------------------------------------------------------------------

export interface MainPlanOptions {
  continuousDubbedPreviewPath?: string;
}

export function planMode(project: Project): PlanMode {
  if (subtitlesOf(project).some((s) => !s.isBgm && hasDubbedAudio(s))) return 'dubbed';
  for (const tr of tracksOf(project)) {
    if (!isDubbingTrack(tr)) continue;
    if (clipsOf(tr).some((c) => !isBlank(c.sourceUrl) && num(c.duration) > 0)) return 'dubbed';
  }
  return 'source';
}

function timelineLength(project: Project): number {
  let len = num(project.duration);
  for (const s of subtitlesOf(project)) len = Math.max(len, num(s.endTime));
  for (const tr of tracksOf(project)) {
    for (const c of clipsOf(tr)) len = Math.max(len, num(c.startTime) + num(c.duration));
  }
  return len;
}

function ownVideoPaths(project: Project): string[] {
  return [project.videoPath, project.proxyVideoPath, project.subtitleRemovedVideoPath].filter(
    (p): p is string => !isBlank(p),
  );
}

// One clip of a track as a segment; a clip without its own media (or naming the project's own
// video) plays the fallback video.
function clipSegment(
  project: Project,
  track: Track,
  clip: Clip,
  kind: 'video' | 'audio',
  fallback: string,
  warnings: PlanWarning[],
): PlaybackSegment | null {
  const start = num(clip.startTime);
  const duration = num(clip.duration);
  const id = `${track.id}:${clip.id ? clip.id : String(start)}`;
  if (duration <= 0) {
    warnings.push({ code: 'INVALID_RANGE', message: '片段时长无效', segmentId: id });
    return null;
  }
  let source = clip.sourceUrl ?? '';
  if (isBlank(source) || ownVideoPaths(project).includes(source)) source = fallback;
  if (isBlank(source)) {
    warnings.push({ code: 'MISSING_MEDIA', message: '片段没有媒体源', segmentId: id });
    return null;
  }
  const speed = num(clip.speed);
  return {
    id,
    trackId: track.id,
    sourceId: !isBlank(clip.sourceId) ? clip.sourceId : clip.id || undefined,
    kind,
    timeline: { start, end: start + duration },
    sourcePath: source,
    sourceOffset: Math.max(0, num(clip.offset)),
    playbackRate: speed > 0 ? speed : 1,
    muted: !!track.muted,
  };
}

// A video segment that plays one file from its start at normal speed over [0, end).
function wholeFileSegment(id: string, trackId: string, sourcePath: string, end: number, muted: boolean): PlaybackSegment {
  return { id, trackId, kind: 'video', timeline: { start: 0, end }, sourcePath, sourceOffset: 0, playbackRate: 1, muted };
}

// The per-line segment videos: the fitted video of a line, else its source segment video.
function subtitleVideoSegments(subs: SubtitleItem[], warnings: PlanWarning[] | null): PlaybackSegment[] {
  const out: PlaybackSegment[] = [];
  for (const s of subs) {
    const start = num(s.startTime);
    const end = num(s.endTime);
    if (!(end > start)) continue;
    const id = `subtitle-video:${s.id}`;
    let path = s.segAdjustVideoPath ?? '';
    let fallbackKind: PlaybackSegment['fallbackKind'];
    if (isBlank(path)) {
      path = s.segVideoPath ?? '';
      fallbackKind = 'segment-original';
    }
    if (isBlank(path)) {
      warnings?.push({ code: 'MISSING_MEDIA', message: '配音片段缺少分段视频，回退到项目视频或上一帧', segmentId: id });
      continue;
    }
    const seg: PlaybackSegment = {
      id,
      trackId: 'subtitle-video',
      sourceId: s.id,
      kind: 'video',
      timeline: { start, end },
      sourcePath: path,
      sourceOffset: 0,
      playbackRate: 1,
      muted: true,
    };
    if (fallbackKind) seg.fallbackKind = fallbackKind;
    out.push(seg);
  }
  return out;
}

// The parts of [start, end) that none of the ranges covers.
export function uncoveredRanges(start: number, end: number, ranges: { start: number; end: number }[]): [number, number][] {
  const sorted = ranges.filter((r) => r.end > r.start).sort((a, b) => a.start - b.start);
  const out: [number, number][] = [];
  let cursor = start;
  for (const r of sorted) {
    if (r.end <= cursor) continue;
    if (r.start >= end) break;
    if (r.start > cursor) out.push([cursor, Math.min(r.start, end)]);
    cursor = Math.max(cursor, r.end);
    if (cursor >= end) break;
  }
  if (cursor < end) out.push([cursor, end]);
  return out;
}

export function buildMainPlan(input: Project, options: MainPlanOptions = {}): PlaybackPlan {
  const project = normalizeProject(input);
  const subs = subtitlesOf(project);
  const tracks = tracksOf(project);
  const mode = planMode(project);
  const warnings: PlanWarning[] = [];
  const fallback = !isBlank(project.subtitleRemovedVideoPath)
    ? project.subtitleRemovedVideoPath!
    : !isBlank(project.proxyVideoPath)
      ? project.proxyVideoPath
      : !isBlank(project.videoPath)
        ? project.videoPath
        : '';
  let fallbackVideoPath = fallback;
  const length = timelineLength(project);
  const projectDuration = num(project.duration);

  let video: PlaybackSegment[] = [];
  const audio: PlaybackSegment[] = [];

  // Audio clips of the audio tracks, in both modes.
  for (const tr of tracks) {
    if (tr.type !== 'audio' || tr.muted) continue;
    for (const c of clipsOf(tr)) {
      const seg = clipSegment(project, tr, c, 'audio', fallback, warnings);
      if (seg) audio.push(seg);
    }
  }

  if (mode === 'dubbed') {
    const continuous = options.continuousDubbedPreviewPath ?? '';
    if (!isBlank(continuous) && length > 0) {
      video.push(wholeFileSegment('continuous-dubbed-preview', 'continuous-preview', continuous, length, true));
    } else {
      video = subtitleVideoSegments(subs, warnings);
    }
    for (const s of subs) {
      const start = num(s.startTime);
      const end = num(s.endTime);
      if (!(end > start)) continue;
      const id = s.isBgm ? `subtitle-bgm:${s.id}` : `subtitle-audio:${s.id}`;
      const path = s.isBgm
        ? !isBlank(s.bgmAdjustPath) ? s.bgmAdjustPath! : s.bgmPath ?? ''
        : !isBlank(s.cloneAudioAdjustPath) ? s.cloneAudioAdjustPath! : s.cloneAudioPath ?? '';
      if (isBlank(path)) continue;
      if (audio.some((a) => a.sourceId === s.id && a.sourcePath === path)) continue;
      audio.push({
        id,
        trackId: s.isBgm ? 'subtitle-bgm' : 'subtitle-audio',
        sourceId: s.id,
        kind: 'audio',
        timeline: { start, end },
        sourcePath: path,
        sourceOffset: 0,
        playbackRate: 1,
        muted: false,
      });
    }
  } else {
    for (const tr of tracks) {
      if (!isVideoTrack(tr) || tr.hidden) continue;
      for (const c of clipsOf(tr)) {
        const seg = clipSegment(project, tr, c, 'video', fallback, warnings);
        if (seg) video.push(seg);
      }
    }
    if (video.length === 0 && !isBlank(fallback)) {
      const end = projectDuration > 0 ? projectDuration : length;
      video.push(wholeFileSegment('project-video', 'project-video', fallback, end, audio.length > 0));
    }
    const subtitleRemoved = project.analysisSteps?.subtitle_remove?.status === 'completed';
    if (isBlank(project.subtitleRemovedVideoPath) && subtitleRemoved) {
      // The subtitle-free segment videos cover their lines; the earlier video shows only between
      // them and, when nothing else gives sound, still gives the sound.
      const lines = subtitleVideoSegments(subs, null);
      const pieces: PlaybackSegment[] = [];
      for (const seg of video) {
        for (const [a, b] of uncoveredRanges(seg.timeline.start, seg.timeline.end, lines.map((l) => l.timeline))) {
          pieces.push({
            ...seg,
            id: `${seg.id}:gap:${a}`,
            timeline: { start: a, end: b },
            sourceOffset: sourceTimeAt(seg, a),
            muted: true,
          });
        }
      }
      if (audio.length === 0) {
        for (const seg of video) {
          if (seg.muted) continue;
          audio.push({ ...seg, id: `source-audio:${seg.id}`, kind: 'audio' });
        }
      }
      video = [...lines, ...pieces];
      fallbackVideoPath = '';
    }
  }

  let duration = projectDuration;
  for (const seg of [...video, ...audio]) duration = Math.max(duration, seg.timeline.end);
  if (mode === 'dubbed') for (const s of subs) duration = Math.max(duration, num(s.endTime));

  if (mode === 'dubbed' && !isBlank(fallback)) {
    const sourceDuration = num(project.sourceDuration);
    video.push({
      id: 'project-video-fallback',
      trackId: 'project-video',
      kind: 'video',
      timeline: { start: 0, end: Math.min(duration, sourceDuration > 0 ? sourceDuration : duration) },
      sourcePath: fallback,
      sourceOffset: 0,
      playbackRate: 1,
      muted: true,
      fallbackKind: 'project-video',
    });
  }

  const plan: PlaybackPlan = {
    id: '',
    projectId: project.id,
    mode,
    duration,
    fallbackVideoPath,
    videoSegments: video,
    audioSegments: audio,
    warnings,
  };
  plan.id = planId(plan, subs);
  return plan;
}

// ---- comparison plan -----------------------------------------------------------------------

export interface ComparisonPlanOptions {
  continuousOriginalPreviewPath?: string;
}

// The source picture laid onto the dubbed timeline, for the comparison view.
export function buildComparisonPlan(input: Project, options: ComparisonPlanOptions = {}): PlaybackPlan {
  const project = normalizeProject(input);
  const subs = subtitlesOf(project);
  const fallback = !isBlank(project.proxyVideoPath)
    ? project.proxyVideoPath
    : !isBlank(project.videoPath)
      ? project.videoPath
      : '';
  const length = timelineLength(project);
  const video: PlaybackSegment[] = [];
  const audio: PlaybackSegment[] = [];
  const continuous = options.continuousOriginalPreviewPath ?? '';

  if (!isBlank(continuous) && length > 0) {
    video.push(wholeFileSegment('continuous-original-preview', 'continuous-preview', continuous, length, false));
  } else {
    for (const s of subs) {
      const start = num(s.startTime);
      const end = num(s.endTime);
      if (isBlank(s.segVideoPath) || !(end > start)) continue;
      const segDuration = num(s.segVideoDuration);
      video.push({
        id: `comparison-origin:${s.id}`,
        trackId: 'comparison-origin',
        sourceId: s.id,
        kind: 'video',
        timeline: { start, end },
        sourcePath: s.segVideoPath!,
        sourceOffset: 0,
        playbackRate: segDuration > 0 ? segDuration / (end - start) : 1,
        muted: false,
      });
    }
  }
  if (!isBlank(fallback) && length > 0) {
    video.push({
      ...wholeFileSegment('comparison-origin-project', 'project-video', fallback, length, false),
      fallbackKind: 'project-video',
    });
  }
  for (const s of subs) {
    const start = num(s.startTime);
    const end = num(s.endTime);
    if (!(end > start)) continue;
    const base = { trackId: 'comparison-origin-audio', sourceId: s.id, kind: 'audio' as const, timeline: { start, end } };
    if (!s.isBgm && !isBlank(s.originAudioPath)) {
      audio.push({ ...base, id: `comparison-origin-audio:${s.id}`, sourcePath: s.originAudioPath, sourceOffset: 0, playbackRate: 1, muted: false });
    }
    if (!isBlank(s.bgmPath)) {
      audio.push({ ...base, id: `comparison-origin-bgm:${s.id}`, sourcePath: s.bgmPath!, sourceOffset: 0, playbackRate: 1, muted: false });
    }
  }
  const plan: PlaybackPlan = {
    id: '',
    projectId: project.id,
    mode: 'source',
    duration: length,
    fallbackVideoPath: fallback,
    videoSegments: video,
    audioSegments: audio,
    warnings: [],
  };
  plan.id = `${planId(plan, subs)}:comparison-origin`;
  return plan;
}

// ---- plan id -------------------------------------------------------------------------------

// 32-bit FNV-1a over the UTF-16 code units of the text.
export function fnv1a32(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

function segmentKey(s: PlaybackSegment): unknown[] {
  return [s.id, s.timeline.start, s.timeline.end, s.sourcePath, s.sourceOffset, s.playbackRate, s.muted];
}

// Identifies what a plan plays: a player reloads its engine only when this changes.
export function planId(plan: PlaybackPlan, subs: SubtitleItem[]): string {
  const content = {
    mode: plan.mode,
    duration: plan.duration,
    fallback: plan.fallbackVideoPath,
    subtitles: subs.map((s) => [
      s.id,
      s.startTime,
      s.endTime,
      s.cloneAudioPath ?? '',
      s.cloneAudioAdjustPath ?? '',
      s.segVideoPath ?? '',
      s.segAdjustVideoPath ?? '',
    ]),
    video: plan.videoSegments.map(segmentKey),
    audio: plan.audioSegments.map(segmentKey),
  };
  return `${plan.projectId}:${plan.mode}:${fnv1a32(JSON.stringify(content)).toString(16)}`;
}

// ---- lookups the engine uses ---------------------------------------------------------------

// The first video segment covering t that has not failed.
export function videoSegmentAt(plan: PlaybackPlan, t: number, failed: ReadonlySet<string>): PlaybackSegment | null {
  for (const seg of plan.videoSegments) {
    if (covers(seg, t) && !failed.has(seg.id)) return seg;
  }
  return null;
}

// The first position after `after` (and before the plan's end) where the shown segment differs from
// `current`; null when there is none.
export function nextBoundary(
  plan: PlaybackPlan,
  after: number,
  current: PlaybackSegment | null,
  failed: ReadonlySet<string>,
  pick: (t: number) => PlaybackSegment | null = (t) => videoSegmentAt(plan, t, failed),
): { at: number; segment: PlaybackSegment | null } | null {
  const points = new Set<number>();
  for (const seg of plan.videoSegments) {
    points.add(seg.timeline.start);
    points.add(seg.timeline.end);
  }
  const sorted = [...points].filter((p) => p > after && p < plan.duration).sort((a, b) => a - b);
  for (const p of sorted) {
    const seg = pick(p);
    if ((seg?.id ?? null) !== (current?.id ?? null)) return { at: p, segment: seg };
  }
  return null;
}
