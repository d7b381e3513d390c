// Wrappers of the export methods: video exports queued for the export worker (which reports through
// export:status and export:completed), their status, and the subtitle files and editor drafts made
// by the local AI server.
import { call } from './runtime';
import type { JsonValue, SubtitleStyle } from '../types/models';

// The settings of one video export.
export interface ExportOptions {
  format: string;
  burnSubtitle: boolean;
  useOriginalAudio: boolean;
  exportSubtitleFile: boolean;
  subtitleStyle: Partial<SubtitleStyle>;
  videoCodec: string;
  audioCodec: string;
  quality: number;
  outputPath: string;
}

export type ExportTaskStatus = 'pending' | 'processing' | 'completed' | 'failed';

// A queued export as GetExportStatus returns it.
export interface ExportTask {
  id: string;
  projectId: string;
  options: ExportOptions;
  status: ExportTaskStatus;
  progress: number;
  resultURL: string;
  error: string;
}

// Payload of export:status (export:completed carries the bare task id).
export interface ExportStatusEvent {
  taskId: string;
  projectId: string;
  status: ExportTaskStatus;
  progress: number;
  message?: string;
  error?: string;
  resultUrl?: string;
}

export interface SubtitleExportFile {
  kind: 'source' | 'target';
  path: string;
}

// ExportSRT with "auto": the files written from translation.json and the writer's error, if any.
// Any other language gives the local AI server's reply data as it is.
export interface SubtitleFilesResult {
  files: SubtitleExportFile[] | null;
  error: string;
}

export interface JianyingBatchRow {
  project_id: string;
  success: boolean;
  message: string;
  draft_path: string;
}

export function ExportVideo(projectId: string, options: ExportOptions): Promise<string> {
  return call<string>('ExportVideo', projectId, options);
}

export function GetExportStatus(taskId: string): Promise<ExportTask> {
  return call<ExportTask>('GetExportStatus', taskId);
}

export function ExportSRT(projectId: string, lang: string): Promise<SubtitleFilesResult | JsonValue> {
  return call<SubtitleFilesResult | JsonValue>('ExportSRT', projectId, lang);
}

export function ExportToJianying(projectId: string, projectName: string, fontSize: number): Promise<string> {
  return call<string>('ExportToJianying', projectId, projectName, fontSize);
}

export function ExportToJianyingBatch(projectIds: string[], projectNames: string[]): Promise<JianyingBatchRow[]> {
  return call<JianyingBatchRow[]>('ExportToJianyingBatch', projectIds, projectNames);
}

// The installed face an export burns `text` in when the line asks for `preferred` (one face for the
// whole line: the preferred one when it draws every character, else one for the line's script).
export function GetSubtitleFontFamily(preferred: string, text: string): Promise<string> {
  return call<string>('GetSubtitleFontFamily', preferred, text);
}

// The lines an export writes for `text` (before libass wraps a line wider than the frame less its
// margins): `fontSize` for a 1080-line frame, `width` in per cent of the frame's width (0: 50), in a
// frame of frameWidth × frameHeight (0: 1920 × 1080).
export function GetSubtitleBurnLines(
  text: string,
  fontSize: number,
  width: number,
  frameWidth: number,
  frameHeight: number,
): Promise<string[]> {
  return call<string[]>('GetSubtitleBurnLines', text, fontSize, width, frameWidth, frameHeight);
}
