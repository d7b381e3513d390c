// The open digital-human (lip-sync) project; its screens come with the lip-sync subsystem.
import { create } from 'zustand';

type LipSyncProject = Record<string, unknown>;

interface LipSyncState {
  currentProject: LipSyncProject | null;
  setCurrentProject: (project: LipSyncProject | null) => void;
}

export const useLipSyncStore = create<LipSyncState>((set) => ({
  currentProject: null,
  setCurrentProject: (project) => {
    console.info('[lipSyncStore] open project', project ? (project.id ?? '') : '(none)');
    set({ currentProject: project });
  },
}));
