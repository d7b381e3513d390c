// The editor's players: the main player that plays the dubbed (or source) timeline from the
// transport store, and the comparison source player that mirrors it with the source picture.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import type { Project } from '../types/models';
import type { PlaybackApi } from './api';
import { PlaybackEngine } from './engine';
import { buildComparisonPlan, buildMainPlan, isBlank } from './plan';
import { transportStore as defaultStore, type TransportState, type TransportStore } from './transportStore';
import type { ClipPreviewRequest, DiagnosticEntry, EngineSnapshot, PlaybackPlan, PlaybackSegment, TransportFrame } from './types';

const BUFFERING_NOTICE_MS = 300;
const JUMP_EPSILON = 0.001;

export interface VideoRect {
  left: number;
  top: number;
  width: number;
  height: number;
}

// The picture's rectangle inside a box when the video is letter-boxed to fit.
export function letterboxRect(boxWidth: number, boxHeight: number, videoWidth: number, videoHeight: number): VideoRect {
  if (!(boxWidth > 0) || !(boxHeight > 0)) return { left: 0, top: 0, width: 0, height: 0 };
  if (!(videoWidth > 0) || !(videoHeight > 0)) return { left: 0, top: 0, width: boxWidth, height: boxHeight };
  const scale = Math.min(boxWidth / videoWidth, boxHeight / videoHeight);
  const width = videoWidth * scale;
  const height = videoHeight * scale;
  return { left: (boxWidth - width) / 2, top: (boxHeight - height) / 2, width, height };
}

export function subtitlesRemoved(project: Project | null): boolean {
  if (!project) return false;
  return !isBlank(project.subtitleRemovedVideoPath) || project.analysisSteps?.subtitle_remove?.status === 'completed';
}

// The clip preview request for the line the transport names.
export function clipPreviewRequest(project: Project, selection: NonNullable<TransportState['clipPreview']>): ClipPreviewRequest | null {
  const sub = (project.subtitles ?? []).find((s) => s.id === selection.subtitleId);
  if (!sub) return null;
  const mode = selection.mode;
  const audio =
    mode === 'origin'
      ? sub.originAudioPath
      : sub.isBgm
        ? (!isBlank(sub.bgmAdjustPath) ? sub.bgmAdjustPath : sub.bgmPath) ?? ''
        : (!isBlank(sub.cloneAudioAdjustPath) ? sub.cloneAudioAdjustPath : sub.cloneAudioPath) ?? '';
  const video = mode === 'origin' ? sub.segVideoPath ?? '' : (!isBlank(sub.segAdjustVideoPath) ? sub.segAdjustVideoPath : sub.segVideoPath) ?? '';
  return {
    id: `${mode}:clip:${sub.id}:${audio}`,
    mode,
    sourcePath: audio,
    timelineStart: sub.startTime,
    timelineEnd: sub.endTime,
    sourceOffset: 0,
    rate: selection.speed && selection.speed > 0 ? selection.speed : 1,
    sourceId: sub.id,
    videoSourcePath: video,
    videoSourceOffset: 0,
  };
}

interface EngineHostOptions {
  mirror: boolean;
  label: string;
  audioEnabled: boolean;
  api?: PlaybackApi;
  diagnosticSink?: (entry: DiagnosticEntry) => void;
  onSnapshot(s: EngineSnapshot): void;
  onTransportFrame?(f: TransportFrame): void;
  onActiveVideoChange?(v: HTMLVideoElement | null, seg: PlaybackSegment | null): void;
  onEnded?(kind: 'timeline' | 'clip-preview'): void;
  onError?(kind: 'timeline' | 'clip-preview'): void;
}

// Creates the engine once the media elements exist and disposes it with the player.
function useEngine(options: EngineHostOptions) {
  const v0 = useRef<HTMLVideoElement>(null);
  const v1 = useRef<HTMLVideoElement>(null);
  const audio = useRef<HTMLAudioElement>(null);
  const [engine, setEngine] = useState<PlaybackEngine | null>(null);
  const latest = useRef(options);
  latest.current = options;

  useEffect(() => {
    if (!v0.current || !v1.current || !audio.current) return;
    const o = latest.current;
    const e = new PlaybackEngine(
      { videos: [v0.current, v1.current], previewAudio: audio.current },
      {
        onSnapshot: (s) => latest.current.onSnapshot(s),
        onTransportFrame: (f) => latest.current.onTransportFrame?.(f),
        onActiveVideoChange: (v, seg) => latest.current.onActiveVideoChange?.(v, seg),
        onEnded: (k) => latest.current.onEnded?.(k),
        onError: (_err, k) => latest.current.onError?.(k),
      },
      {
        externalClock: o.mirror,
        forceMuted: o.mirror,
        audioEnabled: o.audioEnabled,
        diagnosticLabel: o.label,
        diagnosticSink: o.diagnosticSink,
        api: o.api,
      },
    );
    setEngine(e);
    return () => {
      e.dispose();
      setEngine(null);
    };
  }, []);

  useEffect(() => {
    engine?.setAudioEnabled(options.audioEnabled);
  }, [engine, options.audioEnabled]);

  return { engine, v0, v1, audio };
}

