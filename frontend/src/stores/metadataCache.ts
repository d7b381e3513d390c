// The model readiness figures of the settings dialog, kept across openings. They describe the
// server that answered them: once the local AI server goes offline they are dropped, so the
// dialog never lists engines and models of a server that is no longer there.
import { create } from 'zustand';
import { GetASRModels, GetCloneModelStatus, GetTranslationModels } from '../bridge';
import { useAIServiceStatusStore } from './aiServiceStatusStore';

export const CLONE_ENGINES = ['qk-v01', 'qk-v02', 'qk-v03'];

interface MetadataState {
  asrModels: unknown[] | null;
  translationModels: unknown[] | null;
  cloneStatus: Record<string, unknown>;
  loading: boolean;
  error: string;
  load: (refresh: boolean) => Promise<void>;
  // Forgets every figure; a load still running gives its answer to nobody.
  clear: () => void;
}

// Raised by clear(), so the answers of a load begun before it are dropped.
let generation = 0;

export const useMetadataCache = create<MetadataState>((set, get) => ({
  asrModels: null,
  translationModels: null,
  cloneStatus: {},
  loading: false,
  error: '',
  load: async (refresh) => {
    if (get().loading) return;
    const gen = generation;
    if (refresh) set({ asrModels: null, translationModels: null, cloneStatus: {} });
    set({ loading: true, error: '' });
    try {
      const [asr, translation] = await Promise.all([
        GetASRModels().catch(() => [] as unknown[]),
        GetTranslationModels('auto', 'zh').catch(() => [] as unknown[]),
      ]);
      const cloneStatus: Record<string, unknown> = {};
      for (const engine of CLONE_ENGINES) {
        if (gen !== generation) return;
        try {
          cloneStatus[engine] = await GetCloneModelStatus(engine, '');
        } catch {
          // an engine the server cannot report is left out
        }
      }
      if (gen === generation) set({ asrModels: asr, translationModels: translation, cloneStatus });
    } catch {
      if (gen === generation) set({ error: '加载元数据失败' });
    } finally {
      if (gen === generation) set({ loading: false });
    }
  },
  clear: () => {
    generation += 1;
    set({ asrModels: null, translationModels: null, cloneStatus: {}, loading: false, error: '' });
  },
}));

// The server went offline (stopped, timed out, or stopped answering): its figures go with it.
useAIServiceStatusStore.subscribe((state, previous) => {
  const offline = state.status === 'error' || state.status === 'timeout';
  if (offline && state.status !== previous.status) useMetadataCache.getState().clear();
});
