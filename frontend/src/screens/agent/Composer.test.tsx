import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { domRoot } from '../../test/domRoot';
import { eventually } from '../../test/eventually';

const bridge = vi.hoisted(() => ({
  SelectFile: vi.fn(),
  SelectDirectory: vi.fn(),
  ScanVideoDirectory: vi.fn(),
  GetSupportedLanguagesForMode: vi.fn(),
  GetSupportedLanguageCapabilities: vi.fn(),
  GetConfigProviders: vi.fn(),
  GetConfigProvidersByLanguage: vi.fn(),
  GetAIServiceConfigList: vi.fn(),
  GetTranslationTaskModels: vi.fn(),
  GetModelsForMode: vi.fn(),
}));
vi.mock('../../bridge', async (importOriginal) => ({ ...(await importOriginal<object>()), ...bridge }));

import { useAgentTaskStore } from '../../stores/agentTaskStore';
import { TooltipProvider } from '../../components/ui';
import { BUSY_HINT, Composer } from './Composer';

const dom = domRoot();
const sendMessage = vi.fn(async () => {});

const textarea = () => dom.container.querySelector('textarea') as HTMLTextAreaElement;
const text = () => document.body.textContent ?? '';

function type(value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!;
  act(() => {
    setter.call(textarea(), value);
    textarea().dispatchEvent(new Event('input', { bubbles: true }));
  });
}

function press(key: string, init: KeyboardEventInit = {}) {
  act(() => {
    textarea().dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init }));
  });
}

// Opens the add menu from the keyboard and picks one of its entries.
async function addFrom(entry: string) {
  const trigger = dom.container.querySelector('[data-testid="agent-add"]') as HTMLButtonElement;
  act(() => {
    trigger.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  });
  const item = await eventually(() =>
    [...document.querySelectorAll('[role="menuitem"]')].find((e) => e.textContent?.trim() === entry),
  );
  await act(async () => {
    (item as HTMLElement).click();
  });
}

beforeEach(() => {
  dom.mount();
  sendMessage.mockClear();
  useAgentTaskStore.setState({ status: 'idle', draftInput: '', sendMessage });
  bridge.GetSupportedLanguagesForMode.mockImplementation(async (kind: string) =>
    kind === 'recognition'
      ? [{ code: 'zh', name: '中文' }]
      : [
          { code: 'en', name: '英语' },
          { code: 'ja', name: '日语' },
        ],
  );
  bridge.GetSupportedLanguageCapabilities.mockResolvedValue({
    languages: [],
    models: null,
    available: ['qk-a01', 'qk-v01'],
  });
  bridge.GetConfigProviders.mockResolvedValue([{ id: 'qk-a01', name_zh: '本地识别', name_en: 'Local ASR' }]);
  bridge.GetConfigProvidersByLanguage.mockResolvedValue([{ id: 'qk-a01', name_zh: '本地识别', name_en: 'Local ASR' }]);
  bridge.GetAIServiceConfigList.mockResolvedValue({ speaker_recognition: [], translation_llm: [], voice_clone: [] });
  bridge.GetTranslationTaskModels.mockResolvedValue([{ provider: 'local', modelName: 'auto', label: '本地离线翻译' }]);
  bridge.GetModelsForMode.mockResolvedValue([{ id: 'qk-v01', name: 'Tarvio·Orsen', type: 'vc' }]);
});

afterEach(() => {
  dom.unmount();
  vi.clearAllMocks();
});

const render = (sendable = true) =>
  act(() =>
    dom.root.render(
      <TooltipProvider>
        <Composer sendable={sendable} placeholder="描述任务，或对当前阶段提出修改…" />
      </TooltipProvider>,
    ),
  );

