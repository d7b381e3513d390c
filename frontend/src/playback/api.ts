// The bound methods playback uses. Kept behind one object so tests hand in stand-ins.
import { call } from '../bridge/runtime';
import type { Project } from '../types/models';

export interface PlaybackPreviewStatus {
  projectId: string;
  revision: string;
  status: 'building' | 'ready' | 'failed' | 'unavailable' | string;
  progress: number;
  dubbedVideoPath?: string;
  originalVideoPath?: string;
  message?: string;
}

export interface PlaybackApi {
  GetVideoServerPort(): Promise<number>;
  GetMediaURLs(paths: string[]): Promise<Record<string, string>>;
  LogPlaybackDiagnostics(texts: string[]): Promise<unknown>;
  PreparePlaybackPreview(project: Project): Promise<PlaybackPreviewStatus>;
}

export const playbackApi: PlaybackApi = {
  GetVideoServerPort: () => call<number>('GetVideoServerPort'),
  GetMediaURLs: (paths) => call<Record<string, string>>('GetMediaURLs', paths),
  LogPlaybackDiagnostics: (texts) => call<null>('LogPlaybackDiagnostics', texts),
  PreparePlaybackPreview: (project) => call<PlaybackPreviewStatus>('PreparePlaybackPreview', project),
};
