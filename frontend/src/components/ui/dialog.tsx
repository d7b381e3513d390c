// The one modal dialog of the interface. Every dialog, whatever it shows, is drawn by this
// component, so they all keep the focus inside while open, close on Escape (unless closing is not
// allowed at that moment), give the focus back to where it was, and carry their title as their
// accessible name.
import {
  useCallback,
  useLayoutEffect,
  useRef,
  type KeyboardEvent,
  type MutableRefObject,
  type ReactNode,
  type RefObject,
} from 'react';
import * as DialogPrimitive from '@radix-ui/react-dialog';
import { X } from 'lucide-react';
import { IconButton, cx } from './base';
import { canFocus, lastFocusedElement, settleFocus, trackFocus } from '../../lib/focusReturn';

if (typeof document !== 'undefined') trackFocus();

export interface DialogProps {
  open: boolean;
  // Escape and the header's close button. A click outside the box does not close a dialog (nothing
  // typed into it is lost by a stray click).
  onClose?: () => void;
  title: ReactNode;
  icon?: ReactNode;
  // "bar": title row with icon and close button above a line; "notice": round icon and title, no
  // close button; "hidden": the title is only the accessible name.
  header?: 'bar' | 'notice' | 'hidden';
  // Controls drawn in the "bar" header between the title and the close button.
  headerExtra?: ReactNode;
  closeLabel?: string;
  children: ReactNode;
  footer?: ReactNode;
  width?: string;
  // Stacking of the overlay (tailwind z-index class); later dialogs of the same layer draw above.
  layer?: string;
  // Closing is refused while set (a save is running, say).
  closeDisabled?: boolean;
  // Classes of the scrolling body; given, they replace its default padding.
  bodyClassName?: string;
  boxClassName?: string;
  role?: 'dialog' | 'alertdialog';
  // Where the focus goes when the dialog opens; by default the dialog box itself, so the first Tab
  // reaches its first control.
  initialFocus?: RefObject<HTMLElement | null>;
  onKeyDown?: (e: KeyboardEvent<HTMLDivElement>) => void;
  testId?: string;
  // The dialog box element, for callers that need to tell presses inside it from others.
  boxRef?: MutableRefObject<HTMLDivElement | null>;
  // Accessible name when the title is not plain text.
  label?: string;
  // A press outside the box closes the dialog (for dialogs whose screen asks for it); still refused
  // while closing is not allowed.
  closeOnOutsidePress?: boolean;
}

// The open dialogs. Escape is for the one drawn on top: the highest overlay layer, and within a
// layer the later box in the document. The library below answers the key by a stack of its own,
// ordered by when each box was registered, so a box registered again while a dialog drawn above it
// is open (a re-render that replaces the box) would take the key from that dialog.
interface OpenDialog {
  box: () => HTMLElement | null;
  escape: () => void;
}
const openDialogs = new Set<OpenDialog>();

function layerOf(box: HTMLElement): number {
  const z = Number.parseInt(getComputedStyle(box.parentElement ?? box).zIndex, 10);
  return Number.isFinite(z) ? z : 0;
}

function dialogOnTop(): OpenDialog | null {
  let top: { entry: OpenDialog; box: HTMLElement; layer: number } | null = null;
  for (const entry of openDialogs) {
    const box = entry.box();
    if (!box?.isConnected) continue;
    const layer = layerOf(box);
    if (
      !top ||
      layer > top.layer ||
      (layer === top.layer && top.box.compareDocumentPosition(box) & Node.DOCUMENT_POSITION_FOLLOWING)
    ) {
      top = { entry, box, layer };
    }
  }
  return top?.entry ?? null;
}

