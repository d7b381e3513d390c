// The bound methods playback uses, behind one object so tests hand in stand-ins.
import {
  GetMediaURLs,
  GetVideoServerPort,
  LogPlaybackDiagnostics,
  PreparePlaybackPreview,
  type PlaybackPreviewStatus,
} from '../bridge/mediaMethods';
import type { Project } from '../types/models';

export type { PlaybackPreviewStatus };

export interface PlaybackApi {
  GetVideoServerPort(): Promise<number>;
  GetMediaURLs(paths: string[]): Promise<Record<string, string>>;
  LogPlaybackDiagnostics(texts: string[]): Promise<unknown>;
  PreparePlaybackPreview(project: Project): Promise<PlaybackPreviewStatus>;
}

export const playbackApi: PlaybackApi = {
  GetVideoServerPort,
  GetMediaURLs,
  LogPlaybackDiagnostics,
  PreparePlaybackPreview,
};
