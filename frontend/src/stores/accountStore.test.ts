import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { eventually } from '../test/eventually';

// The application's token protection, as the page sees it: "v1:" forms that only this box opens.
const bridge = vi.hoisted(() => {
  const sealed = (field: string, value: string) => `v1:${btoa(`${field}|${value}`).split('').reverse().join('')}`;
  const box = {
    broken: false,
    protect: vi.fn(async (field: string, value: string) => {
      if (box.broken) throw 'session secret cannot be protected: key folder not writable';
      return sealed(field, value);
    }),
    unprotect: vi.fn(async (field: string, value: string) => {
      if (box.broken || !value.startsWith('v1:')) throw 'session secret cannot be opened';
      const [f, v] = atob(value.slice(3).split('').reverse().join('')).split('|');
      if (f !== field) throw 'session secret cannot be opened';
      return v;
    }),
  };
  return {
    box,
    sealed,
    ProtectSessionSecret: box.protect,
    UnprotectSessionSecret: box.unprotect,
    IsBackendConfigured: vi.fn(async () => true),
    GetCredits: vi.fn(),
    RefreshToken: vi.fn(),
    SwitchToLocalService: vi.fn(async () => null),
    SwitchToRemoteServiceWithRefresh: vi.fn(async () => null),
    UpdateConnectionTokens: vi.fn(async () => null),
    ValidateSession: vi.fn(),
    subscribe: vi.fn(() => () => {}),
  };
});
vi.mock('../bridge', () => bridge);

const KEY = 'kestrivo-auth-prod';
const user = { id: 'u-1', name: '测试用户', role: 'user', email: 'user@example.com' };

type Store = typeof import('./accountStore');

// A fresh page: the store module loads and reads back what local storage holds.
async function loadStore(): Promise<Store['useAccountStore']> {
  vi.resetModules();
  const { useAccountStore } = await import('./accountStore');
  await eventually(() => expect(useAccountStore.getState().hydrated).toBe(true));
  return useAccountStore;
}

const stored = () => localStorage.getItem(KEY) ?? '';
// Lets queued storage writes finish.
const settle = () => new Promise((r) => setTimeout(r, 0));

function keep(state: Record<string, unknown>) {
  localStorage.setItem(KEY, JSON.stringify({ state, version: 0 }));
}

