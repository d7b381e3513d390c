// The subtitle job of the open project as the editor follows it: a job being started, the step
// being polled, a broken progress connection, and the completion dialog of a finished job.
import { create } from 'zustand';
import type { ProcessingMode, SubtitleStep } from '../screens/subtitles/subtitleJob';

export interface Completion {
  job: 'ocr' | 'remove';
  path: string;
}

interface SubtitleJobState {
  projectId: string;
  // The job or analysis whose start call is running.
  starting: ProcessingMode | null;
  following: SubtitleStep | null;
  connectionLost: boolean;
  completion: Completion | null;
  setStarting: (job: ProcessingMode | null) => void;
  follow: (projectId: string, step: SubtitleStep) => void;
  stopFollowing: () => void;
  setConnectionLost: (lost: boolean) => void;
  setCompletion: (c: Completion | null) => void;
  reset: (projectId: string) => void;
}

export const useSubtitleJobStore = create<SubtitleJobState>((set) => ({
  projectId: '',
  starting: null,
  following: null,
  connectionLost: false,
  completion: null,
  setStarting: (job) => set({ starting: job }),
  follow: (projectId, step) => set({ projectId, following: step, connectionLost: false }),
  stopFollowing: () => set({ following: null, connectionLost: false }),
  setConnectionLost: (lost) => set({ connectionLost: lost }),
  setCompletion: (c) => set({ completion: c }),
  reset: (projectId) => set({ projectId, starting: null, following: null, connectionLost: false, completion: null }),
}));
