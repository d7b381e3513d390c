// What a view shows when the screen it leads to is not part of this build yet: a whole screen for
// a view, or a notice dialog for a button inside a screen.
import type { ReactNode } from 'react';
import { ArrowLeft, Construction } from 'lucide-react';
import { useUnbuiltNoticeStore } from '../stores/unbuiltNoticeStore';
import { Button, Dialog } from './ui';

export const notAvailableTitle = (title: string) => `「${title}」暂未开放`;
export const NOT_AVAILABLE_TEXT = '该功能将在后续版本中提供，敬请期待。';

export default function NotAvailable({
  title,
  onBack,
  backLabel = '返回导航大厅',
  children,
  actions,
}: {
  title: string;
  onBack?: () => void;
  backLabel?: string;
  children?: ReactNode;
  actions?: ReactNode;
}) {
  return (
    <div className="flex h-full flex-col" data-testid="not-available">
      <header className="flex h-14 shrink-0 items-center gap-3 border-b border-line bg-surface px-5">
        {onBack && (
          <Button variant="ghost" size="sm" onClick={onBack}>
            <ArrowLeft className="h-4 w-4" /> {backLabel}
          </Button>
        )}
        <h1 className="text-sm font-semibold text-ink">{title}</h1>
        <div className="ml-auto flex items-center gap-1">{actions}</div>
      </header>
      <div className="flex flex-1 flex-col items-center justify-center gap-4 p-10 text-center">
        <div className="flex h-14 w-14 items-center justify-center rounded-2xl bg-accent-soft text-accent">
          <Construction className="h-7 w-7" />
        </div>
        <div>
          <p className="text-base font-semibold text-ink">{notAvailableTitle(title)}</p>
          <p className="mt-1 text-sm text-ink-3">{NOT_AVAILABLE_TEXT}</p>
        </div>
        {children}
      </div>
    </div>
  );
}

// The notice for a button whose screen is not built yet (see showUnbuiltNotice).
export function UnbuiltNoticeDialog() {
  const title = useUnbuiltNoticeStore((s) => s.title);
  const close = useUnbuiltNoticeStore((s) => s.close);
  return (
    <Dialog
      open={title !== ''}
      onClose={close}
      title={notAvailableTitle(title)}
      header="notice"
      icon={<Construction className="h-5 w-5 text-accent" />}
      width="max-w-sm"
      layer="z-[70]"
      testId="unbuilt-notice"
      footer={
        <Button variant="primary" size="sm" onClick={close}>
          确定
        </Button>
      }
    >
      <p className="text-sm text-ink-2">{NOT_AVAILABLE_TEXT}</p>
    </Dialog>
  );
}

// A quiet line beside a control whose screen is not built yet, so the notice behind the click is
// no surprise.
export function UnbuiltNote({ children, className }: { children: ReactNode; className?: string }) {
  return (
    <p className={`flex items-start gap-1.5 text-[11px] leading-4 text-ink-3 ${className ?? ''}`} data-testid="unbuilt-note">
      <Construction className="mt-px h-3.5 w-3.5 shrink-0" />
      <span>{children}</span>
    </p>
  );
}
