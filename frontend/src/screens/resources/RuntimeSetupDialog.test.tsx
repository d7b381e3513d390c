import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { domRoot } from '../../test/domRoot';

const bridge = vi.hoisted(() => ({
  CheckHardwareCapable: vi.fn(),
  GetResourceInstallStatus: vi.fn(),
  CheckResourceStatus: vi.fn(),
  GetResourceDownloadProgress: vi.fn(),
  StartAllRequiredDownloads: vi.fn(),
  StartResourceDownload: vi.fn(),
  ResumeResourceDownload: vi.fn(),
  PauseResourceDownload: vi.fn(),
  CancelResourceDownload: vi.fn(),
  GetAppVersion: vi.fn(),
  GetAIServerVersion: vi.fn(),
  openURL: vi.fn(),
  subscribe: vi.fn(() => () => {}),
}));
vi.mock('../../bridge', () => bridge);

import { TooltipProvider } from '../../components/ui';
import { useResourceStore } from '../../stores/resourceStore';
import RuntimeSetupDialog from './RuntimeSetupDialog';

const dom = domRoot();

const row = (installed: boolean) => ({
  component: 'model',
  name: 'mini_models.7z',
  installed,
  needUpdate: !installed,
  remote: { id: 'mini', component: 'model', name: 'mini_models.7z', required: true, fileSize: 100, version: '1' },
});
const button = (text: string) => [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === text);
const byTestId = (id: string) => document.querySelector(`[data-testid="${id}"]`);
const flush = () => act(async () => {});

beforeEach(() => {
  vi.clearAllMocks();
  useResourceStore.setState({
    setupDialogOpen: true,
    setupFocus: null,
    hardwareEligibility: null,
    resources: [],
    downloads: {},
    error: '',
    loading: false,
    manualInstallLocked: false,
  });
  bridge.GetResourceInstallStatus.mockResolvedValue({ locked: false, message: '' });
  bridge.CheckHardwareCapable.mockResolvedValue({ capable: true, status: 'eligible', message: 'ok' });
  bridge.GetResourceDownloadProgress.mockResolvedValue([]);
  bridge.GetAppVersion.mockResolvedValue({ version: '1.0.0' });
  bridge.GetAIServerVersion.mockResolvedValue({ version: '0.0.0' });
  dom.mount();
});

afterEach(() => {
  dom.unmount();
});

async function render() {
  act(() =>
    dom.root.render(
      <TooltipProvider>
        <RuntimeSetupDialog />
      </TooltipProvider>,
    ),
  );
  await flush();
  await flush();
}

const tone = (installed: boolean) => ({
  component: 'tone',
  name: 'tone',
  installed,
  needUpdate: false,
  remote: { id: 'tone', component: 'tone', name: 'tone', required: false, fileSize: 100, version: '1' },
});

describe('the dialog opened for a voice that is not installed', () => {
  it('on a machine that fails the hardware check says the voice package cannot be installed here, and why', async () => {
    bridge.CheckHardwareCapable.mockResolvedValue({
      capable: false,
      status: 'unsupported',
      message: '未检测到 NVIDIA 显卡',
    });
    useResourceStore.getState().openVoiceSetup();
    await render();
    const dialog = byTestId('runtime-setup-dialog')!;
    expect(dialog.textContent).toContain('这台电脑暂时无法安装音色包');
    expect(byTestId('setup-tone-blocked')?.textContent).toContain('没有通过检查');
    expect(byTestId('hardware-message')?.textContent).toBe('未检测到 NVIDIA 显卡');
  });

  it('opens on the client download with the voice packages marked, not on "all required parts installed"', async () => {
    bridge.CheckResourceStatus.mockResolvedValue([row(true), tone(false)]);
    useResourceStore.getState().openVoiceSetup();
    await render();
    expect(byTestId('setup-packages')?.getAttribute('aria-disabled')).toBe('false');
    expect(byTestId('setup-tone-focus')?.textContent).toContain('「音色文件」的音色包');
    expect(byTestId('setup-group-tone')?.querySelector('[data-testid="resource-row-tone"]')).not.toBeNull();
    expect(byTestId('setup-hint')?.textContent).toBe('必需组件已就绪；音色包可在「音色文件」中单独下载');
  });

  it.each([
    [
      'without a backend',
      () => bridge.CheckResourceStatus.mockRejectedValue('remoteServiceUrl 未配置'),
      '未配置后端服务地址',
    ],
    ['with no voice package offered', () => bridge.CheckResourceStatus.mockResolvedValue([row(true)]), '没有音色包'],
  ])('%s it says the client cannot install the voice', async (_name, arrange, text) => {
    arrange();
    useResourceStore.getState().openVoiceSetup();
    await render();
    expect(byTestId('setup-tone-focus')?.textContent).toContain(text);
  });

  it('opened otherwise it says nothing about voices', async () => {
    bridge.CheckResourceStatus.mockResolvedValue([row(true), tone(false)]);
    useResourceStore.getState().openSetupDialog();
    await render();
    expect(byTestId('setup-tone-focus')).toBeNull();
    expect(byTestId('setup-hint')?.textContent).toBe('所有必需组件已就绪');
  });
});

