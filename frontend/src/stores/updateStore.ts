// The update store: for the application ("app") and the local AI server ("ai-server") the latest
// progress and check result that arrived by event or call, and whether the update dialog shows.
// The automatic pass opens the dialog in automatic mode, in which it offers no choices until the
// work is done; the versions panel opens it on request.
import { create } from 'zustand';
import {
  CancelOTADownload,
  CheckAllOTAUpdates,
  CheckOTAUpdate,
  GetAIServerVersion,
  GetAppVersion,
  LaunchAppInstaller,
  QuitForUpdate,
  StartAutomaticOTAUpdate,
  StartOTADownload,
  type OTACheckResponse,
  type OTAClientVersion,
  type OTAProgress,
  type OTAReleaseInfo,
  type UpdateComponent,
} from '../bridge';
import { errorText } from '../bridge/runtime';

export const UPDATE_COMPONENTS: UpdateComponent[] = ['app', 'ai-server'];

export interface ComponentEntry {
  latest: OTAReleaseInfo | null;
  hasUpdate: boolean;
  mustUpdate: boolean;
  current: OTAClientVersion | null;
  status: string;
  percent: number;
  downloaded: number;
  total: number;
  speedBps: number;
  message: string;
  error: string;
  dismissed: boolean;
}

export const defaultEntry = (): ComponentEntry => ({
  latest: null,
  hasUpdate: false,
  mustUpdate: false,
  current: null,
  status: 'idle',
  percent: 0,
  downloaded: 0,
  total: 0,
  speedBps: 0,
  message: '',
  error: '',
  dismissed: false,
});

export type Components = Record<UpdateComponent, ComponentEntry>;

// A progress record as it may arrive (a reloaded page, an older application): any field may be missing.
export type ProgressRecord = Partial<OTAProgress>;

// Statuses that bring the dialog up on their component, whoever started the work.
const SHOWING = new Set(['available', 'downloading', 'verifying', 'installing', 'ready']);
// Statuses a check result does not overwrite: the work on the component is further along.
const KEEPS_STATUS = new Set(['downloading', 'verifying', 'installing', 'ready', 'installed']);
const SETTLED = new Set(['installed', 'failed', 'canceled', 'up-to-date']);

const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// Some component must be updated and is not installed yet.
export function forcedUpdatePending(components: Components): boolean {
  return UPDATE_COMPONENTS.some((c) => {
    const e = components[c];
    return e.mustUpdate && e.hasUpdate && e.status !== 'installed';
  });
}

// Never while a forced update is pending or something installs; outside automatic mode always;
// in automatic mode once every component that left "idle" has settled (and one has).
export function canCloseDialog(components: Components, automaticMode: boolean): boolean {
  if (forcedUpdatePending(components)) return false;
  if (UPDATE_COMPONENTS.some((c) => components[c].status === 'installing')) return false;
  if (!automaticMode) return true;
  const active = UPDATE_COMPONENTS.filter((c) => components[c].status !== 'idle');
  return active.length > 0 && active.every((c) => SETTLED.has(components[c].status));
}

// A progress record merged into an entry: absent numbers and message keep the old values, the
// error is the record's or none.
export function mergeProgress(entry: ComponentEntry, record: ProgressRecord): ComponentEntry {
  const status = typeof record.status === 'string' && record.status ? record.status : entry.status;
  return {
    ...entry,
    status,
    hasUpdate: record.status === 'installed' ? false : entry.hasUpdate,
    percent: isNumber(record.percent) ? record.percent : entry.percent,
    downloaded: isNumber(record.downloaded) ? record.downloaded : entry.downloaded,
    total: isNumber(record.total) ? record.total : entry.total,
    speedBps: isNumber(record.speedBps) ? record.speedBps : entry.speedBps,
    message: typeof record.message === 'string' ? record.message : entry.message,
    error: typeof record.error === 'string' ? record.error : '',
  };
}

export function mergeCheckResult(entry: ComponentEntry, result: Partial<OTACheckResponse>): ComponentEntry {
  const latest = result.latest ?? null;
  const hasUpdate = result.hasUpdate === true;
  return {
    ...entry,
    latest,
    hasUpdate,
    mustUpdate: result.mustUpdate === true,
    current: result.current ?? entry.current,
    total: latest && isNumber(latest.fileSize) ? latest.fileSize : entry.total || 0,
    error: '',
    dismissed: false,
    status: KEEPS_STATUS.has(entry.status) ? entry.status : hasUpdate ? 'available' : 'up-to-date',
  };
}

