// Mirror of the application's close view. The store moves ahead of the application when the user
// answers; applySnapshot keeps older snapshots of the same request from reopening the dialog.
import { create } from 'zustand';
import { emit } from '../bridge';
import { errorText } from '../bridge/runtime';

export type ClosePhase = 'idle' | 'confirm' | 'stopping' | 'failed';

export interface CloseView {
  requestId: number;
  revision: number;
  phase: ClosePhase | string;
  services: Record<string, string>;
  error: string;
}

interface CloseState extends CloseView {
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
  };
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

  applySnapshot: (view) => {
    if (!view || typeof view !== 'object') return;
    const next = normalise(view);
    if (!acceptsSnapshot(get(), next)) return;
    set(next);
  },

  confirm: async () => {
    const { phase, requestId } = get();
    if (phase !== 'confirm') return;
    // Both services in the order the application reports them (ascending UTF-8 bytes).
    set({ phase: 'stopping', services: { [DH_SERVICE_NAME]: WAITING_TEXT, [AI_SERVICE_NAME]: WAITING_TEXT }, error: '' });
    try {
      await emit('app:close-response', requestId, 'confirm');
    } catch (e) {
      set({ phase: 'failed', error: `无法提交关闭请求，客户端未退出：${errorText(e)}` });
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