describe('runtime setup dialog', () => {
  it('gives the cloud-drive steps for this program on Linux', async () => {
    bridge.GetResourceInstallStatus.mockResolvedValue({ locked: false, message: '', folder: '/opt/tarvio' });
    bridge.CheckResourceStatus.mockResolvedValue([row(false)]);
    await render();
    const steps = byTestId('setup-cloud-steps')?.textContent ?? '';
    expect(steps).toContain('tarvio-ai 所在文件夹（/opt/tarvio）');
    expect(steps).toContain('install_resources.sh');
    expect(steps).not.toMatch(/\.exe|\.bat|双击/);
  });

  it('without a backend it says where resources come from instead of showing the raw error', async () => {
    bridge.CheckResourceStatus.mockRejectedValue('remoteServiceUrl 未配置');
    await render();
    expect(byTestId('setup-no-backend')?.textContent).toContain('由已配置的后端服务提供');
    expect(byTestId('setup-error')).toBeNull();
    expect(document.body.textContent).not.toContain('remoteServiceUrl');
  });

  it('stays open while a required package is missing; the cloud-drive mode leaves the packages alone', async () => {
    bridge.CheckResourceStatus.mockResolvedValue([row(false)]);
    await render();
    const close = document.querySelector('button[aria-label="请等待必需组件下载完成"]') as HTMLButtonElement;
    expect(close?.disabled).toBe(true);
    expect(byTestId('setup-packages')?.getAttribute('aria-disabled')).toBe('true');
    expect(button('开始下载')).toBeUndefined();
    expect(button('前往百度网盘下载')).toBeDefined();
    act(() =>
      [...document.querySelectorAll('[role="tab"]')][1].dispatchEvent(new MouseEvent('click', { bubbles: true })),
    );
    expect(byTestId('setup-packages')?.getAttribute('aria-disabled')).toBe('false');
    expect(button('开始下载')?.disabled).toBe(false);
  });

  it('closes itself once the started install has put every required package in place', async () => {
    bridge.CheckResourceStatus.mockResolvedValue([row(false)]);
    await render();
    act(() =>
      [...document.querySelectorAll('[role="tab"]')][1].dispatchEvent(new MouseEvent('click', { bubbles: true })),
    );
    bridge.StartAllRequiredDownloads.mockResolvedValue(null);
    bridge.CheckResourceStatus.mockResolvedValue([row(true)]);
    await act(async () => {
      button('开始下载')!.click();
    });
    await flush();
    await flush();
    expect(bridge.StartAllRequiredDownloads).toHaveBeenCalledTimes(1);
    expect(useResourceStore.getState().setupDialogOpen).toBe(false);
  });
});

describe('closing', () => {
  it('gives the focus back to the control that opened it, also when the check changed the face meanwhile', async () => {
    bridge.CheckResourceStatus.mockResolvedValue([row(true), tone(false)]);
    useResourceStore.setState({ setupDialogOpen: false });
    act(() =>
      dom.root.render(
        <TooltipProvider>
          <button type="button" data-testid="opener">
            去安装
          </button>
          <RuntimeSetupDialog />
        </TooltipProvider>,
      ),
    );
    const opener = byTestId('opener') as HTMLButtonElement;
    opener.focus();
    // The hardware verdict is not known yet: the dialog opens on the check and turns into the
    // install face once it is.
    act(() => useResourceStore.getState().openVoiceSetup());
    expect(byTestId('runtime-setup-dialog')?.textContent).toContain('正在检查本地运行配置');
    await flush();
    await flush();
    expect(byTestId('setup-tone-focus')).not.toBeNull();
    act(() => useResourceStore.getState().closeSetupDialog());
    await act(async () => new Promise((r) => setTimeout(r, 20)));
    expect(byTestId('runtime-setup-dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});
