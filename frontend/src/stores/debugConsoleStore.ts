// The last debug:log entries of this page; kept for inspection from the web view's console.
import { create } from 'zustand';

export interface DebugEntry {
  level: string;
  message: string;
  data?: unknown;
  timestamp: string;
}

export const MAX_DEBUG_ENTRIES = 500;

interface DebugConsoleState {
  entries: DebugEntry[];
  add: (entry: DebugEntry) => void;
  clear: () => void;
}

export const useDebugConsoleStore = create<DebugConsoleState>((set) => ({
  entries: [],
  add: (entry) =>
    set((s) => {
      const entries = s.entries.length >= MAX_DEBUG_ENTRIES ? s.entries.slice(s.entries.length - MAX_DEBUG_ENTRIES + 1) : s.entries.slice();
      entries.push(entry);
      return { entries };
    }),
  clear: () => set({ entries: [] }),
}));
