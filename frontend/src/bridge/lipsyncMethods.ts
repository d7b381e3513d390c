// Wrappers of the digital-human (lip-sync) commands: projects and their narration audio, scripts,
// voice cloning, the render, subtitles and export. Long work reports through events:
// lipsync:progress (ActiveLipSyncState) and dhclone:progress (CloneProgressState).
import { call } from './runtime';

export interface LipSyncSubtitle {
  index: number;
  start: number;
  end: number;
  text: string;
}

export interface LipSyncProject {
  serviceMode: string;
  id: string;
  name: string;
  status: string; // draft | audio_ready | rendering | completed | failed
  createdAt: string;
  updatedAt: string;
  faceVideoPath: string;
  faceProxyVideoPath: string;
  scriptText: string;
  skipScript: boolean;
  scriptLLMProvider?: string;
  contentVideoPath: string;
  contentASRProvider?: string;
  contentSrcLang?: string;
  voiceVideoPath?: string;
  voiceRefMode: string; // face | content | library | upload | direct
  voiceRefPath: string;
  voiceRefName: string;
  voiceToneId: string;
  cloneLang: string;
  cloneModel: string;
  dubAudioPath: string;
  dubAudioSource?: string;
  resultVideoPath: string;
  asrProvider: string;
  subtitles: LipSyncSubtitle[] | null;
  srtPath: string;
  fineTune: boolean;
  faceId: number;
}

export interface ActiveLipSyncState {
  projectId: string;
  isRunning: boolean;
  progress: number;
  status: string; // processing | success | failed | idle
  message: string;
  resultPath: string;
  error: string;
}

export interface CloneProgressState {
  isRunning: boolean;
  progress: number;
  status: string;
  message: string;
}

export interface DHTranscribeWord {
  text: string;
  start: number;
  end: number;
}

export interface DHTranscribeSeg {
  start: number;
  end: number;
  text: string;
  words?: DHTranscribeWord[];
}

export interface TranscribeResult {
  text: string;
  audioPath: string;
  language: string;
  subtitleCount: number;
  segments?: DHTranscribeSeg[];
}

export interface DHSubtitleItem {
  index: number;
  start: number;
  end: number;
  text: string;
}

export interface DHSubtitleResult {
  subtitles: DHSubtitleItem[] | null;
  srtPath: string;
  srtContent: string;
  jsonPath: string;
  asrProvider: string;
}

// ---- projects ----

export function CreateLipSyncProject(faceVideoPath: string): Promise<LipSyncProject> {
  return call<LipSyncProject>('CreateLipSyncProject', faceVideoPath);
}

export function GetLipSyncProject(id: string): Promise<LipSyncProject> {
  return call<LipSyncProject>('GetLipSyncProject', id);
}

export function OpenLipSyncProjectFolder(id: string): Promise<null> {
  return call<null>('OpenLipSyncProjectFolder', id);
}

export function ListLipSyncProjects(): Promise<LipSyncProject[] | null> {
  return call<LipSyncProject[] | null>('ListLipSyncProjects');
}

export function SaveLipSyncProject(project: LipSyncProject): Promise<null> {
  return call<null>('SaveLipSyncProject', project);
}

// ext: ".webm", ".ogg", ".wav", ".m4a" or ".mp4"; the stored WAV's path.
export function SaveLipSyncRecordedAudio(id: string, base64Data: string, ext: string): Promise<string> {
  return call<string>('SaveLipSyncRecordedAudio', id, base64Data, ext);
}

export function ImportLipSyncAudio(id: string, sourcePath: string): Promise<string> {
  return call<string>('ImportLipSyncAudio', id, sourcePath);
}

export function DeleteLipSyncProject(id: string): Promise<null> {
  return call<null>('DeleteLipSyncProject', id);
}

// ---- the voice library ----

export interface CustomVoice {
  id: string;
  name: string;
  path: string;
  sourceTag: string; // face | content | upload | favorite:<built-in voice id>
  createdAt: string;
}

export function ListCustomVoices(): Promise<CustomVoice[] | null> {
  return call<CustomVoice[] | null>('ListCustomVoices');
}

export function SaveCustomVoice(name: string, sourcePath: string, sourceTag: string): Promise<CustomVoice> {
  return call<CustomVoice>('SaveCustomVoice', name, sourcePath, sourceTag);
}

export function DeleteCustomVoice(id: string): Promise<null> {
  return call<null>('DeleteCustomVoice', id);
}

