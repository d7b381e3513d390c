// The legal-use notice button: opens the notice on lawful use of the application.
import { useState } from 'react';
import { Scale } from 'lucide-react';
import LegalNoticeDialog from '../screens/settings/LegalNoticeDialog';
import { cx } from './ui';

export default function LegalNoticeButton({ className }: { className?: string }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button
        type="button"
        onClick={() => setOpen(true)}
        className={cx(
          'inline-flex items-center gap-1.5 rounded-md px-2 py-1 text-xs transition-colors focus-visible:ring-2 focus-visible:ring-accent/60 focus-visible:outline-none',
          className,
        )}
      >
        <Scale className="h-3.5 w-3.5" /> 合法使用与免责声明
      </button>
      <LegalNoticeDialog open={open} onClose={() => setOpen(false)} />
    </>
  );
}
