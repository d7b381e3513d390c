// Wrappers of the translation and dubbing commands. Translation and all-language dubbing return once
// their background task has started (project:translateStatus, project:cloningStatus, lang:* and
// project:updated tell the rest); whole-project dubbing and the re-dubs return when they are done.
import { call } from './runtime';
import type { SubtitleItem } from '../types/models';

// What the editor asks of one re-dubbed line: the flagged fields are applied before re-dubbing.
export interface RegenerateSegmentRequest {
  model?: string;
  allowDurationRewrite?: boolean;
  textOriginal?: string;
  textTranslated?: string;
  startTime?: number;
  endTime?: number;
  speakerId?: string;
  isTextOriginalModified?: boolean;
  isTextTranslatedModified?: boolean;
  isStartTimeModified?: boolean;
  isEndTimeModified?: boolean;
  isSpeakerModified?: boolean;
  serviceMode?: string;
  enableFineDubbing?: boolean;
  enableLipsync?: boolean;
  refToneEnabled?: boolean;
  refToneId?: string;
  refEmotionEnabled?: boolean;
  refEmotionId?: string;
}

export interface SpeakerRoleSuggestion {
  speakerId: string;
  name: string;
  role?: string;
  confidence: number;
  evidence?: string[];
  reason?: string;
}

export function TranslateProject(
  projectId: string,
  provider: string,
  serviceMode: string,
  translationSource: string,
): Promise<null> {
  return call<null>('TranslateProject', projectId, provider, serviceMode, translationSource);
}

export function TranslateAllLanguages(
  mainProjectId: string,
  provider: string,
  serviceMode: string,
  translationSource: string,
): Promise<null> {
  return call<null>('TranslateAllLanguages', mainProjectId, provider, serviceMode, translationSource);
}

export function GenerateDubbingWithMode(
  projectId: string,
  model: string,
  speakerModels: Record<string, string>,
  serviceMode: string,
  enableFineDubbing: boolean,
  enableLipsync: boolean,
): Promise<null> {
  return call<null>(
    'GenerateDubbingWithMode',
    projectId,
    model,
    speakerModels,
    serviceMode,
    enableFineDubbing,
    enableLipsync,
  );
}

export function GenerateDubbing(
  projectId: string,
  model: string,
  speakerModels: Record<string, string>,
  enableFineDubbing: boolean,
  enableLipsync: boolean,
): Promise<null> {
  return call<null>('GenerateDubbing', projectId, model, speakerModels, enableFineDubbing, enableLipsync);
}

export function RegenerateSegmentWithParams(
  projectId: string,
  segmentId: string,
  req: RegenerateSegmentRequest,
): Promise<SubtitleItem> {
  return call<SubtitleItem>('RegenerateSegmentWithParams', projectId, segmentId, req);
}

export function RegenerateSegment(projectId: string, segmentId: string, newTranslation: string): Promise<SubtitleItem> {
  return call<SubtitleItem>('RegenerateSegment', projectId, segmentId, newTranslation);
}

export function RegenerateMultipleSegments(
  projectId: string,
  segmentIds: string[],
  serviceMode: string,
): Promise<SubtitleItem[]> {
  return call<SubtitleItem[]>('RegenerateMultipleSegments', projectId, segmentIds, serviceMode);
}

export function CloneManySegments(
  projectId: string,
  segmentIds: string[],
  model: string,
  enableFineDubbing: boolean,
  refToneEnabled: boolean,
  refToneId: string,
  refEmotionEnabled: boolean,
  refEmotionId: string,
): Promise<null> {
  return call<null>(
    'CloneManySegments',
    projectId,
    segmentIds,
    model,
    enableFineDubbing,
    refToneEnabled,
    refToneId,
    refEmotionEnabled,
    refEmotionId,
  );
}

export function CloneBySpeaker(
  projectId: string,
  speakerId: string,
  model: string,
  enableFineDubbing: boolean,
  refToneEnabled: boolean,
  refToneId: string,
  refEmotionEnabled: boolean,
  refEmotionId: string,
): Promise<null> {
  return call<null>(
    'CloneBySpeaker',
    projectId,
    speakerId,
    model,
    enableFineDubbing,
    refToneEnabled,
    refToneId,
    refEmotionEnabled,
    refEmotionId,
  );
}

export function CancelDubbing(projectId: string): Promise<null> {
  return call<null>('CancelDubbing', projectId);
}

// langModels: language code -> model; a language left out gets the server's preferred model.
export function CloneAllLanguages(
  projectId: string,
  langModels: Record<string, string>,
  serviceMode: string,
  enableLipsync: boolean,
): Promise<null> {
  return call<null>('CloneAllLanguages', projectId, langModels, serviceMode, enableLipsync);
}

export function AnalyzeSpeakerRolesWithDeepSeek(projectId: string): Promise<SpeakerRoleSuggestion[]> {
  return call<SpeakerRoleSuggestion[]>('AnalyzeSpeakerRolesWithDeepSeek', projectId);
}

export function GetDubbingOutputDir(): Promise<string> {
  return call<string>('GetDubbingOutputDir');
}

export function OpenDubbingOutputDir(): Promise<null> {
  return call<null>('OpenDubbingOutputDir');
}
