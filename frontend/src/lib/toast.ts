// Toasts of the whole interface (sonner), drawn by <Toasts/> in the frame. Every toast goes
// through this wrapper: an error's text may carry a provider's signed address, a key or a password
// relayed by a server, and none of them is shown.
import { toast as sonner } from 'sonner';
import { scrubSecretForms } from './secrets';

type Sonner = typeof sonner;
type Title = Parameters<Sonner>[0];
type Options = Parameters<Sonner>[1];

const clean = (message: Title): Title => (typeof message === 'string' ? scrubSecretForms(message) : message);
const cleanOptions = (options: Options): Options =>
  options && typeof options.description === 'string'
    ? { ...options, description: scrubSecretForms(options.description) }
    : options;

type Kind = 'success' | 'info' | 'warning' | 'error' | 'message' | 'loading';
// Looked up at each call, so a replaced sonner (tests mock it) is the one that shows the toast.
// The caller's arguments as they came, only their texts scrubbed (no options where none were given).
const shown =
  (kind: Kind) =>
  (message: Title, ...options: [Options?]): string | number =>
    sonner[kind](clean(message), ...(options.map(cleanOptions) as [Options?]));

// Toasts with a text only: sonner's custom and promise toasts take their content from the
// caller's components and functions, which this wrapper cannot read, so they are not offered.
export type Toast = ((message: Title, options?: Options) => string | number) & Omit<Sonner, 'custom' | 'promise'>;

export const toast: Toast = Object.assign(
  (message: Title, ...options: [Options?]) => sonner(clean(message), ...(options.map(cleanOptions) as [Options?])),
  {
    success: shown('success'),
    info: shown('info'),
    warning: shown('warning'),
    error: shown('error'),
    message: shown('message'),
    loading: shown('loading'),
    dismiss: (...id: [(string | number)?]) => sonner.dismiss(...id),
    getHistory: () => sonner.getHistory(),
    getToasts: () => sonner.getToasts(),
  },
);

// "fixed text" followed by the error's message, or by its text when it has no message.
export function failureMessage(prefix: string, e: unknown): string {
  if (e && typeof e === 'object' && 'message' in e && typeof (e as { message: unknown }).message === 'string') {
    return prefix + (e as { message: string }).message;
  }
  return prefix + (typeof e === 'string' ? e : String(e));
}

// One toast per piece of work. While the work runs its toast says so with a spinner (never the
// success mark: nothing has succeeded yet); its result is written into the same toast, so "started"
// never stays beside "done". A work whose end is only seen from outside (a service that comes up)
// gives a limit after which the waiting toast goes quietly; the status on screen says the rest.
const running = new Map<string, ReturnType<typeof setTimeout> | null>();

export function showProgress(id: string, text: string, limitMs?: number): void {
  const timer = running.get(id);
  if (timer) clearTimeout(timer);
  toast.loading(text, { id });
  running.set(
    id,
    limitMs === undefined
      ? null
      : setTimeout(() => {
          running.delete(id);
          toast.dismiss(id);
        }, limitMs),
  );
}

export function progressShown(id: string): boolean {
  return running.has(id);
}

function forget(id: string): void {
  const timer = running.get(id);
  if (timer) clearTimeout(timer);
  running.delete(id);
}

type ResultKind = 'success' | 'error' | 'info';

// The work's result in place of its progress (a new toast when none is shown).
export function showResult(
  id: string,
  kind: ResultKind,
  text: string,
  options: Omit<Parameters<typeof toast.success>[1] & object, 'id'> = {},
): void {
  forget(id);
  toast[kind](text, { ...options, id });
}

// The result only when the work's progress is still shown (the user started it from this page
// and it is not answered yet); true when it was.
export function endProgress(id: string, kind: ResultKind, text: string): boolean {
  if (!running.has(id)) return false;
  showResult(id, kind, text);
  return true;
}

// The progress goes without a result (the work was dropped).
export function dropProgress(id: string): void {
  if (!running.has(id)) return;
  forget(id);
  toast.dismiss(id);
}

// How long the toast of a service start waits for the service to come up before it goes quietly.
export const SERVICE_START_LIMIT_MS = 180_000;

// A service start under its progress toast, which the screen's readiness check turns into the
// result (endProgress); a start that finds no program says so in the same toast, and a failure
// takes the toast away for the caller's own words.
export async function startWithProgress(
  id: string,
  text: string,
  launch: () => Promise<boolean>,
  notFound: string,
): Promise<void> {
  showProgress(id, text, SERVICE_START_LIMIT_MS);
  let ok = false;
  try {
    ok = await launch();
  } catch (e) {
    dropProgress(id);
    throw e;
  }
  if (!ok) showResult(id, 'error', notFound);
}