function useBufferingNotice(snapshot: EngineSnapshot | null): boolean {
  const buffering = snapshot?.status === 'buffering';
  const [show, setShow] = useState(false);
  useEffect(() => {
    if (!buffering) {
      setShow(false);
      return;
    }
    const t = setTimeout(() => setShow(true), BUFFERING_NOTICE_MS);
    return () => clearTimeout(t);
  }, [buffering]);
  return show;
}

// The picture's natural size (0 by 0 before the first frame is known).
export interface VideoSize {
  width: number;
  height: number;
}

function useVideoRect(
  container: React.RefObject<HTMLDivElement | null>,
  active: HTMLVideoElement | null,
  onChange?: (r: VideoRect, natural: VideoSize) => void,
) {
  const [rect, setRect] = useState<VideoRect | null>(null);
  const notify = useRef(onChange);
  notify.current = onChange;
  useEffect(() => {
    const box = container.current;
    if (!box) return;
    const update = () => {
      const r = letterboxRect(box.clientWidth, box.clientHeight, active?.videoWidth ?? 0, active?.videoHeight ?? 0);
      setRect((prev) =>
        prev && prev.left === r.left && prev.top === r.top && prev.width === r.width && prev.height === r.height ? prev : r,
      );
      notify.current?.(r, { width: active?.videoWidth ?? 0, height: active?.videoHeight ?? 0 });
    };
    update();
    const ro = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(update) : null;
    ro?.observe(box);
    active?.addEventListener('loadedmetadata', update);
    active?.addEventListener('resize', update);
    return () => {
      ro?.disconnect();
      active?.removeEventListener('loadedmetadata', update);
      active?.removeEventListener('resize', update);
    };
  }, [container, active]);
  return rect;
}

interface SurfaceProps {
  v0: React.RefObject<HTMLVideoElement | null>;
  v1: React.RefObject<HTMLVideoElement | null>;
  audio: React.RefObject<HTMLAudioElement | null>;
  container: React.RefObject<HTMLDivElement | null>;
  snapshot: EngineSnapshot | null;
  label?: string;
  subtitleRemoved?: boolean;
  testId: string;
  rect: VideoRect | null;
  overlay?: (rect: VideoRect | null) => ReactNode;
}

function PlayerSurface({ v0, v1, audio, container, snapshot, label, subtitleRemoved, testId, rect, overlay }: SurfaceProps) {
  const buffering = useBufferingNotice(snapshot);
  const error = snapshot?.error?.message ?? '';
  const videoClass = 'absolute inset-0 h-full w-full object-contain transition-none';
  return (
    <div ref={container} data-testid={testId} data-status={snapshot?.status ?? 'idle'} className="relative h-full w-full overflow-hidden bg-black">
      <video ref={v0} className={videoClass} style={{ opacity: 0 }} muted playsInline preload="metadata" data-slot="0" />
      <video ref={v1} className={videoClass} style={{ opacity: 0 }} muted playsInline preload="metadata" data-slot="1" />
      <audio ref={audio} className="hidden" preload="auto" />
      {overlay ? <div className="pointer-events-none absolute inset-0 z-10">{overlay(rect)}</div> : null}
      <div className="absolute left-2 top-2 z-20 flex gap-1">
        {label ? <span className="rounded bg-black/60 px-2 py-0.5 text-xs text-white">{label}</span> : null}
        {subtitleRemoved ? <span className="rounded bg-emerald-600/80 px-2 py-0.5 text-xs text-white">字幕已擦除</span> : null}
      </div>
      {buffering ? (
        <div data-testid={`${testId}-buffering`} className="absolute inset-0 z-20 flex items-center justify-center text-sm text-white/90">
          缓冲中
        </div>
      ) : null}
      {error ? (
        <div data-testid={`${testId}-error`} className="absolute bottom-2 left-2 z-20 rounded bg-red-600 px-2 py-0.5 text-xs text-white">
          {error}
        </div>
      ) : null}
    </div>
  );
}

