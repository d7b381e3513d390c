// Covers the main layout until the backend has answered once: while the first probe runs, and
// for as long as probes fail (one every 10 s, or at once with "刷新重试"). After the first answer it
// probes no more; a later outage is reported by the forced-logout dialog and the session check.
import { useCallback, useEffect, useRef, useState } from 'react';
import { WifiOff } from 'lucide-react';
import { PingBackendServer } from '../../bridge';
import { Button, Dialog, Spinner } from '../../components/ui';

export const PROBE_INTERVAL_MS = 10_000;

type Reachability = 'checking' | 'unreachable' | 'reachable';

async function probe(): Promise<boolean> {
  try {
    return (await PingBackendServer()) === true;
  } catch {
    return false;
  }
}

export default function NetworkOverlay() {
  const [state, setState] = useState<Reachability>('checking');
  const [probing, setProbing] = useState(true);
  const inFlight = useRef(false);
  const done = useRef(false);
  const retryRef = useRef<HTMLButtonElement>(null);

  const runProbe = useCallback(async () => {
    if (inFlight.current || done.current) return;
    inFlight.current = true;
    setProbing(true);
    const ok = await probe();
    inFlight.current = false;
    setProbing(false);
    if (ok) done.current = true;
    setState(ok ? 'reachable' : 'unreachable');
  }, []);

  useEffect(() => {
    done.current = false;
    void runProbe();
    const timer = setInterval(() => {
      if (done.current) clearInterval(timer);
      else void runProbe();
    }, PROBE_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [runProbe]);

  if (state === 'reachable') return null;
  const checking = state === 'checking' || probing;

  const title = checking ? '正在检测网络连接...' : '网络连接异常';

  // A modal without a way to close it: the main layout stays out of reach until the backend answers.
  return (
    <Dialog
      open
      role="alertdialog"
      header="hidden"
      title={title}
      layer="z-[80]"
      width="max-w-sm"
      bodyClassName="px-8 py-8 text-center"
      testId="network-overlay"
      initialFocus={retryRef}
    >
      <div className="mx-auto mb-4 flex h-14 w-14 items-center justify-center rounded-full bg-accent-soft">
        {checking ? <Spinner className="h-7 w-7 text-accent" /> : <WifiOff className="h-7 w-7 text-amber-500" aria-hidden="true" />}
      </div>
      {/* The dialog's name already says this to assistive technology. */}
      <p aria-hidden="true" className="text-base font-semibold text-ink">
        {title}
      </p>
      <p className="mt-2 text-sm text-ink-2">{checking ? '正在尝试连接服务器，请稍候' : '无法连接到服务器，请检查您的网络连接'}</p>
      {state === 'unreachable' && (
        <Button ref={retryRef} variant="primary" className="mt-6 w-full" disabled={probing} onClick={() => void runProbe()}>
          {probing ? (
            <>
              <Spinner /> 检测中...
            </>
          ) : (
            '刷新重试'
          )}
        </Button>
      )}
    </Dialog>
  );
}
