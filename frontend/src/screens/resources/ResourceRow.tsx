// One package of the setup dialog: its state dot, name, version and size, its status and the one
// action it allows, with a progress line while it downloads, is paused or failed.
import { Loader2 } from 'lucide-react';
import type { LocalResourceStatus } from '../../bridge';
import { Button, ProgressBar, cx } from '../../components/ui';
import { ACTIVE_STATUSES, type ProgressRow } from '../../stores/resourceStore';
import { formatBytes, formatPercent1, formatRemaining, formatSpeed } from './format';
import { rowId, rowName, rowSize, rowVersion } from './setupModel';

const STATUS_TEXT: Record<string, string> = {
  pending: '等待中',
  downloading: '下载中',
  paused: '已暂停',
  verifying: '校验中',
  extracting: '解压中',
  completed: '已完成',
  failed: '失败',
};

interface Props {
  row: LocalResourceStatus;
  progress?: ProgressRow;
  disabled?: boolean;
  onStart: (id: string) => void;
  onPause: (id: string) => void;
  onResume: (id: string) => void;
  onCancel: (id: string) => void;
}

export default function ResourceRow({ row, progress, disabled, onStart, onPause, onResume, onCancel }: Props) {
  const id = rowId(row);
  const current = row.installed && !row.needUpdate;
  const status = progress?.status;
  const active = !!status && ACTIVE_STATUSES.has(status);
  const dot = active
    ? 'bg-accent'
    : status === 'paused' || (row.installed && row.needUpdate)
      ? 'bg-amber-500'
      : status === 'failed' || !row.installed
        ? 'bg-red-500'
        : 'bg-emerald-500';
  const statusText = status
    ? (STATUS_TEXT[status] ?? status)
    : current
      ? '已安装'
      : row.installed
        ? '有更新'
        : '待下载';
  const showDetails = !!progress && (active || status === 'paused' || status === 'failed');
  const percent = progress ? progress.percent : 0;

  let action = null;
  if (status === 'downloading') {
    action = (
      <Button size="sm" disabled={disabled} onClick={() => onPause(id)}>
        暂停
      </Button>
    );
  } else if (status === 'pending' || status === 'verifying' || status === 'extracting') {
    action = <Loader2 className="h-4 w-4 animate-spin text-accent" aria-label={statusText} />;
  } else if (status === 'paused') {
    action = (
      <span className="flex gap-1.5">
        <Button size="sm" disabled={disabled} onClick={() => onResume(id)}>
          恢复
        </Button>
        <Button size="sm" disabled={disabled} onClick={() => onCancel(id)}>
          取消
        </Button>
      </span>
    );
  } else if (status === 'failed') {
    action = (
      <Button size="sm" disabled={disabled} onClick={() => onStart(id)}>
        重试
      </Button>
    );
  } else if (!current) {
    action = (
      <Button size="sm" disabled={disabled || active} onClick={() => onStart(id)}>
        下载
      </Button>
    );
  }

  return (
    <li
      className="rounded-lg border border-line bg-surface px-3 py-2.5"
      data-testid={`resource-row-${id}`}
      data-status={status ?? (current ? 'installed' : 'missing')}
    >
      <div className="flex items-center gap-3">
        <span className={cx('h-2 w-2 shrink-0 rounded-full', dot)} aria-hidden />
        <div className="min-w-0 flex-1">
          <div className="truncate text-sm font-medium text-ink">{rowName(row)}</div>
          <div className="truncate text-[11px] text-ink-3 tabular-nums">
            {rowVersion(row)} · {formatBytes(rowSize(row))}
          </div>
        </div>
        <span className="shrink-0 text-xs text-ink-2" data-testid="resource-row-status">
          {statusText}
        </span>
        <span className="flex shrink-0 items-center">{action}</span>
      </div>
      {showDetails && progress && (
        <div className="mt-2 space-y-1">
          <ProgressBar value={percent} className={status === 'failed' ? '[&>div]:bg-red-500' : undefined} />
          <div className="flex justify-between gap-2 text-[11px] text-ink-3 tabular-nums">
            <span>
              {formatBytes(progress.downloaded)} / {formatBytes(progress.total)}
            </span>
            <span>
              {status === 'downloading' && progress.speedBps > 0
                ? `${formatRemaining(progress.total - progress.downloaded, progress.speedBps)} · ${formatSpeed(progress.speedBps)}`
                : formatPercent1(percent)}
            </span>
          </div>
          {progress.error && (
            <p className={cx('text-[11px] break-all', status === 'failed' ? 'text-red-500' : 'text-amber-500')}>
              {progress.error}
            </p>
          )}
        </div>
      )}
    </li>
  );
}
