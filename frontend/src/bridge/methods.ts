// One typed wrapper per bound method of the application object. Each returns the method's pending
// answer; a failure rejects with the error text as a plain string. Records come back as mirror
// types (./mirrors), built from the plain JSON the application sends.
import { call } from './runtime';
import {
  AIProgressResponse,
  AIServiceConfig,
  AIServiceConfigGetBody,
  AppConfig,
  Language,
  LocalGPUStatus,
  LocalHardwareEligibility,
  LogFileInfo,
  LogPage,
  Model,
  ProviderInfo,
  SupportedLanguageCapabilities,
  SystemInfo,
  ToneCategory,
  TranslationModelChoice,
  ValidateConfigResponse,
} from './mirrors';
import type { Project } from '../types/models';

type JsonMap = Record<string, unknown>;

const listOf =
  <T>(make: (x: unknown) => T) =>
  (v: unknown): T[] =>
    Array.isArray(v) ? v.map(make) : [];

// Records whose mirror is their interface type: a JSON text is parsed, anything else passed on.
function record<T>(v: unknown): T {
  if (typeof v === 'string') return JSON.parse(v) as T;
  return v as T;
}

async function mapped<T>(name: string, make: (v: unknown) => T, ...args: unknown[]): Promise<T> {
  return make(await call<unknown>(name, ...args));
}

// ---- self-test (present only when the application runs with TARVIO_SELFTEST=1) ----

export function SelfTestEcho<T extends unknown[]>(...args: T): Promise<T> {
  return call<T>('SelfTestEcho', ...args);
}

export function SelfTestEmit(payload: unknown): Promise<null> {
  return call<null>('SelfTestEmit', payload);
}

export function SelfTestFail(message: string): Promise<null> {
  return call<null>('SelfTestFail', message);
}

export function SelfTestReport(...values: unknown[]): Promise<null> {
  return call<null>('SelfTestReport', ...values);
}

// ---- projects and project files ----

export const GetProject = (id: string) => mapped('GetProject', record<Project>, id);
export const ListProjects = () => mapped('ListProjects', listOf(record<Project>));
export const SaveProject = (project: Project) => call<null>('SaveProject', project);
export const DeleteProject = (id: string) => call<null>('DeleteProject', id);
// The opened project, and what the user is to be told of files it named outside its folder (the
// application treats those as missing).
export interface OpenedProject {
  project: Project;
  notice: string;
}
function openedProject(v: unknown): OpenedProject {
  const { notice, ...project } = record<Project & { notice?: unknown }>(v);
  return { project: project as Project, notice: typeof notice === 'string' ? notice : '' };
}
export const OpenProjectFromFile = () => mapped('OpenProjectFromFile', openedProject);
export const OpenProjectFolder = (id: string) => call<null>('OpenProjectFolder', id);
export const OpenFileInExplorer = (path: string) => call<null>('OpenFileInExplorer', path);
export const OpenFolder = (path: string) => call<null>('OpenFolder', path);
export const SaveFile = (projectId: string, name: string, bytes: number[] | string) =>
  call<string>('SaveFile', projectId, name, bytes);
export const CopyFile = (sourcePath: string, projectId: string, name: string) =>
  call<string>('CopyFile', sourcePath, projectId, name);

// The media engine's wrappers (UploadVideo, CreateProjectFromPath, GetMediaURL, …) are in
// ./mediaMethods.

// ---- configuration ----

export const GetConfig = () => mapped('GetConfig', AppConfig.createFrom);
export const UpdateConfig = (config: AppConfig) => call<null>('UpdateConfig', config);

// ---- AI catalogue and provider settings ----

export const GetTranslationModels = (source: string, target: string) =>
  call<JsonMap[]>('GetTranslationModels', source, target).then((v) => (Array.isArray(v) ? v : []));
export const GetCloneLanguages = () => call<JsonMap[]>('GetCloneLanguages');
export const GetCloneModelsByLang = () => call<JsonMap>('GetCloneModelsByLang');
export const GetASRModels = () => call<JsonMap[]>('GetASRModels').then((v) => (Array.isArray(v) ? v : []));
export const GetCloneModelStatus = (model: string, targetLang: string) =>
  call<JsonMap>('GetCloneModelStatus', model, targetLang);
