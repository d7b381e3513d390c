// Wrappers of the bound methods of AI video generation and of its LLM choice.
import { call } from './runtime';
import type { Project } from '../types/models';

// One configured LLM that may write scripts and generation prompts.
export interface DigitalHumanScriptModel {
  provider: string;
  modelName: string;
  label: string;
  notice?: string;
}

export function GetDigitalHumanScriptModels(): Promise<DigitalHumanScriptModel[]> {
  return call<DigitalHumanScriptModel[]>('GetDigitalHumanScriptModels');
}

// ---- AI video generation projects ----

export type GenerationRendererMode = 'web' | 'manim' | 'auto';
export type GenerationRendererType = 'hyperframes' | 'manimce';
export type GenerationAssetStatus = 'dirty' | 'running' | 'ready' | 'error';
export type GenerationStatus = 'draft' | 'running' | 'awaiting_review' | 'completed' | 'failed' | 'canceled';
export type GenerationStage =
  'idle' | 'script' | 'storyboard' | 'dubbing' | 'runtime' | 'source' | 'render' | 'review' | 'subtitle' | 'compose';

export interface GenerationScriptLine {
  id: string;
  orderIndex: number;
  text: string;
  estimatedDurationMs: number;
}

export interface GenerationScene {
  id: string;
  orderIndex: number;
  narration: string;
  ttsText?: string;
  subtitleText?: string;
  visualPrompt: string;
  dubbingModel?: string;
  referenceVoicePath?: string;
  referenceVoiceName?: string;
  durationMs: number;
  startTime: number;
  endTime: number;
  htmlStatus: GenerationAssetStatus | string;
  sourceStatus: GenerationAssetStatus | string;
  audioStatus: GenerationAssetStatus | string;
  subtitleStatus: GenerationAssetStatus | string;
  renderStatus: GenerationAssetStatus | string;
  renderProgress?: number;
  htmlPath?: string;
  sourcePath?: string;
  sourceHash?: string;
  audioPath?: string;
  audioSource?: string;
  subtitlePath?: string;
  renderPath?: string;
  composedPath?: string;
  error?: string;
  rendererType: GenerationRendererType | string;
  rendererLocked: boolean;
  capabilities?: string[];
  sourceKind: string;
}

export interface GenerationProject {
  llmProvider?: string;
  llmModelName?: string;
  llmLabel?: string;
  serviceMode: string;
  id: string;
  title: string;
  topic: string;
  style: string;
  styleSkillIds?: string[];
  styleSkillPrompt?: string;
  targetDurationSec: number;
  language: string;
  dubbingModel: string;
  referenceVoicePath: string;
  referenceVoiceName: string;
  rendererMode: GenerationRendererMode | string;
  status: GenerationStatus | string;
  stage: GenerationStage | string;
  progress: number;
  message?: string;
  error?: string;
  scriptLines: GenerationScriptLine[];
  scenes: GenerationScene[];
  finalVideoPath?: string;
  editorProjectId?: string;
  createdAt: string;
  updatedAt: string;
}

// The brief of a new project and of a settings update.
export interface CreateGenerationProjectInput {
  llmProvider: string;
  llmModelName: string;
  llmLabel: string;
  serviceMode: string;
  title: string;
  topic: string;
  style: string;
  styleSkillIds: string[] | null;
  styleSkillPrompt: string;
  targetDurationSec: number;
  language: string;
  dubbingModel: string;
  referenceVoicePath: string;
  referenceVoiceName: string;
  rendererMode: GenerationRendererMode | string;
}

export interface GenerationStartOptions {
  thinkingMode: boolean;
}

// The payload of the "generation:progress" event: the project's state and the whole stored project.
export interface GenerationProgress {
  projectId: string;
  stage: GenerationStage | string;
  progress: number;
  message: string;
  status: GenerationStatus | string;
  project?: GenerationProject;
}

export interface GenerationRendererCapability {
  type: GenerationRendererType | string;
  name: string;
  available: boolean;
  requiresDownload: boolean;
  estimatedDownloadSize: number;
  unavailableReason?: string;
  capabilities: string[];
}

