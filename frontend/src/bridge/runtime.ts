// The call layer between the page and the application, the same over both window shells:
// - native window: JSON messages through a WebKit script message handler, answers and events come
//   back by the shell evaluating window.__tarvioNative.resolve / .event;
// - HTTP shell: calls and emits as POST requests, events as Server-Sent Events.
// Failed calls reject with the error's text as a plain string, never an Error object.

interface NativeHandler {
  postMessage(text: string): void;
}

interface NativeEntry {
  resolve(id: number, ok: boolean, text: string): void;
  event(name: string, text: string): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { tarvio?: NativeHandler } };
    __tarvioNative?: NativeEntry;
  }
}

export type EventCallback = (payload: any) => void;

const TOKEN_KEY = 'tarvio-token';

export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}

function nativeHandler(): NativeHandler | undefined {
  return typeof window === 'undefined' ? undefined : window.webkit?.messageHandlers?.tarvio;
}

export function isNative(): boolean {
  return nativeHandler() !== undefined;
}

// ---- events --------------------------------------------------------------------------------

// Each subscription is its own entry, so the same callback may be subscribed twice and each
// removal only removes its own.
const listeners = new Map<string, Set<{ cb: EventCallback }>>();

function dispatch(name: string, payload: unknown): void {
  const set = listeners.get(name);
  if (!set) return;
  for (const entry of [...set]) {
    try {
      entry.cb(payload);
    } catch (e) {
      console.error(`[bridge] handler of ${name} failed:`, e);
    }
  }
}

// Every subscription receives every event of its name until it is removed; no count limit.
export function subscribe(name: string, cb: EventCallback): () => void {
  const entry = { cb };
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(entry);
  if (!isNative()) ensureStream();
  return () => {
    const s = listeners.get(name);
    if (!s) return;
    s.delete(entry);
    if (s.size === 0) listeners.delete(name);
  };
}

// ---- native window -------------------------------------------------------------------------

let nextCallId = 1;
const pendingCalls = new Map<number, { resolve: (v: unknown) => void; reject: (e: string) => void }>();

function postNative(message: object): void {
  const handler = nativeHandler();
  if (!handler) throw 'native bridge unavailable';
  handler.postMessage(JSON.stringify(message));
}

function parsePayload(text: string): unknown {
  return text === '' ? null : JSON.parse(text);
}

if (typeof window !== 'undefined') {
  window.__tarvioNative = {
    resolve(id, ok, text) {
      const p = pendingCalls.get(id);
      if (!p) return;
      pendingCalls.delete(id);
      if (!ok) {
        p.reject(String(text));
        return;
      }
      try {
        p.resolve(parsePayload(text));
      } catch (e) {
        p.reject(`invalid result: ${errorText(e)}`);
      }
    },
    event(name, text) {
      let payload: unknown;
      try {
        payload = parsePayload(text);
      } catch (e) {
        console.error(`[bridge] invalid payload of ${name}:`, e);
        return;
      }
      dispatch(name, payload);
    },
  };
}

function callNative(name: string, args: unknown[]): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const id = nextCallId++;
    pendingCalls.set(id, { resolve, reject });
    try {
      postNative({ type: 'call', id, name, args });
    } catch (e) {
      pendingCalls.delete(id);
      reject(errorText(e));
    }
  });
}

// ---- HTTP shell ----------------------------------------------------------------------------

let token: string | null = null;

// The address the shell prints carries ?token=; it is read once and kept for the session, so a
// reload without it still works.
function currentToken(): string {
  if (token !== null) return token;
  let found = '';
  try {
    found = new URLSearchParams(window.location.search).get('token') ?? '';
  } catch {
    found = '';
  }
  try {
    if (found) sessionStorage.setItem(TOKEN_KEY, found);
    else found = sessionStorage.getItem(TOKEN_KEY) ?? '';
  } catch {
    // storage unavailable: the cookie set with the page still authorises same-origin requests
  }
  token = found;
  return token;
}

function httpHeaders(): Record<string, string> {
  const h: Record<string, string> = { 'Content-Type': 'application/json' };
  const t = currentToken();
  if (t) h['X-Tarvio-Token'] = t;
  return h;
}

async function postJSON(path: string, body: unknown): Promise<Response> {
  if (exited) throw EXITED_TEXT;
  try {
    return await fetch(path, {
      method: 'POST',
      headers: httpHeaders(),
      body: JSON.stringify(body),
      credentials: 'same-origin',
    });
  } catch (e) {
    connectionFailed();
    throw errorText(e);
  }
}

// ---- the end of the application (HTTP shell) -------------------------------------------------
// Once a close was asked for, the application may end at any moment and the page outlives it.
// When the event stream and the calls then fail and the shell no longer answers at all, the page
// stops talking to it: the stream is closed, calls and emits are refused without a request, and
// the listeners (the root view) show the final state.

export const EXITED_TEXT = '客户端已退出';
const EXIT_PROBES = 3;
const EXIT_PROBE_GAP_MS = 1000;

let exited = false;
let closeRequested = false;
let checkingExit = false;
const exitListeners = new Set<() => void>();

// Told by the close dialog's store whether a close request is open.
export function setCloseRequested(open: boolean): void {
  closeRequested = open;
}

export function applicationExited(): boolean {
  return exited;
}

export function onApplicationExit(cb: () => void): () => void {
  exitListeners.add(cb);
  return () => exitListeners.delete(cb);
}

