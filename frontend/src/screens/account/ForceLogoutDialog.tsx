// Tells the user the backend ended the session (the connection monitor's forced logout); its one
// button signs out and returns to the sign-in screen.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Ban, Clock, Unplug, WifiOff } from 'lucide-react';
import { subscribe } from '../../bridge';
import { Button, Dialog } from '../../components/ui';
import { useAccountStore } from '../../stores/accountStore';
import { forceLogoutView, type ForceLogoutTone, type ForceLogoutView } from './forceLogout';

const ICONS: Record<ForceLogoutTone, ReactNode> = {
  network: <WifiOff className="h-5 w-5 text-amber-500" />,
  disabled: <Ban className="h-5 w-5 text-red-500" />,
  expired: <Clock className="h-5 w-5 text-accent" />,
  other: <Unplug className="h-5 w-5 text-amber-500" />,
};

export default function ForceLogoutDialog() {
  const [view, setView] = useState<ForceLogoutView | null>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);

  useEffect(
    () =>
      subscribe('connection:forceLogout', (p) => {
        const payload = (p && typeof p === 'object' ? p : {}) as Record<string, unknown>;
        setView(forceLogoutView(payload.reason, payload.message));
      }),
    [],
  );

  const confirm = () => {
    setView(null);
    if (useAccountStore.getState().isAuthenticated) void useAccountStore.getState().logout();
  };

  return (
    <Dialog
      open={view !== null}
      role="alertdialog"
      header="notice"
      icon={view ? ICONS[view.tone] : null}
      title={view?.title ?? ''}
      layer="z-[85]"
      width="max-w-md"
      bodyClassName="px-6 pt-3 pb-5"
      initialFocus={buttonRef}
      testId="force-logout-dialog"
      footer={
        <Button ref={buttonRef} variant="primary" onClick={confirm}>
          {view?.button}
        </Button>
      }
    >
      {view && (
        <div className="space-y-3 pl-12">
          <p className="text-sm leading-relaxed text-ink-2">{view.description}</p>
          {view.detail && (
            <p
              data-testid="force-logout-detail"
              className="selectable rounded-lg border border-line bg-surface-2 px-3 py-2 text-xs leading-relaxed text-ink-2"
            >
              {view.detail}
            </p>
          )}
        </div>
      )}
    </Dialog>
  );
}
