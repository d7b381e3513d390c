import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { domRoot } from '../../test/domRoot';
import { eventually } from '../../test/eventually';

const bridge = vi.hoisted(() => ({ GetAIServerRuntimeVersion: vi.fn() }));
vi.mock('../../bridge', () => bridge);

import UpdateDialog from './UpdateDialog';
import { TooltipProvider } from '../../components/ui/tooltip';
import { NO_BACKEND_UPDATE_TEXT } from './format';
import { defaultEntry, useUpdateStore } from '../../stores/updateStore';
import { useAccountStore } from '../../stores/accountStore';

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
