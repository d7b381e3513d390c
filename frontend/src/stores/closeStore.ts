// Mirror of the application's close view. The store moves ahead of the application when the user
// answers; applySnapshot keeps older snapshots of the same request from reopening the dialog.
import { create } from 'zustand';
import { emit } from '../bridge';
import { errorText, setCloseRequested } from '../bridge/runtime';

export type ClosePhase = 'idle' | 'confirm' | 'stopping' | 'failed';

export interface CloseView {
  requestId: number;
  revision: number;
  phase: ClosePhase | string;
  services: Record<string, string>;
  error: string;
  // How long the stop had been running when the view was sent, and its time limit (milliseconds;
  // 0 when unknown). Older applications send neither.
  elapsedMs?: number;
  deadlineMs?: number;
}

interface CloseState extends CloseView {
  // Page clock (Date.now()) at which the current stop began, 0 outside "stopping".
  stoppingSince: number;
  applySnapshot: (view: Partial<CloseView> | null | undefined) => void;
  confirm: () => Promise<void>;
  cancel: () => Promise<void>;
}

export const WAITING_TEXT = '等待关闭…';
export const AI_SERVICE_NAME = '视频翻译服务';
export const DH_SERVICE_NAME = '数字人对口型服务';

function normalise(view: Partial<CloseView>): CloseView {
  const services: Record<string, string> = {};
  if (view.services && typeof view.services === 'object') {
    for (const [k, v] of Object.entries(view.services)) services[k] = typeof v === 'string' ? v : String(v);
  }
  return {
    requestId: typeof view.requestId === 'number' ? view.requestId : 0,
    revision: typeof view.revision === 'number' ? view.revision : 0,
    phase: typeof view.phase === 'string' && view.phase ? view.phase : 'idle',
    services,
    error: typeof view.error === 'string' ? view.error : '',
    elapsedMs: finiteMs(view.elapsedMs),
    deadlineMs: finiteMs(view.deadlineMs),
  };
}

const finiteMs = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);

// When the stop began on the page's clock: kept while the same stop goes on, so a snapshot without
// a time does not restart the count.
function stopStart(current: CloseState, next: CloseView): number {
  if (next.phase !== 'stopping') return 0;
  if (next.elapsedMs) return Date.now() - next.elapsedMs;
  if (current.phase === 'stopping' && current.requestId === next.requestId && current.stoppingSince) return current.stoppingSince;
  return Date.now();
}

// Whether the store should take a snapshot, given what it holds now.
export function acceptsSnapshot(current: CloseView, next: CloseView): boolean {
  if (next.revision < current.revision) return false;
  if (next.phase === 'confirm' && next.requestId === current.requestId) {
    if (current.phase === 'stopping') return false;
    if (current.phase === 'idle' && next.revision === current.revision) return false;
  }
  return true;
}

export const useCloseStore = create<CloseState>((set, get) => ({
  requestId: 0,
  revision: -1,
  phase: 'idle',
  services: {},
  error: '',
  elapsedMs: 0,
  deadlineMs: 0,
  stoppingSince: 0,

  applySnapshot: (view) => {
    if (!view || typeof view !== 'object') return;
    const next = normalise(view);
    const current = get();
    if (!acceptsSnapshot(current, next)) return;
    set({ ...next, stoppingSince: stopStart(current, next) });
  },

  confirm: async () => {
    const { phase, requestId } = get();
    if (phase !== 'confirm') return;
    // Both services in the order the application reports them (ascending UTF-8 bytes).
    set({
      phase: 'stopping',
      services: { [DH_SERVICE_NAME]: WAITING_TEXT, [AI_SERVICE_NAME]: WAITING_TEXT },
      error: '',
      stoppingSince: Date.now(),
    });
    try {
      await emit('app:close-response', requestId, 'confirm');
    } catch (e) {
      set({ phase: 'failed', error: `无法提交关闭请求，客户端未退出：${errorText(e)}`, stoppingSince: 0 });
    }
  },

  cancel: async () => {
    const { phase, requestId } = get();
    if (phase !== 'confirm' && phase !== 'failed') return;
    set({ phase: 'idle' });
    try {
      await emit('app:close-response', requestId, 'cancel');
    } catch (e) {
      set({ phase: 'failed', error: `无法取消关闭请求：${errorText(e)}` });
    }
  },
}));

// While a close request is open, a connection that fails for good means the application has ended.
useCloseStore.subscribe((s) => setCloseRequested(s.phase !== 'idle'));