// ---- render ----

export function StartLipSync(
  audioPath: string,
  videoPath: string,
  fineTune: boolean,
  faceID: number,
  serviceMode: string,
  projectID: string,
): Promise<boolean> {
  return call<boolean>('StartLipSync', audioPath, videoPath, fineTune, faceID, serviceMode, projectID);
}

export function GetLipSyncProjectProgress(projectID: string): Promise<ActiveLipSyncState> {
  return call<ActiveLipSyncState>('GetLipSyncProjectProgress', projectID);
}

export function CheckAIServerReady(): Promise<boolean> {
  return call<boolean>('CheckAIServerReady');
}

export function ExtractFaceVideoAudio(videoPath: string, projectID: string): Promise<string> {
  return call<string>('ExtractFaceVideoAudio', videoPath, projectID);
}

export function GenerateFaceVideoProxy(videoPath: string, projectID: string): Promise<string> {
  return call<string>('GenerateFaceVideoProxy', videoPath, projectID);
}

// pattern: "*.mp4;*.mov"; an empty answer means the user cancelled.
export function SelectFile(title: string, pattern: string): Promise<string> {
  return call<string>('SelectFile', title, pattern);
}

// What the chosen folder is for: 'write' (a place to save into) grants writing there only, 'read'
// (a folder of videos to bring in) grants reading the media files directly in it only.
export type FolderPurpose = 'read' | 'write';

export function SelectDirectory(title: string, purpose: FolderPurpose = 'write'): Promise<string> {
  return call<string>('SelectDirectory', title, purpose);
}

export function GenerateTts(
  text: string,
  language: string,
  model: string,
  enableFineDubbing: boolean,
): Promise<string> {
  return call<string>('GenerateTts', text, language, model, enableFineDubbing);
}

// ---- script and voice ----

export function ExtractContentScript(
  videoPath: string,
  serviceMode: string,
  srcLang: string,
  asrProvider: string,
  projectID: string,
): Promise<TranscribeResult> {
  return call<TranscribeResult>('ExtractContentScript', videoPath, serviceMode, srcLang, asrProvider, projectID);
}

// style: expand, condense, new_topic, rewrite_casual, rewrite_professional or any other text for a
// faithful restatement.
export function GenerateDigitalHumanScript(
  extraRequirements: string,
  style: string,
  referenceText: string,
  provider: string,
): Promise<string> {
  return call<string>('GenerateDigitalHumanScript', extraRequirements, style, referenceText, provider);
}

export function CloneDigitalHumanVoice(
  text: string,
  refAudioPath: string,
  model: string,
  language: string,
  serviceMode: string,
  projectID: string,
): Promise<string> {
  return call<string>('CloneDigitalHumanVoice', text, refAudioPath, model, language, serviceMode, projectID);
}

// ---- subtitles and export ----

export function GenerateDigitalHumanSubtitles(
  scriptText: string,
  audioPath: string,
  srcLang: string,
  asrProvider: string,
  serviceMode: string,
  projectID: string,
): Promise<DHSubtitleResult> {
  return call<DHSubtitleResult>(
    'GenerateDigitalHumanSubtitles',
    scriptText,
    audioPath,
    srcLang,
    asrProvider,
    serviceMode,
    projectID,
  );
}

// subtitlesJSON: {"subtitles": LipSyncSubtitle[], "style": {...}} or a bare LipSyncSubtitle[].
export function ExportLipSyncWithTimedSubtitle(
  resultVideo: string,
  subtitlesJSON: string,
  outputPath: string,
): Promise<null> {
  return call<null>('ExportLipSyncWithTimedSubtitle', resultVideo, subtitlesJSON, outputPath);
}

export function ExportLipSyncWithSubtitle(resultVideo: string, scriptText: string, outputPath: string): Promise<null> {
  return call<null>('ExportLipSyncWithSubtitle', resultVideo, scriptText, outputPath);
}

export function SelectSaveLocation(defaultName: string): Promise<string> {
  return call<string>('SelectSaveLocation', defaultName);
}

export function SaveLipSyncResult(sourcePath: string, targetPath: string): Promise<null> {
  return call<null>('SaveLipSyncResult', sourcePath, targetPath);
}

export function OpenLogDirectoryWithPath(path: string): Promise<null> {
  return call<null>('OpenLogDirectoryWithPath', path);
}
