// A click that leads to a screen this build does not have yet opens the frame's notice for it.
import { create } from 'zustand';

interface UnbuiltNoticeState {
  title: string;
  show: (title: string) => void;
  close: () => void;
}

export const useUnbuiltNoticeStore = create<UnbuiltNoticeState>((set) => ({
  title: '',
  show: (title) => set({ title }),
  close: () => set({ title: '' }),
}));

export const showUnbuiltNotice = (title: string) => useUnbuiltNoticeStore.getState().show(title);
