import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => {
  const handlers = new Map<string, (p: unknown) => void>();
  return {
    handlers,
    emit: vi.fn(async () => {}),
    signalReady: vi.fn(),
    subscribe: vi.fn((name: string, cb: (p: unknown) => void) => {
      handlers.set(name, cb);
      return () => handlers.delete(name);
    }),
  };
});
vi.mock('../bridge', () => bridge);

import { useCloseStore } from '../stores/closeStore';
import CloseDialog from './CloseDialog';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let container: HTMLDivElement;
let root: Root;

// A key press where the focus is, as the browser delivers it.
function key(k: string) {
  act(() => {
    (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
  });
}

function snapshot(view: object) {
  act(() => bridge.handlers.get('app:close-state')!(view));
}

const dialog = () => document.querySelector('[data-testid="close-dialog"]');

beforeEach(() => {
  useCloseStore.setState({ requestId: 0, revision: -1, phase: 'idle', services: {}, error: '', stoppingSince: 0 });
  bridge.emit.mockClear();
  container = document.createElement('div');
  document.body.appendChild(container);
  const outside = document.createElement('button');
  outside.id = 'outside';
  document.body.appendChild(outside);
  outside.focus();
  root = createRoot(container);
  act(() => root.render(<CloseDialog />));
});

afterEach(() => {
  act(() => root.unmount());
  document.body.innerHTML = '';
});

describe('close dialog', () => {
  it('syncs on mount, opens on the cancel button, and Escape cancels and returns the focus', async () => {
    expect(bridge.emit).toHaveBeenCalledWith('app:close-sync');
    snapshot({ requestId: 1, revision: 1, phase: 'confirm', services: {}, error: '' });
    // The application learns that the question is shown (a termination request then waits for it).
    expect(bridge.emit).toHaveBeenLastCalledWith('app:close-seen', 1);
    expect(dialog()?.getAttribute('role')).toBe('alertdialog');
    expect(dialog()?.textContent).toContain('确认关闭TarvioAI');
    // Enter right after opening presses this button: the request is cancelled.
    expect(document.activeElement?.textContent).toBe('取消');
    key('Escape');
    expect(bridge.emit).toHaveBeenLastCalledWith('app:close-response', 1, 'cancel');
    expect(dialog()).toBeNull();
    // The focus goes back once the dialog's focus scope has unmounted (a task later).
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(document.activeElement?.id).toBe('outside');
  });

  it('while stopping shows what it waits for and ignores keys', () => {
    snapshot({ requestId: 2, revision: 1, phase: 'confirm', services: {}, error: '' });
    act(() => (Array.from(document.querySelectorAll('button')).find((b) => b.textContent === '确认关闭') as HTMLButtonElement).click());
    expect(bridge.emit).toHaveBeenLastCalledWith('app:close-response', 2, 'confirm');
    snapshot({
      requestId: 2,
      revision: 3,
      phase: 'stopping',
      services: { 数字人对口型服务: '服务已关闭', 视频翻译服务: '正在检查并关闭服务…' },
      error: '',
      elapsedMs: 42_000,
      deadlineMs: 120_000,
    });
    expect(dialog()?.textContent).toContain('正在关闭服务中');
    expect(document.querySelector('[data-testid="close-waiting"]')?.textContent).toBe(
      '正在等待视频翻译服务关闭，已等待 42 秒（最长 2 分钟）',
    );
    key('Escape');
    expect(useCloseStore.getState().phase).toBe('stopping');
    expect(dialog()?.querySelectorAll('button')).toHaveLength(0);
  });

  it('a failed stop shows the reasons in one language and "返回客户端"', () => {
    snapshot({
      requestId: 3,
      revision: 5,
      phase: 'failed',
      services: { 视频翻译服务: '关闭未完成，请检查服务日志' },
      error: '视频翻译服务：等待服务退出超时或已取消，客户端未退出（context deadline exceeded；最近结果：<nil>）\n数字人对口型服务：本地服务地址无效',
    });
    expect(dialog()?.textContent).toContain('服务尚未完全关闭');
    expect(dialog()?.querySelector('pre')?.textContent).toBe('视频翻译服务：等待服务退出超时，客户端未退出\n数字人对口型服务：本地服务地址无效');
    expect(document.activeElement?.textContent).toBe('返回客户端');
    key('Escape');
    expect(bridge.emit).toHaveBeenLastCalledWith('app:close-response', 3, 'cancel');
  });
});
