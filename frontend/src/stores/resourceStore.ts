// The interface's resource store: the hardware verdict, the runtime setup dialog and the resource
// events. The install face of the setup dialog and the resource list come with the resources
// subsystem; the hardware side lives here.
import { create } from 'zustand';
import { CheckHardwareCapable } from '../bridge';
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

interface ResourceState {
  hardwareEligibility: HardwareVerdict | null;
  hardwareNoticeShown: boolean;
  setupDialogOpen: boolean;
  setupRequired: boolean;
  checking: boolean;
  error: string;
  progress: Record<string, unknown>;
  receiveVerdict: (value: unknown) => void;
  checkStatus: () => Promise<void>;
  setProgress: (record: Record<string, unknown>) => void;
  markSetupRequired: () => void;
  markAllCompleted: () => void;
  setError: (error: string) => void;
  openSetupDialog: () => void;
  closeSetupDialog: () => void;
}

export const useResourceStore = create<ResourceState>((set, get) => ({
  hardwareEligibility: null,
  hardwareNoticeShown: false,
  setupDialogOpen: false,
  setupRequired: false,
  checking: false,
  error: '',
  progress: {},

  receiveVerdict: (value) => {
    const verdict = normaliseVerdict(value);
    if (verdict.capable) {
      set({ hardwareEligibility: verdict });
      return;
    }
    const firstNotice = !get().hardwareNoticeShown;
    set((s) => ({
      hardwareEligibility: verdict,
      setupRequired: false,
      setupDialogOpen: firstNotice ? true : s.setupDialogOpen,
      hardwareNoticeShown: true,
    }));
  },

  checkStatus: async () => {
    set({ checking: true });
    try {
      get().receiveVerdict(await CheckHardwareCapable());
    } catch (e) {
      get().receiveVerdict({ capable: false, status: 'unknown', message: `硬件检测失败，请重新检测：${errorText(e)}` });
    } finally {
      set({ checking: false });
    }
  },

  setProgress: (record) => {
    const key = typeof record.id === 'string' ? record.id : typeof record.packageId === 'string' ? record.packageId : 'resource';
    set((s) => ({ progress: { ...s.progress, [key]: record } }));
  },
  markSetupRequired: () => set({ setupRequired: true, setupDialogOpen: true }),
  markAllCompleted: () => set({ setupRequired: false }),
  setError: (error) => set({ error }),
  openSetupDialog: () => set({ setupDialogOpen: true }),
  closeSetupDialog: () => set({ setupDialogOpen: false }),
}));
