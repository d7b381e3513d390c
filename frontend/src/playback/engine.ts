// The playback engine: plays a plan with two stacked video elements (one shown, the other preparing
// the next segment) and one audio element per audible audio segment, all kept in step with a clock.
// A second instance with an external clock mirrors the first one in the comparison view.
import { playbackApi, type PlaybackApi } from './api';
import { PlaybackClock } from './clock';
import { DiagnosticsQueue, DiagnosticsRecorder } from './diagnostics';
import { MediaResolver } from './mediaResolver';
import { covers, expectedSourceEnd, nextBoundary, sourceTimeAt, timelineTimeAt, videoSegmentAt } from './plan';
import {
  audioHorizon,
  audioNeedsSeek,
  clamp,
  clampRate,
  elementRate,
  mirrorCorrection,
} from './timing';
import type {
  ClipPreviewRequest,
  DiagnosticEntry,
  EngineSnapshot,
  MediaError,
  PlaybackKind,
  PlaybackPlan,
  PlaybackSegment,
  TransportFrame,
} from './types';

export const READINESS_TIMEOUT_MS = 10_000;
export const FIRST_FRAME_WAIT_MS = 250;
const ALIGN_ACTIVE_TOLERANCE = 0.01;
const ALIGN_STANDBY_TOLERANCE = 0.05;
const FRAME_TOLERANCE = 0.05;
const END_EPSILON = 0.005;
const RESTART_EPSILON = 0.02;
const SEEK_EPSILON = 0.001;
const PREFETCH_LEAD = 0.02;
const SOURCE_END_EPSILON = 0.01;
const AUDIO_EXHAUST_MARGIN = 0.02;
const DURATION_MISMATCH = 0.05;
const SYNC_INTERVAL_MS = 33;
const STATE_DIAG_INTERVAL_MS = 1000;
const BUFFERING_STATUS_DELAY_MS = 300;
const BUFFERING_POLL_MS = 100;
const READINESS_DELAY_REPORT_MS = 100;
const FALLBACK_SEGMENT_ID = 'plan-fallback-video';

const VIDEO_EVENTS = ['error', 'stalled', 'waiting', 'abort', 'emptied', 'ended', 'canplay', 'playing', 'seeked'];
const AUDIO_EVENTS = ['error', 'stalled', 'waiting', 'abort', 'ended', 'canplay', 'playing'];

export interface EngineElements {
  videos: [HTMLVideoElement, HTMLVideoElement];
  previewAudio: HTMLAudioElement;
}

export interface EngineCallbacks {
  onSnapshot?: (snapshot: EngineSnapshot) => void;
  onTransportFrame?: (frame: TransportFrame) => void;
  onActiveVideoChange?: (video: HTMLVideoElement | null, segment: PlaybackSegment | null) => void;
  onEnded?: (kind: PlaybackKind) => void;
  onError?: (error: MediaError, kind: PlaybackKind) => void;
}

export interface EngineOptions {
  externalClock?: boolean;
  audioEnabled?: boolean;
  forceMuted?: boolean;
  diagnosticLabel?: string;
  diagnosticSink?: (entry: DiagnosticEntry) => void;
  // Overrides for tests.
  api?: PlaybackApi;
  createAudio?: () => HTMLAudioElement;
  verboseDiagnostics?: boolean;
}

// Raised into pending work when a newer command took over; such work stops silently.
class Cancelled extends Error {
  constructor() {
    super('cancelled');
  }
}

class MediaFailure extends Error {}

interface VideoSlot {
  el: HTMLVideoElement;
  segment: PlaybackSegment | null;
  url: string;
  ready: boolean;
  loadToken: number;
  // The moment until which a newly loaded source waits for its first presented frame.
  frameDeadline: number;
  framePresented: boolean;
  mismatchReported: boolean;
}

interface AudioChannel {
  el: HTMLAudioElement;
  segment: PlaybackSegment;
  lastSeek: number;
  mismatchReported: boolean;
  exhausted: boolean;
  detach: () => void;
}

interface PendingWait {
  cancel(): void;
}

interface BufferingState {
  position: number;
  since: number;
  statusTimer: ReturnType<typeof setTimeout> | null;
  poll: ReturnType<typeof setInterval> | null;
}

interface PreviewState {
  request: ClipPreviewRequest;
  video: PlaybackSegment | null;
  raf: number | null;
  poll: ReturnType<typeof setInterval> | null;
  buffering: boolean;
  detach: () => void;
}

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : String(e);
}

function bufferedRanges(el: HTMLMediaElement): [number, number][] {
  const out: [number, number][] = [];
  try {
    for (let i = 0; i < el.buffered.length; i++) out.push([el.buffered.start(i), el.buffered.end(i)]);
  } catch {
    // not available on this element
  }
  return out;
}

export function mediaState(el: HTMLMediaElement | null | undefined): Record<string, unknown> | null {
  if (!el) return null;
  return {
    src: el.currentSrc || el.getAttribute('src') || '',
    duration: el.duration,
    currentTime: el.currentTime,
    playbackRate: el.playbackRate,
    paused: el.paused,
    seeking: el.seeking,
    readyState: el.readyState,
    networkState: el.networkState,
    buffered: bufferedRanges(el),
    error: el.error ? { code: el.error.code, message: el.error.message } : null,
  };
}

function segmentDetails(seg: PlaybackSegment | null | undefined): Record<string, unknown> | null {
  if (!seg) return null;
  return { ...seg, expectedSourceEnd: expectedSourceEnd(seg) };
}

function mediaError(
  code: MediaError['code'],
  message: string,
  recoverable: boolean,
  seg?: PlaybackSegment | null,
): MediaError {
  const e: MediaError = { code, message, recoverable };
  if (seg) {
    e.segmentId = seg.id;
    e.path = seg.sourcePath;
  }
  return e;
}

export class PlaybackEngine {
  private readonly slots: [VideoSlot, VideoSlot];
  private readonly previewAudio: HTMLAudioElement;
  private readonly callbacks: EngineCallbacks;
  private readonly externalClock: boolean;
  private readonly forceMuted: boolean;
  private audioEnabled: boolean;
  private readonly resolver: MediaResolver;
  private readonly diag: DiagnosticsRecorder;
  private readonly createAudio: () => HTMLAudioElement;
  private readonly clock = new PlaybackClock();
  private readonly channels = new Map<string, AudioChannel>();
  private readonly failed = new Set<string>();
  private readonly prefetchFailed = new Set<string>();
  private readonly waits = new Set<PendingWait>();
  private readonly detachers: (() => void)[] = [];

  private plan: PlaybackPlan | null = null;
  // The addresses of the loaded plan's media as they are being asked. A seek or play that arrives
  // meanwhile waits for them: preparing without an address would mark every segment failed.
  private resolving: Promise<void> = Promise.resolve();
  private active = 0;
  private rate = 1;
  private playingWanted = false;
  // Invalidates pending work: raised by every command except a rate change.
  private epoch = 0;
  private transition: { segmentId: string | null } | null = null;
  private buffering: BufferingState | null = null;
  private preview: PreviewState | null = null;
  private prefetching = false;
  private raf: number | null = null;
  private lastAudioSync = 0;
  private lastPublish = 0;
  private lastStateDiag = 0;
  private mirrorPreparing = false;
  private mirrorLastSeek = -Infinity;
  private lastFollow: TransportFrame | null = null;
  private disposed = false;
  private snap: EngineSnapshot = {
    sessionId: 0,
    commandSeq: 0,
    kind: null,
    status: 'idle',
    position: 0,
    duration: 0,
    playbackRate: 1,
    planId: '',
    error: null,
  };

