// What the frame needs of the update store: the automatic update request at start, the progress
// records of running updates, the check results and the update dialog's open state. The update
// screens and their bound methods come with the updates subsystem; until then the calls below are
// answered "unknown method" and only logged.
import { create } from 'zustand';
import { StartAutomaticOTAUpdate } from '../bridge';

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

  setProgress: (record, component) => {
    const key = component ?? (typeof record.component === 'string' ? record.component : '');
    if (!key) return;
    set((s) => ({ progress: { ...s.progress, [key]: record } }));
  },

  applyCheckResult: (component, result) => set((s) => ({ checkResults: { ...s.checkResults, [component]: result } })),

  openDialog: (component, automatic) => set({ dialogOpen: true, dialogComponent: component, automatic }),
  closeDialog: () => set({ dialogOpen: false }),
}));
