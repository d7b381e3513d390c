// The local AI server's status as the frame shows it: aiserver:status events plus a readiness
// check at start and every 5 s.
import { create } from 'zustand';
import { CheckAIServiceReady } from '../bridge';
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

interface AIServiceStatusState extends ServiceState {
  applyEvent: (payload: unknown) => void;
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

  applyEvent: (payload) => {
    const p = payload && typeof payload === 'object' ? (payload as Record<string, unknown>) : {};
    const message = typeof p.message === 'string' && p.message ? p.message : get().message;
    set({ status: mapAIServerStatus(p.status), message });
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
