// Records shared by the playback plan, the engine and the players.

export type SegmentKind = 'video' | 'audio';
export type FallbackKind = 'segment-original' | 'project-video';
export type PlanMode = 'dubbed' | 'source';

export interface TimeRange {
  start: number;
  end: number;
}

export interface PlaybackSegment {
  id: string;
  trackId: string;
  // The subtitle or clip the segment came from.
  sourceId?: string;
  kind: SegmentKind;
  timeline: TimeRange;
  sourcePath: string;
  // Seconds into the source at timeline.start.
  sourceOffset: number;
  playbackRate: number;
  muted: boolean;
  fallbackKind?: FallbackKind;
}

export interface PlanWarning {
  code: 'MISSING_MEDIA' | 'INVALID_RANGE' | string;
  message: string;
  segmentId: string;
}

export interface PlaybackPlan {
  id: string;
  projectId: string;
  mode: PlanMode;
  duration: number;
  fallbackVideoPath: string;
  // Priority order: at any position the first covering segment that has not failed is shown.
  videoSegments: PlaybackSegment[];
  audioSegments: PlaybackSegment[];
  warnings: PlanWarning[];
}

export type PlaybackKind = 'timeline' | 'clip-preview';

export type EngineStatus = 'idle' | 'loading' | 'seeking' | 'paused' | 'playing' | 'buffering' | 'ended' | 'error';

export type MediaErrorCode = 'MEDIA_DECODE_FAILED' | 'SEEK_FAILED' | 'PLAY_REJECTED';

export interface MediaError {
  code: MediaErrorCode;
  message: string;
  recoverable: boolean;
  segmentId?: string;
  path?: string;
}

export interface EngineSnapshot {
  sessionId: number;
  commandSeq: number;
  kind: PlaybackKind | null;
  status: EngineStatus;
  position: number;
  duration: number;
  playbackRate: number;
  planId: string;
  error: MediaError | null;
}

export interface TransportFrame {
  position: number;
  // Playing is wanted, the status is "playing" and nothing is buffering.
  playing: boolean;
  playbackRate: number;
}

export interface ClipPreviewRequest {
  id: string;
  mode: string;
  // The audio to hear.
  sourcePath: string;
  timelineStart: number;
  timelineEnd: number;
  sourceOffset: number;
  rate: number;
  sourceId?: string;
  videoSourcePath?: string;
  videoSourceOffset?: number;
}

export interface DiagnosticEntry {
  timestamp: string;
  elapsedMs: number;
  engineId: string;
  label: string;
  sequence: number;
  event: string;
  details: Record<string, unknown>;
}
