// The local AI server's status as the frame shows it: aiserver:status events plus a readiness
// check at start and every 5 s. While this page's own start of the server runs, only that start
// decides between online and offline: an earlier start (from before a reload of the page, say)
// still ends with its own time-out event, which must not turn the badge offline under a start
// that is still waiting.
import { toast } from '../lib/toast';
import { create } from 'zustand';
import { CheckAIServiceReady, LaunchAIServer } from '../bridge';
import { errorText } from '../bridge/runtime';
import {
  AI_CHECK_TEXTS,
  CHECK_INTERVAL_MS,
  afterInitialCheck,
  afterPeriodicCheck,
  afterSkippedCheck,
  mapAIServerStatus,
  periodicCheckWanted,
  type ServiceState,
} from '../lib/serviceStatus';

// The launch's own failure text when the server did not answer in time.
export const LAUNCH_TIMEOUT_ERROR = 'AI 服务启动后未能在规定时间内就绪';
const TIMEOUT_MESSAGE = 'AI 服务启动超时，请检查服务状态';

interface AIServiceStatusState extends ServiceState {
  // Number of this page's starts still waiting for their answer.
  launching: number;
  applyEvent: (payload: unknown) => void;
  // Starts the server (LaunchAIServer) and lets its answer decide the status.
  launch: () => Promise<boolean>;
  // Runs the checks until the returned function is called.
  startChecks: () => () => void;
}

async function askReady(): Promise<boolean> {
  try {
    return (await CheckAIServiceReady()) === true;
  } catch {
    return false;
  }
}

export const useAIServiceStatusStore = create<AIServiceStatusState>((set, get) => ({
  status: 'unknown',
  message: '',
  failures: 0,
  launching: 0,

  applyEvent: (payload) => {
    const p = payload && typeof payload === 'object' ? (payload as Record<string, unknown>) : {};
    const status = mapAIServerStatus(p.status);
    if (get().launching > 0 && (status === 'timeout' || status === 'error')) return;
    const message = typeof p.message === 'string' && p.message ? p.message : get().message;
    set({ status, message });
  },

  launch: async () => {
    set((s) => ({ launching: s.launching + 1 }));
    try {
      const ok = await LaunchAIServer();
      set((s) => ({
        launching: s.launching - 1,
        ...(ok ? { status: 'ready', message: AI_CHECK_TEXTS.ready, failures: 0 } : {}),
      }));
      return ok;
    } catch (e) {
      const text = errorText(e);
      set((s) => ({
        launching: s.launching - 1,
        ...(text === LAUNCH_TIMEOUT_ERROR
          ? { status: 'timeout', message: TIMEOUT_MESSAGE }
          : { status: 'error', message: text || s.message }),
      }));
      throw e;
    }
  },

  startChecks: () => {
    let stopped = false;
    let busy = false;
    const current = (): ServiceState => {
      const { status, message, failures } = get();
      return { status, message, failures };
    };
    void askReady().then((ready) => {
      if (!stopped) set(afterInitialCheck(current(), ready, AI_CHECK_TEXTS));
    });
    const timer = setInterval(() => {
      if (stopped || busy) return;
      if (!periodicCheckWanted(current())) {
        set(afterSkippedCheck(current()));
        return;
      }
      busy = true;
      void askReady().then((ready) => {
        busy = false;
        if (stopped) return;
        // The status may have moved to "starting" while the check ran.
        if (!periodicCheckWanted(current())) return;
        set(afterPeriodicCheck(current(), ready, AI_CHECK_TEXTS));
      });
    }, CHECK_INTERVAL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  },
}));

// Starts the server under a loading toast that turns into `success` as soon as the status reads
// ready (the badge says "在线" then), not only when the start call itself returns later; false
// from the start turns it into `notFound`. A thrown failure is the caller's to show.
export async function launchWithToast(id: string | number, success: string, notFound: string): Promise<boolean> {
  let settled = false;
  const settle = () => {
    if (settled) return;
    settled = true;
    toast.success(success, { id });
  };
  const stop = useAIServiceStatusStore.subscribe((s, before) => {
    if (s.status === 'ready' && before.status !== 'ready') settle();
  });
  try {
    const ok = await useAIServiceStatusStore.getState().launch();
    if (ok) settle();
    else if (!settled) toast.error(notFound, { id });
    return ok;
  } finally {
    stop();
  }
}