  constructor(elements: EngineElements, callbacks: EngineCallbacks = {}, options: EngineOptions = {}) {
    const api = options.api ?? playbackApi;
    this.callbacks = callbacks;
    this.externalClock = !!options.externalClock;
    this.forceMuted = !!options.forceMuted;
    this.audioEnabled = options.audioEnabled ?? true;
    this.resolver = new MediaResolver(api);
    this.createAudio = options.createAudio ?? (() => document.createElement('audio'));
    this.diag = new DiagnosticsRecorder({
      label: options.diagnosticLabel ?? 'main-preview',
      verbose: options.verboseDiagnostics,
      sink: options.diagnosticSink,
      queue: options.diagnosticSink ? null : new DiagnosticsQueue((texts) => api.LogPlaybackDiagnostics(texts)),
    });
    this.slots = elements.videos.map((el) => ({
      el,
      segment: null,
      url: '',
      ready: false,
      loadToken: 0,
      frameDeadline: 0,
      framePresented: false,
      mismatchReported: false,
    })) as [VideoSlot, VideoSlot];
    this.previewAudio = elements.previewAudio;
    this.slots.forEach((slot) => {
      slot.el.muted = true;
      slot.el.playsInline = true;
      slot.el.preload = 'metadata';
      this.setVisible(slot, false);
      this.detachers.push(this.listenVideo(slot));
    });
    this.record('engine-created', { externalClock: this.externalClock, audioEnabled: this.audioEnabled });
  }

  // ---- public operations -----------------------------------------------------------------

  getSnapshot(): EngineSnapshot {
    return { ...this.snap, error: this.snap.error ? { ...this.snap.error } : null };
  }

  get engineId(): string {
    return this.diag.engineId;
  }

  // What is shown and heard, for the player's overlays and for tests.
  debugState(): Record<string, unknown> {
    const slot = this.slots[this.active];
    return {
      activeSegmentId: slot.segment?.id ?? null,
      activeVisible: slot.el.style.opacity === '1',
      activeSourceTime: slot.el.currentTime,
      failed: [...this.failed],
      audioEnabled: this.audioEnabled,
      channels: [...this.channels.values()].map((c) => ({
        id: c.segment.id,
        path: c.segment.sourcePath,
        paused: c.el.paused,
        muted: c.el.muted,
        currentTime: c.el.currentTime,
      })),
    };
  }

  async load(plan: PlaybackPlan, position = 0): Promise<void> {
    if (this.disposed) return;
    this.snap.sessionId += 1;
    const session = this.snap.sessionId;
    const epoch = this.beginCommand();
    this.stopTick();
    this.endPreviewMedia();
    this.playingWanted = false;
    this.slots.forEach((slot) => this.resetSlot(slot));
    this.callbacks.onActiveVideoChange?.(null, null);
    this.releaseAllChannels();
    this.failed.clear();
    this.prefetchFailed.clear();
    this.plan = plan;
    const pos = clamp(position, 0, plan.duration);
    this.clock.stop(pos);
    this.clock.setRate(this.rate);
    this.setSnap({ kind: 'timeline', status: 'loading', position: pos, duration: plan.duration, planId: plan.id, error: null });
    this.record('plan-load', {
      mode: plan.mode,
      videoSegments: plan.videoSegments.length,
      audioSegments: plan.audioSegments.length,
      fallbackVideoPath: plan.fallbackVideoPath,
    });
    for (const w of plan.warnings) this.record('plan-warning', { warning: w });
    try {
      const paths = [plan.fallbackVideoPath, ...plan.videoSegments.map((s) => s.sourcePath), ...plan.audioSegments.map((s) => s.sourcePath)];
      const resolving = this.resolver.resolveAll(paths);
      this.resolving = resolving.catch(() => undefined);
      await resolving;
      this.check(session, epoch);
      await this.prepareAt(this.preparePosition(pos), session, epoch);
      this.check(session, epoch);
      this.syncAudio(pos, false, true);
      this.setSnap({ status: 'paused', position: pos });
      this.prefetch(pos);
      if (this.externalClock && this.lastFollow) {
        const f = this.lastFollow;
        this.follow(f.position, f.playing, f.playbackRate);
      }
    } catch (e) {
      if (!this.isCurrent(session, epoch) || e instanceof Cancelled) return;
      this.record('plan-load-failed', { error: errorText(e) });
      this.fail(mediaError('MEDIA_DECODE_FAILED', '视频资源加载失败', false), 'timeline');
    }
  }

  async play(): Promise<void> {
    if (this.disposed || !this.plan || this.externalClock || this.preview) return;
    const plan = this.plan;
    const start = clamp(this.clock.position(), 0, plan.duration);
    if (start >= plan.duration - RESTART_EPSILON) {
      await this.seek(0, true);
      return;
    }
    const session = this.snap.sessionId;
    const epoch = this.beginCommand();
    this.playingWanted = true;
    this.setSnap({ kind: 'timeline', error: null });
    const t = this.preparePosition(start);
    const wanted = this.pickSegment(t);
    if (wanted && !this.slotReadyWith(wanted)) this.setSnap({ status: 'buffering' });
    let videoLost = false;
    try {
      await this.resolving;
      this.check(session, epoch);
      let shown: PlaybackSegment | null = null;
      try {
        shown = await this.prepareAt(t, session, epoch);
      } catch (e) {
        if (e instanceof Cancelled) throw e;
        videoLost = true;
        this.record('media-play-rejected', { error: errorText(e), stage: 'prepare' });
      }
      while (shown) {
        try {
          await this.playVideo(this.slots[this.active], session, epoch);
          break;
        } catch (e) {
          if (e instanceof Cancelled) throw e;
          this.failed.add(shown.id);
          videoLost = true;
          this.record('media-play-rejected', { error: errorText(e), segment: segmentDetails(shown) });
          try {
            shown = await this.prepareAt(t, session, epoch);
          } catch (e2) {
            if (e2 instanceof Cancelled) throw e2;
            shown = null;
          }
        }
      }
      this.check(session, epoch);
      if (videoLost && !shown) {
        if (plan.mode === 'source') {
          this.fail(mediaError('PLAY_REJECTED', '视频无法播放', false, wanted), 'timeline');
          return;
        }
        // A dubbed timeline carries its sound in the audio segments: it goes on without a picture.
        this.hideAll();
        this.setSnap({ error: mediaError('MEDIA_DECODE_FAILED', '视频片段不可用，继续播放音频', true, wanted) });
      }
      this.clock.start(start);
      this.syncAudio(start, true, true);
      this.setSnap({ status: 'playing', position: start });
      this.prefetch(start);
      this.startTick();
    } catch (e) {
      if (e instanceof Cancelled || !this.isCurrent(session, epoch)) return;
      this.fail(mediaError('PLAY_REJECTED', '视频无法播放', false, wanted), 'timeline');
    }
  }

