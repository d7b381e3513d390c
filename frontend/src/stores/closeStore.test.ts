import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({ emit: vi.fn() }));
vi.mock('../bridge', () => bridge);

import { acceptsSnapshot, useCloseStore, type CloseView } from './closeStore';

const view = (v: Partial<CloseView>): CloseView => ({ requestId: 1, revision: 1, phase: 'confirm', services: {}, error: '', ...v });

beforeEach(() => {
  useCloseStore.setState({ requestId: 0, revision: -1, phase: 'idle', services: {}, error: '' });
  bridge.emit.mockReset();
  bridge.emit.mockResolvedValue(undefined);
});

describe('applySnapshot', () => {
  it.each([
    ['an older revision', view({ phase: 'failed', revision: 4 }), view({ phase: 'confirm', revision: 3 }), false],
    ['a newer revision', view({ phase: 'idle', revision: 2 }), view({ phase: 'stopping', revision: 3 }), true],
    ['a stale confirm of the same request while stopping', view({ phase: 'stopping', revision: 2 }), view({ phase: 'confirm', revision: 2 }), false],
    ['a stale confirm even with a higher revision while stopping', view({ phase: 'stopping', revision: 2 }), view({ phase: 'confirm', revision: 5 }), false],
    ['the same confirm after a local cancel (idle)', view({ phase: 'idle', revision: 1 }), view({ phase: 'confirm', revision: 1 }), false],
    ['a confirm of the same request with a newer revision while idle', view({ phase: 'idle', revision: 1 }), view({ phase: 'confirm', revision: 2 }), true],
    ['a confirm of a new request while stopping', view({ phase: 'stopping', revision: 2 }), view({ requestId: 2, phase: 'confirm', revision: 6 }), true],
  ])('%s', (_name, current, next, accepted) => {
    expect(acceptsSnapshot(current, next)).toBe(accepted);
  });

  it('takes all five fields and treats an empty phase as idle', () => {
    const store = useCloseStore.getState();
    store.applySnapshot({ requestId: 3, revision: 7, phase: 'failed', services: { a: 'x' }, error: 'boom' });
    expect(useCloseStore.getState()).toMatchObject({ requestId: 3, revision: 7, phase: 'failed', services: { a: 'x' }, error: 'boom' });
    store.applySnapshot({ requestId: 3, revision: 8, phase: '', services: undefined as never, error: '' });
    expect(useCloseStore.getState()).toMatchObject({ phase: 'idle', services: {} });
  });
});

describe('answers', () => {
  it('confirm moves to stopping with both services waiting, then sends the id', async () => {
    useCloseStore.getState().applySnapshot(view({ requestId: 9, revision: 1 }));
    await useCloseStore.getState().confirm();
    const s = useCloseStore.getState();
    expect(s.phase).toBe('stopping');
    expect(Object.keys(s.services)).toEqual(['数字人对口型服务', '视频翻译服务']);
    expect(Object.values(s.services)).toEqual(['等待关闭…', '等待关闭…']);
    expect(bridge.emit).toHaveBeenCalledWith('app:close-response', 9, 'confirm');

    // A stale confirm snapshot of the same request keeps the dialog stopping.
    s.applySnapshot(view({ requestId: 9, revision: 1 }));
    expect(useCloseStore.getState().phase).toBe('stopping');
    // Cancel is not possible while stopping.
    await useCloseStore.getState().cancel();
    expect(bridge.emit).toHaveBeenCalledTimes(1);
  });

  it('a failed emit shows why the client stays open', async () => {
    useCloseStore.getState().applySnapshot(view({ requestId: 2 }));
    bridge.emit.mockRejectedValueOnce('HTTP 500');
    await useCloseStore.getState().confirm();
    expect(useCloseStore.getState()).toMatchObject({ phase: 'failed', error: '无法提交关闭请求，客户端未退出：HTTP 500' });

    bridge.emit.mockRejectedValueOnce('offline');
    await useCloseStore.getState().cancel();
    expect(useCloseStore.getState()).toMatchObject({ phase: 'failed', error: '无法取消关闭请求：offline' });
  });

  it('cancel from confirm goes idle and the same snapshot does not reopen it', async () => {
    useCloseStore.getState().applySnapshot(view({ requestId: 4, revision: 3 }));
    await useCloseStore.getState().cancel();
    expect(useCloseStore.getState().phase).toBe('idle');
    expect(bridge.emit).toHaveBeenCalledWith('app:close-response', 4, 'cancel');
    useCloseStore.getState().applySnapshot(view({ requestId: 4, revision: 3 }));
    expect(useCloseStore.getState().phase).toBe('idle');
    // The application's answer (idle, next revision) and a new request both apply.
    useCloseStore.getState().applySnapshot(view({ requestId: 4, revision: 4, phase: 'idle' }));
    useCloseStore.getState().applySnapshot(view({ requestId: 5, revision: 5 }));
    expect(useCloseStore.getState()).toMatchObject({ requestId: 5, phase: 'confirm' });
  });
});
