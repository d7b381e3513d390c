// Toasts of the whole interface (sonner), drawn by <Toasts/> in the frame.
export { toast } from 'sonner';

// "fixed text" followed by the error's message, or by its text when it has no message.
export function failureMessage(prefix: string, e: unknown): string {
  if (e && typeof e === 'object' && 'message' in e && typeof (e as { message: unknown }).message === 'string') {
    return prefix + (e as { message: string }).message;
  }
  return prefix + (typeof e === 'string' ? e : String(e));
}
