// Tooltips of the whole interface: shown on hover and on keyboard focus, announced as the
// trigger's description, drawn above every dialog.
import { useRef, useState, type ReactElement, type ReactNode, type Ref } from 'react';
import * as TooltipPrimitive from '@radix-ui/react-tooltip';

// One provider at the root of each page, so moving between controls shows the next tooltip at once.
export function TooltipProvider({ children }: { children: ReactNode }) {
  return (
    <TooltipPrimitive.Provider delayDuration={400} skipDelayDuration={200}>
      {children}
    </TooltipPrimitive.Provider>
  );
}

// Opening on focus only when the focus came from the keyboard: the focus a closing dialog hands
// back to its opener after a click is no reason to show a tooltip.
function openingWanted(el: HTMLElement | null): boolean {
  if (!el) return true;
  return (
    el.matches(':hover') ||
    !el.matches(':focus-within') ||
    el.matches(':focus-visible') ||
    !!el.querySelector(':focus-visible')
  );
}

// Wraps exactly one focusable element. An empty content shows nothing and leaves the element as it is.
export function Tooltip({
  content,
  children,
  side = 'bottom',
}: {
  content: ReactNode;
  children: ReactElement;
  side?: 'top' | 'bottom' | 'left' | 'right';
}) {
  const [open, setOpen] = useState(false);
  const trigger = useRef<HTMLElement>(null);
  if (content === undefined || content === null || content === '') return children;
  return (
    <TooltipPrimitive.Root open={open} onOpenChange={(next) => setOpen(next && openingWanted(trigger.current))}>
      <TooltipPrimitive.Trigger asChild ref={trigger as Ref<HTMLButtonElement>}>
        {children}
      </TooltipPrimitive.Trigger>
      <TooltipPrimitive.Portal>
        <TooltipPrimitive.Content
          side={side}
          sideOffset={6}
          collisionPadding={8}
          className="z-[2000] max-w-xs rounded-md border border-line-strong bg-surface px-2.5 py-1.5 text-xs leading-snug whitespace-pre-line text-ink shadow-pop"
        >
          {content}
        </TooltipPrimitive.Content>
      </TooltipPrimitive.Portal>
    </TooltipPrimitive.Root>
  );
}
