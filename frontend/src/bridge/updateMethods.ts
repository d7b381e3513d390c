// Wrappers of the update bindings: installed versions, release checks, downloads and installs of
// the application ("app") and the local AI server ("ai-server"), their progress, and the quit for
// an installer. Failures reject with the error text.
import { call } from './runtime';

export type UpdateComponent = 'app' | 'ai-server';

// The installed version of one component.
export interface OTAClientVersion {
  component: string;
  platform: string;
  arch: string;
  channel: string;
  version: string;
  buildNumber: number;
}

// One release as the backend offers it; handed back unchanged to download it.
export interface OTAReleaseInfo {
  id: string;
  component: string;
  platform: string;
  arch: string;
  channel: string;
  version: string;
  buildNumber: number;
  fileName: string;
  fileSize: number;
  fileFormat: string;
  sha256: string;
  extractRoot?: string;
  forced: boolean;
  minSupportedVersion?: string;
  releaseNotes?: string;
  publishedAt?: string;
  downloadUrl: string;
  downloadUrlExpiresIn?: number;
}

export interface OTACheckResponse {
  hasUpdate: boolean;
  mustUpdate: boolean;
  latest: OTAReleaseInfo | null;
  current: OTAClientVersion;
}

// The latest state of one component (ota:progress carries the same record).
export interface OTAProgress {
  component: string;
  status: string;
  version?: string;
  percent: number;
  downloaded: number;
  total: number;
  speedBps: number;
  message?: string;
  error?: string;
  updatedAt: number;
}

export const GetAppVersion = () => call<OTAClientVersion>('GetAppVersion');
export const GetAIServerVersion = () => call<OTAClientVersion>('GetAIServerVersion');
// An empty component means "app"; "ai-server" is refused on hardware that cannot run it.
export const CheckOTAUpdate = (component: string) => call<OTACheckResponse>('CheckOTAUpdate', component);
export const CheckAllOTAUpdates = () => call<Record<string, OTACheckResponse>>('CheckAllOTAUpdates');
// Only the first request of the process runs the pass.
export const StartAutomaticOTAUpdate = () => call<null>('StartAutomaticOTAUpdate');
// Returns once the job is started; its course arrives as ota:progress.
export const StartOTADownload = (component: string, release: OTAReleaseInfo) =>
  call<null>('StartOTADownload', component, release);
export const CancelOTADownload = (component: string) => call<null>('CancelOTADownload', component);
export const GetOTAProgress = (component: string) => call<OTAProgress>('GetOTAProgress', component);
export const GetAllOTAProgress = () => call<Record<string, OTAProgress>>('GetAllOTAProgress');
export const LaunchAppInstaller = () => call<null>('LaunchAppInstaller');
export const QuitForUpdate = () => call<null>('QuitForUpdate');
