// The signed-in session of the backend account, kept across restarts under "kestrivo-auth-prod".
// The two tokens are stored only in the protected form the application makes of them; see
// protectedStorage.ts.
//
// Without a configured backend there is no account at all: the interface runs as the local user
// and none of this store's operations is used.
import { create } from 'zustand';
import { persist } from 'zustand/middleware';
import {
  GetCredits,
  IsBackendConfigured,
  RefreshToken,
  SwitchToLocalService,
  UpdateConnectionTokens,
  type User,
  type UserCredits,
} from '../bridge';
import { errorText } from '../bridge/runtime';
import { cloudEnabled } from '../lib/featureFlags';
import { protectedStorage } from './protectedStorage';

export const AUTH_STORE_KEY = 'kestrivo-auth-prod';

export type { User, UserCredits };

interface PersistedSession {
  isAuthenticated: boolean;
  user: User | null;
  accessToken: string;
  refreshToken: string;
  // When the access token expires (ms since the epoch), or null when unknown.
  tokenExpiresAt: number | null;
}

export interface AccountState extends PersistedSession {
  credits: UserCredits | null;
  // Whether the application has a backend at all; null until it has answered.
  backendConfigured: boolean | null;
  // The kept session has been read back (or found absent or unreadable).
  hydrated: boolean;

  setAuth: (user: User, accessToken: string, refreshToken: string, expiresIn?: number) => void;
  setTokens: (accessToken: string, refreshToken: string, expiresIn?: number) => void;
  logout: () => Promise<void>;
  refreshUserData: () => Promise<void>;
  refreshTokenIfNeeded: () => Promise<boolean>;
  hasEnoughCredits: () => boolean;
  detectBackend: () => Promise<void>;
}

const signedOut: PersistedSession = {
  isAuthenticated: false,
  user: null,
  accessToken: '',
  refreshToken: '',
  tokenExpiresAt: null,
};

const expiryFrom = (expiresIn: number | undefined, now: number): number | null =>
  typeof expiresIn === 'number' && Number.isFinite(expiresIn) && expiresIn > 0 ? now + expiresIn * 1000 : null;

export const sessionStorageForAuth = protectedStorage<PersistedSession>({
  secretFields: ['accessToken', 'refreshToken'],
  withoutSecrets: () => ({ ...signedOut }),
});

// One renewal at a time: a second request while one runs waits for the same answer, so the same
// refresh token is never spent twice.
let renewal: Promise<boolean> | null = null;

const DETECT_RETRY_DELAYS_MS = [250, 1000, 2000];

export const useAccountStore = create<AccountState>()(
  persist(
    (set, get) => ({
      ...signedOut,
      credits: null,
      backendConfigured: null,
      hydrated: false,

      setAuth: (user, accessToken, refreshToken, expiresIn) =>
        set({
          isAuthenticated: true,
          user,
          accessToken,
          refreshToken,
          tokenExpiresAt: expiryFrom(expiresIn, Date.now()),
        }),

      setTokens: (accessToken, refreshToken, expiresIn) => {
        const expiry = expiryFrom(expiresIn, Date.now());
        set(expiresIn !== undefined ? { accessToken, refreshToken, tokenExpiresAt: expiry } : { accessToken, refreshToken });
        UpdateConnectionTokens(accessToken, refreshToken).catch((e) =>
          console.warn('[Auth] Handing the renewed tokens to the application failed:', errorText(e)),
        );
      },

      logout: async () => {
        try {
          await SwitchToLocalService();
        } catch (e) {
          console.warn('[Auth] Leaving the cloud session failed:', errorText(e));
        }
        set({ ...signedOut, credits: null });
      },

      refreshUserData: async () => {
        const { isAuthenticated, accessToken } = get();
        if (!isAuthenticated || !accessToken) return;
        if (!cloudEnabled) {
          set({ credits: null });
          return;
        }
        try {
          const credits = await GetCredits(accessToken);
          if (get().accessToken === accessToken) set({ credits });
        } catch (e) {
          console.warn('[Auth] Reading the credits failed:', errorText(e));
        }
      },

      refreshTokenIfNeeded: () => {
        const { isAuthenticated, refreshToken } = get();
        if (!isAuthenticated || !refreshToken) return Promise.resolve(false);
        if (renewal) return renewal;
        renewal = (async () => {
          try {
            const tokens = await RefreshToken(refreshToken);
            // Signed out or renewed elsewhere meanwhile: this answer no longer belongs here.
            if (!get().isAuthenticated || get().refreshToken !== refreshToken) return false;
            set({
              accessToken: tokens.accessToken,
              refreshToken: tokens.refreshToken,
              tokenExpiresAt: expiryFrom(tokens.expiresIn, Date.now()),
            });
            UpdateConnectionTokens(tokens.accessToken, tokens.refreshToken).catch((e) =>
              console.warn('[Auth] Handing the renewed tokens to the application failed:', errorText(e)),
            );
            return true;
          } catch (e) {
            console.warn('[Auth] Renewing the session failed:', errorText(e));
            if (get().isAuthenticated && get().refreshToken === refreshToken) await get().logout();
            return false;
          } finally {
            renewal = null;
          }
        })();
        return renewal;
      },

      hasEnoughCredits: () => cloudEnabled,

      detectBackend: async () => {
        // The answer comes from the application itself, so a failure means its bridge is not up
        // yet: ask again a few times. Should it stay unknown, the user goes on as the local user:
        // a sign-in screen in front of an application without a backend would be a dead end,
        // while the local user can do nothing here that needs the backend.
        for (let attempt = 0; ; attempt++) {
          try {
            const configured = await IsBackendConfigured();
            set({ backendConfigured: configured === true });
            return;
          } catch (e) {
            if (attempt >= DETECT_RETRY_DELAYS_MS.length) {
              console.warn('[Auth] Could not learn whether a backend is configured; going on as the local user:', errorText(e));
              set({ backendConfigured: false });
              return;
            }
          }
          await new Promise((r) => setTimeout(r, DETECT_RETRY_DELAYS_MS[attempt]));
        }
      },
    }),
    {
      name: AUTH_STORE_KEY,
      version: 0,
      storage: sessionStorageForAuth,
      partialize: (s): PersistedSession => ({
        isAuthenticated: s.isAuthenticated,
        user: s.user,
        accessToken: s.accessToken,
        refreshToken: s.refreshToken,
        tokenExpiresAt: s.tokenExpiresAt,
      }),
      // Only the session's own fields come back; a stored record without both a user and an
      // access token is no session.
      merge: (persisted, current) => {
        const p = (persisted ?? {}) as Partial<PersistedSession>;
        const session: PersistedSession = {
          isAuthenticated: p.isAuthenticated === true && !!p.accessToken && !!p.user,
          user: p.user ?? null,
          accessToken: typeof p.accessToken === 'string' ? p.accessToken : '',
          refreshToken: typeof p.refreshToken === 'string' ? p.refreshToken : '',
          tokenExpiresAt: typeof p.tokenExpiresAt === 'number' ? p.tokenExpiresAt : null,
        };
        return session.isAuthenticated ? { ...current, ...session } : { ...current, ...signedOut };
      },
      onRehydrateStorage: () => () => {
        sessionStorageForAuth.enableWrites();
        useAccountStore.setState({ hydrated: true });
      },
    },
  ),
);
