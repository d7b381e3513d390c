// The shared alert and confirmation dialog of the whole interface.
import { useRef } from 'react';
import { AlertCircle, HelpCircle } from 'lucide-react';
import { useDialogStore } from '../stores/dialogStore';
import { Button, Dialog } from './ui';

export default function SharedDialog() {
  const { type, message, refuseByDefault, close } = useDialogStore();
  const okRef = useRef<HTMLButtonElement>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const refuseFirst = type === 'confirm' && refuseByDefault;
  const title = type === 'confirm' ? '确认' : '提示';

  return (
    <Dialog
      open={type !== ''}
      role="alertdialog"
      header="hidden"
      title={title}
      // Escape answers false. Focus starts on "确定", so Enter answers true, except for a question
      // that deletes, clears or installs, where it starts on "取消".
      onClose={() => close(false)}
      initialFocus={refuseFirst ? cancelRef : okRef}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && type === 'alert') {
          e.preventDefault();
          close(true);
        }
      }}
      layer="z-[90]"
      width="max-w-md"
      bodyClassName="px-6 pt-6 pb-5"
      testId="shared-dialog"
      footer={
        <>
          {type === 'confirm' && (
            <Button ref={cancelRef} onClick={() => close(false)}>
              取消
            </Button>
          )}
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
    </Dialog>
  );
}
