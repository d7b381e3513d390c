// The interface's busy registry: long actions of one window that must not overlap. A dubbing action is
// refused while another key that blocks it is set; merging lines sets "merging" or "aiMerging"; the
// agent holds "agent" (under its run id) for a whole prompt or resume and starts no tool while any
// other entry is held.
import { create } from 'zustand';

export type BusyKey =
  'agent' | 'dubbing' | 'speakerCloning' | 'segmentRegen' | 'batchRegen' | 'merging' | 'aiMerging' | 'cloneMany';

export const BUSY_KEYS: readonly BusyKey[] = [
  'agent',
  'dubbing',
  'speakerCloning',
  'segmentRegen',
  'batchRegen',
  'merging',
  'aiMerging',
  'cloneMany',
];

// An entry is held while it is true or a non-empty run id.
type BusyValue = boolean | string;

interface EditorBusyState {
  busy: Partial<Record<BusyKey, BusyValue>>;
  setBusy: (key: BusyKey, on: boolean) => void;
  // Holds an entry under a run id.
  hold: (key: BusyKey, runId: string) => void;
  // Clears an entry; with a run id only while the entry still holds that run, so a run that ended
  // late never frees the entry a newer run holds.
  release: (key: BusyKey, runId?: string) => void;
  reset: () => void;
}

export const useEditorBusyStore = create<EditorBusyState>((set) => ({
  busy: {},
  setBusy: (key, on) => set((s) => ({ busy: { ...s.busy, [key]: on } })),
  hold: (key, runId) => set((s) => ({ busy: { ...s.busy, [key]: runId || true } })),
  release: (key, runId) =>
    set((s) => {
      if (runId !== undefined && s.busy[key] !== runId) return s;
      return { busy: { ...s.busy, [key]: false } };
    }),
  reset: () => set({ busy: {} }),
}));

const held = (v: BusyValue | undefined) => v === true || (typeof v === 'string' && v !== '');

// Whether any key is set, leaving out the given ones.
export function anyBusy(busy: Partial<Record<BusyKey, BusyValue>>, except: BusyKey[] = []): boolean {
  return (Object.keys(busy) as BusyKey[]).some((k) => held(busy[k]) && !except.includes(k));
}

export const isAnyBusy = () => anyBusy(useEditorBusyStore.getState().busy);
export const isBusyExcept = (key: BusyKey) => anyBusy(useEditorBusyStore.getState().busy, [key]);

export const useAnyEditorBusy = (except: BusyKey[] = []) => useEditorBusyStore((s) => anyBusy(s.busy, except));
