import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { domRoot } from '../../test/domRoot';

const bridge = vi.hoisted(() => ({
  PingBackendServer: vi.fn(),
  subscribe: vi.fn(() => () => {}),
}));
vi.mock('../../bridge', () => bridge);

import { TooltipProvider } from '../../components/ui';
import NetworkOverlay, { PROBE_INTERVAL_MS } from './NetworkOverlay';

const dom = domRoot();

const overlay = () => document.querySelector('[data-testid="network-overlay"]');
const retry = () => [...document.querySelectorAll('button')].find((b) => b.textContent?.includes('刷新重试'));

// Lets the answered probe settle into the screen.
const flush = () => act(async () => {});

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.clearAllMocks();
  dom.mount();
});

afterEach(() => {
  dom.unmount();
  vi.useRealTimers();
});

function render() {
  act(() =>
    dom.root.render(
      <TooltipProvider>
        <NetworkOverlay />
      </TooltipProvider>,
    ),
  );
}

describe('network overlay', () => {
  it('probes every 10 s while the backend is unreachable, and never again once it answered', async () => {
    // Unreachable twice (a refused connection fails the call), then reachable.
    bridge.PingBackendServer.mockRejectedValueOnce('connection refused')
      .mockResolvedValueOnce(false)
      .mockResolvedValue(true);
    render();
    expect(overlay()?.textContent).toContain('正在检测网络连接...');
    await flush();
    expect(overlay()?.textContent).toContain('网络连接异常');
    expect(overlay()?.textContent).toContain('无法连接到服务器，请检查您的网络连接');
    expect(retry()).toBeTruthy();

    await advance(PROBE_INTERVAL_MS - 1);
    expect(bridge.PingBackendServer).toHaveBeenCalledTimes(1);
    await advance(1);
    expect(bridge.PingBackendServer).toHaveBeenCalledTimes(2);
    expect(overlay()).not.toBeNull();

    await advance(PROBE_INTERVAL_MS);
    expect(bridge.PingBackendServer).toHaveBeenCalledTimes(3);
    expect(overlay()).toBeNull();

    await advance(10 * PROBE_INTERVAL_MS);
    expect(bridge.PingBackendServer).toHaveBeenCalledTimes(3);
  });

  it('"刷新重试" probes at once and shows the checking texts while it runs', async () => {
    bridge.PingBackendServer.mockResolvedValueOnce(false);
    render();
    await flush();
    let answer: (v: boolean) => void = () => {};
    bridge.PingBackendServer.mockReturnValueOnce(new Promise<boolean>((r) => (answer = r)));
    act(() => retry()!.click());
    expect(bridge.PingBackendServer).toHaveBeenCalledTimes(2);
    expect(overlay()?.textContent).toContain('正在检测网络连接...');
    expect(overlay()?.textContent).toContain('检测中...');
    expect(retry()).toBeUndefined();
    expect([...document.querySelectorAll('button')].find((b) => b.textContent?.includes('检测中'))?.disabled).toBe(
      true,
    );
    answer(true);
    await flush();
    expect(overlay()).toBeNull();
  });
});
