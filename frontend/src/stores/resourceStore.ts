// The interface's resource store: the install lock held by an outside install script, the hardware
// verdict, the catalogue's status rows and the progress rows of package downloads, and the runtime
// setup dialog. It mirrors what the application reports through the resource bindings and events.
import { create } from 'zustand';
import {
  CancelResourceDownload,
  CheckHardwareCapable,
  CheckResourceStatus,
  GetResourceDownloadProgress,
  GetResourceInstallStatus,
  PauseResourceDownload,
  ResumeResourceDownload,
  StartAllRequiredDownloads,
  StartResourceDownload,
  type LocalResourceStatus,
  type ResourceDownloadProgress,
} from '../bridge';
import { errorText } from '../bridge/runtime';

export interface HardwareVerdict {
  capable: boolean;
  status: 'eligible' | 'unsupported' | 'unknown';
  message: string;
  reasons: string[];
  ram_gb: number;
  vram_gb: number;
  gpu_name: string;
}

export const UNKNOWN_HARDWARE_MESSAGE = '无法确认硬件配置，请重新检测。';
export const LOCK_UNKNOWN_MESSAGE =
  '暂时无法确认资源安装状态，请稍候；为保护环境文件，暂不允许下载、启动服务或提交本地任务。';

export function normaliseVerdict(value: unknown): HardwareVerdict {
  if (!value || typeof value !== 'object' || Array.isArray(value)) {
    return { capable: false, status: 'unknown', message: UNKNOWN_HARDWARE_MESSAGE, reasons: [], ram_gb: 0, vram_gb: 0, gpu_name: '' };
  }
  const v = value as Record<string, unknown>;
  const capable = v.capable === true && v.status === 'eligible';
  const status = capable ? 'eligible' : v.status === 'unsupported' ? 'unsupported' : 'unknown';
  const message = typeof v.message === 'string' && v.message.trim() ? v.message : UNKNOWN_HARDWARE_MESSAGE;
  const num = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);
  return {
    capable,
    status,
    message,
    reasons: Array.isArray(v.reasons) ? v.reasons.map(String) : [],
    ram_gb: num(v.ram_gb),
    vram_gb: num(v.vram_gb),
    gpu_name: typeof v.gpu_name === 'string' ? v.gpu_name : '',
  };
}

// One package's progress as the dialog shows it: the record resource:progress carries.
export type ProgressRow = ResourceDownloadProgress;

export function normaliseProgress(value: unknown): ProgressRow {
  const v = value && typeof value === 'object' ? (value as Record<string, unknown>) : {};
  const text = (x: unknown) => (typeof x === 'string' ? x : '');
  const num = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);
  const row: ProgressRow = {
    packageId: text(v.packageId),
    name: text(v.name),
    component: text(v.component),
    status: text(v.status) || 'pending',
    percent: num(v.percent),
    downloaded: num(v.downloaded),
    total: num(v.total),
    speedBps: num(v.speedBps),
  };
  if (typeof v.error === 'string' && v.error) row.error = v.error;
  return row;
}

export const ACTIVE_STATUSES = new Set(['pending', 'downloading', 'verifying', 'extracting']);

// A row whose required package is not installed or not current.
export const isMissingRequired = (r: LocalResourceStatus) => !!r.remote?.required && (!r.installed || r.needUpdate);

interface ResourceState {
  manualInstallLocked: boolean;
  manualInstallMessage: string;
  // The program's folder as the application names it (empty until the first answer).
  installFolder: string;
  hardwareEligibility: HardwareVerdict | null;
  hardwareNoticeShown: boolean;
  resources: LocalResourceStatus[];
  downloads: Record<string, ProgressRow>;
  setupRequired: boolean;
  setupDialogOpen: boolean;
  // What the dialog was opened for: "tone" when a voice that is not installed led to it.
  setupFocus: 'tone' | null;
  loading: boolean;
  error: string;
  refreshInstallStatus: () => Promise<void>;
  setHardwareBlocked: (value: unknown) => void;
  checkStatus: () => Promise<void>;
  startDownload: (id: string) => Promise<void>;
  pauseDownload: (id: string) => Promise<void>;
  cancelDownload: (id: string) => Promise<void>;
  resumeDownload: (id: string) => Promise<void>;
  startAllRequired: () => Promise<void>;
  setProgress: (record: unknown) => void;
  setError: (error: string) => void;
  openSetupDialog: () => void;
  // Opens the dialog on the voice packages (or on why they cannot be installed here).
  openVoiceSetup: () => void;
  closeSetupDialog: () => void;
  setSetupRequired: (required: boolean) => void;
}

// A second check asked for while one runs runs once after it.
let checkRunning = false;
let rerunRequested = false;

