// The editor's transport: where the timeline stands, whether it plays, how fast, and which line is
// being previewed. The editor's controls write it; the main player drives its engine from it and
// writes the engine's position and duration back.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { useStore } from 'zustand';
import { clampRate } from './timing';

export type ClipPreviewMode = 'origin' | 'dubbing';

export interface ClipPreviewSelection {
  subtitleId: string;
  mode: ClipPreviewMode;
  // Preview speed; 1 when not set.
  speed?: number;
}

export interface TransportState {
  currentTime: number;
  duration: number;
  isPlaying: boolean;
  playbackRate: number;
  clipPreview: ClipPreviewSelection | null;
  setCurrentTime(time: number): void;
  setDuration(duration: number): void;
  setPlaying(playing: boolean): void;
  togglePlaying(): void;
  setPlaybackRate(rate: number): void;
  // A jump of the playhead; while playing, playback goes on from there.
  seek(time: number): void;
  startClipPreview(selection: ClipPreviewSelection): void;
  clearClipPreview(): void;
  reset(): void;
}

export type TransportStore = StoreApi<TransportState>;

const initial = { currentTime: 0, duration: 0, isPlaying: false, playbackRate: 1, clipPreview: null };

export function createTransportStore(): TransportStore {
  return createStore<TransportState>()((set, get) => ({
    ...initial,
    setCurrentTime: (time) => set({ currentTime: Number.isFinite(time) ? Math.max(0, time) : 0 }),
    setDuration: (duration) => set({ duration: Number.isFinite(duration) ? Math.max(0, duration) : 0 }),
    setPlaying: (playing) => set({ isPlaying: playing }),
    togglePlaying: () => set({ isPlaying: !get().isPlaying }),
    setPlaybackRate: (rate) => set({ playbackRate: clampRate(rate) }),
    seek: (time) => {
      const d = get().duration;
      const t = Number.isFinite(time) ? Math.max(0, time) : 0;
      set({ currentTime: d > 0 ? Math.min(t, d) : t });
    },
    startClipPreview: (selection) => set({ clipPreview: { ...selection }, isPlaying: true }),
    clearClipPreview: () => set({ clipPreview: null }),
    reset: () => set({ ...initial }),
  }));
}

// The editor's one transport.
export const transportStore = createTransportStore();

export function useTransport<T>(selector: (s: TransportState) => T, store: TransportStore = transportStore): T {
  return useStore(store, selector);
}
