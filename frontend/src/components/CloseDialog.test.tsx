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

function key(k: string, shift = false) {
  act(() => {
    window.dispatchEvent(new KeyboardEvent('keydown', { key: k, shiftKey: shift, bubbles: true, cancelable: true }));
  });
}

function snapshot(view: object) {
  act(() => bridge.handlers.get('app:close-state')!(view));
}

beforeEach(() => {
  useCloseStore.setState({ requestId: 0, revision: -1, phase: 'idle', services: {}, error: '' });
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
  it('syncs on mount, and Enter right after opening cancels the request', () => {
    expect(bridge.emit).toHaveBeenCalledWith('app:close-sync');
    snapshot({ requestId: 1, revision: 1, phase: 'confirm', services: {}, error: '' });
    expect(container.textContent).toContain('确认关闭TarvioAI');
    expect(document.activeElement?.textContent).toBe('取消');
    key('Enter');
    expect(bridge.emit).toHaveBeenLastCalledWith('app:close-response', 1, 'cancel');
    expect(container.textContent).toBe('');
    // The focus is back where it was.
    expect(document.activeElement?.id).toBe('outside');
  });

  it('Tab wraps among the buttons, Space presses the focused one; keys do nothing while stopping', () => {
    snapshot({ requestId: 2, revision: 1, phase: 'confirm', services: {}, error: '' });
    key('Tab');
    expect(document.activeElement?.textContent).toBe('确认关闭');
    key('Tab');
    expect(document.activeElement?.textContent).toBe('取消');
    key('Tab', true);
    expect(document.activeElement?.textContent).toBe('确认关闭');
    key(' ');
    expect(bridge.emit).toHaveBeenLastCalledWith('app:close-response', 2, 'confirm');
    expect(container.textContent).toContain('正在关闭服务中');
    expect(container.textContent).toContain('数字人对口型服务');
    key('Escape');
    expect(useCloseStore.getState().phase).toBe('stopping');
    expect(container.querySelectorAll('button')).toHaveLength(0);
  });

  it('a failed stop shows the error and "返回客户端"', () => {
    snapshot({ requestId: 3, revision: 5, phase: 'failed', services: { 视频翻译服务: '关闭未完成，请检查服务日志' }, error: 'line 1\nline 2' });
    expect(container.textContent).toContain('服务尚未完全关闭');
    expect(container.querySelector('pre')?.textContent).toBe('line 1\nline 2');
    expect(document.activeElement?.textContent).toBe('返回客户端');
    key('Escape');
    expect(bridge.emit).toHaveBeenLastCalledWith('app:close-response', 3, 'cancel');
  });
});
