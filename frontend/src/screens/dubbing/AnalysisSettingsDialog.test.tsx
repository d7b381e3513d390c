// The analysis dialog with the local AI server down says so and offers no start that would only
// answer "loading"; opened again once the server answers, it has its lists and starts.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { domRoot } from '../../test/domRoot';
import { eventually } from '../../test/eventually';

const bridge = vi.hoisted(() => ({
  GetSupportedLanguagesForMode: vi.fn(),
  GetSupportedLanguageCapabilities: vi.fn(),
  GetConfigProviders: vi.fn(),
  GetConfigProvidersByLanguage: vi.fn(),
  GetAIServiceConfigList: vi.fn(),
  AnalyzeVideoMultiLang: vi.fn(),
  GetProject: vi.fn(),
}));
vi.mock('../../bridge', async (importOriginal) => ({ ...(await importOriginal<object>()), ...bridge }));
const toast = vi.hoisted(() => ({ error: vi.fn() }));
vi.mock('../../lib/toast', async (importOriginal) => ({ ...(await importOriginal<object>()), toast }));

import { AnalysisSettingsDialog } from './AnalysisSettingsDialog';
import { TooltipProvider } from '../../components/ui';
import type { Project } from '../../types/models';

const dom = domRoot();
const project = { id: 'p1', srcLang: 'zh', targetLangs: ['en'], subtitles: [] } as unknown as Project;
const refused = () => Promise.reject('connect: connection refused');

function serverUp() {
  bridge.GetSupportedLanguagesForMode.mockImplementation(async (kind: string) =>
    kind === 'recognition' ? [{ code: 'zh', name: '中文' }] : [{ code: 'en', name: '英语' }],
  );
  bridge.GetSupportedLanguageCapabilities.mockResolvedValue({ available: ['qk-a01'] });
  bridge.GetConfigProvidersByLanguage.mockResolvedValue([{ id: 'qk-a01', name_zh: '本地识别' }]);
  bridge.GetAIServiceConfigList.mockResolvedValue({ speaker_recognition: [] });
}

const render = (open: boolean) =>
  act(async () =>
    dom.root.render(
      <TooltipProvider>
        <AnalysisSettingsDialog open={open} onClose={() => {}} project={project} mode="speech" serviceMode="local" />
      </TooltipProvider>,
    ),
  );
const start = () => document.querySelector<HTMLButtonElement>('[data-testid="analysis-start"]')!;
const text = () => document.body.textContent ?? '';

beforeEach(() => {
  vi.clearAllMocks();
  dom.mount();
});

afterEach(() => {
  dom.unmount();
});

describe('analysis dialog', () => {
  it('with the server down says the lists failed, keeps the start disabled, and loads them at the next opening', async () => {
    for (const m of Object.values(bridge)) m.mockImplementation(refused);
    await render(true);
    await eventually(() => expect(text()).toContain('语种加载失败，请检查翻译服务后重试'));
    await eventually(() => expect(text()).toContain('说话人识别配置读取失败，请检查翻译服务与服务商配置后重试'));
    expect(start().disabled).toBe(true);
    act(() => start().click());
    expect(toast.error).not.toHaveBeenCalled();
    expect(text()).not.toContain('正在加载');
    expect(text()).not.toContain('.config');

    await render(false);
    serverUp();
    await render(true);
    await eventually(() => expect(start().disabled).toBe(false));
    expect(text()).not.toContain('语种加载失败');
    expect(text()).toContain('英语');
  });

  it('keeps the start disabled while the recognition providers cannot be read', async () => {
    serverUp();
    bridge.GetConfigProvidersByLanguage.mockImplementation(refused);
    await render(true);
    await eventually(() => expect(text()).toContain('说话人识别配置读取失败'));
    expect(text()).toContain('英语');
    expect(start().disabled).toBe(true);
  });
});
