// The editor's request for the continuous playback preview: shortly after the project changes in a
// way that affects the picture, ask the application to build (or find) the continuous files, and
// follow the build's status events for that very revision.
import type { Project } from '../types/models';
import type { PlaybackApi, PlaybackPreviewStatus } from './api';
import { isBlank } from './plan';

export const PREVIEW_STATUS_EVENT = 'playback-preview:status';
export const PREVIEW_DEBOUNCE_MS = 200;
export const PREVIEW_FALLBACK_WARNING = 'Continuous playback preview is unavailable; using segmented fallback.';
// Statuses whose message names precise lip sync are shown to the user.
const LIPSYNC_MARK = '精准对口型';

// Everything the continuous files are made of; empty when the project asks for no preview.
export function previewKey(project: Project | null | undefined): string {
  if (!project || !project.id) return '';
  const subs = Array.isArray(project.subtitles) ? project.subtitles : [];
  if (!subs.some((s) => !isBlank(s.segAdjustVideoPath))) return '';
  const tracks = Array.isArray(project.tracks) ? project.tracks : [];
  return JSON.stringify({
    id: project.id,
    status: project.status,
    duration: project.duration,
    videoPath: project.videoPath ?? '',
    proxyVideoPath: project.proxyVideoPath ?? '',
    subtitleRemovedVideoPath: project.subtitleRemovedVideoPath ?? '',
    lipsync: project.analysisSteps?.lipsync ?? null,
    subtitles: subs.map((s) => [
      s.id,
      s.startTime,
      s.endTime,
      s.segVideoPath ?? '',
      s.segVideoDuration ?? 0,
      s.segAdjustVideoPath ?? '',
      s.segAdjustVideoDuration ?? 0,
    ]),
    clips: tracks.flatMap((t) =>
      (Array.isArray(t.clips) ? t.clips : []).map((c) => [t.id, c.id, c.startTime, c.duration, c.offset, c.speed ?? null, c.sourceUrl ?? '']),
    ),
  });
}

export interface PreviewState {
  key: string;
  projectId: string;
  revision: string;
  status: PlaybackPreviewStatus | null;
  dubbedPath: string;
  originalPath: string;
}

export function emptyPreviewState(key = '', projectId = ''): PreviewState {
  return { key, projectId, revision: '', status: null, dubbedPath: '', originalPath: '' };
}

interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface PreviewRequestDeps {
  api: Pick<PlaybackApi, 'PreparePlaybackPreview'>;
  subscribe(name: string, cb: (payload: unknown) => void): () => void;
  // Shows an error notice to the user.
  notifyError(message: string): void;
  warn(message: string, error: unknown): void;
  onChange(state: PreviewState): void;
  timers?: Timers;
  delayMs?: number;
}

const realTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

function isStatus(v: unknown): v is PlaybackPreviewStatus {
  return !!v && typeof v === 'object' && typeof (v as PlaybackPreviewStatus).projectId === 'string';
}

export class PreviewRequestController {
  private key = '';
  private latest: Project | null = null;
  private state: PreviewState = emptyPreviewState();
  // Each key gets its own round; answers and events of older rounds are dropped.
  private round = 0;
  private timer: unknown = null;
  private unsubscribe: (() => void) | null = null;
  private answer: PlaybackPreviewStatus | null = null;
  private held: PlaybackPreviewStatus | null = null;
  private readonly noticed = new Set<string>();
  private readonly timers: Timers;
  private readonly delayMs: number;
  private disposed = false;

  constructor(private readonly deps: PreviewRequestDeps) {
    this.timers = deps.timers ?? realTimers;
    this.delayMs = deps.delayMs ?? PREVIEW_DEBOUNCE_MS;
  }

  getState(): PreviewState {
    return this.state;
  }

  // Called with every new project record.
  update(project: Project | null): void {
    if (this.disposed) return;
    this.latest = project;
    const key = previewKey(project);
    if (key === this.key) {
      // The same preview: a call still waiting goes out 200 ms after this latest change.
      if (this.timer !== null) this.schedule(this.round);
      return;
    }
    this.key = key;
    this.round += 1;
    this.cancelTimer();
    this.unsubscribe?.();
    this.unsubscribe = null;
    this.answer = null;
    this.held = null;
    this.setState(emptyPreviewState(key, project?.id ?? ''));
    if (!key) return;
    const round = this.round;
    this.unsubscribe = this.deps.subscribe(PREVIEW_STATUS_EVENT, (payload) => this.onEvent(round, payload));
    this.schedule(round);
  }

  dispose(): void {
    this.disposed = true;
    this.round += 1;
    this.cancelTimer();
    this.unsubscribe?.();
    this.unsubscribe = null;
  }

  private schedule(round: number): void {
    this.cancelTimer();
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      void this.request(round);
    }, this.delayMs);
  }

  private cancelTimer(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  private async request(round: number): Promise<void> {
    const project = this.latest;
    if (!project || round !== this.round) return;
    this.answer = null;
    let status: PlaybackPreviewStatus;
    try {
      status = await this.deps.api.PreparePlaybackPreview(project);
    } catch (e) {
      if (round === this.round) this.deps.warn(PREVIEW_FALLBACK_WARNING, e);
      return;
    }
    if (round !== this.round || this.disposed || !isStatus(status)) return;
    this.answer = status;
    this.applyIfCurrent(status);
    const held = this.held;
    this.held = null;
    if (held) this.applyIfCurrent(held);
  }

  private onEvent(round: number, payload: unknown): void {
    if (round !== this.round || this.disposed || !isStatus(payload)) return;
    if (!this.answer) {
      // Until the call has answered the revision is unknown: keep only the newest event.
      this.held = payload;
      return;
    }
    this.applyIfCurrent(payload);
  }

  private applyIfCurrent(status: PlaybackPreviewStatus): void {
    const answer = this.answer;
    if (!answer || status.projectId !== this.state.projectId || status.revision !== answer.revision) return;
    this.setState({
      key: this.key,
      projectId: this.state.projectId,
      revision: status.revision,
      status,
      dubbedPath: status.dubbedVideoPath ?? '',
      originalPath: status.originalVideoPath ?? '',
    });
    const message = status.message ?? '';
    if ((status.status === 'unavailable' || status.status === 'failed') && message.includes(LIPSYNC_MARK) && !this.noticed.has(this.key)) {
      this.noticed.add(this.key);
      this.deps.notifyError(message);
    }
  }

  private setState(state: PreviewState): void {
    this.state = state;
    this.deps.onChange(state);
  }
}

export interface HandedPaths {
  projectId: string;
  dubbedPath: string;
  originalPath: string;
}

// The paths the players get: new ones only while paused (a switch mid-playback would jump), none
// from another project.
export function nextHandedPaths(prev: HandedPaths, current: PreviewState, projectId: string, key: string, playing: boolean): HandedPaths {
  const usable = current.key === key && current.projectId === projectId;
  const dubbedPath = usable ? current.dubbedPath : '';
  const originalPath = usable ? current.originalPath : '';
  if (prev.projectId !== projectId) {
    return { projectId, dubbedPath: playing ? '' : dubbedPath, originalPath: playing ? '' : originalPath };
  }
  if (playing) return prev;
  if (prev.dubbedPath === dubbedPath && prev.originalPath === originalPath) return prev;
  return { projectId, dubbedPath, originalPath };
}
