// The state badge and start/stop button of a local-service card.
import type { MouseEvent } from 'react';
import { Loader2, Power } from 'lucide-react';
import { statusBadge } from '../../lib/serviceStatus';
import { Tooltip, cx } from '../../components/ui';

const badgeTone = {
  green: 'bg-emerald-500/12 text-emerald-600 ring-emerald-500/30 dark:text-emerald-400',
  amber: 'bg-amber-500/12 text-amber-600 ring-amber-500/30 dark:text-amber-400',
  red: 'bg-red-500/12 text-red-600 ring-red-500/30 dark:text-red-400',
  grey: 'bg-slate-500/10 text-ink-3 ring-slate-500/25',
};

const dotTone = { green: 'bg-emerald-500', amber: 'bg-amber-500', red: 'bg-red-500', grey: 'bg-slate-400' };

export function StatusBadge({ status, message, testId }: { status: string; message: string; testId?: string }) {
  const { label, tone } = statusBadge(status);
  const tip = tone === 'red' ? message : '';
  return (
    <Tooltip content={tip}>
      <span
        data-testid={testId}
        className={cx('inline-flex items-center gap-1.5 rounded-full px-2.5 py-1 text-[11px] font-medium ring-1 ring-inset', badgeTone[tone])}
      >
        <span className="relative flex h-2 w-2">
          {tone === 'green' && <span className="absolute inline-flex h-full w-full animate-ping rounded-full bg-emerald-400 opacity-70" />}
          {tone === 'amber' ? (
            <Loader2 className="h-2 w-2 animate-spin text-amber-500" />
          ) : (
            <span className={cx('relative inline-flex h-2 w-2 rounded-full', dotTone[tone])} />
          )}
        </span>
        {label}
        {tip && <span className="sr-only">{`：${tip}`}</span>}
      </span>
    </Tooltip>
  );
}

export function ServiceButton({
  status,
  starting,
  stopping,
  titles,
  onStart,
  onStop,
  testId,
}: {
  status: string;
  starting: boolean;
  stopping: boolean;
  titles: { ready: string; starting: string; idle: string };
  onStart: () => void;
  onStop: () => void;
  testId?: string;
}) {
  const busy = starting || stopping;
  const label = stopping ? '关闭中' : status === 'ready' ? '已启动' : status === 'starting' ? '启动中' : '启动服务';
  const title = status === 'ready' ? titles.ready : status === 'starting' ? titles.starting : titles.idle;
  const spinning = busy || status === 'starting';
  const onClick = (e: MouseEvent) => {
    e.stopPropagation();
    if (status === 'ready') onStop();
    else onStart();
  };
  const disabled = busy || status === 'starting';
  const button = (
    <button
      type="button"
      data-testid={testId}
      onClick={onClick}
      onKeyDown={(e) => e.stopPropagation()}
      disabled={disabled}
      className={cx(
        'inline-flex h-8 items-center gap-1.5 rounded-lg px-3 text-xs font-medium transition-colors focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent/60 disabled:pointer-events-none disabled:opacity-60',
        status === 'ready'
          ? 'bg-emerald-500/12 text-emerald-700 ring-1 ring-emerald-500/30 ring-inset hover:bg-red-500/12 hover:text-red-600 hover:ring-red-500/30 dark:text-emerald-300 dark:hover:text-red-300'
          : 'bg-accent text-white shadow-sm hover:bg-accent-hover',
      )}
    >
      {spinning ? <Loader2 className="h-3.5 w-3.5 animate-spin" /> : <Power className="h-3.5 w-3.5" />}
      {label}
    </button>
  );
  // A disabled button takes no pointer events, so its tooltip hangs on a wrapper then.
  return (
    <Tooltip content={title}>
      {disabled ? (
        <span className="inline-flex cursor-not-allowed" onClick={(e) => e.stopPropagation()}>
          {button}
        </span>
      ) : (
        button
      )}
    </Tooltip>
  );
}