// What both players of a plan take.
interface PlanPlayerProps {
  project: Project | null;
  // The continuous preview (dubbed for the main player, original for the source player), when
  // one is ready.
  previewPath?: string;
  store?: TransportStore;
  api?: PlaybackApi;
  diagnosticSink?: (entry: DiagnosticEntry) => void;
  // For hosts that watch the engine (tests, diagnostics panels).
  onEngine?: (engine: PlaybackEngine | null, plan: PlaybackPlan | null) => void;
  onActiveSegment?: (segment: PlaybackSegment | null) => void;
  testId?: string;
}

export interface MainPlayerProps extends PlanPlayerProps {
  label?: string;
  audioEnabled?: boolean;
  onTransportFrame?: (frame: TransportFrame) => void;
  onVideoRectChange?: (rect: VideoRect, natural: VideoSize) => void;
  overlay?: (rect: VideoRect | null) => ReactNode;
}

export function MainPlayer({
  project,
  previewPath = '',
  store = defaultStore,
  label,
  audioEnabled = true,
  api,
  diagnosticSink,
  onTransportFrame,
  onVideoRectChange,
  overlay,
  onEngine,
  onActiveSegment,
  testId = 'main-player',
}: MainPlayerProps) {
  const container = useRef<HTMLDivElement>(null);
  const [snapshot, setSnapshot] = useState<EngineSnapshot | null>(null);
  const [activeVideo, setActiveVideo] = useState<HTMLVideoElement | null>(null);
  const projectRef = useRef(project);
  projectRef.current = project;
  // The last position the engine wrote into the store: a store time away from it is a jump.
  const enginePos = useRef(0);

  const plan = useMemo(
    () => (project ? buildMainPlan(project, { continuousDubbedPreviewPath: previewPath }) : null),
    [project, previewPath],
  );

  // Playback ended or failed: the transport stops, and a clip preview is over.
  const stopped = (kind: 'timeline' | 'clip-preview') => {
    const st = store.getState();
    st.setPlaying(false);
    if (kind === 'clip-preview') st.clearClipPreview();
  };
  const { engine, v0, v1, audio } = useEngine({
    mirror: false,
    label: label ? `main-${label}` : 'main-preview',
    audioEnabled,
    api,
    diagnosticSink,
    onSnapshot: (s) => {
      setSnapshot(s);
      const st = store.getState();
      if (Math.abs(st.duration - s.duration) > JUMP_EPSILON) st.setDuration(s.duration);
      if (Math.abs(st.currentTime - s.position) > JUMP_EPSILON) {
        enginePos.current = s.position;
        st.setCurrentTime(s.position);
      } else {
        enginePos.current = st.currentTime;
      }
    },
    onTransportFrame,
    onActiveVideoChange: (v, seg) => {
      setActiveVideo(v);
      onActiveSegment?.(seg);
    },
    onEnded: stopped,
    onError: stopped,
  });

  const rect = useVideoRect(container, activeVideo, onVideoRectChange);

  useEffect(() => {
    onEngine?.(engine, plan);
  }, [engine, plan, onEngine]);

  // A new plan: same project keeps its place (and plays on), another project starts over.
  const loaded = useRef<{ planId: string; projectId: string } | null>(null);
  useEffect(() => {
    if (!engine || !plan) return;
    const last = loaded.current;
    if (last && last.planId === plan.id) return;
    const st = store.getState();
    const snap = engine.getSnapshot();
    loaded.current = { planId: plan.id, projectId: plan.projectId };
    if (last && last.projectId === plan.projectId) {
      const resume = st.isPlaying && snap.kind === 'timeline' && snap.position < snap.duration;
      const position = Math.min(st.currentTime, plan.duration);
      enginePos.current = position;
      void engine.load(plan, position).then(() => {
        if (resume && store.getState().isPlaying && engine.getSnapshot().planId === plan.id) void engine.play();
      });
    } else {
      enginePos.current = 0;
      st.setPlaying(false);
      st.clearClipPreview();
      st.setCurrentTime(0);
      void engine.load(plan, 0);
    }
  }, [engine, plan, store]);

  // The transport drives the engine.
  useEffect(() => {
    if (!engine) return;
    return store.subscribe((s, prev) => {
      if (s.clipPreview !== prev.clipPreview) {
        if (s.clipPreview) {
          const p = projectRef.current;
          const req = p ? clipPreviewRequest(p, s.clipPreview) : null;
          if (req) void engine.startPreview(req);
          return;
        }
        if (engine.getSnapshot().kind === 'clip-preview') {
          enginePos.current = s.currentTime;
          engine.stopPreview(s.currentTime);
          return;
        }
      }
      if (s.playbackRate !== prev.playbackRate) engine.setRate(s.playbackRate);
      if (s.currentTime !== prev.currentTime && Math.abs(s.currentTime - enginePos.current) > JUMP_EPSILON) {
        enginePos.current = s.currentTime;
        void engine.seek(s.currentTime, s.isPlaying);
        return;
      }
      if (s.isPlaying !== prev.isPlaying) {
        if (s.isPlaying) void engine.play();
        else engine.pause();
      }
    });
  }, [engine, store]);

  return (
    <PlayerSurface
      v0={v0}
      v1={v1}
      audio={audio}
      container={container}
      snapshot={snapshot}
      label={label}
      subtitleRemoved={subtitlesRemoved(project)}
      testId={testId}
      rect={rect}
      overlay={overlay}
    />
  );
}

