// The model readiness figures of the settings dialog, kept across openings.
import { create } from 'zustand';
import { GetASRModels, GetCloneModelStatus, GetTranslationModels } from '../bridge';

export const CLONE_ENGINES = ['qk-v01', 'qk-v02', 'qk-v03'];

interface MetadataState {
  asrModels: unknown[] | null;
  translationModels: unknown[] | null;
  cloneStatus: Record<string, unknown>;
  loading: boolean;
  error: string;
  load: (refresh: boolean) => Promise<void>;
}

export const useMetadataCache = create<MetadataState>((set, get) => ({
  asrModels: null,
  translationModels: null,
  cloneStatus: {},
  loading: false,
  error: '',
  load: async (refresh) => {
    if (get().loading) return;
    if (refresh) set({ asrModels: null, translationModels: null, cloneStatus: {} });
    set({ loading: true, error: '' });
    try {
      const [asr, translation] = await Promise.all([
        GetASRModels().catch(() => [] as unknown[]),
        GetTranslationModels('auto', 'zh').catch(() => [] as unknown[]),
      ]);
      const cloneStatus: Record<string, unknown> = {};
      for (const engine of CLONE_ENGINES) {
        try {
          cloneStatus[engine] = await GetCloneModelStatus(engine, '');
        } catch {
          // an engine the server cannot report is left out
        }
      }
      set({ asrModels: asr, translationModels: translation, cloneStatus });
    } catch {
      set({ error: '加载元数据失败' });
    } finally {
      set({ loading: false });
    }
  },
}));
