import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { domRoot } from '../../test/domRoot';

const bridge = vi.hoisted(() => ({ GetAIServerRuntimeVersion: vi.fn() }));
vi.mock('../../bridge', () => bridge);

import UpdateDialog from './UpdateDialog';
import { TooltipProvider } from '../../components/ui/tooltip';
import { defaultEntry, useUpdateStore } from '../../stores/updateStore';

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

  it('shows no running version while the server does not answer', async () => {
    bridge.GetAIServerRuntimeVersion.mockRejectedValue('connection refused');
    await render();
    expect(document.querySelector('[data-testid="update-running-version"]')).toBeNull();
  });
});
