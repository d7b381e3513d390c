// Wrappers of the resource bindings: the install-lock status, the catalogue's status rows, single
// package downloads with pause, resume and cancel, the staged install of every required package and
// the progress rows. Failures reject with the error text.
import { call } from './runtime';

// One catalogue entry as the backend lists it.
export interface ResourcePackageInfo {
  id: string;
  component: string;
  name: string;
  platform: string;
  arch: string;
  version: string;
  buildNumber: number;
  fileSize: number;
  fileFormat: string;
  sha256: string;
  extractTo?: string;
  extractRoot?: string;
  required: boolean;
  description?: string;
  downloadUrl: string;
}

// The install status of one catalogue package.
export interface LocalResourceStatus {
  component: string;
  name: string;
  installed: boolean;
  version?: string;
  buildNumber?: number;
  needUpdate: boolean;
  remote?: ResourcePackageInfo;
}

// One progress report of a package (resource:progress carries the same record).
export interface ResourceDownloadProgress {
  packageId: string;
  name: string;
  component: string;
  status: string;
  percent: number;
  downloaded: number;
  total: number;
  speedBps: number;
  error?: string;
}

export interface ResourceInstallStatus {
  locked: boolean;
  message: string;
  // The program's folder, where packages and an outside install script go.
  folder?: string;
}

export const GetResourceInstallStatus = () => call<ResourceInstallStatus>('GetResourceInstallStatus');
// The rows without the 7-Zip package; announces resource:setupRequired when a required one is missing.
export const CheckResourceStatus = () => call<LocalResourceStatus[]>('CheckResourceStatus');
export const StartResourceDownload = (packageID: string) => call<null>('StartResourceDownload', packageID);
export const ResumeResourceDownload = (packageID: string) => call<null>('ResumeResourceDownload', packageID);
export const PauseResourceDownload = (packageID: string) => call<null>('PauseResourceDownload', packageID);
// Returns once the package's worker has ended and its files are deleted.
export const CancelResourceDownload = (packageID: string) => call<null>('CancelResourceDownload', packageID);
export const StartAllRequiredDownloads = () => call<null>('StartAllRequiredDownloads');
export const GetResourceDownloadProgress = () => call<ResourceDownloadProgress[]>('GetResourceDownloadProgress');
