// View state of the lip-sync editor shared by its steps: the open step, service readiness, the
// render and clone displays, the subtitle lines being edited and the subtitle box. None of it is
// stored; it starts afresh whenever another project opens.
import { create } from 'zustand';
import type { ActiveLipSyncState, CloneProgressState, LipSyncSubtitle } from '../../bridge/lipsyncMethods';
import { toast } from '../../lib/toast';
import { DEFAULT_BOX, IDLE_RENDER, type CloneRequest, type SubtitleBox } from './logic';

// Timers and waits that belong to the open project (the service launch checks, say); they end
// when the editor resets.
const cleanups = new Set<() => void>();

export function onEditorReset(cleanup: () => void): () => void {
  cleanups.add(cleanup);
  return () => cleanups.delete(cleanup);
}

export const IDLE_CLONE: CloneProgressState = { isRunning: false, progress: 0, status: '', message: '' };

// The one toast slot a narration run writes into.
export const CLONE_TOAST_ID = 'lipsync-clone';

interface EditorState {
  step: number;
  aiReady: boolean | null;
  aiText: string;
  dhReady: boolean;
  dhText: string;
  render: ActiveLipSyncState;
  clone: CloneProgressState;
  pendingClone: CloneRequest | null;
  // The step-3 script box's text while it is being edited, else null.
  editedScript: string | null;
  extracting: boolean;
  subtitlesRunning: boolean;
  lines: LipSyncSubtitle[];
  box: SubtitleBox;
  // The step-2 AI panel.
  aiPanelOpen: boolean;
  set: (fields: Partial<Omit<EditorState, 'set' | 'clearDisplays' | 'reset'>>) => void;
  // The subtitle and render displays go back to nothing.
  clearDisplays: () => void;
  reset: (lines: LipSyncSubtitle[]) => void;
}

// What a newly opened project starts with; service readiness carries over.
const PROJECT_START = {
  step: 1,
  render: IDLE_RENDER,
  clone: IDLE_CLONE,
  pendingClone: null,
  editedScript: null,
  extracting: false,
  subtitlesRunning: false,
  box: DEFAULT_BOX,
  aiPanelOpen: false,
} satisfies Partial<EditorState>;

export const useLipSyncEditor = create<EditorState>((set) => ({
  ...PROJECT_START,
  aiReady: null,
  aiText: '',
  dhReady: false,
  dhText: '',
  lines: [],
  set: (fields) => set(fields),
  clearDisplays: () => set({ render: IDLE_RENDER, lines: [] }),
  reset: (lines) => {
    for (const cleanup of [...cleanups]) cleanup();
    cleanups.clear();
    toast.dismiss(CLONE_TOAST_ID);
    set({ ...PROJECT_START, lines });
  },
}));
