// What the frame needs of the update store: the automatic update request at start, the installed
// versions, the progress records of running updates, the check results and the update dialog's
// open state. The update screens come with the updates subsystem.
import { create } from 'zustand';
import { GetAppVersion, StartAutomaticOTAUpdate } from '../bridge';

export type UpdateProgress = Record<string, unknown> & { component?: string };
export type CheckResult = Record<string, unknown> & { hasUpdate?: boolean };

export interface InstalledVersion {
  version: string;
  build: string;
}

interface UpdateState {
  automatic: boolean;
  progress: Record<string, UpdateProgress>;
  checkResults: Record<string, CheckResult>;
  installed: { desktop: InstalledVersion | null; aiServer: InstalledVersion | null };
  dialogOpen: boolean;
  dialogComponent: string;
  requestAutomaticUpdate: () => Promise<void>;
  // Reads the installed versions the application reports; a failure is only logged.
  refreshVersions: () => Promise<void>;
  setProgress: (record: UpdateProgress, component?: string) => void;
  applyCheckResult: (component: string, result: CheckResult) => void;
  openDialog: (component: string, automatic: boolean) => void;
  closeDialog: () => void;
}

export const useUpdateStore = create<UpdateState>((set) => ({
  automatic: false,
  progress: {},
  checkResults: {},
  installed: { desktop: null, aiServer: null },
  dialogOpen: false,
  dialogComponent: '',

  requestAutomaticUpdate: async () => {
    set({ automatic: true });
    console.info('[Update] requesting the automatic startup update');
    try {
      await StartAutomaticOTAUpdate();
    } catch (e) {
      console.warn('[Update] automatic startup update not started:', e);
    }
  },

  refreshVersions: async () => {
    try {
      const app = await GetAppVersion();
      const build = Number(app?.buildNumber);
      set((s) => ({
        installed: {
          ...s.installed,
          desktop: {
            version: app?.version || '0.0.0',
            build: Number.isFinite(build) && build > 0 ? String(build) : '',
          },
        },
      }));
    } catch (e) {
      console.warn('[Update] installed version not available:', e);
    }
  },

  setProgress: (record, component) => {
    const key = component ?? (typeof record.component === 'string' ? record.component : '');
    if (!key) return;
    set((s) => ({ progress: { ...s.progress, [key]: record } }));
  },

  applyCheckResult: (component, result) => set((s) => ({ checkResults: { ...s.checkResults, [component]: result } })),

  openDialog: (component, automatic) => set({ dialogOpen: true, dialogComponent: component, automatic }),
  closeDialog: () => set({ dialogOpen: false }),
}));
