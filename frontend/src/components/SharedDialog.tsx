// The shared alert and confirmation dialog of the whole interface.
import { useEffect, useRef } from 'react';
import { AlertCircle, HelpCircle } from 'lucide-react';
import { useDialogStore } from '../stores/dialogStore';
import { Button, Modal } from './ui';

export default function SharedDialog() {
  const { type, message, close } = useDialogStore();
  const okRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!type) return;
    okRef.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        close(false);
      } else if (e.key === 'Enter' && type === 'alert') {
        e.preventDefault();
        e.stopPropagation();
        close(true);
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [type, close]);

  if (!type) return null;
  return (
    <Modal
      open
      layer="z-[90]"
      width="max-w-md"
      label={type === 'alert' ? '提示' : '确认'}
      bodyClassName="px-6 pt-6 pb-5"
      footer={
        <>
          {type === 'confirm' && <Button onClick={() => close(false)}>取消</Button>}
          <Button ref={okRef} variant="primary" onClick={() => close(true)}>
            确定
          </Button>
        </>
      }
    >
      <div className="flex gap-3">
        {type === 'alert' ? (
          <AlertCircle className="mt-0.5 h-5 w-5 shrink-0 text-amber-500" />
        ) : (
          <HelpCircle className="mt-0.5 h-5 w-5 shrink-0 text-accent" />
        )}
        <p data-testid="shared-dialog-message" className="selectable text-sm leading-relaxed whitespace-pre-wrap text-ink">
          {message}
        </p>
      </div>
    </Modal>
  );
}