  pause(): void {
    if (this.disposed || !this.plan) return;
    this.beginCommand();
    this.playingWanted = false;
    this.stopTick();
    const pos = clamp(this.clock.position(), 0, this.plan.duration);
    this.clock.stop(pos);
    this.pauseVideos();
    this.pauseChannels();
    if (this.preview) {
      this.previewAudio.pause();
      this.stopPreviewLoop(this.preview);
      this.setSnap({ status: 'paused' });
      return;
    }
    if (!this.externalClock && (this.snap.status === 'loading' || this.snap.status === 'seeking')) {
      // The pause cancelled the preparation of the picture: prepare it again, to end paused on it.
      void this.seek(pos, false);
      return;
    }
    if (['playing', 'buffering', 'loading', 'seeking'].includes(this.snap.status)) {
      this.setSnap({ status: 'paused', position: pos });
    } else {
      this.publishFrame();
    }
  }

  async seek(position: number, resume = false): Promise<void> {
    if (this.disposed || !this.plan) return;
    const plan = this.plan;
    const { session, epoch } = this.takeOver();
    this.pauseChannels();
    const pos = clamp(position, 0, plan.duration);
    this.clock.stop(pos);
    this.setSnap({ kind: 'timeline', status: 'seeking', position: pos, error: null });
    try {
      await this.resolving;
      this.check(session, epoch);
      await this.prepareAt(this.preparePosition(pos), session, epoch);
      this.check(session, epoch);
      if (resume && pos < plan.duration - RESTART_EPSILON) {
        await this.play();
        return;
      }
      this.syncAudio(pos, false, true);
      this.setSnap({ status: pos >= plan.duration - END_EPSILON ? 'ended' : 'paused', position: pos });
      this.prefetch(pos);
    } catch (e) {
      if (e instanceof Cancelled || !this.isCurrent(session, epoch)) return;
      this.record('seek-failed', { error: errorText(e), target: pos });
      this.fail(mediaError('SEEK_FAILED', '视频定位失败', false, this.pickSegment(this.preparePosition(pos))), 'timeline');
    }
  }

  // A rate change does not cancel what is being prepared: it only changes how fast things run.
  setRate(rate: number): void {
    if (this.disposed) return;
    const r = clampRate(rate);
    this.snap.commandSeq += 1;
    this.rate = r;
    this.clock.setRate(r);
    for (const slot of this.slots) this.applyVideoSettings(slot);
    for (const ch of this.channels.values()) ch.el.playbackRate = elementRate(ch.segment.playbackRate * r);
    this.setSnap({ playbackRate: r });
  }

  setAudioEnabled(enabled: boolean): void {
    if (this.disposed || this.audioEnabled === enabled) return;
    this.audioEnabled = enabled;
    for (const slot of this.slots) this.applyVideoSettings(slot);
    if (!enabled) {
      this.releaseAllChannels();
      return;
    }
    if (this.plan && this.snap.kind === 'timeline') {
      const playing = this.externalClock ? !!this.lastFollow?.playing : this.isAdvancing();
      this.syncAudio(this.clock.position(), playing, true);
    }
  }

  async startPreview(request: ClipPreviewRequest): Promise<void> {
    if (this.disposed || !this.plan || this.externalClock) return;
    const plan = this.plan;
    const { session, epoch } = this.takeOver();
    this.releaseAllChannels();
    this.clock.stop(clamp(request.timelineStart, 0, plan.duration));
    const state: PreviewState = { request, video: null, raf: null, poll: null, buffering: false, detach: () => {} };
    this.preview = state;
    this.setSnap({ kind: 'clip-preview', status: 'loading', position: clamp(request.timelineStart, 0, plan.duration), error: null });
    const failPreview = (code: MediaError['code'], message: string, e: unknown) => {
      if (!this.isCurrent(session, epoch) || e instanceof Cancelled) return;
      this.record('preview-start-failed', { error: errorText(e), request });
      this.fail(mediaError(code, message, true), 'clip-preview');
    };
    try {
      await this.resolver.resolveAll([request.sourcePath, request.videoSourcePath ?? '', plan.fallbackVideoPath]);
    } catch (e) {
      failPreview('MEDIA_DECODE_FAILED', '试听音频加载失败', e);
      return;
    }
    if (!this.isCurrent(session, epoch)) return;

    // The picture: the request's own video, else the plan's segment of the line, else the project video.
    const candidates: PlaybackSegment[] = [];
    const range = { start: request.timelineStart, end: request.timelineEnd };
    if (request.videoSourcePath) {
      candidates.push({
        id: `clip-preview-video:${request.id}`,
        trackId: 'clip-preview',
        sourceId: request.sourceId,
        kind: 'video',
        timeline: range,
        sourcePath: request.videoSourcePath,
        sourceOffset: request.videoSourceOffset ?? 0,
        playbackRate: 1,
        muted: true,
      });
    } else if (request.mode === 'dubbing' && request.sourceId) {
      const seg = plan.videoSegments.find((s) => s.sourceId === request.sourceId && s.sourcePath);
      if (seg) candidates.push(seg);
    }
    if (candidates.length === 0 && plan.fallbackVideoPath) {
      candidates.push({
        id: `clip-preview-fallback:${request.id}`,
        trackId: 'clip-preview',
        kind: 'video',
        timeline: range,
        sourcePath: plan.fallbackVideoPath,
        sourceOffset: request.timelineStart,
        playbackRate: 1,
        muted: true,
        fallbackKind: 'project-video',
      });
    }
    for (const seg of candidates) {
      try {
        await this.prepareSegment(seg, clamp(request.timelineStart, seg.timeline.start, seg.timeline.end), session, epoch);
        state.video = seg;
        break;
      } catch (e) {
        if (e instanceof Cancelled || !this.isCurrent(session, epoch)) return;
        this.record('preview-video-failed', { error: errorText(e), segment: segmentDetails(seg) });
      }
    }
    if (!state.video) {
      this.hideAll();
      this.setSnap({ error: mediaError('MEDIA_DECODE_FAILED', '试听视频片段不可用', true) });
    }

    // The sound.
    const audio = this.previewAudio;
    const url = this.resolver.urlFor(request.sourcePath);
    try {
      if (!url) throw new MediaFailure('media address unavailable');
      audio.src = url;
      audio.load();
      await this.waitMedia(audio, () => audio.readyState >= 2, 'preview-audio');
      this.check(session, epoch);
      audio.currentTime = Math.max(0, request.sourceOffset);
      audio.playbackRate = elementRate(request.rate);
    } catch (e) {
      failPreview('MEDIA_DECODE_FAILED', '试听音频加载失败', e);
      return;
    }
    if (state.video) {
      const slot = this.slots[this.active];
      slot.el.muted = true;
      slot.el.playbackRate = elementRate(state.video.playbackRate * request.rate);
      slot.el.play().catch((e) => {
        if (this.preview !== state) return;
        this.record('media-play-rejected', { error: errorText(e), segment: segmentDetails(state.video) });
        this.setSnap({ error: mediaError('MEDIA_DECODE_FAILED', '试听视频片段不可用', true, state.video) });
      });
    }
    try {
      await audio.play();
    } catch (e) {
      failPreview('PLAY_REJECTED', '试听音频无法播放', e);
      return;
    }
    if (!this.isCurrent(session, epoch)) return;
    state.detach = this.listenPreviewAudio(state, session, epoch);
    this.setSnap({ status: 'playing' });
    this.runPreviewLoop(state);
  }

  stopPreview(position: number): void {
    if (this.disposed || !this.preview) return;
    this.endPreviewMedia();
    void this.seek(position, false);
  }

