// Wrappers of the subtitle methods: subtitle areas, recognition and removal of burnt-in subtitles
// (which report their end through subtitle:processStatus), the CPU-OCR confirmation, and the
// editing of subtitle items and audio segments (announced by project:updated and segment:updated).
import { call } from './runtime';
import type { Project, SubtitleArea, SubtitleItem, SubtitleStyle } from '../types/models';

// The local AI server's question before it runs OCR on the CPU.
export interface SubtitleCPUConfirmation {
  id: string;
  reason: string;
  project_path: string;
  video_path: string;
  expires_at: number;
}

// Payload of subtitle:processStatus, once at the end of each job.
export interface SubtitleProcessStatus {
  projectId: string;
  step: 'subtitle_ocr' | 'subtitle_remove';
  status: 'completed' | 'failed';
  error?: string;
}

// The keys of one item that an edit may change; others are ignored.
export interface SubtitleChanges {
  textOriginal?: string;
  textTranslated?: string;
  startTime?: number;
  endTime?: number;
  speakerId?: string;
  speakerName?: string;
  style?: Partial<SubtitleStyle>;
}

export interface SplitAudioSegmentItem {
  start: number;
  end: number;
  text: string;
  speaker: string;
}

export interface SplitAudioSegmentRequest {
  seglist: SplitAudioSegmentItem[];
  serviceMode: string;
}

export function StartSubtitleOCR(projectId: string, language: string, areas: SubtitleArea[]): Promise<null> {
  return call<null>('StartSubtitleOCR', projectId, language, areas);
}

export function StartSubtitleRemoval(projectId: string, language: string, areas: SubtitleArea[]): Promise<null> {
  return call<null>('StartSubtitleRemoval', projectId, language, areas);
}

export function SetSubtitleAreas(projectId: string, areas: SubtitleArea[]): Promise<Project> {
  return call<Project>('SetSubtitleAreas', projectId, areas);
}

export function OpenSubtitleProcessedVideo(projectId: string): Promise<null> {
  return call<null>('OpenSubtitleProcessedVideo', projectId);
}

export function GetSubtitleCPUConfirmation(): Promise<SubtitleCPUConfirmation | null> {
  return call<SubtitleCPUConfirmation | null>('GetSubtitleCPUConfirmation');
}

export function RespondSubtitleCPUConfirmation(requestId: string, accepted: boolean): Promise<null> {
  return call<null>('RespondSubtitleCPUConfirmation', requestId, accepted);
}

export function UpdateSubtitle(projectId: string, subtitleId: string, updates: SubtitleChanges): Promise<null> {
  return call<null>('UpdateSubtitle', projectId, subtitleId, updates);
}

export function UpdateAllSubtitlesStyle(projectId: string, style: Partial<SubtitleStyle>): Promise<null> {
  return call<null>('UpdateAllSubtitlesStyle', projectId, style);
}

export function UpdateSpeaker(projectId: string, speakerId: string, newName: string): Promise<null> {
  return call<null>('UpdateSpeaker', projectId, speakerId, newName);
}

export function UpdateSubtitleSpeakerAcrossLangs(
  projectId: string,
  subtitleId: string,
  speakerId: string,
  speakerName: string,
): Promise<null> {
  return call<null>('UpdateSubtitleSpeakerAcrossLangs', projectId, subtitleId, speakerId, speakerName);
}

export function SplitAudioSegment(
  projectId: string,
  subtitleId: string,
  request: SplitAudioSegmentRequest,
): Promise<SubtitleItem[]> {
  return call<SubtitleItem[]>('SplitAudioSegment', projectId, subtitleId, request);
}

export function MergeSubtitleSegments(projectId: string, subtitleIds: string[]): Promise<SubtitleItem> {
  return call<SubtitleItem>('MergeSubtitleSegments', projectId, subtitleIds);
}

export function MergeSegments(projectId: string, segmentIds: string[]): Promise<SubtitleItem[]> {
  return call<SubtitleItem[]>('MergeSegments', projectId, segmentIds);
}

export function AdjustSegmentVolume(
  projectId: string,
  segmentId: string,
  vocalVolume: number,
  bgmVolume: number,
): Promise<null> {
  return call<null>('AdjustSegmentVolume', projectId, segmentId, vocalVolume, bgmVolume);
}

export function RestoreSegmentToOriginal(projectId: string, segmentId: string): Promise<number> {
  return call<number>('RestoreSegmentToOriginal', projectId, segmentId);
}
