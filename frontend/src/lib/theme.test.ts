import pageHtml from '../../index.html?raw';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({ GetConfig: vi.fn(), UpdateConfig: vi.fn() }));
vi.mock('../bridge', () => bridge);

import { useConfigStore } from '../stores/configStore';
import { AppConfig } from '../bridge/mirrors';
import { themeFromConfig, themeFromStorage } from './theme';

// The script in the page's head that runs before the first paint.
function runHeadScript(): void {
  const script = /<script>([\s\S]*?)<\/script>/.exec(pageHtml);
  expect(script).not.toBeNull();
  new Function(script![1])();
}

beforeEach(() => {
  localStorage.clear();
  document.documentElement.className = 'dark';
  useConfigStore.setState({ config: null, theme: 'dark', error: '', isLoading: false });
  bridge.GetConfig.mockReset();
  bridge.UpdateConfig.mockReset();
});

afterEach(() => vi.restoreAllMocks());

describe('theme before the first paint', () => {
  it.each([
    ['"light"', false],
    ['light', true],
    ['"dark"', true],
    ['"Light"', true],
    [null, true],
  ])('mvk-theme %s leaves dark=%s', (stored, dark) => {
    if (stored !== null) localStorage.setItem('mvk-theme', stored);
    runHeadScript();
    expect(document.documentElement.classList.contains('dark')).toBe(dark);
    expect(themeFromStorage(stored)).toBe(dark ? 'dark' : 'light');
  });

  it('a failing storage leaves the page dark', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    runHeadScript();
    expect(document.documentElement.classList.contains('dark')).toBe(true);
  });
});

describe('theme from the configuration', () => {
  it('only the exact text "light" is light', () => {
    expect(themeFromConfig('light')).toBe('light');
    for (const v of ['Light', 'LIGHT', ' light', 'dark', '', undefined]) expect(themeFromConfig(v)).toBe('dark');
  });

  it('loading a config with theme "Light" uses dark and stores the JSON string of dark', async () => {
    localStorage.setItem('mvk-theme', '"light"');
    document.documentElement.classList.remove('dark');
    bridge.GetConfig.mockResolvedValue(AppConfig.createFrom({ theme: 'Light', serverPort: 11223 }));
    await useConfigStore.getState().loadConfig();
    expect(useConfigStore.getState().theme).toBe('dark');
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    expect(localStorage.getItem('mvk-theme')).toBe('"dark"');
  });

  it('a failed load keeps the theme and reports the fixed error', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    bridge.GetConfig.mockRejectedValue('unknown method GetConfig');
    await useConfigStore.getState().loadConfig();
    expect(useConfigStore.getState().error).toBe('Failed to load configuration');
    expect(useConfigStore.getState().config).toBeNull();
  });

  it('setTheme saves a copy with the new theme once a configuration is loaded; toggle flips it', async () => {
    bridge.GetConfig.mockResolvedValue(AppConfig.createFrom({ theme: 'dark', serverPort: 11300 }));
    bridge.UpdateConfig.mockResolvedValue(null);
    await useConfigStore.getState().loadConfig();
    await useConfigStore.getState().toggleTheme();
    expect(bridge.UpdateConfig).toHaveBeenCalledTimes(1);
    const saved = bridge.UpdateConfig.mock.calls[0][0] as AppConfig;
    expect(saved.theme).toBe('light');
    expect(saved.serverPort).toBe(11300);
    expect(document.documentElement.classList.contains('dark')).toBe(false);
    expect(localStorage.getItem('mvk-theme')).toBe('"light"');

    // A failure to persist keeps the applied theme.
    vi.spyOn(console, 'error').mockImplementation(() => {});
    bridge.UpdateConfig.mockRejectedValue('disk full');
    await useConfigStore.getState().toggleTheme();
    expect(useConfigStore.getState().theme).toBe('dark');
    expect(useConfigStore.getState().config?.theme).toBe('light');
  });
});
