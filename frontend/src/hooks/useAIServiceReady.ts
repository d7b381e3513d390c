// Whether the local AI server answers: true, false, or undefined before the first answer and
// while disabled. Asks at once, every 5 s, and whenever the frame's AI server status changes.
import { useEffect, useRef, useState } from 'react';
import { CheckAIServiceReady } from '../bridge';
import { useAIServiceStatusStore } from '../stores/aiServiceStatusStore';

const READY_POLL_MS = 5000;

export function useAIServiceReady(enabled: boolean): boolean | undefined {
  const [ready, setReady] = useState<boolean | undefined>(undefined);
  const serverStatus = useAIServiceStatusStore((s) => s.status);
  const running = useRef(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    if (!enabled) {
      setReady(undefined);
      return;
    }
    let stopped = false;
    const ask = async () => {
      if (running.current) return;
      running.current = true;
      let answer = false;
      try {
        answer = (await CheckAIServiceReady()) === true;
      } catch {
        answer = false;
      }
      running.current = false;
      if (!stopped && alive.current) setReady(answer);
    };
    void ask();
    const timer = setInterval(() => void ask(), READY_POLL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [enabled, serverStatus]);

  return enabled ? ready : undefined;
}
