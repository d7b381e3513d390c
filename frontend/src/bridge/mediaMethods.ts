// Wrappers of the media engine's bound methods: media addresses, video import and the continuous
// playback preview.
import { call } from './runtime';
import type { Project } from '../types/models';

export interface VideoDimensions {
  width: number;
  height: number;
}

export type PlaybackPreviewState = 'building' | 'ready' | 'failed' | 'unavailable';

// Result of PreparePlaybackPreview and payload of playback-preview:status.
export interface PlaybackPreviewStatus {
  projectId: string;
  revision: string;
  status: PlaybackPreviewState;
  progress: number;
  dubbedVideoPath?: string;
  originalVideoPath?: string;
  message?: string;
}

export function GetMediaURL(path: string): Promise<string> {
  return call<string>('GetMediaURL', path);
}

export function GetMediaURLs(paths: string[]): Promise<Record<string, string>> {
  return call<Record<string, string>>('GetMediaURLs', paths);
}

export function GetVideoServerPort(): Promise<number> {
  return call<number>('GetVideoServerPort');
}

export function LogPlaybackDiagnostics(lines: string[]): Promise<null> {
  return call<null>('LogPlaybackDiagnostics', lines);
}

export function UploadVideo(): Promise<Project> {
  return call<Project>('UploadVideo');
}

export function CreateProjectFromPath(name: string, videoPath: string): Promise<Project> {
  return call<Project>('CreateProjectFromPath', name, videoPath);
}

export function GetOriginalVideoDimensions(projectId: string): Promise<VideoDimensions> {
  return call<VideoDimensions>('GetOriginalVideoDimensions', projectId);
}

export function ExtractVideoFrames(projectId: string): Promise<string[]> {
  return call<string[]>('ExtractVideoFrames', projectId);
}

// The path of the project's card picture ("" when the project has no video to take it from).
export function GetProjectThumbnail(projectId: string): Promise<string> {
  return call<string>('GetProjectThumbnail', projectId);
}

export function Greet(name: string): Promise<string> {
  return call<string>('Greet', name);
}

export function PreparePlaybackPreview(project: Project): Promise<PlaybackPreviewStatus> {
  return call<PlaybackPreviewStatus>('PreparePlaybackPreview', project);
}