export const useResourceStore = create<ResourceState>((set, get) => {
  // Runs a bound action; its failure is kept for the dialog and passed on.
  const action = async (fn: () => Promise<unknown>, clearError: boolean) => {
    if (clearError) set({ error: '' });
    try {
      await fn();
    } catch (e) {
      set({ error: errorText(e) });
      throw e;
    }
  };

  return {
    manualInstallLocked: false,
    manualInstallMessage: '',
    installFolder: '',
    hardwareEligibility: null,
    hardwareNoticeShown: false,
    resources: [],
    downloads: {},
    setupRequired: false,
    setupDialogOpen: false,
    setupFocus: null,
    loading: false,
    error: '',

    refreshInstallStatus: async () => {
      try {
        const st = await GetResourceInstallStatus();
        set({
          manualInstallLocked: !!st?.locked,
          manualInstallMessage: typeof st?.message === 'string' ? st.message : '',
          ...(typeof st?.folder === 'string' && st.folder ? { installFolder: st.folder } : {}),
        });
      } catch {
        set({ manualInstallLocked: true, manualInstallMessage: LOCK_UNKNOWN_MESSAGE });
      }
    },

    setHardwareBlocked: (value) => {
      const verdict = normaliseVerdict(value);
      if (verdict.capable) return;
      const firstNotice = !get().hardwareNoticeShown;
      set((s) => ({
        hardwareEligibility: verdict,
        setupRequired: false,
        setupDialogOpen: s.setupDialogOpen || firstNotice,
        hardwareNoticeShown: true,
      }));
    },

    checkStatus: async () => {
      await get().refreshInstallStatus();
      if (get().manualInstallLocked) return;
      if (checkRunning) {
        rerunRequested = true;
        return;
      }
      checkRunning = true;
      const before = get().downloads;
      set({ loading: true });
      let hardwareDone = false;
      try {
        const verdict = normaliseVerdict(await CheckHardwareCapable());
        hardwareDone = true;
        if (!verdict.capable) {
          get().setHardwareBlocked(verdict);
          set({ loading: false, resources: [], error: '' });
          return;
        }
        set({ hardwareEligibility: verdict, error: '' });
        const [rows, progress] = await Promise.all([CheckResourceStatus(), GetResourceDownloadProgress()]);
        const resources = Array.isArray(rows) ? rows : [];
        const fresh: Record<string, ProgressRow> = {};
        for (const p of Array.isArray(progress) ? progress : []) {
          const row = normaliseProgress(p);
          if (row.packageId) fresh[row.packageId] = row;
        }
        const current = get().downloads;
        const installedCurrent = new Set(
          resources.filter((r) => r.installed && !r.needUpdate && r.remote?.id).map((r) => r.remote!.id),
        );
        const merged = { ...fresh };
        for (const [id, row] of Object.entries(current)) {
          const changedMeanwhile = row !== before[id];
          const failedStill = row.status === 'failed' && !installedCurrent.has(id);
          if (changedMeanwhile || failedStill) {
            merged[id] = row;
          } else if (row.error && merged[id] && merged[id].status === row.status && !merged[id].error) {
            // The application's rows carry no notice: one that came with an event stays while its
            // state holds ("已恢复暂停状态，点击继续下载" on a download restored as paused).
            merged[id] = { ...merged[id], error: row.error };
          }
        }
        set({ resources, downloads: merged, setupRequired: resources.some(isMissingRequired), loading: false });
      } catch (e) {
        if (!hardwareDone) {
          get().setHardwareBlocked({ capable: false, status: 'unknown', message: `硬件检测失败，请重新检测：${errorText(e)}` });
        }
        set({ loading: false, error: errorText(e) });
      } finally {
        checkRunning = false;
        if (rerunRequested) {
          rerunRequested = false;
          void get().checkStatus();
        }
      }
    },

    setProgress: (record) => {
      const row = normaliseProgress(record);
      if (!row.packageId) return;
      if (row.status === 'completed') {
        set((s) => {
          const downloads = { ...s.downloads };
          delete downloads[row.packageId];
          return { downloads };
        });
        return;
      }
      set((s) => ({
        downloads: { ...s.downloads, [row.packageId]: row },
        ...(row.status === 'failed' ? { error: row.error || `${row.name} 安装失败，请重试` } : {}),
      }));
    },

    startDownload: (id) => action(() => StartResourceDownload(id), true),
    resumeDownload: (id) => action(() => ResumeResourceDownload(id), true),
    pauseDownload: (id) => action(() => PauseResourceDownload(id), false),
    cancelDownload: (id) =>
      action(async () => {
        await CancelResourceDownload(id);
        set((s) => {
          const downloads = { ...s.downloads };
          delete downloads[id];
          return { downloads };
        });
      }, false),
    startAllRequired: () => action(() => StartAllRequiredDownloads(), true),

    setError: (error) => set({ error }),
    openSetupDialog: () => set({ setupDialogOpen: true, setupFocus: null }),
    openVoiceSetup: () => set({ setupDialogOpen: true, setupFocus: 'tone' }),
    closeSetupDialog: () => set({ setupDialogOpen: false, setupFocus: null }),
    setSetupRequired: (required) => set({ setupRequired: required }),
  };
});
