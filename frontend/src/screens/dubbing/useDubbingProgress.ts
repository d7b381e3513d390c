// Polls the local AI server's dubbing progress while a run goes: at once and then every interval,
// through a follower that ignores a review status left from an earlier run and stops at the first
// one of this run.
import { useEffect, useState } from 'react';
import { GetAIProgress } from '../../bridge';
import { errorText } from '../../bridge/runtime';
import { ProgressFollower, type ProgressReading } from './dubbingLogic';

export interface DubbingProgress {
  reading: ProgressReading | null;
  error: string;
}

export function useDubbingProgress(active: boolean, intervalMs: number): DubbingProgress {
  const [state, setState] = useState<DubbingProgress>({ reading: null, error: '' });
  useEffect(() => {
    if (!active) {
      setState({ reading: null, error: '' });
      return;
    }
    const follower = new ProgressFollower();
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tick = async () => {
      try {
        const r = await GetAIProgress('cloning');
        if (stopped) return;
        const shown = follower.take({ status: r.status, progress: r.progress, message: r.message });
        if (shown) setState({ reading: shown, error: '' });
        else setState((s) => (s.error ? { ...s, error: '' } : s));
      } catch (e) {
        if (stopped) return;
        setState((s) => ({ ...s, error: errorText(e) || '进度查询失败' }));
      }
      if (!stopped && !follower.done) timer = setTimeout(() => void tick(), intervalMs);
    };
    void tick();
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
    };
  }, [active, intervalMs]);
  return state;
}
