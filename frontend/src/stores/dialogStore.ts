// The shared alert and confirmation dialog: one at a time, answered through a promise.
import { create } from 'zustand';

type DialogType = '' | 'alert' | 'confirm';

export interface ConfirmDialogOptions {
  // The question deletes, clears or installs something: focus starts on "取消", so Enter alone
  // refuses.
  refuseByDefault?: boolean;
}

interface DialogState {
  type: DialogType;
  message: string;
  refuseByDefault: boolean;
  resolve: ((answer: boolean) => void) | null;
  showAlert: (message: string) => Promise<boolean>;
  showConfirm: (message: string, options?: ConfirmDialogOptions) => Promise<boolean>;
  close: (answer: boolean) => void;
}

export const useDialogStore = create<DialogState>((set, get) => {
  const open = (type: DialogType, message: string, refuseByDefault = false) =>
    new Promise<boolean>((resolve) => {
      // A dialog that is replaced answers false, so no caller waits forever.
      get().resolve?.(false);
      set({ type, message, refuseByDefault, resolve });
    });
  return {
    type: '',
    message: '',
    refuseByDefault: false,
    resolve: null,
    showAlert: (message) => open('alert', message),
    showConfirm: (message, options) => open('confirm', message, !!options?.refuseByDefault),
    close: (answer) => {
      const resolve = get().resolve;
      set({ type: '', message: '', refuseByDefault: false, resolve: null });
      resolve?.(answer);
    },
  };
});

export const showAlert = (message: string) => useDialogStore.getState().showAlert(message);
export const showConfirm = (message: string, options?: ConfirmDialogOptions) =>
  useDialogStore.getState().showConfirm(message, options);

// The question before something is deleted for good: Enter alone keeps it.
export const confirmDeletion = (message: string) => showConfirm(message, { refuseByDefault: true });