export function Dialog({
  open,
  onClose,
  title,
  icon,
  header = 'bar',
  headerExtra,
  closeLabel = '关闭',
  children,
  footer,
  width = 'max-w-lg',
  layer = 'z-50',
  closeDisabled = false,
  bodyClassName,
  boxClassName,
  role = 'dialog',
  initialFocus,
  onKeyDown,
  testId,
  boxRef,
  label,
  closeOnOutsidePress = false,
}: DialogProps) {
  const returnTo = useRef<Element | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const canClose = !!onClose && !closeDisabled;

  // Called when the box appears and goes (stable, so re-renders do not call it again). The focus
  // moves in as the box appears, before the first paint, so a key pressed the moment the dialog
  // shows already reaches it.
  const attachBox = useCallback(
    (el: HTMLDivElement | null) => {
      if (el && !box.current) (initialFocus?.current ?? el).focus({ preventScroll: true });
      box.current = el;
      if (boxRef) boxRef.current = el;
    },
    [initialFocus, boxRef],
  );

  // The element that had the focus before the dialog opened; read before the dialog takes it. A
  // dialog opened by work that a control started (an import refused, say) finds the focus on
  // <body>, the control being disabled meanwhile: the control the user last used stands in.
  useLayoutEffect(() => {
    if (!open) return;
    const active = document.activeElement;
    returnTo.current = active && active !== document.body ? active : lastFocusedElement();
  }, [open]);

  const escapeRef = useRef<() => void>(() => {});
  escapeRef.current = () => {
    if (canClose) onClose?.();
  };
  useLayoutEffect(() => {
    if (!open) return;
    const entry: OpenDialog = { box: () => box.current, escape: () => escapeRef.current() };
    openDialogs.add(entry);
    return () => {
      openDialogs.delete(entry);
    };
  }, [open]);

  return (
    <DialogPrimitive.Root
      open={open}
      onOpenChange={(next) => {
        if (!next && canClose) onClose?.();
      }}
    >
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay
          className={cx('fixed inset-0 flex items-center justify-center bg-overlay p-6 backdrop-blur-[2px]', layer)}
        >
          <DialogPrimitive.Content
            role={role}
            aria-describedby={undefined}
            aria-label={label}
            data-testid={testId}
            onKeyDown={onKeyDown}
            onEscapeKeyDown={(e) => {
              // Whichever dialog the library hands the key to, the one drawn on top answers it.
              e.preventDefault();
              const top = dialogOnTop();
              if (top) top.escape();
              else escapeRef.current();
            }}
            onPointerDownOutside={(e) => {
              e.preventDefault();
              if (closeOnOutsidePress && canClose) onClose?.();
            }}
            onInteractOutside={(e) => e.preventDefault()}
            ref={attachBox}
            onOpenAutoFocus={(e) => {
              e.preventDefault();
              (initialFocus?.current ?? box.current)?.focus({ preventScroll: true });
            }}
            onCloseAutoFocus={(e) => {
              e.preventDefault();
              const el = returnTo.current;
              returnTo.current = null;
              // The library hands the focus back a task after the box has gone. A control focused
              // in between (the user clicked or typed somewhere) keeps it: taking it away would send
              // the next key to the button that opened the dialog.
              const active = document.activeElement;
              if (active && active !== document.body && active.isConnected) return;
              if (!(el instanceof HTMLElement) || !el.isConnected) return;
              // A control still disabled by its work takes the focus as soon as it is enabled.
              if (canFocus(el)) el.focus({ preventScroll: true });
              else settleFocus(el, () => []);
            }}
            className={cx(
              'flex max-h-full w-full flex-col overflow-hidden rounded-2xl border border-line bg-surface shadow-pop outline-none',
              width,
              boxClassName,
            )}
          >
            {header === 'hidden' && <DialogPrimitive.Title className="sr-only">{title}</DialogPrimitive.Title>}
            {header === 'notice' && (
              <div className="flex items-center gap-3 px-6 pt-6" data-dialog-title-bar>
                {icon && (
                  <span className="flex h-9 w-9 shrink-0 items-center justify-center rounded-full bg-accent-soft">
                    {icon}
                  </span>
                )}
                <DialogPrimitive.Title className="text-base font-semibold text-ink">{title}</DialogPrimitive.Title>
              </div>
            )}
            {header === 'bar' && (
              <div className="flex items-center gap-2.5 border-b border-line px-5 py-3.5" data-dialog-title-bar>
                {icon}
                <DialogPrimitive.Title
                  className={cx('text-[15px] font-semibold whitespace-nowrap text-ink', !headerExtra && 'flex-1')}
                >
                  {title}
                </DialogPrimitive.Title>
                {headerExtra && <div className="ml-4 flex min-w-0 flex-1 items-center gap-3">{headerExtra}</div>}
                {onClose && (
                  <IconButton label={closeLabel} onClick={onClose} disabled={closeDisabled} className="-mr-2 h-8 w-8">
                    <X className="h-4 w-4" />
                  </IconButton>
                )}
              </div>
            )}
            <div className={cx('min-h-0 flex-1 overflow-y-auto', bodyClassName ?? 'px-5 py-4')}>{children}</div>
            {footer && (
              <div className="flex items-center justify-end gap-2 border-t border-line bg-surface-2 px-5 py-3">
                {footer}
              </div>
            )}
          </DialogPrimitive.Content>
        </DialogPrimitive.Overlay>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}