export interface GenerationStyleSkill {
  id: string;
  name: string;
  description: string;
  rendererMode: GenerationRendererMode | string;
}

export function ListVideoGenerationProjects(): Promise<GenerationProject[]> {
  return call<GenerationProject[]>('ListVideoGenerationProjects');
}
export function GetVideoGenerationProject(projectId: string): Promise<GenerationProject> {
  return call<GenerationProject>('GetVideoGenerationProject', projectId);
}
export function CreateVideoGenerationProject(input: CreateGenerationProjectInput): Promise<GenerationProject> {
  return call<GenerationProject>('CreateVideoGenerationProject', input);
}
export function UpdateVideoGenerationProject(
  projectId: string,
  input: CreateGenerationProjectInput,
): Promise<GenerationProject> {
  return call<GenerationProject>('UpdateVideoGenerationProject', projectId, input);
}
export function UpdateVideoGenerationRendererMode(projectId: string, mode: GenerationRendererMode): Promise<null> {
  return call<null>('UpdateVideoGenerationRendererMode', projectId, mode);
}
export function UpdateVideoGenerationSceneRenderer(
  projectId: string,
  sceneId: string,
  rendererType: GenerationRendererType,
  locked: boolean,
): Promise<null> {
  return call<null>('UpdateVideoGenerationSceneRenderer', projectId, sceneId, rendererType, locked);
}
export function ListVideoGenerationRenderers(): Promise<GenerationRendererCapability[]> {
  return call<GenerationRendererCapability[]>('ListVideoGenerationRenderers');
}
export function ListBuiltInVideoGenerationStyleSkills(): Promise<GenerationStyleSkill[]> {
  return call<GenerationStyleSkill[]>('ListBuiltInVideoGenerationStyleSkills');
}
export function OpenVideoGenerationProjectFolder(projectId: string): Promise<null> {
  return call<null>('OpenVideoGenerationProjectFolder', projectId);
}
export function DeleteVideoGenerationProject(projectId: string): Promise<null> {
  return call<null>('DeleteVideoGenerationProject', projectId);
}
export function StartVideoGeneration(projectId: string, options: GenerationStartOptions): Promise<null> {
  return call<null>('StartVideoGeneration', projectId, options);
}
export function CancelVideoGeneration(projectId: string): Promise<null> {
  return call<null>('CancelVideoGeneration', projectId);
}
export function ContinueVideoGeneration(projectId: string): Promise<null> {
  return call<null>('ContinueVideoGeneration', projectId);
}
export function RegenerateVideoGenerationStage(projectId: string, stage: string): Promise<null> {
  return call<null>('RegenerateVideoGenerationStage', projectId, stage);
}
export function RegenerateVideoGenerationScene(
  projectId: string,
  sceneId: string,
  visualPrompt: string,
  thinkingMode: boolean,
): Promise<null> {
  return call<null>('RegenerateVideoGenerationScene', projectId, sceneId, visualPrompt, thinkingMode);
}
export function RefineVideoGenerationScript(
  projectId: string,
  instruction: string,
  thinkingMode: boolean,
): Promise<null> {
  return call<null>('RefineVideoGenerationScript', projectId, instruction, thinkingMode);
}
export function RefineVideoGenerationStoryboard(
  projectId: string,
  instruction: string,
  thinkingMode: boolean,
): Promise<null> {
  return call<null>('RefineVideoGenerationStoryboard', projectId, instruction, thinkingMode);
}
export function RefineVideoGenerationScene(projectId: string, sceneId: string, instruction: string): Promise<null> {
  return call<null>('RefineVideoGenerationScene', projectId, sceneId, instruction);
}
// The rewritten visual prompt; nothing is stored.
export function PreviewVideoGenerationSceneVisualPrompt(
  projectId: string,
  sceneId: string,
  visualPrompt: string,
  instruction: string,
): Promise<string> {
  return call<string>('PreviewVideoGenerationSceneVisualPrompt', projectId, sceneId, visualPrompt, instruction);
}
// An empty sceneId sets the project's voice; a scene with empty model and path returns to it.
export function UpdateVideoGenerationVoiceSettings(
  projectId: string,
  sceneId: string,
  language: string,
  dubbingModel: string,
  referenceVoicePath: string,
): Promise<null> {
  return call<null>(
    'UpdateVideoGenerationVoiceSettings',
    projectId,
    sceneId,
    language,
    dubbingModel,
    referenceVoicePath,
  );
}
export function RegenerateVideoGenerationSceneDubbing(projectId: string, sceneId: string): Promise<null> {
  return call<null>('RegenerateVideoGenerationSceneDubbing', projectId, sceneId);
}
export function RegenerateAllVideoGenerationDubbing(projectId: string): Promise<null> {
  return call<null>('RegenerateAllVideoGenerationDubbing', projectId);
}
export function UpdateVideoGenerationScriptLine(projectId: string, lineId: string, text: string): Promise<null> {
  return call<null>('UpdateVideoGenerationScriptLine', projectId, lineId, text);
}
export function UpdateVideoGenerationSceneNarration(projectId: string, sceneId: string, text: string): Promise<null> {
  return call<null>('UpdateVideoGenerationSceneNarration', projectId, sceneId, text);
}
export function UpdateVideoGenerationSceneTtsText(projectId: string, sceneId: string, text: string): Promise<null> {
  return call<null>('UpdateVideoGenerationSceneTtsText', projectId, sceneId, text);
}
export function UpdateVideoGenerationSceneVisualPrompt(
  projectId: string,
  sceneId: string,
  text: string,
): Promise<null> {
  return call<null>('UpdateVideoGenerationSceneVisualPrompt', projectId, sceneId, text);
}
export function UpdateVideoGenerationSceneSubtitle(projectId: string, sceneId: string, text: string): Promise<null> {
  return call<null>('UpdateVideoGenerationSceneSubtitle', projectId, sceneId, text);
}
export function ImportVideoGenerationSceneAudio(projectId: string, sceneId: string, audioPath: string): Promise<null> {
  return call<null>('ImportVideoGenerationSceneAudio', projectId, sceneId, audioPath);
}
// payload: the audio file as base64; extension: ".mp3", ".wav", ... (any letter case).
export function SaveImportedVideoGenerationSceneAudio(
  projectId: string,
  sceneId: string,
  payload: string,
  extension: string,
): Promise<null> {
  return call<null>('SaveImportedVideoGenerationSceneAudio', projectId, sceneId, payload, extension);
}
export function SaveRecordedVideoGenerationSceneAudio(
  projectId: string,
  sceneId: string,
  payload: string,
  extension: string,
): Promise<null> {
  return call<null>('SaveRecordedVideoGenerationSceneAudio', projectId, sceneId, payload, extension);
}
export function GetVideoGenerationMediaURL(projectId: string): Promise<string> {
  return call<string>('GetVideoGenerationMediaURL', projectId);
}
export function GetVideoGenerationPreviewURL(projectId: string): Promise<string> {
  return call<string>('GetVideoGenerationPreviewURL', projectId);
}
export function GetVideoGenerationSceneMediaURL(projectId: string, sceneId: string): Promise<string> {
  return call<string>('GetVideoGenerationSceneMediaURL', projectId, sceneId);
}
export function GetVideoGenerationSceneAudioURL(projectId: string, sceneId: string): Promise<string> {
  return call<string>('GetVideoGenerationSceneAudioURL', projectId, sceneId);
}
// The saved file's path, or "" when the user cancelled the dialog.
export function ExportGeneratedVideo(projectId: string): Promise<string> {
  return call<string>('ExportGeneratedVideo', projectId);
}
// The path of the Jianying draft.
export function ExportGeneratedVideoToJianying(projectId: string): Promise<string> {
  return call<string>('ExportGeneratedVideoToJianying', projectId);
}
// The new editing project made from the finished video.
export function ImportGeneratedVideo(projectId: string): Promise<Project> {
  return call<Project>('ImportGeneratedVideo', projectId);
}
