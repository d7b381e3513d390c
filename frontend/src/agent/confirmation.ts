// The confirmation gate's question, on the interface's shared confirmation dialog. When the prompt
// ends while the question is open (pause, reset, another task) the dialog is closed as a refusal.
import { showConfirm, useDialogStore } from '../stores/dialogStore';
import type { ConfirmOptions } from './guard';

export function confirmWithDialog(message: string, signal: AbortSignal, options?: ConfirmOptions): Promise<boolean> {
  if (signal.aborted) return Promise.resolve(false);
  return new Promise<boolean>((resolve) => {
    const answer = showConfirm(message, { refuseByDefault: !!options?.refuseByDefault });
    // The dialog's own answer function tells our question from a later one.
    const ours = useDialogStore.getState().resolve;
    const withdraw = () => {
      if (ours && useDialogStore.getState().resolve === ours) useDialogStore.getState().close(false);
      resolve(false);
    };
    signal.addEventListener('abort', withdraw, { once: true });
    void answer.then((allowed) => {
      signal.removeEventListener('abort', withdraw);
      resolve(allowed && !signal.aborted);
    });
  });
}
