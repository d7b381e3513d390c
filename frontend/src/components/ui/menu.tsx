// The one drop-down menu of the interface: a trigger and a list of actions that opens below it,
// moves with the arrow keys, closes on Escape or a click elsewhere and hands the focus back.
import type { ReactElement, ReactNode } from 'react';
import * as MenuPrimitive from '@radix-ui/react-dropdown-menu';
import { cx } from './base';

export function Menu({
  trigger,
  children,
  onOpenChange,
  align = 'end',
  label,
  testId,
}: {
  // Exactly one focusable element.
  trigger: ReactElement;
  children: ReactNode;
  onOpenChange?: (open: boolean) => void;
  align?: 'start' | 'center' | 'end';
  // Accessible name of the list.
  label?: string;
  testId?: string;
}) {
  return (
    <MenuPrimitive.Root modal={false} onOpenChange={onOpenChange}>
      <MenuPrimitive.Trigger asChild>{trigger}</MenuPrimitive.Trigger>
      <MenuPrimitive.Portal>
        <MenuPrimitive.Content
          align={align}
          sideOffset={6}
          collisionPadding={8}
          aria-label={label}
          data-testid={testId}
          className="z-[1400] min-w-44 overflow-hidden rounded-xl border border-line-strong bg-surface p-1 text-sm text-ink shadow-pop"
        >
          {children}
        </MenuPrimitive.Content>
      </MenuPrimitive.Portal>
    </MenuPrimitive.Root>
  );
}

// Text at the head of a menu that is not an action.
export function MenuLabel({ children, className }: { children: ReactNode; className?: string }) {
  return <MenuPrimitive.Label className={cx('px-2.5 py-2', className)}>{children}</MenuPrimitive.Label>;
}

export function MenuSeparator() {
  return <MenuPrimitive.Separator className="my-1 h-px bg-line" />;
}

export function MenuItem({
  children,
  onSelect,
  danger = false,
  disabled,
}: {
  children: ReactNode;
  onSelect: () => void;
  danger?: boolean;
  disabled?: boolean;
}) {
  return (
    <MenuPrimitive.Item
      disabled={disabled}
      onSelect={onSelect}
      className={cx(
        'flex cursor-default items-center gap-2 rounded-md px-2.5 py-2 outline-none select-none data-[disabled]:opacity-50',
        danger ? 'text-red-600 data-[highlighted]:bg-red-500/10 dark:text-red-400' : 'data-[highlighted]:bg-accent-soft',
      )}
    >
      {children}
    </MenuPrimitive.Item>
  );
}
