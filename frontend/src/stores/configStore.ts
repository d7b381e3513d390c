// The interface's copy of the application configuration and the theme.
import { create } from 'zustand';
import { GetConfig, UpdateConfig } from '../bridge';
import { AppConfig } from '../bridge/mirrors';
import { applyTheme, themeFromConfig, type Theme } from '../lib/theme';

interface ConfigState {
  config: AppConfig | null;
  theme: Theme;
  isLoading: boolean;
  error: string;
  loadConfig: () => Promise<void>;
  updateConfig: (changes: Partial<AppConfig>) => Promise<void>;
  setTheme: (theme: Theme) => Promise<void>;
  toggleTheme: () => Promise<void>;
}

export const useConfigStore = create<ConfigState>((set, get) => ({
  config: null,
  theme: 'dark',
  isLoading: false,
  error: '',

  loadConfig: async () => {
    set({ isLoading: true });
    try {
      const config = await GetConfig();
      const theme = themeFromConfig(config.theme);
      applyTheme(theme);
      set({ config, theme, error: '' });
    } catch (e) {
      console.error('Failed to load config:', e);
      set({ error: 'Failed to load configuration' });
    } finally {
      set({ isLoading: false });
    }
  },

  updateConfig: async (changes) => {
    const current = get().config;
    if (!current) return;
    const next = AppConfig.createFrom({ ...current, ...changes });
    set({ isLoading: true });
    try {
      await UpdateConfig(next);
      set({ config: next, error: '' });
    } catch (e) {
      console.error('Failed to update config:', e);
      set({ error: 'Failed to update configuration' });
    } finally {
      set({ isLoading: false });
    }
  },

  setTheme: async (theme) => {
    applyTheme(theme);
    set({ theme });
    const current = get().config;
    if (!current) return;
    const next = AppConfig.createFrom({ ...current, theme });
    try {
      await UpdateConfig(next);
      set({ config: next });
    } catch (e) {
      console.error('Failed to persist theme:', e);
    }
  },

  toggleTheme: () => get().setTheme(get().theme === 'dark' ? 'light' : 'dark'),
}));