const isComponent = (c: unknown): c is UpdateComponent => c === 'app' || c === 'ai-server';

interface UpdateState {
  components: Components;
  dialogOpen: boolean;
  activeComponent: UpdateComponent | null;
  automaticMode: boolean;

  openDialog: (component?: UpdateComponent, automatic?: boolean) => void;
  closeDialog: () => void;
  dismissComponent: (component: UpdateComponent) => void;
  setProgress: (record: ProgressRecord) => void;
  applyCheckResult: (component: string, result: Partial<OTACheckResponse>) => void;
  refreshAllVersions: () => Promise<void>;
  checkAll: () => Promise<void>;
  startAutomaticUpdate: () => Promise<void>;
  checkOne: (component: UpdateComponent) => Promise<void>;
  startDownload: (component: UpdateComponent) => Promise<void>;
  cancelDownload: (component: UpdateComponent) => Promise<void>;
  launchAppInstaller: () => Promise<void>;
  quitForUpdate: () => Promise<void>;
}

export const useUpdateStore = create<UpdateState>((set, get) => {
  const update = (component: UpdateComponent, change: (e: ComponentEntry) => ComponentEntry) =>
    set((s) => ({ components: { ...s.components, [component]: change(s.components[component]) } }));
  const closable = () => canCloseDialog(get().components, get().automaticMode);

  return {
    components: { app: defaultEntry(), 'ai-server': defaultEntry() },
    dialogOpen: false,
    activeComponent: null,
    automaticMode: false,

    openDialog: (component, automatic) =>
      set((s) => ({
        dialogOpen: true,
        activeComponent: component ?? s.activeComponent,
        automaticMode: automatic ?? s.automaticMode,
      })),

    closeDialog: () => {
      if (closable()) set({ dialogOpen: false });
    },

    dismissComponent: (component) => {
      if (closable()) update(component, (e) => ({ ...e, dismissed: true }));
    },

    setProgress: (record) => {
      const component: UpdateComponent = isComponent(record.component) ? record.component : 'app';
      update(component, (e) => mergeProgress(e, record));
      const status = get().components[component].status;
      if (SHOWING.has(status)) set({ dialogOpen: true, activeComponent: component });
      // The installed record changed: the versions shown must follow.
      if (record.status === 'installed') void get().refreshAllVersions();
    },

    applyCheckResult: (component, result) => {
      if (!isComponent(component)) return;
      update(component, (e) => mergeCheckResult(e, result));
    },

    refreshAllVersions: async () => {
      try {
        const [app, server] = await Promise.all([GetAppVersion(), GetAIServerVersion()]);
        update('app', (e) => ({ ...e, current: app }));
        update('ai-server', (e) => ({ ...e, current: server }));
      } catch (e) {
        console.warn('[Update] installed versions not available:', e);
      }
    },

    checkAll: async () => {
      try {
        const results = await CheckAllOTAUpdates();
        for (const [component, result] of Object.entries(results ?? {})) {
          if (result) get().applyCheckResult(component, result);
        }
      } catch (e) {
        console.warn('[Update] check of all components failed:', e);
      }
    },

    startAutomaticUpdate: async () => {
      set({ automaticMode: true });
      try {
        await StartAutomaticOTAUpdate();
      } catch (e) {
        console.warn('[Update] automatic startup update not started:', e);
      }
    },

    checkOne: async (component) => {
      set({ automaticMode: false });
      // The message of earlier work goes: a failure now is the check's.
      update(component, (e) => ({ ...e, status: 'checking', message: '正在检查更新...', error: '' }));
      try {
        const result = await CheckOTAUpdate(component);
        get().applyCheckResult(component, result);
      } catch (e) {
        update(component, (x) => ({ ...x, status: 'failed', error: errorText(e) }));
      }
    },

    startDownload: async (component) => {
      const latest = get().components[component].latest;
      if (!latest) {
        console.warn('[Update] no release to download for', component);
        return;
      }
      await StartOTADownload(component, latest);
    },

    cancelDownload: async (component) => {
      await CancelOTADownload(component);
    },

    launchAppInstaller: async () => {
      update('app', (e) => ({ ...e, status: 'installing', message: '正在启动安装程序...', error: '' }));
      try {
        await LaunchAppInstaller();
      } catch (e) {
        update('app', (x) => ({ ...x, status: 'ready', message: '启动安装程序失败，请重试', error: errorText(e) }));
        throw e;
      }
    },

    quitForUpdate: async () => {
      await QuitForUpdate();
    },
  };
});
