// The editor's busy registry: long actions of one window that must not overlap. A dubbing action is
// refused while another key that blocks it is set; merging lines sets "merging" or "aiMerging".
import { create } from 'zustand';

export type BusyKey = 'dubbing' | 'segmentRegen' | 'batchRegen' | 'speakerCloning' | 'merging' | 'aiMerging';

interface EditorBusyState {
  busy: Partial<Record<BusyKey, boolean>>;
  setBusy: (key: BusyKey, on: boolean) => void;
  reset: () => void;
}

export const useEditorBusyStore = create<EditorBusyState>((set) => ({
  busy: {},
  setBusy: (key, on) => set((s) => ({ busy: { ...s.busy, [key]: on } })),
  reset: () => set({ busy: {} }),
}));

// Whether any key is set, leaving out the given ones.
export function anyBusy(busy: Partial<Record<BusyKey, boolean>>, except: BusyKey[] = []): boolean {
  return (Object.keys(busy) as BusyKey[]).some((k) => busy[k] && !except.includes(k));
}

export const useAnyEditorBusy = (except: BusyKey[] = []) => useEditorBusyStore((s) => anyBusy(s.busy, except));
