// The shared alert and confirmation dialog: one at a time, answered through a promise.
import { create } from 'zustand';

type DialogType = '' | 'alert' | 'confirm';

interface DialogState {
  type: DialogType;
  message: string;
  resolve: ((answer: boolean) => void) | null;
  showAlert: (message: string) => Promise<boolean>;
  showConfirm: (message: string) => Promise<boolean>;
  close: (answer: boolean) => void;
}

export const useDialogStore = create<DialogState>((set, get) => {
  const open = (type: DialogType, message: string) =>
    new Promise<boolean>((resolve) => {
      // A dialog that is replaced answers false, so no caller waits forever.
      get().resolve?.(false);
      set({ type, message, resolve });
    });
  return {
    type: '',
    message: '',
    resolve: null,
    showAlert: (message) => open('alert', message),
    showConfirm: (message) => open('confirm', message),
    close: (answer) => {
      const resolve = get().resolve;
      set({ type: '', message: '', resolve: null });
      resolve?.(answer);
    },
  };
});

export const showAlert = (message: string) => useDialogStore.getState().showAlert(message);
export const showConfirm = (message: string) => useDialogStore.getState().showConfirm(message);
