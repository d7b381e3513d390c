// The lip-sync check box of the dubbing dialogs with its note and readiness line.
import { cx } from '../../components/ui';
import { lipSyncStatusLine, type useLipSyncCheck } from './useLipSyncCheck';

export function LipSyncBox({
  label,
  note,
  check,
}: {
  label: string;
  note: string;
  check: ReturnType<typeof useLipSyncCheck>;
}) {
  const line = lipSyncStatusLine(check.status);
  return (
    <div className="space-y-1.5 rounded-xl border border-line bg-surface-2 p-3">
      <label className="flex cursor-pointer items-center gap-2 text-sm text-ink">
        <input
          type="checkbox"
          checked={check.enabled}
          disabled={check.checking}
          onChange={(e) => void check.toggle(e.target.checked)}
          className="h-4 w-4 accent-[var(--accent)]"
          data-testid="lipsync-box"
        />
        {label}
      </label>
      <p className="text-xs text-ink-3">{note}</p>
      {line && (
        <p
          className={cx('text-xs', check.status === 'not-ready' ? 'text-amber-600 dark:text-amber-400' : 'text-ink-2')}
          role="status"
        >
          {line}
        </p>
      )}
    </div>
  );
}
