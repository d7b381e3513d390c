// What a view shows when the screen it leads to is not part of this build yet.
import type { ReactNode } from 'react';
import { ArrowLeft, Construction } from 'lucide-react';
import { Button } from './ui';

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
          <p className="text-base font-semibold text-ink">「{title}」暂未开放</p>
          <p className="mt-1 text-sm text-ink-3">该功能将在后续版本中提供，敬请期待。</p>
        </div>
        {children}
      </div>
    </div>
  );
}
