// The close confirmation: mirrors the application's close view and answers it. Always mounted,
// above every other layer, signed in or not.
import { useEffect, useRef, useState } from 'react';
import { AlertTriangle, Info, Loader2 } from 'lucide-react';
import { emit, subscribe } from '../bridge';
import { CLOSED_TEXT, STOP_INCOMPLETE_TEXT, describeStopFailures, waitingLine } from '../lib/closeTexts';
import { useCloseStore, type CloseView } from '../stores/closeStore';
import { Button, Dialog, cx } from './ui';

const CONFIRM_TEXT =
  '是否确认关闭客户端？关闭会中断正在执行的任务。我们会先停止视频翻译和数字人对口型服务，等待模型资源释放后再退出客户端。';
const FAILED_NOTE = '客户端暂未退出。请检查服务日志后再次关闭；已暂停的剧集不会自动继续。';
const STOPPING_NOTE = '正在等待任务停止和模型资源释放。两个服务关闭后客户端会自动退出，请勿强制结束进程。';

function statusTone(text: string): string {
  if (text === CLOSED_TEXT) return 'text-emerald-500';
  if (text === STOP_INCOMPLETE_TEXT || text.includes('失败')) return 'text-red-500';
  return 'text-ink-2';
}

// Milliseconds since `since` (page clock), refreshed every second while `since` is set.
function useElapsed(since: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!since) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [since]);
  return since ? Math.max(0, now - since) : 0;
}

export default function CloseDialog() {
  const { phase, services, error, deadlineMs, stoppingSince, confirm, cancel, applySnapshot } = useCloseStore();
  const boxRef = useRef<HTMLDivElement>(null);
  const leftRef = useRef<HTMLButtonElement>(null);
  const shown = phase !== 'idle';
  const stopping = phase === 'stopping';
  const failed = phase === 'failed';
  const elapsed = useElapsed(stopping ? stoppingSince : 0);

  useEffect(() => {
    const off = subscribe('app:close-state', (view) => {
      applySnapshot(view);
      // Tells the application the question is shown, so a termination request waits for the answer.
      const v = view as Partial<CloseView> | null | undefined;
      if (v && v.phase === 'confirm' && typeof v.requestId === 'number') {
        emit('app:close-seen', v.requestId).catch((e) => console.error('[close] acknowledgement failed:', e));
      }
    });
    emit('app:close-sync').catch((e) => console.error('[close] sync failed:', e));
    return off;
  }, [applySnapshot]);

  // While shown the dialog takes every key press before the page does. Presses inside the dialog
  // reach its buttons (and Radix's own Escape and Tab handling) and stop there; presses aimed
  // elsewhere are answered here. While stopping no key does anything.
  useEffect(() => {
    if (!shown) return;
    const onKey = (e: KeyboardEvent) => {
      const box = boxRef.current;
      const inside = !!box && e.target instanceof Node && box.contains(e.target);
      if (useCloseStore.getState().phase === 'stopping') {
        e.preventDefault();
        e.stopPropagation();
        return;
      }
      if (inside) return;
      e.preventDefault();
      e.stopPropagation();
      if (e.key === 'Escape') void useCloseStore.getState().cancel();
      else if (e.key === 'Tab') (leftRef.current ?? box)?.focus();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [shown]);

  // A stop that failed brings the buttons back: the focus goes to the left one again.
  useEffect(() => {
    if (phase === 'confirm' || phase === 'failed') leftRef.current?.focus({ preventScroll: true });
  }, [phase]);

  const title = stopping ? '正在关闭服务中' : failed ? '服务尚未完全关闭' : '确认关闭TarvioAI';
  const icon = stopping ? (
    <Loader2 className="h-5 w-5 animate-spin text-accent" />
  ) : failed ? (
    <AlertTriangle className="h-5 w-5 text-amber-500" />
  ) : (
    <Info className="h-5 w-5 text-accent" />
  );
  const waiting = stopping ? waitingLine(services, elapsed, deadlineMs ?? 0) : '';

  return (
    <Dialog
      open={shown}
      role="alertdialog"
      header="notice"
      title={title}
      icon={icon}
      onClose={() => void cancel()}
      closeDisabled={stopping}
      initialFocus={stopping ? undefined : leftRef}
      onKeyDown={(e) => {
        e.stopPropagation();
        e.nativeEvent.stopPropagation();
      }}
      layer="z-[1000]"
      width="max-w-md"
      bodyClassName="space-y-4 px-6 pt-4 pb-6 text-sm leading-relaxed text-ink-2"
      testId="close-dialog"
      boxRef={boxRef}
      footer={
        !stopping && (
          <>
            <Button ref={leftRef} onClick={() => void cancel()}>
              {failed ? '返回客户端' : '取消'}
            </Button>
            {phase === 'confirm' && (
              <Button variant="danger" onClick={() => void confirm()}>
                确认关闭
              </Button>
            )}
          </>
        )
      }
    >
      <>
        {phase === 'confirm' && <p>{CONFIRM_TEXT}</p>}
        {(stopping || failed) && (
          <ul className="space-y-2" aria-live="polite">
            {Object.entries(services).map(([name, status]) => (
              <li key={name} className="rounded-xl border border-line bg-surface-2 px-4 py-2.5" data-testid="close-service">
                <div className="text-[13px] font-medium text-ink">{name}</div>
                <div className={cx('mt-0.5 text-xs', statusTone(status))}>{status}</div>
              </li>
            ))}
          </ul>
        )}
        {waiting && (
          <p className="text-xs text-ink-2 tabular-nums" data-testid="close-waiting">
            {waiting}
          </p>
        )}
        {failed && error && (
          <pre className="selectable max-h-40 overflow-auto rounded-xl border border-red-500/30 bg-red-500/8 px-4 py-3 font-sans text-xs whitespace-pre-wrap text-red-600 dark:text-red-300">
            {describeStopFailures(error)}
          </pre>
        )}
        {failed && <p className="text-xs text-ink-3">{FAILED_NOTE}</p>}
        {stopping && <p className="text-xs text-ink-3">{STOPPING_NOTE}</p>}
      </>
    </Dialog>
  );
}
