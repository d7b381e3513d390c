// The root view's session tasks while a backend is configured: entering the cloud session once per
// run for a signed-in user, checking the session at once and every five minutes, renewing the
// access token before it expires, taking over tokens the connection monitor renewed, and keeping
// the account data fresh.
import { useEffect } from 'react';
import { SwitchToRemoteServiceWithRefresh, ValidateSession, subscribe } from '../../bridge';
import { errorText } from '../../bridge/runtime';
import { SESSION_CHECK_INTERVAL_MS, scheduleRenewal } from '../../lib/sessionTimers';
import { showAlert } from '../../stores/dialogStore';
import { useAccountStore } from '../../stores/accountStore';

const DEFAULT_INVALID_MESSAGE = '会话已失效，请重新登录';
const RENEWABLE_CODES = new Set(['TOKEN_EXPIRED', 'TOKEN_INVALID', 'SESSION_INVALID']);

// Once per page load, also under the development double mount.
let restoreDone = false;

// For tests: a new run.
export function resetSessionRestoreForTests(): void {
  restoreDone = false;
}

async function restoreCloudSession(accessToken: string, refreshToken: string): Promise<void> {
  try {
    await SwitchToRemoteServiceWithRefresh(accessToken, refreshToken || '');
    console.info('[App] Restored cloud AI session on startup');
  } catch (e) {
    // The store stays signed in; an invalid session is caught by the session check.
    console.warn('[App] Failed to restore cloud AI session:', errorText(e));
  }
}

// One session check: the backend's verdict on the current access token and what follows from it.
export async function checkSession(): Promise<void> {
  const { isAuthenticated, accessToken } = useAccountStore.getState();
  if (!isAuthenticated || !accessToken) return;
  try {
    const verdict = await ValidateSession(accessToken);
    // The session moved on while the check ran (signed out, renewed): this verdict is stale.
    if (useAccountStore.getState().accessToken !== accessToken || verdict.valid) return;
    const code = verdict.code ?? '';
    const message = verdict.message || DEFAULT_INVALID_MESSAGE;
    if (code === 'ACCOUNT_DISABLED') {
      await useAccountStore.getState().logout();
      void showAlert(message);
    } else if (RENEWABLE_CODES.has(code)) {
      await useAccountStore.getState().refreshTokenIfNeeded();
    }
  } catch (e) {
    console.warn('[Auth] Session check failed:', errorText(e));
  }
}

export function useSessionTasks(enabled: boolean): void {
  const signedIn = useAccountStore((s) => s.isAuthenticated && !!s.accessToken);
  const accessToken = useAccountStore((s) => s.accessToken);
  const refreshToken = useAccountStore((s) => s.refreshToken);
  const tokenExpiresAt = useAccountStore((s) => s.tokenExpiresAt);
  const active = enabled && signedIn;

  // Entering the cloud session, the first time this run sees a signed-in user.
  useEffect(() => {
    if (!active || restoreDone) return;
    restoreDone = true;
    const s = useAccountStore.getState();
    void restoreCloudSession(s.accessToken, s.refreshToken);
  }, [active]);

  // Account data whenever a user is signed in.
  useEffect(() => {
    if (active) void useAccountStore.getState().refreshUserData();
  }, [active]);

  // The session check: at once, then every five minutes, never two at a time.
  useEffect(() => {
    if (!active) return;
    let running = false;
    const run = async () => {
      if (running) return;
      running = true;
      try {
        await checkSession();
      } finally {
        running = false;
      }
    };
    void run();
    const timer = setInterval(() => void run(), SESSION_CHECK_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [active]);

  // The renewal timer, set again whenever the tokens or their expiry change.
  useEffect(() => {
    if (!active) return;
    return scheduleRenewal(tokenExpiresAt, () => void useAccountStore.getState().refreshTokenIfNeeded());
  }, [active, accessToken, refreshToken, tokenExpiresAt]);

  // Tokens the connection monitor renewed; they carry no expiry, so the stored one stays.
  useEffect(() => {
    if (!enabled) return;
    return subscribe('connection:tokenRefreshed', (p) => {
      const payload = (p && typeof p === 'object' ? p : {}) as Record<string, unknown>;
      const access = typeof payload.accessToken === 'string' ? payload.accessToken : '';
      const refresh = typeof payload.refreshToken === 'string' ? payload.refreshToken : '';
      if (!access || !refresh || !useAccountStore.getState().isAuthenticated) return;
      useAccountStore.getState().setTokens(access, refresh);
    });
  }, [enabled]);
}