beforeEach(() => {
  localStorage.clear();
  bridge.box.broken = false;
  vi.clearAllMocks();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('kept session', () => {
  it('stores the tokens only in protected form and reads them back after a restart', async () => {
    let store = await loadStore();
    store.getState().setAuth(user, 'at-secret-1', 'rt-secret-1', 7200);
    await settle();
    expect(stored()).not.toContain('at-secret-1');
    expect(stored()).not.toContain('rt-secret-1');
    const kept = JSON.parse(stored());
    expect(kept.version).toBe(0);
    expect(kept.state.accessToken).toBe(bridge.sealed('accessToken', 'at-secret-1'));
    expect(kept.state.refreshToken).toBe(bridge.sealed('refreshToken', 'rt-secret-1'));
    expect(kept.state.credits).toBeUndefined();

    store = await loadStore();
    expect(store.getState()).toMatchObject({
      isAuthenticated: true,
      user,
      accessToken: 'at-secret-1',
      refreshToken: 'rt-secret-1',
    });
    expect(store.getState().tokenExpiresAt).toBeGreaterThan(Date.now() + 7100_000);
  });

  it.each([
    ['sealed under a key that is gone', () => (bridge.box.broken = true), bridge.sealed('accessToken', 'at-x')],
    ['holding a plain token', () => {}, 'at-plain-token'],
    ['a token sealed for the other field', () => {}, bridge.sealed('refreshToken', 'at-x')],
  ])('a kept session %s reads as signed out, never as the plain value', async (_name, arrange, accessToken) => {
    keep({ isAuthenticated: true, user, accessToken, refreshToken: '', tokenExpiresAt: null });
    arrange();
    const store = await loadStore();
    expect(store.getState().isAuthenticated).toBe(false);
    expect(store.getState().accessToken).toBe('');
    await settle();
    expect(stored()).not.toContain(accessToken);
    expect(stored()).not.toContain('at-');
  });

  it('a kept value that is no JSON reads as signed out', async () => {
    localStorage.setItem(KEY, '{not json');
    const store = await loadStore();
    expect(store.getState().isAuthenticated).toBe(false);
  });

  it('when the tokens cannot be protected, nothing a later run could use is stored', async () => {
    const store = await loadStore();
    bridge.box.broken = true;
    store.getState().setAuth(user, 'at-secret-2', 'rt-secret-2', 7200);
    await settle();
    expect(store.getState().isAuthenticated).toBe(true);
    expect(stored()).not.toContain('secret-2');
    expect(JSON.parse(stored()).state).toMatchObject({ isAuthenticated: false, accessToken: '', refreshToken: '' });
  });

  it('nothing done before the read-back overwrites the kept session', async () => {
    keep({
      isAuthenticated: true,
      user,
      accessToken: bridge.sealed('accessToken', 'at-3'),
      refreshToken: bridge.sealed('refreshToken', 'rt-3'),
      tokenExpiresAt: null,
    });
    vi.resetModules();
    const { useAccountStore } = await import('./accountStore');
    useAccountStore.setState({ backendConfigured: true });
    await eventually(() => expect(useAccountStore.getState().hydrated).toBe(true));
    await settle();
    expect(useAccountStore.getState().isAuthenticated).toBe(true);
    expect(JSON.parse(stored()).state.accessToken).toBe(bridge.sealed('accessToken', 'at-3'));
  });
});

describe('whether a backend is configured', () => {
  // [case, the application's answers in turn (an Error: the call failed), the gate's verdict]
  it.each<[string, (boolean | Error)[], boolean]>([
    ['a backend', [true], true],
    ['no backend: the local user', [false], false],
    ['an answer after two failed calls', [new Error('bridge not ready'), new Error('bridge not ready'), true], true],
    // A sign-in screen without a backend behind it would be a dead end.
    ['never an answer: the local user, not the sign-in screen', Array(10).fill(new Error('bridge not ready')), false],
  ])('%s', async (_name, answers, configured) => {
    const store = await loadStore();
    let call = 0;
    bridge.IsBackendConfigured.mockImplementation(async () => {
      const a = answers[Math.min(call++, answers.length - 1)];
      if (a instanceof Error) throw a.message;
      return a;
    });
    vi.useFakeTimers();
    try {
      const detecting = store.getState().detectBackend();
      await vi.runAllTimersAsync();
      await detecting;
    } finally {
      vi.useRealTimers();
      bridge.IsBackendConfigured.mockImplementation(async () => true);
    }
    expect(store.getState().backendConfigured).toBe(configured);
    expect(bridge.IsBackendConfigured).toHaveBeenCalledTimes(Math.min(answers.length, 4));
  });
});

describe('renewal', () => {
  async function signedIn() {
    const store = await loadStore();
    store.getState().setAuth(user, 'at-old', 'rt-old', 1200);
    return store;
  }

  it('stores the new pair and hands it to the application; one renewal at a time', async () => {
    const store = await signedIn();
    bridge.RefreshToken.mockResolvedValue({ accessToken: 'at-new', refreshToken: 'rt-new', expiresIn: 0 });
    const [a, b] = await Promise.all([
      store.getState().refreshTokenIfNeeded(),
      store.getState().refreshTokenIfNeeded(),
    ]);
    expect([a, b]).toEqual([true, true]);
    expect(bridge.RefreshToken).toHaveBeenCalledTimes(1);
    expect(bridge.RefreshToken).toHaveBeenCalledWith('rt-old');
    expect(store.getState()).toMatchObject({ accessToken: 'at-new', refreshToken: 'rt-new', tokenExpiresAt: null });
    expect(bridge.UpdateConnectionTokens).toHaveBeenCalledWith('at-new', 'rt-new');
  });

  it('a failed renewal signs out', async () => {
    const store = await signedIn();
    bridge.RefreshToken.mockRejectedValue('[TOKEN_INVALID] 刷新凭证无效');
    expect(await store.getState().refreshTokenIfNeeded()).toBe(false);
    expect(bridge.SwitchToLocalService).toHaveBeenCalledTimes(1);
    expect(store.getState()).toMatchObject({ isAuthenticated: false, user: null, accessToken: '', refreshToken: '' });
  });

  it('a renewal answered after sign-out brings no tokens back', async () => {
    const store = await signedIn();
    let answer: (v: unknown) => void = () => {};
    bridge.RefreshToken.mockReturnValue(new Promise((r) => (answer = r)));
    const renewing = store.getState().refreshTokenIfNeeded();
    await store.getState().logout();
    answer({ accessToken: 'at-late', refreshToken: 'rt-late', expiresIn: 7200 });
    expect(await renewing).toBe(false);
    await settle();
    expect(store.getState().accessToken).toBe('');
    expect(bridge.UpdateConnectionTokens).not.toHaveBeenCalled();
    expect(stored()).not.toContain(bridge.sealed('accessToken', 'at-late'));
  });

  it('without a refresh token nothing is asked and nothing changes', async () => {
    const store = await loadStore();
    store.getState().setAuth(user, 'at-only', '', 0);
    expect(await store.getState().refreshTokenIfNeeded()).toBe(false);
    expect(bridge.RefreshToken).not.toHaveBeenCalled();
    expect(store.getState()).toMatchObject({ isAuthenticated: true, tokenExpiresAt: null });
  });
});

describe('session check', () => {
  it.each([
    ['ACCOUNT_DISABLED', false, '账号已被禁用，请联系客服', 0],
    ['TOKEN_EXPIRED', true, '', 1],
    ['SESSION_INVALID', true, '', 1],
    ['NETWORK_ERROR', true, '', 0],
  ])('%s', async (code, stillSignedIn, alert, renewals) => {
    const store = await loadStore();
    const { checkSession } = await import('../screens/account/useSessionTasks');
    const { useDialogStore } = await import('./dialogStore');
    store.getState().setAuth(user, 'at-1', 'rt-1', 7200);
    bridge.ValidateSession.mockResolvedValue({
      valid: false,
      code,
      message: code === 'ACCOUNT_DISABLED' ? alert : 'x',
    });
    bridge.RefreshToken.mockResolvedValue({ accessToken: 'at-2', refreshToken: 'rt-2', expiresIn: 7200 });
    await checkSession();
    expect(bridge.ValidateSession).toHaveBeenCalledWith('at-1');
    expect(store.getState().isAuthenticated).toBe(stillSignedIn);
    expect(useDialogStore.getState().message).toBe(alert);
    expect(bridge.RefreshToken).toHaveBeenCalledTimes(renewals);
  });
});
