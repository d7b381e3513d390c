import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { domRoot } from '../../test/domRoot';
import { eventually } from '../../test/eventually';

const bridge = vi.hoisted(() => ({ GetAIServerRuntimeVersion: vi.fn() }));
vi.mock('../../bridge', () => bridge);

import UpdateDialog from './UpdateDialog';
import { TooltipProvider } from '../../components/ui/tooltip';
import { HARDWARE_BLOCKED_CHECK_TEXT, NO_BACKEND_UPDATE_TEXT } from './format';
import { defaultEntry, useUpdateStore } from '../../stores/updateStore';
import { useAccountStore } from '../../stores/accountStore';
import { normaliseVerdict, useResourceStore } from '../../stores/resourceStore';

const dom = domRoot();

beforeEach(() => {
  // A local AI server installed beside the application, without the updater: no install record.
  useUpdateStore.setState({
    components: {
      app: {
        ...defaultEntry(),
        current: { version: '1.2.0', buildNumber: 120, platform: 'linux', arch: 'amd64' } as never,
      },
      'ai-server': {
        ...defaultEntry(),
        current: { version: '0.0.0', buildNumber: 0, platform: 'linux', arch: 'amd64' } as never,
      },
    },
    dialogOpen: true,
    activeComponent: 'ai-server',
    automaticMode: false,
    refreshAllVersions: vi.fn(async () => {}),
  });
  useAccountStore.setState({ backendConfigured: true });
  useResourceStore.setState({ hardwareEligibility: null });
  dom.mount();
});

afterEach(() => {
  dom.unmount();
});

const render = () =>
  act(async () =>
    dom.root.render(
      <TooltipProvider>
        <UpdateDialog />
      </TooltipProvider>,
    ),
  );

describe('update dialog, AI server tab', () => {
  it('names the install record as such and shows the version that runs, as the settings do', async () => {
    bridge.GetAIServerRuntimeVersion.mockResolvedValue({ version: '9.9.9', build: '42', desc: '' });
    await render();
    const dialog = document.querySelector('[data-testid="update-dialog"]')!;
    expect(dialog.textContent).toContain('当前版本（安装记录）');
    expect(dialog.querySelector('[data-testid="update-running-version"]')?.textContent).toBe(
      '运行中版本：9.9.9 (build 42)',
    );
  });

  it('shows no running version while the server does not answer, and no record as not installed', async () => {
    bridge.GetAIServerRuntimeVersion.mockRejectedValue('connection refused');
    await render();
    expect(document.querySelector('[data-testid="update-running-version"]')).toBeNull();
    expect(document.querySelector('[data-testid="update-current-version"]')?.textContent).toBe('未安装');
  });

  it('names a missing record as such while a server runs', async () => {
    bridge.GetAIServerRuntimeVersion.mockResolvedValue({ version: '9.9.9', build: '42', desc: '' });
    await render();
    await eventually(() => expect(document.querySelector('[data-testid="update-running-version"]')).not.toBeNull());
    expect(document.querySelector('[data-testid="update-current-version"]')?.textContent).toBe('无安装记录');
  });
});

describe('update dialog without a backend', () => {
  it('offers no check and says why, on either tab', async () => {
    bridge.GetAIServerRuntimeVersion.mockRejectedValue('connection refused');
    useAccountStore.setState({ backendConfigured: false });
    for (const tab of ['app', 'ai-server'] as const) {
      useUpdateStore.setState({ activeComponent: tab });
      await render();
      const check = document.querySelector<HTMLButtonElement>('[data-testid="update-check"]')!;
      expect(check.disabled).toBe(true);
      expect(document.querySelector('[data-testid="update-status"]')?.textContent).toBe(NO_BACKEND_UPDATE_TEXT);
    }
  });
});

const text = (testId: string) => document.querySelector(`[data-testid="${testId}"]`)?.textContent;
const checkButton = () => document.querySelector<HTMLButtonElement>('[data-testid="update-check"]')!;

describe('update dialog after a check that found nothing newer', () => {
  it('names the version in use as the latest instead of saying nothing was checked', async () => {
    bridge.GetAIServerRuntimeVersion.mockResolvedValue({ version: '9.9.9', build: '42', desc: '' });
    const upToDate = { status: 'up-to-date', latest: null };
    useUpdateStore.setState((s) => ({
      components: {
        app: { ...s.components.app, ...upToDate },
        'ai-server': { ...s.components['ai-server'], ...upToDate },
      },
    }));
    for (const [tab, version] of [
      ['app', '1.2.0 (build 120)'],
      // Without an install record, the version that runs.
      ['ai-server', '9.9.9 (build 42)'],
    ] as const) {
      useUpdateStore.setState({ activeComponent: tab });
      await render();
      await eventually(() => expect(text('update-latest-version')).toBe(version));
      expect(text('update-latest-detail')).toBe('已是最新版本');
      expect(text('update-status')).toBe('已是最新版本');
      expect(document.querySelector('[data-testid="update-dialog"]')!.textContent).not.toContain('尚未检查');
    }
  });
});

describe('update dialog under the hardware gate', () => {
  const refused = normaliseVerdict({
    capable: false,
    status: 'unsupported',
    message: '未检测到可用的 NVIDIA CUDA 显卡，请检查显卡及驱动',
  });
  const capable = normaliseVerdict({ capable: true, status: 'eligible', message: '硬件满足要求' });
  const failedCheck = {
    ...defaultEntry(),
    status: 'failed',
    message: '正在检查更新...',
    error: '本地运行环境安装已阻止：未检测到可用的 NVIDIA CUDA 显卡，请检查显卡及驱动',
  };

  it.each([
    ['a refusing verdict, before any check', 'ai-server', refused, null, true],
    ['a check the gate refused, verdict not yet known', 'ai-server', null, failedCheck, true],
    ['a check the gate refused, the machine since found capable', 'ai-server', capable, failedCheck, false],
    ['the application tab, which the gate does not concern', 'app', refused, null, false],
  ] as const)('%s', async (_, tab, verdict, entry, blocked) => {
    bridge.GetAIServerRuntimeVersion.mockRejectedValue('connection refused');
    useResourceStore.setState({ hardwareEligibility: verdict });
    if (entry)
      useUpdateStore.setState((s) => ({ components: { ...s.components, [tab]: { ...s.components[tab], ...entry } } }));
    useUpdateStore.setState({ activeComponent: tab });
    await render();
    expect(checkButton().disabled).toBe(blocked);
    if (blocked) {
      expect(text('update-status')).toBe(
        HARDWARE_BLOCKED_CHECK_TEXT + '未检测到可用的 NVIDIA CUDA 显卡，请检查显卡及驱动',
      );
    }
  });
});