function connectionFailed(): void {
  if (!closeRequested || exited || checkingExit || isNative()) return;
  checkingExit = true;
  void confirmExit().finally(() => {
    checkingExit = false;
  });
}

// Any answer at all (even an error status) means the shell is still there.
async function shellAnswers(): Promise<boolean> {
  try {
    await fetch('/', { method: 'HEAD', cache: 'no-store', credentials: 'same-origin' });
    return true;
  } catch {
    return false;
  }
}

async function confirmExit(): Promise<void> {
  for (let i = 0; i < EXIT_PROBES; i++) {
    if (i > 0) await new Promise((r) => setTimeout(r, EXIT_PROBE_GAP_MS));
    if (!closeRequested || (await shellAnswers())) return;
  }
  exited = true;
  stream?.close();
  stream = null;
  for (const cb of [...exitListeners]) {
    try {
      cb();
    } catch (e) {
      console.error('[bridge] exit listener failed:', e);
    }
  }
}

async function failureText(res: Response): Promise<string> {
  let text = '';
  try {
    text = await res.text();
  } catch {
    text = '';
  }
  return text ? `HTTP ${res.status}: ${text}` : `HTTP ${res.status}`;
}

async function callHttp(name: string, args: unknown[]): Promise<unknown> {
  const res = await postJSON(`/__tarvio/call/${encodeURIComponent(name)}`, args);
  if (!res.ok) throw await failureText(res);
  let answer: { ok?: boolean; result?: unknown; error?: unknown };
  try {
    answer = await res.json();
  } catch (e) {
    throw `invalid answer: ${errorText(e)}`;
  }
  if (answer.ok) return answer.result ?? null;
  throw typeof answer.error === 'string' ? answer.error : errorText(answer.error);
}

function newPageId(): string {
  try {
    return crypto.randomUUID();
  } catch {
    return `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;
  }
}

// Identifies this page load to the shell: events wait until this page is ready, and a stream that
// reconnects is recognised as belonging to a page that is ready already.
const pageId = newPageId();
let stream: EventSource | null = null;

function ensureStream(): void {
  if (stream || exited || typeof EventSource === 'undefined') return;
  const q = new URLSearchParams({ page: pageId });
  const t = currentToken();
  if (t) q.set('token', t);
  stream = new EventSource(`/__tarvio/events?${q.toString()}`);
  stream.onmessage = (e: MessageEvent) => {
    let msg: { name?: unknown; payload?: unknown };
    try {
      msg = JSON.parse(String(e.data));
    } catch (err) {
      console.error('[bridge] invalid event:', err);
      return;
    }
    if (msg && typeof msg.name === 'string') dispatch(msg.name, msg.payload ?? null);
  };
  stream.onerror = () => connectionFailed();
}

// Emits are sent one after another so the application sees them in the order the page made them.
let emitChain: Promise<unknown> = Promise.resolve();

function emitHttp(name: string, values: unknown[]): Promise<void> {
  const p = emitChain.then(async () => {
    const res = await postJSON(`/__tarvio/emit/${encodeURIComponent(name)}`, values);
    if (!res.ok) throw await failureText(res);
  });
  emitChain = p.catch(() => undefined);
  return p;
}

// ---- the exported calls --------------------------------------------------------------------

export function call<T = unknown>(name: string, ...args: unknown[]): Promise<T> {
  if (exited) return Promise.reject(EXITED_TEXT);
  return (isNative() ? callNative(name, args) : callHttp(name, args)) as Promise<T>;
}

// Emits an event to the application's subscribers; each value is one payload item.
export function emit(name: string, ...values: unknown[]): Promise<void> {
  if (isNative()) {
    try {
      postNative({ type: 'emit', name, args: values });
      return Promise.resolve();
    } catch (e) {
      return Promise.reject(errorText(e));
    }
  }
  return emitHttp(name, values);
}

function sendQuietly(message: object, path: string, body: unknown): void {
  if (exited) return;
  if (isNative()) {
    try {
      postNative(message);
    } catch (e) {
      console.error('[bridge]', errorText(e));
    }
    return;
  }
  postJSON(path, body).catch((e) => console.error('[bridge]', errorText(e)));
}

export function logInfo(message: string): void {
  sendQuietly({ type: 'log', level: 'info', message }, '/__tarvio/log', { level: 'info', message });
}

export function logError(message: string): void {
  sendQuietly({ type: 'log', level: 'error', message }, '/__tarvio/log', { level: 'error', message });
}

// Opens an address in the system browser; rejects with a plain text when the shell cannot (no
// browser could be started, say). The shell answers once the opener failed or is on its way.
export function openURL(url: string): Promise<void> {
  if (isNative()) {
    return new Promise<void>((resolve, reject) => {
      const id = nextCallId++;
      pendingCalls.set(id, { resolve: () => resolve(), reject });
      try {
        postNative({ type: 'openURL', id, url });
      } catch (e) {
        pendingCalls.delete(id);
        reject(errorText(e));
      }
    });
  }
  return postJSON('/__tarvio/open-url', { url }).then(async (res) => {
    if (!res.ok) throw await failureText(res);
  });
}

let readySent = false;

// Tells the shell the page has mounted and subscribed, once per page load; events the application
// emitted before this were held back by the shell and arrive now.
export function signalReady(): void {
  if (readySent) return;
  readySent = true;
  if (!isNative()) ensureStream();
  sendQuietly({ type: 'ready' }, '/__tarvio/ready', { page: pageId });
}