  // Mirror engine: takes every transport frame of the engine it follows.
  follow(position: number, playing: boolean, rate: number): void {
    if (this.disposed || !this.externalClock) return;
    this.lastFollow = { position, playing, playbackRate: rate };
    const plan = this.plan;
    if (!plan || this.snap.status === 'loading' || this.snap.status === 'idle' || this.snap.status === 'error') return;
    const pos = clamp(position, 0, plan.duration);
    const r = clampRate(rate);
    if (r !== this.rate) {
      this.rate = r;
      this.clock.setRate(r);
      for (const ch of this.channels.values()) ch.el.playbackRate = elementRate(ch.segment.playbackRate * r);
      this.snap.playbackRate = r;
    }
    this.clock.stop(pos);
    this.playingWanted = playing;
    const now = performance.now();
    const status = playing ? 'playing' : 'paused';
    if (status !== this.snap.status || now - this.lastPublish >= SYNC_INTERVAL_MS || !playing) {
      this.lastPublish = now;
      this.setSnap({ status, position: pos });
    }
    if (!playing || now - this.lastAudioSync >= SYNC_INTERVAL_MS) {
      this.lastAudioSync = now;
      this.syncAudio(pos, playing, false);
    }
    if (this.mirrorPreparing) return;
    const t = this.preparePosition(pos);
    const seg = this.pickSegment(t);
    const slot = this.slots[this.active];
    if (!seg) {
      if (slot.segment) this.hideAll();
      return;
    }
    if (slot.segment?.id !== seg.id || !slot.ready) {
      this.mirrorPrepare(seg, t);
      return;
    }
    const el = slot.el;
    const base = elementRate(seg.playbackRate * r);
    // Measured on the source time the element can reach, so a source that ends early is not chased.
    const drift = (this.mediaTime(el, sourceTimeAt(seg, t)) - el.currentTime) / Math.max(0.01, seg.playbackRate);
    const correction = mirrorCorrection(drift, playing, now - this.mirrorLastSeek);
    if (!playing) {
      if (!el.paused) el.pause();
      el.playbackRate = base;
      if (correction.seek && !el.seeking) {
        el.currentTime = this.mediaTime(el, sourceTimeAt(seg, t));
        this.mirrorLastSeek = now;
      }
      return;
    }
    if (correction.seek) {
      el.currentTime = this.mediaTime(el, sourceTimeAt(seg, t));
      this.mirrorLastSeek = now;
      el.playbackRate = base;
    } else {
      el.playbackRate = elementRate(seg.playbackRate * r * correction.factor);
    }
    if (el.paused && !el.ended) {
      el.play().catch((e) => this.record('media-play-rejected', { error: errorText(e), segment: segmentDetails(seg) }));
    }
    this.prefetch(pos);
  }

  dispose(): void {
    if (this.disposed) return;
    this.beginCommand();
    this.disposed = true;
    this.stopTick();
    this.endPreviewMedia();
    this.releaseAllChannels();
    for (const d of this.detachers) d();
    this.detachers.length = 0;
    for (const slot of this.slots) this.resetSlot(slot);
    this.diag.flush();
  }

  // ---- commands and snapshots --------------------------------------------------------------

  // A seek or a clip preview takes over from whatever ran: earlier commands are cancelled, the tick,
  // the preview's media and the pictures stop. The session and epoch it runs under come back.
  private takeOver(): { session: number; epoch: number } {
    const session = this.snap.sessionId;
    const epoch = this.beginCommand();
    this.stopTick();
    this.endPreviewMedia();
    this.playingWanted = false;
    this.pauseVideos();
    return { session, epoch };
  }

  private beginCommand(): number {
    this.epoch += 1;
    this.snap.commandSeq += 1;
    for (const w of [...this.waits]) w.cancel();
    this.waits.clear();
    this.clearBuffering();
    this.transition = null;
    return this.epoch;
  }

  private isCurrent(session: number, epoch: number): boolean {
    return !this.disposed && session === this.snap.sessionId && epoch === this.epoch;
  }

  private check(session: number, epoch: number): void {
    if (!this.isCurrent(session, epoch)) throw new Cancelled();
  }

  private setSnap(change: Partial<EngineSnapshot>): void {
    let changed = false;
    for (const [k, v] of Object.entries(change) as [keyof EngineSnapshot, unknown][]) {
      if (this.snap[k] !== v) {
        (this.snap as unknown as Record<string, unknown>)[k] = v;
        changed = true;
      }
    }
    if (changed || change.commandSeq !== undefined) this.callbacks.onSnapshot?.(this.getSnapshot());
    this.publishFrame();
  }

  private isAdvancing(): boolean {
    return this.playingWanted && this.snap.status === 'playing' && !this.buffering && !this.transition;
  }

  private publishFrame(): void {
    this.callbacks.onTransportFrame?.({
      position: this.snap.kind === 'timeline' && this.clock.isRunning ? clamp(this.clock.position(), 0, this.snap.duration) : this.snap.position,
      playing: this.isAdvancing(),
      playbackRate: this.rate,
    });
  }

  private fail(error: MediaError, kind: PlaybackKind): void {
    this.beginCommand();
    this.playingWanted = false;
    this.stopTick();
    this.endPreviewMedia();
    const pos = this.plan ? clamp(this.clock.position(), 0, this.plan.duration) : 0;
    this.clock.stop(pos);
    this.pauseVideos();
    this.pauseChannels();
    this.record('playback-failed', { error, kind });
    this.setSnap({ status: 'error', kind: 'timeline', error, position: pos });
    this.callbacks.onError?.(error, kind);
  }

  private record(event: string, details: Record<string, unknown> = {}): void {
    if (!this.diag.wants(event)) return;
    const slot = this.slots?.[this.active];
    this.diag.record(event, {
      ...this.snap,
      activeSegmentId: slot?.segment?.id ?? null,
      ...details,
    });
  }

  // ---- segments and slots ------------------------------------------------------------------

  private preparePosition(pos: number): number {
    const duration = this.plan?.duration ?? 0;
    return duration > 0 ? Math.min(pos, Math.max(0, duration - SEEK_EPSILON)) : 0;
  }

  private fallbackSegment(): PlaybackSegment | null {
    const plan = this.plan;
    if (!plan || !plan.fallbackVideoPath || this.failed.has(FALLBACK_SEGMENT_ID)) return null;
    return {
      id: FALLBACK_SEGMENT_ID,
      trackId: 'project-video',
      kind: 'video',
      timeline: { start: 0, end: plan.duration },
      sourcePath: plan.fallbackVideoPath,
      sourceOffset: 0,
      playbackRate: 1,
      muted: plan.mode === 'dubbed',
      fallbackKind: 'project-video',
    };
  }

  private pickSegment(t: number): PlaybackSegment | null {
    if (!this.plan) return null;
    const seg = videoSegmentAt(this.plan, t, this.failed);
    if (seg) return seg;
    const fb = this.fallbackSegment();
    return fb && covers(fb, t) ? fb : null;
  }

  private slotReadyWith(seg: PlaybackSegment): boolean {
    return this.slots.some((s) => s.ready && s.segment?.id === seg.id);
  }

  // Shows the segment at t, trying the next candidate when one cannot be prepared.
  private async prepareAt(t: number, session: number, epoch: number): Promise<PlaybackSegment | null> {
    let lastError: unknown = null;
    for (;;) {
      const seg = this.pickSegment(t);
      if (!seg) {
        if (lastError) throw lastError;
        this.hideAll();
        return null;
      }
      try {
        await this.prepareSegment(seg, t, session, epoch);
        return seg;
      } catch (e) {
        if (e instanceof Cancelled || !this.isCurrent(session, epoch)) throw new Cancelled();
        this.failed.add(seg.id);
        lastError = e;
        this.record('segment-prepare-failed', { error: errorText(e), segment: segmentDetails(seg) });
      }
    }
  }

