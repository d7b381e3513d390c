// Editors of autosaved values: the hook that binds an editor to its draft entry, and the text field
// with its save status.
import { forwardRef, useEffect, useRef, useSyncExternalStore, type ReactNode } from 'react';
import { Button, cx } from '../../components/ui';
import { errorText } from '../../bridge/runtime';
import { toast } from '../../lib/toast';
import { getDraftEntry, type DraftKind, type DraftSnapshot, type GenerationDraftEntry } from './generationDrafts';

const NO_SNAPSHOT: DraftSnapshot = { value: '', status: 'saved', error: '' };
const noSubscribe = () => () => {};

// The entry of a kind (created on first use), kept in step with the server value, paused while the
// project runs or the editor composes text; flushed when the editor goes away unpaused.
export function useDraftEntry(
  kind: DraftKind | null,
  running: boolean,
): { entry: GenerationDraftEntry | null; snapshot: DraftSnapshot; setComposing: (on: boolean) => void } {
  const entry = kind ? getDraftEntry(kind.key, kind.serverValue, kind.save, kind.valid) : null;
  const snapshot = useSyncExternalStore(entry?.subscribe ?? noSubscribe, entry?.getSnapshot ?? (() => NO_SNAPSHOT));
  const composing = useRef(false);
  const serverValue = kind?.serverValue;

  useEffect(() => {
    if (entry && serverValue !== undefined) entry.sync(serverValue);
  }, [entry, serverValue]);

  useEffect(() => {
    entry?.setPaused(running || composing.current);
  }, [entry, running]);

  useEffect(() => {
    if (!entry) return;
    return () => {
      if (!entry.isPaused) entry.flush().catch(() => {});
    };
  }, [entry]);

  return {
    entry,
    snapshot,
    setComposing: (on: boolean) => {
      composing.current = on;
      entry?.setPaused(running || on);
    },
  };
}

export const DRAFT_STATUS_TEXT: Record<DraftSnapshot['status'], string> = {
  saving: '正在保存…',
  saved: '已保存',
  error: '保存失败',
  pending: '待自动保存',
};

export function retrySave(entry: GenerationDraftEntry | null): void {
  entry?.flush().catch((e) => toast.error(errorText(e)));
}

export const DraftTextField = forwardRef<
  HTMLTextAreaElement,
  {
    kind: DraftKind | null;
    running: boolean;
    label: ReactNode;
    rows?: number;
    placeholder?: string;
    testId?: string;
    className?: string;
  }
>(function DraftTextField({ kind, running, label, rows = 3, placeholder, testId, className }, ref) {
  const { entry, snapshot, setComposing } = useDraftEntry(kind, running);
  const length = [...snapshot.value.trim()].length;
  return (
    <div className={cx('space-y-1', className)} data-testid={testId}>
      <div className="flex items-center justify-between gap-2 text-xs">
        <span className="font-medium text-ink-2">{label}</span>
        <span
          className={cx('tabular-nums', snapshot.status === 'error' ? 'text-red-500' : 'text-ink-3')}
          data-testid="draft-status"
        >
          {length} 字 · {DRAFT_STATUS_TEXT[snapshot.status]}
        </span>
      </div>
      <textarea
        ref={ref}
        rows={rows}
        value={snapshot.value}
        placeholder={placeholder}
        readOnly={running || !entry}
        onChange={(e) => entry?.change(e.target.value)}
        onBlur={() => {
          if (entry && !entry.isPaused) entry.flush().catch(() => {});
        }}
        onCompositionStart={() => setComposing(true)}
        onCompositionEnd={() => setComposing(false)}
        className="w-full resize-y rounded-lg border border-line-strong bg-surface-2 px-3 py-2 text-sm leading-relaxed text-ink placeholder:text-ink-3 focus:border-accent focus:ring-2 focus:ring-accent/25 focus:outline-none read-only:bg-surface-3/60"
      />
      {snapshot.status === 'error' && (
        <div className="flex items-center gap-2 text-xs text-red-500">
          <span className="min-w-0 flex-1">{snapshot.error}，修改仍保留在草稿中</span>
          <Button size="sm" variant="ghost" onClick={() => retrySave(entry)}>
            重试保存
          </Button>
        </div>
      )}
      {snapshot.status !== 'error' && snapshot.error && <div className="text-xs text-amber-600">{snapshot.error}</div>}
    </div>
  );
});
