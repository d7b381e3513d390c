// A project's service mode as the screens show it: a badge (local or cloud, compact in lists) and the
// notice of project dialogs, where local is the only mode open.
import { Cloud, HardDrive } from 'lucide-react';
import { Badge, cx } from './ui';

const isRemote = (mode: string | undefined) => (mode ?? '').trim().toLowerCase() === 'remote';

export function ServiceModeBadge({ mode, compact = false }: { mode: string | undefined; compact?: boolean }) {
  const remote = isRemote(mode);
  return (
    <Badge tone={remote ? 'violet' : 'green'} className={compact ? 'px-1.5 py-0 text-[10px]' : undefined}>
      {remote ? <Cloud className="h-3 w-3" aria-hidden="true" /> : <HardDrive className="h-3 w-3" aria-hidden="true" />}
      {compact ? (remote ? '云端' : '本地') : remote ? '云端处理' : '本地处理'}
    </Badge>
  );
}

export function ServiceModeNotice({ className }: { className?: string }) {
  return (
    <div className={cx('flex items-center gap-2 text-xs', className)}>
      <span className="text-ink-2">处理方式</span>
      <span className="inline-flex items-center gap-1 rounded-md bg-accent-soft px-2 py-1 font-medium text-accent">
        <HardDrive className="h-3 w-3" aria-hidden="true" />
        本地处理
      </span>
      <span className="inline-flex items-center gap-1 rounded-md px-2 py-1 text-ink-3">
        <Cloud className="h-3 w-3" aria-hidden="true" />
        云端处理（暂未开放）
      </span>
    </div>
  );
}
