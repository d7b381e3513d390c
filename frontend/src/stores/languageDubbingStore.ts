// The dubbing state of one editor window that outlives a single panel: the per-language marks of
// the language bar, whether an all-language run is going, the error the dubbing poll last saw, and
// the translation provider chosen in the language bar.
import { create } from 'zustand';
import type { LangMark } from '../screens/dubbing/dubbingLogic';

interface LanguageDubbingState {
  // The main project the marks belong to.
  mainId: string;
  marks: Record<string, LangMark>;
  allLanguagesRunning: boolean;
  dubbingError: string;
  provider: string;
  startAll: (mainId: string, langs: string[]) => void;
  mark: (lang: string, mark: LangMark) => void;
  finishAll: () => void;
  setDubbingError: (text: string) => void;
  setProvider: (provider: string) => void;
}

export const useLanguageDubbingStore = create<LanguageDubbingState>((set) => ({
  mainId: '',
  marks: {},
  allLanguagesRunning: false,
  dubbingError: '',
  provider: '',
  startAll: (mainId, langs) =>
    set({ mainId, allLanguagesRunning: true, marks: Object.fromEntries(langs.map((l) => [l, 'idle' as LangMark])) }),
  mark: (lang, mark) => set((s) => ({ marks: { ...s.marks, [lang]: mark } })),
  finishAll: () => set({ allLanguagesRunning: false }),
  setDubbingError: (text) => set({ dubbingError: text }),
  setProvider: (provider) => set({ provider }),
}));