// A channel from the main player's transport frames to the players that follow it.
export interface FrameBus {
  publish(frame: TransportFrame): void;
  subscribe(cb: (frame: TransportFrame) => void): () => void;
  last(): TransportFrame | null;
}

export function createFrameBus(): FrameBus {
  const listeners = new Set<(frame: TransportFrame) => void>();
  let lastFrame: TransportFrame | null = null;
  return {
    publish(frame) {
      lastFrame = frame;
      for (const cb of [...listeners]) cb(frame);
    },
    subscribe(cb) {
      listeners.add(cb);
      return () => listeners.delete(cb);
    },
    last: () => lastFrame,
  };
}

export interface ComparisonSourcePlayerProps extends PlanPlayerProps {
  frames: FrameBus;
  audioEnabled: boolean;
}

export function ComparisonSourcePlayer({
  project,
  previewPath = '',
  store = defaultStore,
  frames,
  audioEnabled,
  api,
  diagnosticSink,
  onEngine,
  onActiveSegment,
  testId = 'comparison-player',
}: ComparisonSourcePlayerProps) {
  const container = useRef<HTMLDivElement>(null);
  const [snapshot, setSnapshot] = useState<EngineSnapshot | null>(null);
  const [activeVideo, setActiveVideo] = useState<HTMLVideoElement | null>(null);
  const plan = useMemo(
    () => (project ? buildComparisonPlan(project, { continuousOriginalPreviewPath: previewPath }) : null),
    [project, previewPath],
  );
  const { engine, v0, v1, audio } = useEngine({
    mirror: true,
    label: 'comparison-original',
    audioEnabled,
    api,
    diagnosticSink,
    onSnapshot: setSnapshot,
    onActiveVideoChange: (v, seg) => {
      setActiveVideo(v);
      onActiveSegment?.(seg);
    },
  });
  const rect = useVideoRect(container, activeVideo);

  useEffect(() => {
    onEngine?.(engine, plan);
  }, [engine, plan, onEngine]);

  const loadedPlan = useRef('');
  useEffect(() => {
    if (!engine || !plan || loadedPlan.current === plan.id) return;
    loadedPlan.current = plan.id;
    const st = store.getState();
    void engine.load(plan, Math.min(st.currentTime, plan.duration)).then(() => {
      const s = store.getState();
      const f = frames.last();
      engine.follow(s.currentTime, f?.playing ?? false, s.playbackRate);
    });
  }, [engine, plan, store, frames]);

  useEffect(() => {
    if (!engine) return;
    return frames.subscribe((f) => engine.follow(f.position, f.playing, f.playbackRate));
  }, [engine, frames]);

  return (
    <PlayerSurface
      v0={v0}
      v1={v1}
      audio={audio}
      container={container}
      snapshot={snapshot}
      subtitleRemoved={false}
      testId={testId}
      rect={rect}
    />
  );
}

// The comparison view is offered once lines have fitted segment videos and there is a source picture.
export function canCompare(project: Project | null): boolean {
  if (!project) return false;
  const subs = project.subtitles ?? [];
  if (!subs.some((s) => !isBlank(s.segAdjustVideoPath))) return false;
  return !isBlank(project.proxyVideoPath) || !isBlank(project.videoPath) || subs.some((s) => !isBlank(s.segVideoPath));
}