  private async prepareSegment(seg: PlaybackSegment, t: number, session: number, epoch: number): Promise<void> {
    const target = sourceTimeAt(seg, t);
    const active = this.slots[this.active];
    const standby = this.slots[1 - this.active];
    if (active.segment?.id === seg.id && active.ready) {
      if (Math.abs(active.el.currentTime - target) > ALIGN_ACTIVE_TOLERANCE) await this.seekSlot(active, target, session, epoch);
      this.commit(active);
      return;
    }
    if (standby.segment?.id === seg.id && standby.ready) {
      if (Math.abs(standby.el.currentTime - target) > ALIGN_STANDBY_TOLERANCE) await this.seekSlot(standby, target, session, epoch);
      this.check(session, epoch);
      this.commit(standby);
      return;
    }
    await this.loadSlot(standby, seg, target, session, epoch);
    this.check(session, epoch);
    this.commit(standby);
  }

  private async loadSlot(slot: VideoSlot, seg: PlaybackSegment, target: number, session: number, epoch: number): Promise<void> {
    const url = this.resolver.urlFor(seg.sourcePath);
    slot.loadToken += 1;
    const token = slot.loadToken;
    slot.segment = seg;
    slot.ready = false;
    slot.mismatchReported = false;
    if (!url) throw new MediaFailure('media address unavailable');
    const el = slot.el;
    const fresh = slot.url !== url;
    const began = performance.now();
    if (fresh) {
      slot.url = url;
      slot.framePresented = false;
      slot.frameDeadline = began + FIRST_FRAME_WAIT_MS;
      this.watchFirstFrame(slot);
      el.src = url;
      el.load();
    }
    if (!el.paused) el.pause();
    const owned = () => {
      this.check(session, epoch);
      if (slot.loadToken !== token) throw new Cancelled();
    };
    await this.waitMedia(el, () => el.readyState >= 1, 'metadata', seg);
    owned();
    this.checkDurationMismatch(slot, seg);
    const t = this.mediaTime(el, target);
    if (fresh || Math.abs(el.currentTime - t) > SEEK_EPSILON) el.currentTime = t;
    await this.waitMedia(el, () => !el.seeking && el.readyState >= 2 && Math.abs(el.currentTime - t) <= FRAME_TOLERANCE, 'frame', seg);
    owned();
    if (fresh && !slot.framePresented) await this.waitFirstFrame(slot);
    owned();
    slot.ready = true;
    this.applyVideoSettings(slot);
  }

  private async seekSlot(slot: VideoSlot, target: number, session: number, epoch: number): Promise<void> {
    const el = slot.el;
    const token = slot.loadToken;
    const t = this.mediaTime(el, target);
    el.currentTime = t;
    await this.waitMedia(el, () => !el.seeking && el.readyState >= 2 && Math.abs(el.currentTime - t) <= FRAME_TOLERANCE, 'seek', slot.segment);
    this.check(session, epoch);
    if (slot.loadToken !== token) throw new Cancelled();
  }

  // A source time the element can reach (a range past the media's end shows its last frame).
  private mediaTime(el: HTMLMediaElement, target: number): number {
    const d = el.duration;
    const t = Math.max(0, target);
    return Number.isFinite(d) && d > 0 ? Math.min(t, Math.max(0, d - SEEK_EPSILON)) : t;
  }

  private checkDurationMismatch(slot: VideoSlot, seg: PlaybackSegment): void {
    const d = slot.el.duration;
    if (slot.mismatchReported || !Number.isFinite(d)) return;
    const needed = expectedSourceEnd(seg);
    if (d < needed - DURATION_MISMATCH) {
      slot.mismatchReported = true;
      this.record('media-duration-mismatch', { segment: segmentDetails(seg), mediaDuration: d, element: mediaState(slot.el) });
    }
  }

  private commit(slot: VideoSlot): void {
    const index = this.slots.indexOf(slot);
    const changed = index !== this.active || slot.el.style.opacity !== '1';
    if (index !== this.active) {
      const old = this.slots[this.active];
      this.active = index;
      this.setVisible(slot, true);
      this.setVisible(old, false);
      if (!old.el.paused) old.el.pause();
    } else {
      this.setVisible(slot, true);
    }
    this.applyVideoSettings(slot);
    if (changed) this.callbacks.onActiveVideoChange?.(slot.el, slot.segment);
  }

  private hideAll(): void {
    const wasShown = this.slots.some((s) => s.el.style.opacity === '1');
    for (const slot of this.slots) {
      this.setVisible(slot, false);
      if (!slot.el.paused) slot.el.pause();
    }
    // The active slot no longer shows anything: a later segment must be committed again.
    const active = this.slots[this.active];
    if (active.segment) {
      active.segment = null;
      active.ready = false;
    }
    if (wasShown) this.callbacks.onActiveVideoChange?.(null, null);
  }

  private setVisible(slot: VideoSlot, visible: boolean): void {
    slot.el.style.opacity = visible ? '1' : '0';
    slot.el.style.zIndex = visible ? '2' : '1';
  }

  private applyVideoSettings(slot: VideoSlot): void {
    const seg = slot.segment;
    slot.el.muted = this.forceMuted || !this.audioEnabled || !seg || seg.muted;
    if (seg && !(this.preview && slot === this.slots[this.active])) {
      slot.el.playbackRate = elementRate(seg.playbackRate * this.rate);
    }
  }

  private resetSlot(slot: VideoSlot): void {
    slot.loadToken += 1;
    slot.segment = null;
    slot.ready = false;
    slot.url = '';
    slot.framePresented = false;
    slot.mismatchReported = false;
    try {
      slot.el.pause();
      slot.el.removeAttribute('src');
      slot.el.load();
    } catch {
      // an element that cannot be reset keeps its last state; it is hidden anyway
    }
    this.setVisible(slot, false);
  }

  private pauseVideos(): void {
    for (const slot of this.slots) if (!slot.el.paused) slot.el.pause();
  }

  private async playVideo(slot: VideoSlot, session: number, epoch: number): Promise<void> {
    this.applyVideoSettings(slot);
    if (slot.el.ended) return;
    await slot.el.play();
    this.check(session, epoch);
  }

  private watchFirstFrame(slot: VideoSlot): void {
    const el = slot.el as HTMLVideoElement & { requestVideoFrameCallback?: (cb: () => void) => number };
    if (typeof el.requestVideoFrameCallback !== 'function') {
      // No way to see presented frames here: the wait is skipped.
      slot.framePresented = true;
      return;
    }
    const url = slot.url;
    el.requestVideoFrameCallback(() => {
      if (slot.url === url) slot.framePresented = true;
    });
  }