export const GetDiarizationLangs = (source: string) => call<unknown[]>('GetDiarizationLangs', source);
export const GetLanguageDesc = (code: string) => call<JsonMap>('GetLanguageDesc', code);
export const GetConfigDemo = () => call<JsonMap>('GetConfigDemo');
export const GetConfigProviders = (kind: string) => mapped('GetConfigProviders', listOf(ProviderInfo.createFrom), kind);
export const GetConfigProvidersByLanguage = (lang: string) =>
  mapped('GetConfigProvidersByLanguage', listOf(ProviderInfo.createFrom), lang);
export const GetAIServerRuntimeVersion = () => call<JsonMap>('GetAIServerRuntimeVersion');
export const ValidateProviderConfig = (category: string, provider: string, settings: Record<string, string>) =>
  mapped('ValidateProviderConfig', ValidateConfigResponse.createFrom, category, provider, settings);
export const GetModels = (lang: string) => mapped('GetModels', listOf(Model.createFrom), lang);
export const GetModelsForMode = (lang: string, mode: string) =>
  mapped('GetModelsForMode', listOf(Model.createFrom), lang, mode);
export const GetLanguages = () => mapped('GetLanguages', listOf(Language.createFrom));
export const GetAIProgress = (stepType: string) => mapped('GetAIProgress', AIProgressResponse.createFrom, stepType);
export const GetSupportedLanguages = (modelType: string) =>
  mapped('GetSupportedLanguages', listOf(Language.createFrom), modelType);
export const GetSupportedLanguageCapabilities = (modelType: string) =>
  mapped('GetSupportedLanguageCapabilities', SupportedLanguageCapabilities.createFrom, modelType);
export const GetSupportedLanguagesForMode = (modelType: string, mode: string) =>
  mapped('GetSupportedLanguagesForMode', listOf(Language.createFrom), modelType, mode);
export const SetAIServiceConfig = (config: AIServiceConfig) => call<null>('SetAIServiceConfig', config);
export const GetAIServiceConfig = () => mapped('GetAIServiceConfig', AIServiceConfig.createFrom);
export const GetAIServiceConfigList = () => mapped('GetAIServiceConfigList', AIServiceConfigGetBody.createFrom);
export const GetTranslationTaskModels = () =>
  mapped('GetTranslationTaskModels', listOf(TranslationModelChoice.createFrom));
export const GetRemoteASRProviders = () => mapped('GetRemoteASRProviders', listOf(ProviderInfo.createFrom));
export const GetToneList = () => mapped('GetToneList', listOf(ToneCategory.createFrom));
export const ResolveTonePath = (path: string) => call<string>('ResolveTonePath', path);
export const CheckToneFiles = (paths: string[]) => call<Record<string, boolean>>('CheckToneFiles', paths);
export const CheckAIServiceReady = () => call<boolean>('CheckAIServiceReady');
export const GetCurrentServiceMode = () => call<string>('GetCurrentServiceMode');
export const GetSystemInfo = () => mapped('GetSystemInfo', SystemInfo.createFrom);
export const CheckHardwareCapable = () => mapped('CheckHardwareCapable', LocalHardwareEligibility.createFrom);

// ---- local servers and the GPU guard ----

export const LaunchAIServer = () => call<boolean>('LaunchAIServer');
export const StopAIServerProcess = () => call<string>('StopAIServerProcess');
export const LaunchDigitalHumanServer = () => call<boolean>('LaunchDigitalHumanServer');
export const StopDigitalHumanServer = () => call<string>('StopDigitalHumanServer');
export const GetLocalGPUStatus = () => mapped('GetLocalGPUStatus', LocalGPUStatus.createFrom);

// ---- logs ----

export const ListLogFiles = () => mapped('ListLogFiles', listOf(LogFileInfo.createFrom));
export const ReadLogPage = (name: string, offset: number, direction: 'tail' | 'before' | 'after', limit: number) =>
  mapped('ReadLogPage', LogPage.createFrom, name, offset, direction, limit);
export const OpenLogDirectory = () => call<null>('OpenLogDirectory');

// ---- neighbouring subsystems the frame calls ----
// Only methods the application binds have wrappers here; the page never calls one it does not bind.

export const CheckLipSyncReady = () => call<boolean>('CheckLipSyncReady');