export type ComparisonAudio = 'original' | 'dubbed';

export interface PlaybackPanelProps {
  project: Project | null;
  dubbedPreviewPath?: string;
  originalPreviewPath?: string;
  store?: TransportStore;
  api?: PlaybackApi;
  diagnosticSink?: (entry: DiagnosticEntry) => void;
  overlay?: (rect: VideoRect | null) => ReactNode;
  onVideoRectChange?: (rect: VideoRect, natural: VideoSize) => void;
  // Given, the comparison view and whose sound it plays are the caller's (who draws the controls);
  // otherwise the panel keeps them and draws its own controls below the players.
  comparing?: boolean;
  comparisonAudio?: ComparisonAudio;
  onMainEngine?: (engine: PlaybackEngine | null, plan: PlaybackPlan | null) => void;
  onComparisonEngine?: (engine: PlaybackEngine | null, plan: PlaybackPlan | null) => void;
  onMainSegment?: (segment: PlaybackSegment | null) => void;
  onComparisonSegment?: (segment: PlaybackSegment | null) => void;
}

// The editor's picture: the main player, and on demand the source player beside it.
export function PlaybackPanel({
  project,
  dubbedPreviewPath = '',
  originalPreviewPath = '',
  store = defaultStore,
  api,
  diagnosticSink,
  overlay,
  onVideoRectChange,
  onMainEngine,
  onComparisonEngine,
  onMainSegment,
  onComparisonSegment,
  comparing: comparingProp,
  comparisonAudio,
}: PlaybackPanelProps) {
  const [comparingOwn, setComparing] = useState(false);
  const [heardOwn, setHeard] = useState<ComparisonAudio>('dubbed');
  const controlled = comparingProp !== undefined;
  const comparing = controlled ? comparingProp : comparingOwn;
  const heard = comparisonAudio ?? heardOwn;
  const frames = useMemo(() => createFrameBus(), []);
  const available = canCompare(project);
  const on = comparing && available;
  const publish = useCallback((f: TransportFrame) => frames.publish(f), [frames]);

  useEffect(() => {
    if (!available) setComparing(false);
  }, [available]);

  const buttonClass = 'rounded px-2 py-1 text-xs border border-white/20';
  return (
    <div className="flex h-full w-full flex-col gap-2">
      <div className={on ? 'grid min-h-0 flex-1 grid-cols-2 gap-2' : 'min-h-0 flex-1'}>
        {on ? (
          <ComparisonSourcePlayer
            project={project}
            previewPath={originalPreviewPath}
            store={store}
            frames={frames}
            audioEnabled={heard === 'original'}
            api={api}
            diagnosticSink={diagnosticSink}
            onEngine={onComparisonEngine}
            onActiveSegment={onComparisonSegment}
          />
        ) : null}
        <MainPlayer
          project={project}
          previewPath={dubbedPreviewPath}
          store={store}
          label={on ? '配音效果' : undefined}
          audioEnabled={!on || heard === 'dubbed'}
          api={api}
          diagnosticSink={diagnosticSink}
          onTransportFrame={publish}
          onVideoRectChange={onVideoRectChange}
          overlay={overlay}
          onEngine={onMainEngine}
          onActiveSegment={onMainSegment}
        />
      </div>
      {available && !controlled ? (
        <div className="flex items-center gap-3 text-xs">
          <button
            type="button"
            data-testid="compare-toggle"
            className={buttonClass}
            title={on ? '退出同步对比' : '同步对比原片和配音效果'}
            onClick={() => setComparing((v) => !v)}
          >
            {on ? '退出对比' : '同步对比'}
          </button>
          {on ? (
            <div className="flex items-center gap-1" role="group" aria-label="对比音频">
              <span>对比音频</span>
              <button
                type="button"
                data-testid="compare-audio-original"
                aria-pressed={heard === 'original'}
                className={`${buttonClass} ${heard === 'original' ? 'bg-white/20' : ''}`}
                onClick={() => setHeard('original')}
              >
                原声
              </button>
              <button
                type="button"
                data-testid="compare-audio-dubbed"
                aria-pressed={heard === 'dubbed'}
                className={`${buttonClass} ${heard === 'dubbed' ? 'bg-white/20' : ''}`}
                onClick={() => setHeard('dubbed')}
              >
                配音
              </button>
            </div>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
