// Shared by every screen that lists providers or models: `revision` goes up whenever a provider
// kind was validated and saved, and every provider-dependent list reloads on it.
import { create } from 'zustand';

interface ProviderDialogState {
  revision: number;
  isOpen: boolean;
  requestedProvider: string;
  configured: () => void;
  open: (provider?: string) => void;
  close: () => void;
}

export const useProviderDialogStore = create<ProviderDialogState>((set) => ({
  revision: 0,
  isOpen: false,
  requestedProvider: '',
  configured: () => set((s) => ({ revision: s.revision + 1 })),
  open: (provider = '') => set({ isOpen: true, requestedProvider: provider }),
  close: () => set({ isOpen: false }),
}));