  private waitFirstFrame(slot: VideoSlot): Promise<void> {
    const remaining = slot.frameDeadline - performance.now();
    if (remaining <= 0) return Promise.resolve();
    return new Promise((resolve, reject) => {
      let done = false;
      const finish = (err: Error | null) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        clearInterval(poll);
        this.waits.delete(wait);
        if (err) reject(err);
        else resolve();
      };
      const timer = setTimeout(() => finish(null), remaining);
      const poll = setInterval(() => {
        if (slot.framePresented) finish(null);
      }, 10);
      const wait: PendingWait = { cancel: () => finish(new Cancelled()) };
      this.waits.add(wait);
    });
  }

  // Waits until ready() holds, for at most the readiness time-out; a media error fails the wait.
  private waitMedia(el: HTMLMediaElement, ready: () => boolean, stage: string, seg?: PlaybackSegment | null): Promise<void> {
    if (el.error) return Promise.reject(new MediaFailure('media decode failed'));
    if (ready()) return Promise.resolve();
    const began = performance.now();
    return new Promise((resolve, reject) => {
      let done = false;
      const events = ['loadedmetadata', 'loadeddata', 'canplay', 'canplaythrough', 'seeked', 'timeupdate', 'progress'];
      const onEvent = () => {
        if (el.error) finish(new MediaFailure('media decode failed'));
        else if (ready()) finish(null);
      };
      const onError = () => finish(new MediaFailure('media decode failed'));
      const finish = (err: Error | null) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        clearInterval(poll);
        for (const name of events) el.removeEventListener(name, onEvent);
        el.removeEventListener('error', onError);
        this.waits.delete(wait);
        const waited = performance.now() - began;
        if (err && !(err instanceof Cancelled)) {
          this.record('media-readiness-failed', { stage, error: err.message, waitedMs: Math.round(waited), segment: segmentDetails(seg), element: mediaState(el) });
        } else if (!err && waited >= READINESS_DELAY_REPORT_MS) {
          this.record('media-readiness-delayed', { stage, waitedMs: Math.round(waited), segment: segmentDetails(seg), element: mediaState(el) });
        }
        if (err) reject(err);
        else resolve();
      };
      for (const name of events) el.addEventListener(name, onEvent);
      el.addEventListener('error', onError);
      // Events can be missed between checks; a short poll closes that gap.
      const poll = setInterval(onEvent, 50);
      const timer = setTimeout(() => finish(new MediaFailure('media readiness timeout')), READINESS_TIMEOUT_MS);
      const wait: PendingWait = { cancel: () => finish(new Cancelled()) };
      this.waits.add(wait);
    });
  }

  private listenVideo(slot: VideoSlot): () => void {
    const el = slot.el;
    const handlers: [string, () => void][] = VIDEO_EVENTS.map((name) => [
      name,
      () => {
        const isActive = slot === this.slots[this.active];
        const event = `video-${name}`;
        if (this.diag.wants(event)) {
          this.record(event, { slot: this.slots.indexOf(slot), active: isActive, segment: segmentDetails(slot.segment), element: mediaState(el) });
        }
        if (!isActive || !slot.segment || this.preview || this.externalClock) return;
        if (name === 'waiting') this.beginBuffering('waiting');
        else if (name === 'canplay' && this.buffering) this.resumeFromBuffering(this.buffering);
        else if (name === 'ended') this.onActiveEnded(slot);
        else if (name === 'error') this.onActiveError(slot);
      },
    ]);
    for (const [name, h] of handlers) el.addEventListener(name, h);
    return () => {
      for (const [name, h] of handlers) el.removeEventListener(name, h);
    };
  }

  // ---- the tick ----------------------------------------------------------------------------

  private startTick(): void {
    if (this.raf !== null || this.externalClock) return;
    this.raf = requestAnimationFrame(this.tick);
  }

  private stopTick(): void {
    if (this.raf !== null) cancelAnimationFrame(this.raf);
    this.raf = null;
  }

  private readonly tick = (): void => {
    this.raf = null;
    const plan = this.plan;
    if (this.disposed || !plan || !this.playingWanted || this.snap.kind !== 'timeline' || this.snap.status === 'error') return;
    const now = performance.now();
    const slot = this.slots[this.active];
    const held = !!this.buffering || !!this.transition;

    let pos: number;
    if (plan.mode === 'source' && !held && slot.segment && slot.ready && !slot.el.paused && !slot.el.seeking) {
      // A source timeline follows its video's own time; the clock keeps up with it.
      pos = clamp(timelineTimeAt(slot.segment, slot.el.currentTime), 0, plan.duration);
      this.clock.set(pos);
    } else {
      pos = clamp(this.clock.position(), 0, plan.duration);
    }
    if (pos >= plan.duration - END_EPSILON) {
      this.endTimeline();
      return;
    }

    if (!held) {
      const want = this.pickSegment(pos);
      if ((want?.id ?? null) !== (slot.segment?.id ?? null)) {
        this.transitionTo(want, pos);
      } else if (
        this.snap.status === 'playing' &&
        slot.segment &&
        slot.ready &&
        slot.el.paused &&
        !slot.el.ended &&
        !slot.el.seeking
      ) {
        // The shown video stopped although it should play: it ran out of data.
        this.beginBuffering('paused');
      }
    }

    const advancing = this.isAdvancing();
    if (now - this.lastAudioSync >= SYNC_INTERVAL_MS) {
      this.lastAudioSync = now;
      if (advancing) this.syncAudio(pos, true, false);
    }
    if (now - this.lastPublish >= SYNC_INTERVAL_MS) {
      this.lastPublish = now;
      this.setSnap({ position: pos });
    } else {
      this.publishFrame();
    }
    if (now - this.lastStateDiag >= STATE_DIAG_INTERVAL_MS) {
      this.lastStateDiag = now;
      this.record('playback-state', { clock: this.clock.position(), video: mediaState(slot.el) });
    }
    if (advancing) this.prefetch(pos);
    this.raf = requestAnimationFrame(this.tick);
  };

  private transitionTo(seg: PlaybackSegment | null, pos: number): void {
    const plan = this.plan!;
    const session = this.snap.sessionId;
    const epoch = this.beginCommand();
    this.transition = { segmentId: seg?.id ?? null };
    this.clock.stop(pos);
    this.pauseChannels();
    const prepared = !seg || this.slotReadyWith(seg);
    if (!prepared) {
      this.pauseVideos();
      this.setSnap({ status: 'buffering', position: pos });
    }
    this.record('segment-transition', { to: segmentDetails(seg), position: pos });
    const resume = () => {
      this.transition = null;
      this.clock.start(pos);
      this.syncAudio(pos, true, true);
      this.setSnap({ status: 'playing', position: pos });
      this.startTick();
    };
    void (async () => {
      try {
        if (!seg) {
          this.hideAll();
        } else {
          await this.prepareSegment(seg, pos, session, epoch);
          await this.playVideo(this.slots[this.active], session, epoch);
        }
        this.check(session, epoch);
        resume();
      } catch (e) {
        if (e instanceof Cancelled || !this.isCurrent(session, epoch)) return;
        if (seg) this.failed.add(seg.id);
        this.record('segment-transition-failed', { error: errorText(e), segment: segmentDetails(seg) });
        this.transition = null;
        if (plan.mode === 'source') {
          this.fail(mediaError('MEDIA_DECODE_FAILED', '视频片段加载失败', false, seg), 'timeline');
          return;
        }
        this.setSnap({ error: mediaError('MEDIA_DECODE_FAILED', '视频片段不可用，继续播放音频', true, seg) });
        resume();
      }
    })();
  }

  private endTimeline(): void {
    const plan = this.plan!;
    this.beginCommand();
    this.playingWanted = false;
    this.stopTick();
    this.clock.stop(plan.duration);
    this.pauseVideos();
    this.pauseChannels();
    this.setSnap({ status: 'ended', position: plan.duration });
    this.callbacks.onEnded?.('timeline');
  }

  // Source mode: a video that runs out ends its segment; the clock moves on to the segment's end.
  private onActiveEnded(slot: VideoSlot): void {
    const plan = this.plan;
    if (!plan || plan.mode !== 'source' || !this.playingWanted || this.snap.kind !== 'timeline' || !slot.segment) return;
    const end = slot.segment.timeline.end;
    if (end >= plan.duration - SOURCE_END_EPSILON) {
      this.endTimeline();
      return;
    }
    this.clock.set(Math.max(this.clock.position(), end));
  }

  // A shown video that breaks while playing counts as a failed segment, like one that cannot load.
  private onActiveError(slot: VideoSlot): void {
    const plan = this.plan;
    const seg = slot.segment;
    if (!plan || !seg || !this.playingWanted || this.snap.kind !== 'timeline' || this.transition) return;
    this.failed.add(seg.id);
    slot.ready = false;
    this.record('segment-playback-failed', { segment: segmentDetails(seg), element: mediaState(slot.el) });
    if (plan.mode === 'source') {
      this.fail(mediaError('MEDIA_DECODE_FAILED', '视频片段加载失败', false, seg), 'timeline');
      return;
    }
    this.clearBuffering();
    this.setSnap({ error: mediaError('MEDIA_DECODE_FAILED', '视频片段不可用，继续播放音频', true, seg) });
    if (!this.clock.isRunning) {
      const pos = this.clock.position();
      this.clock.start(pos);
      this.syncAudio(pos, true, true);
    }
    // The next tick moves to whatever covers the position now.
    slot.segment = null;
  }

  // ---- buffering ---------------------------------------------------------------------------

  private beginBuffering(reason: string): void {
    if (this.buffering || this.transition || !this.playingWanted || this.snap.kind !== 'timeline' || this.snap.status !== 'playing') return;
    const pos = clamp(this.clock.position(), 0, this.plan?.duration ?? 0);
    this.clock.stop(pos);
    this.pauseChannels();
    const state: BufferingState = { position: pos, since: performance.now(), statusTimer: null, poll: null };
    state.statusTimer = setTimeout(() => {
      if (this.buffering === state) this.setSnap({ status: 'buffering' });
    }, BUFFERING_STATUS_DELAY_MS);
    state.poll = setInterval(() => {
      if (this.buffering !== state) return;
      const el = this.slots[this.active].el;
      if (!el.seeking && el.readyState >= 3) this.resumeFromBuffering(state);
    }, BUFFERING_POLL_MS);
    this.buffering = state;
    this.record('timeline-buffering-start', { reason, video: mediaState(this.slots[this.active].el) });
    this.publishFrame();
  }

  private resumeFromBuffering(state: BufferingState): void {
    if (this.buffering !== state) return;
    this.clearBuffering();
    const session = this.snap.sessionId;
    const epoch = this.epoch;
    const slot = this.slots[this.active];
    this.record('timeline-buffering-resume-attempt', { heldMs: Math.round(performance.now() - state.since), video: mediaState(slot.el) });
    const go = () => {
      if (!this.isCurrent(session, epoch)) return;
      this.clock.start(state.position);
      this.syncAudio(state.position, true, true);
      this.setSnap({ status: 'playing', position: state.position });
      this.startTick();
    };
    if (slot.segment && slot.el.paused && !slot.el.ended) {
      slot.el.play().then(go, (e) => {
        if (!this.isCurrent(session, epoch)) return;
        this.record('media-play-rejected', { error: errorText(e), stage: 'resume' });
        this.fail(mediaError('PLAY_REJECTED', '视频无法继续播放', false, slot.segment), 'timeline');
      });
    } else {
      go();
    }
  }

  private clearBuffering(): void {
    const b = this.buffering;
    if (!b) return;
    if (b.statusTimer) clearTimeout(b.statusTimer);
    if (b.poll) clearInterval(b.poll);
    this.buffering = null;
  }

  // ---- prefetch ----------------------------------------------------------------------------

  private prefetch(pos: number): void {
    const plan = this.plan;
    if (!plan || this.prefetching || this.transition || this.preview) return;
    const current = this.slots[this.active].segment;
    const standby = this.slots[1 - this.active];
    const pick = (t: number) => this.pickSegment(t);
    // Right before a cut the standby already holds what comes next: keep it for the cut.
    const immediate = nextBoundary(plan, pos, current, this.failed, pick);
    if (immediate?.segment && standby.segment?.id === immediate.segment.id) return;
    const next = nextBoundary(plan, pos + PREFETCH_LEAD, current, this.failed, pick);
    if (!next || !next.segment || this.prefetchFailed.has(next.segment.id)) return;
    const seg = next.segment;
    if (standby.segment?.id === seg.id) return;
    const session = this.snap.sessionId;
    const epoch = this.epoch;
    this.prefetching = true;
    this.loadSlot(standby, seg, sourceTimeAt(seg, next.at), session, epoch)
      .catch((e) => {
        if (e instanceof Cancelled || !this.isCurrent(session, epoch)) return;
        this.prefetchFailed.add(seg.id);
        if (standby.segment?.id === seg.id) standby.segment = null;
        this.record('segment-prefetch-failed', { error: errorText(e), segment: segmentDetails(seg) });
      })
      .finally(() => {
        this.prefetching = false;
      });
  }

  private mirrorPrepare(seg: PlaybackSegment, t: number): void {
    const session = this.snap.sessionId;
    const epoch = this.epoch;
    this.mirrorPreparing = true;
    this.prepareSegment(seg, t, session, epoch)
      .then(() => {
        this.mirrorLastSeek = performance.now();
        const f = this.lastFollow;
        if (f && this.isCurrent(session, epoch)) this.follow(f.position, f.playing, f.playbackRate);
      })
      .catch((e) => {
        if (e instanceof Cancelled || !this.isCurrent(session, epoch)) return;
        this.failed.add(seg.id);
        this.record('comparison-segment-failed', { error: errorText(e), segment: segmentDetails(seg) });
        this.setSnap({ error: mediaError('MEDIA_DECODE_FAILED', '对比视频片段加载失败', true, seg) });
      })
      .finally(() => {
        this.mirrorPreparing = false;
      });
  }

  // ---- audio -------------------------------------------------------------------------------

  private syncAudio(position: number, play: boolean, exact: boolean): void {
    const plan = this.plan;
    if (!plan || !this.audioEnabled || this.snap.kind === 'clip-preview' || this.preview) {
      this.releaseAllChannels();
      return;
    }
    const horizon = audioHorizon(position, this.rate);
    const wanted = new Map<string, PlaybackSegment>();
    for (const seg of plan.audioSegments) {
      if (seg.muted || !seg.sourcePath) continue;
      if (seg.timeline.start <= horizon && seg.timeline.end > position) wanted.set(seg.id, seg);
    }
    for (const [id, ch] of [...this.channels]) {
      if (!wanted.has(id)) this.releaseChannel(id, ch);
    }
    const now = performance.now();
    for (const seg of wanted.values()) {
      let ch = this.channels.get(seg.id);
      if (!ch) {
        const created = this.openChannel(seg);
        if (!created) continue;
        ch = created;
      }
      const el = ch.el;
      el.playbackRate = elementRate(seg.playbackRate * this.rate);
      const inside = covers(seg, position);
      const target = inside ? sourceTimeAt(seg, position) : seg.sourceOffset;
      const d = el.duration;
      if (Number.isFinite(d)) {
        if (!ch.mismatchReported && d < expectedSourceEnd(seg) - DURATION_MISMATCH) {
          ch.mismatchReported = true;
          this.record('media-duration-mismatch', { segment: segmentDetails(seg), mediaDuration: d, element: mediaState(el) });
        }
        if (inside && target >= d - AUDIO_EXHAUST_MARGIN) {
          if (!el.paused) el.pause();
          // Worth a line only when the file ends before the range the segment needs; a file that
          // fits its slot exactly reaches this point at every normal end.
          if (!ch.exhausted && expectedSourceEnd(seg) - d > AUDIO_EXHAUST_MARGIN) {
            ch.exhausted = true;
            this.record('audio-source-range-exhausted', { segment: segmentDetails(seg), sourceTime: target, element: mediaState(el) });
          }
          continue;
        }
      }
      if (audioNeedsSeek(Math.abs(el.currentTime - target), exact, now - ch.lastSeek)) {
        try {
          el.currentTime = Math.max(0, target);
          ch.lastSeek = now;
        } catch {
          // not seekable yet: the next sync tries again
        }
      }
      if (inside && play) {
        if (el.paused) {
          el.play().catch((e) => {
            if (this.channels.get(seg.id) !== ch) return;
            this.record('media-play-rejected', { error: errorText(e), segment: segmentDetails(seg), element: mediaState(el) });
          });
        }
      } else if (!el.paused) {
        el.pause();
      }
    }
  }

  private openChannel(seg: PlaybackSegment): AudioChannel | null {
    const url = this.resolver.urlFor(seg.sourcePath);
    if (!url) {
      this.record('audio-address-failed', { segment: segmentDetails(seg) });
      return null;
    }
    const el = this.createAudio();
    el.preload = 'auto';
    el.src = url;
    el.playbackRate = elementRate(seg.playbackRate * this.rate);
    const handlers: [string, () => void][] = AUDIO_EVENTS.map((name) => [
      name,
      () => {
        const event = `audio-${name}`;
        if (this.diag.wants(event)) this.record(event, { segment: segmentDetails(seg), element: mediaState(el) });
      },
    ]);
    for (const [name, h] of handlers) el.addEventListener(name, h);
    const ch: AudioChannel = {
      el,
      segment: seg,
      lastSeek: -Infinity,
      mismatchReported: false,
      exhausted: false,
      detach: () => {
        for (const [name, h] of handlers) el.removeEventListener(name, h);
      },
    };
    el.load();
    this.channels.set(seg.id, ch);
    return ch;
  }

  private releaseChannel(id: string, ch: AudioChannel): void {
    ch.detach();
    try {
      ch.el.pause();
      ch.el.removeAttribute('src');
      ch.el.load();
    } catch {
      // released anyway
    }
    this.channels.delete(id);
  }

  private releaseAllChannels(): void {
    for (const [id, ch] of [...this.channels]) this.releaseChannel(id, ch);
  }

  private pauseChannels(): void {
    for (const ch of this.channels.values()) if (!ch.el.paused) ch.el.pause();
  }

  // ---- clip preview ------------------------------------------------------------------------

  private listenPreviewAudio(state: PreviewState, session: number, epoch: number): () => void {
    const audio = this.previewAudio;
    const onError = () => {
      if (this.preview !== state || !this.isCurrent(session, epoch)) return;
      this.record('preview-audio-error', { element: mediaState(audio) });
      this.fail(mediaError('MEDIA_DECODE_FAILED', '试听音频加载失败', true), 'clip-preview');
    };
    const onEnded = () => {
      if (this.preview === state) this.finishPreview(state);
    };
    const onWaiting = () => {
      if (this.preview !== state || state.buffering) return;
      state.buffering = true;
      this.record('preview-buffering', { element: mediaState(audio) });
      this.setSnap({ status: 'buffering' });
      const slot = this.slots[this.active];
      if (state.video && !slot.el.paused) slot.el.pause();
      state.poll = setInterval(() => {
        if (this.preview !== state) return;
        if (audio.readyState >= 3 && !audio.seeking) this.resumePreview(state, session, epoch);
      }, BUFFERING_POLL_MS);
    };
    const onCanPlay = () => {
      if (this.preview === state && state.buffering) this.resumePreview(state, session, epoch);
    };
    audio.addEventListener('error', onError);
    audio.addEventListener('ended', onEnded);
    audio.addEventListener('waiting', onWaiting);
    audio.addEventListener('canplay', onCanPlay);
    return () => {
      audio.removeEventListener('error', onError);
      audio.removeEventListener('ended', onEnded);
      audio.removeEventListener('waiting', onWaiting);
      audio.removeEventListener('canplay', onCanPlay);
    };
  }

  private resumePreview(state: PreviewState, session: number, epoch: number): void {
    if (!state.buffering) return;
    state.buffering = false;
    if (state.poll) clearInterval(state.poll);
    state.poll = null;
    const audio = this.previewAudio;
    const slot = this.slots[this.active];
    const go = () => {
      if (this.preview !== state || !this.isCurrent(session, epoch)) return;
      if (state.video && slot.el.paused && !slot.el.ended) slot.el.play().catch(() => undefined);
      this.setSnap({ status: 'playing' });
    };
    if (audio.paused && !audio.ended) {
      audio.play().then(go, (e) => {
        if (this.preview !== state || !this.isCurrent(session, epoch)) return;
        this.record('preview-resume-rejected', { error: errorText(e) });
        this.fail(mediaError('PLAY_REJECTED', '试听媒体无法继续播放', true), 'clip-preview');
      });
    } else {
      go();
    }
  }

  private runPreviewLoop(state: PreviewState): void {
    const step = () => {
      state.raf = null;
      if (this.preview !== state) return;
      const req = state.request;
      const pos = req.timelineStart + (this.previewAudio.currentTime - req.sourceOffset);
      if (pos >= req.timelineEnd - 0.01) {
        this.finishPreview(state);
        return;
      }
      const now = performance.now();
      if (now - this.lastPublish >= SYNC_INTERVAL_MS) {
        this.lastPublish = now;
        this.setSnap({ position: clamp(pos, 0, this.snap.duration) });
      }
      state.raf = requestAnimationFrame(step);
    };
    state.raf = requestAnimationFrame(step);
  }

  private stopPreviewLoop(state: PreviewState): void {
    if (state.raf !== null) cancelAnimationFrame(state.raf);
    state.raf = null;
    if (state.poll) clearInterval(state.poll);
    state.poll = null;
  }

  private finishPreview(state: PreviewState): void {
    const end = clamp(state.request.timelineEnd, 0, this.snap.duration);
    this.beginCommand();
    this.endPreviewMedia();
    this.clock.stop(end);
    this.setSnap({ kind: 'timeline', status: 'paused', position: end });
    this.callbacks.onEnded?.('clip-preview');
  }

  // Stops the clip preview's media and forgets it (the timeline takes over).
  private endPreviewMedia(): void {
    const state = this.preview;
    if (!state) return;
    this.preview = null;
    this.stopPreviewLoop(state);
    state.detach();
    try {
      this.previewAudio.pause();
      this.previewAudio.removeAttribute('src');
      this.previewAudio.load();
    } catch {
      // released anyway
    }
    this.pauseVideos();
    // The preview's own video segment is no plan segment: the timeline prepares its own again.
    for (const slot of this.slots) {
      if (slot.segment && slot.segment.trackId === 'clip-preview') {
        slot.segment = null;
        slot.ready = false;
      }
    }
  }
}
