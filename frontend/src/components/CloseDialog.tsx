// The close confirmation: mirrors the application's close view and answers it. Always mounted,
// above every other layer, signed in or not.
import { useEffect, useLayoutEffect, useRef } from 'react';
import { AlertTriangle, Info, Loader2 } from 'lucide-react';
import { emit, signalReady, subscribe } from '../bridge';
import { useCloseStore } from '../stores/closeStore';
import { cx } from './ui';

const CONFIRM_TEXT =
  '是否确认关闭客户端？关闭会中断正在执行的任务。我们会先停止视频翻译和数字人对口型服务，等待模型资源释放后再退出客户端。';
const FAILED_NOTE = '客户端暂未退出。请检查服务日志后再次关闭；已暂停的剧集不会自动继续。';
const STOPPING_NOTE = '正在等待任务停止和模型资源释放。两个服务关闭后客户端会自动退出，请勿强制结束进程。';

function statusTone(text: string): string {
  if (text === '服务已关闭') return 'text-emerald-500';
  if (text.includes('未完成') || text.includes('失败')) return 'text-red-500';
  return 'text-ink-2';
}

export default function CloseDialog() {
  const { phase, services, error, confirm, cancel, applySnapshot } = useCloseStore();
  const boxRef = useRef<HTMLDivElement>(null);
  const leftRef = useRef<HTMLButtonElement>(null);
  const previousFocus = useRef<Element | null>(null);
  const shown = phase !== 'idle';

  useEffect(() => {
    const off = subscribe('app:close-state', (view) => applySnapshot(view));
    emit('app:close-sync').catch((e) => console.error('[close] sync failed:', e));
    // The last child of the root: every subscription of the page exists now, so the events the
    // shell held back can come.
    signalReady();
    return off;
  }, [applySnapshot]);

  // Focus: into the dialog when it opens, back to where it was when it closes.
  useLayoutEffect(() => {
    if (!shown) return;
    previousFocus.current = document.activeElement;
    return () => {
      const el = previousFocus.current;
      if (el instanceof HTMLElement && el.isConnected) el.focus();
    };
  }, [shown]);

  useLayoutEffect(() => {
    if (!shown) return;
    if (leftRef.current) leftRef.current.focus();
    else boxRef.current?.focus();
  }, [shown, phase]);

  useEffect(() => {
    if (!shown) return;
    const onKey = (e: KeyboardEvent) => {
      e.stopPropagation();
      e.preventDefault();
      if (useCloseStore.getState().phase === 'stopping') return;
      const box = boxRef.current;
      if (e.key === 'Escape') {
        void useCloseStore.getState().cancel();
        return;
      }
      if (e.key === 'Tab' && box) {
        const buttons = Array.from(box.querySelectorAll<HTMLButtonElement>('button:not(:disabled)'));
        if (buttons.length === 0) return;
        const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
        const next = e.shiftKey ? (at <= 0 ? buttons.length - 1 : at - 1) : at < 0 || at >= buttons.length - 1 ? 0 : at + 1;
        buttons[next].focus();
        return;
      }
      if (e.key === 'Enter' || e.key === ' ' || e.key === 'Spacebar') {
        const el = document.activeElement;
        if (box && el instanceof HTMLButtonElement && box.contains(el) && !el.disabled) el.click();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [shown]);

  if (!shown) return null;

  const stopping = phase === 'stopping';
  const failed = phase === 'failed';
  const title = stopping ? '正在关闭服务中' : failed ? '服务尚未完全关闭' : '确认关闭TarvioAI';
  const icon = stopping ? (
    <Loader2 className="h-5 w-5 animate-spin text-accent" />
  ) : failed ? (
    <AlertTriangle className="h-5 w-5 text-amber-500" />
  ) : (
    <Info className="h-5 w-5 text-accent" />
  );

  return (
    <div className="fixed inset-0 z-[1000] flex items-center justify-center bg-overlay p-6 backdrop-blur-[3px]" data-testid="close-dialog">
      <div
        ref={boxRef}
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="close-dialog-title"
        tabIndex={-1}
        className="w-full max-w-md overflow-hidden rounded-2xl border border-line bg-surface shadow-pop outline-none"
      >
        <div className="flex items-center gap-3 px-6 pt-6">
          <span className="flex h-9 w-9 shrink-0 items-center justify-center rounded-full bg-accent-soft">{icon}</span>
          <h2 id="close-dialog-title" className="text-base font-semibold text-ink">
            {title}
          </h2>
        </div>
        <div className="space-y-4 px-6 pt-4 pb-6 text-sm leading-relaxed text-ink-2">
          {phase === 'confirm' && <p>{CONFIRM_TEXT}</p>}
          {(stopping || failed) && (
            <ul className="space-y-2" aria-live="polite">
              {Object.entries(services).map(([name, status]) => (
                <li key={name} className="rounded-xl border border-line bg-surface-2 px-4 py-2.5">
                  <div className="text-[13px] font-medium text-ink">{name}</div>
                  <div className={cx('mt-0.5 text-xs', statusTone(status))}>{status}</div>
                </li>
              ))}
            </ul>
          )}
          {failed && error && (
            <pre className="selectable max-h-40 overflow-auto rounded-xl border border-red-500/30 bg-red-500/8 px-4 py-3 font-sans text-xs whitespace-pre-wrap text-red-600 dark:text-red-300">
              {error}
            </pre>
          )}
          {failed && <p className="text-xs text-ink-3">{FAILED_NOTE}</p>}
          {stopping && <p className="text-xs text-ink-3">{STOPPING_NOTE}</p>}
        </div>
        {!stopping && (
          <div className="flex justify-end gap-2 border-t border-line bg-surface-2 px-6 py-3.5">
            <button
              ref={leftRef}
              type="button"
              onClick={() => void cancel()}
              className="h-9 rounded-lg border border-line-strong bg-surface px-4 text-sm font-medium text-ink hover:bg-surface-3 focus:outline-none focus:ring-2 focus:ring-accent/60 focus:ring-offset-2 focus:ring-offset-surface"
            >
              {failed ? '返回客户端' : '取消'}
            </button>
            {phase === 'confirm' && (
              <button
                type="button"
                onClick={() => void confirm()}
                className="h-9 rounded-lg bg-red-600 px-4 text-sm font-medium text-white shadow-sm hover:bg-red-500 focus:outline-none focus:ring-2 focus:ring-red-400/70 focus:ring-offset-2 focus:ring-offset-surface"
              >
                确认关闭
              </button>
            )}
          </div>
        )}
      </div>
    </div>
  );
}
