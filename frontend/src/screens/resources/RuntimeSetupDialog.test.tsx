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

describe('runtime setup dialog', () => {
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