describe('the composer', () => {
  it('Enter sends the text, Shift+Enter and an empty text send nothing', () => {
    render();
    press('Enter');
    expect(sendMessage).not.toHaveBeenCalled();
    type('列出最近项目');
    press('Enter', { shiftKey: true });
    expect(sendMessage).not.toHaveBeenCalled();
    press('Enter');
    expect(sendMessage).toHaveBeenCalledWith('列出最近项目', undefined);
    expect(useAgentTaskStore.getState().draftInput).toBe('');
  });

  it('while the agent works says why nothing is sent, keeps the text, and sends it once the agent is idle', () => {
    useAgentTaskStore.setState({ status: 'running', draftInput: '继续' });
    render();
    const hint = () => dom.container.querySelector('[data-testid="agent-busy-hint"]');
    expect(hint()?.textContent).toBe(BUSY_HINT);
    expect(textarea().getAttribute('aria-describedby')).toBe('agent-busy-hint');
    press('Enter');
    expect(sendMessage).not.toHaveBeenCalled();
    expect(hint()?.className).toContain('text-amber');
    expect(useAgentTaskStore.getState().draftInput).toBe('继续');
    expect(dom.container.querySelector('[data-testid="agent-pause"]')).not.toBeNull();
    act(() => useAgentTaskStore.setState({ status: 'idle' }));
    expect(hint()).toBeNull();
    press('Enter');
    expect(sendMessage).toHaveBeenCalledWith('继续', undefined);
  });

  it('sends nothing when sending is impossible', () => {
    useAgentTaskStore.setState({ draftInput: '继续' });
    render(false);
    press('Enter');
    expect(sendMessage).not.toHaveBeenCalled();
  });

  it('a folder of 12 videos shows its episode count; a send without a source language is stopped with the reason', async () => {
    bridge.SelectDirectory.mockResolvedValue('/videos/series');
    bridge.ScanVideoDirectory.mockResolvedValue(Array.from({ length: 12 }, (_, i) => `/videos/series/${i + 1}.mp4`));
    render();
    await addFrom('添加视频文件夹');
    expect(bridge.SelectDirectory).toHaveBeenCalledWith('选择包含视频的文件夹', 'read');
    await eventually(() =>
      expect(dom.container.querySelector('[data-testid="agent-episode-count"]')?.textContent).toBe('共 12 集'),
    );
    // The lists load, then the check speaks before anything is sent.
    await eventually(() => expect(text()).toContain('共 1 个语种，已选 0 个'));
    press('Enter');
    await eventually(() =>
      expect(dom.container.querySelector('[data-testid="agent-validation"]')?.textContent).toBe(
        '请选择当前服务支持的原视频语种',
      ),
    );
    expect(sendMessage).not.toHaveBeenCalled();
  });

  it('a folder without videos is refused and a cancelled dialog changes nothing', async () => {
    bridge.SelectDirectory.mockResolvedValueOnce('/videos/empty').mockResolvedValueOnce('');
    bridge.ScanVideoDirectory.mockResolvedValue([]);
    render();
    await addFrom('添加视频文件夹');
    await eventually(() =>
      expect(dom.container.querySelector('[data-testid="agent-validation"]')?.textContent).toBe(
        '所选文件夹第一层没有支持的视频文件，请选择包含视频的文件夹',
      ),
    );
    expect(dom.container.querySelector('[data-testid="agent-attachment"]')).toBeNull();
    await addFrom('添加视频文件夹');
    expect(bridge.ScanVideoDirectory).toHaveBeenCalledTimes(1);
    expect(dom.container.querySelector('[data-testid="agent-attachment"]')).toBeNull();
  });

  it('a video file is picked with its title and pattern and opens the settings, which must be complete before a send', async () => {
    bridge.SelectFile.mockResolvedValue('/videos/clip.mp4');
    render();
    await addFrom('添加视频文件');
    expect(bridge.SelectFile).toHaveBeenCalledWith('选择视频文件', '*.mp4;*.mov;*.avi;*.mkv;*.webm');
    await eventually(() => expect(dom.container.querySelector('[data-testid="agent-parameter-panel"]')).not.toBeNull());
    await eventually(() => expect(text()).toContain('共 1 个语种，已选 0 个'));
    press('Enter');
    await eventually(() =>
      expect(dom.container.querySelector('[data-testid="agent-validation"]')?.textContent).toBe(
        '请选择当前服务支持的原视频语种',
      ),
    );
    expect(sendMessage).not.toHaveBeenCalled();
  });
});
