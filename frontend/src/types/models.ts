// Project and series records as the bound methods send and receive them. Optional keys are the
// ones the application leaves out when they are empty; lists that may be unset arrive as null.

export type ProjectStatus =
  | 'uploaded'
  | 'media_ready'
  | 'analyzing'
  | 'analyzed'
  | 'dubbing'
  | 'dubbed'
  | 'failed'
  | 'processing'
  | 'exporting';

export type AnalysisStepName =
  | 'separation'
  | 'transcription'
  | 'subtitle_ocr'
  | 'subtitle_remove'
  | 'dubbing'
  | 'dubbing_alignment'
  | 'lipsync';

export type AnalysisStepStatus =
  | 'pending'
  | 'processing'
  | 'loading_model'
  | 'completed'
  | 'degraded'
  | 'failed'
  | 'blocked'
  | 'needs_review';

export type ServiceMode = 'local' | 'remote';

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

export interface AnalysisStepState {
  status: AnalysisStepStatus | string;
  progress?: number;
  message?: string;
  error?: string;
  startedAt?: string;
  completedAt?: string;
  updatedAt?: string;
}

export interface LangChild {
  lang: string;
  projectId: string;
  name?: string;
}

export interface SubtitleSlice {
  start: number;
  end: number;
  translation: string;
}

// Copied from the local AI server's segment record, hence snake_case.
export interface CloneReferenceInfo {
  audio_path: string;
  prompt_audio_path: string;
  text: string;
  source: string;
  source_path: string;
  source_segment_id: string;
  text_source: string;
  cropped: boolean;
  duration: number;
  needs_review: boolean;
  review_message: string;
  retry_count: number;
}

export interface ShadowStyle {
  offsetX: number;
  offsetY: number;
  blur: number;
  color: string;
}

export interface SubtitleStyle {
  fontFamily: string;
  fontSize: number;
  color: string;
  backgroundColor: string;
  position: string;
  alignment: string;
  borderColor?: string;
  borderWidth?: number;
  shadow?: ShadowStyle;
  x?: number;
  y?: number;
  width?: number;
  height?: number;
}

export interface SubtitleArea {
  yMin: number;
  yMax: number;
  xMin: number;
  xMax: number;
}

export interface SubtitleItem {
  id: string;
  startTime: number;
  endTime: number;
  textOriginal: string;
  textTranslated: string;
  subtitleSlices?: SubtitleSlice[];
  subtitleSlicesStart: number;
  subtitleSlicesEnd: number;
  subtitleSlicesText?: string;
  dubbingGroupSize?: number;
  audioUrl: string;
  speakerId: string;
  speakerName: string;
  originAudioPath: string;
  originAudioDuration?: number;
  cloneReference?: CloneReferenceInfo;
  cloneAudioPath: string;
  cloneAudioAdjustPath?: string;
  cloneAudioDuration?: number;
  cloneAudioAdjustDuration?: number;
  segVideoPath?: string;
  segVideoDuration?: number;
  segAdjustVideoPath?: string;
  segAdjustVideoDuration?: number;
  cloneModel?: string;
  isBgm: boolean;
  bgmPath?: string;
  bgmAdjustPath?: string;
  bgmDuration?: number;
  bgmAdjustedDuration?: number;
  vocalVolume?: number;
  bgmVolume?: number;
  translationStyle?: string;
  durationFit?: { [key: string]: JsonValue };
  durationPolicy?: { [key: string]: JsonValue };
  candidateAudioPath?: string;
  enableFineDubbing?: boolean;
  style: SubtitleStyle;
  locked: boolean;
  needsRedub: boolean;
  originalTextOriginal: string;
  originalTextTranslated: string;
  originalStartTime: number;
  originalEndTime: number;
  originalSpeakerId: string;
}

export type ClipType = 'video' | 'audio' | 'subtitle' | 'dubbing';

export interface Clip {
  id: string;
  trackId: string;
  startTime: number;
  duration: number;
  offset: number;
  autoDuration?: number;
  sourceId: string;
  sourceUrl: string;
  type: ClipType | string;
  text?: string;
  color?: string;
  wave?: boolean;
  speed?: number;
}

export type TrackType = 'video' | 'audio' | 'overlay';

export interface Track {
  id: string;
  type: TrackType | string;
  name: string;
  clips: Clip[] | null;
  muted: boolean;
  locked: boolean;
  hidden: boolean;
}

export interface Project {
  defaultCloneModel?: string;
  serviceMode: ServiceMode | string;
  dubbingCheckpoint?: string;
  id: string;
  seriesId?: string;
  name: string;
  status: ProjectStatus | string;
  duration: number;
  sourceDuration?: number;
  videoPath: string;
  proxyVideoPath: string;
  oriAudioPath: string;
  // The source video has no sound track: speech analysis cannot run on it.
  noAudioStream?: boolean;
  vocalAudioPath: string;
  bgmAudioPath: string;
  separationBackend?: string;
  srcLang: string;
  tgtLang: string;
  analysisSteps?: { [step: string]: AnalysisStepState };
  // null in recent-list entries and in records that never had them.
  subtitles: SubtitleItem[] | null;
  tracks: Track[] | null;
  createdAt: string;
  subtitleAreas?: SubtitleArea[];
  subtitleOcrJsonPath?: string;
  subtitleOcrSrtPath?: string;
  subtitleRemovedVideoPath?: string;
  subtitleOnly?: boolean;
  speakerNameOverrides?: { [speakerId: string]: string };
  targetLangs?: string[];
  langChildren?: LangChild[];
  parentId?: string;
  isLangChild?: boolean;
  translateStep?: 'pending' | 'processing' | 'completed' | 'failed' | string;
  revision?: number;
}

export type SeriesStatus =
  | 'created'
  | 'processing'
  | 'pausing'
  | 'paused'
  | 'completed'
  | 'partial_failed'
  | 'failed';

export type AutoModeStatus = 'running' | 'pausing' | 'paused' | 'stopped' | 'completed' | 'failed';

export interface Series {
  id: string;
  name: string;
  projectIds: string[] | null;
  totalDuration: number;
  status: SeriesStatus | string;
  srcLang: string;
  tgtLang: string;
  tgtLangs?: string[];
  speakerNum?: number;
  createdAt: string;
  autoMode?: boolean;
  autoModeStatus?: AutoModeStatus | string;
  autoModeStep?: string;
  currentEpisodeIndex?: number;
  autoModeError?: string;
  completedCount?: number;
  failedCount?: number;
  dubbingModel?: string;
  serviceMode?: ServiceMode | string;
  asrProvider?: string;
  llmProvider?: string;
}

export interface SeriesLanguageProject {
  episodeId: string;
  language: string;
  ready: boolean;
  error?: string;
  project: Project;
}
