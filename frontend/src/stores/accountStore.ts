// Stand-in for the account store of the account subsystem, which does not exist yet: it reports
// the user as signed in with no stored tokens, so the frame's sign-in gate opens the main view and
// no cloud session is restored. The real store (persisted under "kestrivo-auth-prod") replaces it.
import { create } from 'zustand';

export interface AccountUser {
  nickname: string;
}

interface AccountState {
  isLoggedIn: boolean;
  accessToken: string;
  refreshToken: string;
  user: AccountUser | null;
  // Validation of the stored sign-in and refresh of its tokens; nothing to keep up here.
  startSessionUpkeep: () => () => void;
  refreshAccountData: () => Promise<void>;
  setTokens: (accessToken: string, refreshToken: string) => void;
}

export const ACCOUNT_STANDIN = true;

export const useAccountStore = create<AccountState>((set) => ({
  isLoggedIn: true,
  accessToken: '',
  refreshToken: '',
  user: null,
  startSessionUpkeep: () => () => {},
  refreshAccountData: async () => {},
  setTokens: (accessToken, refreshToken) => set({ accessToken, refreshToken }),
}));
