// The one select of the interface: a button showing the chosen entry and a list box that opens
// above everything (also above dialogs), with the keyboard handling of a native select.
import type { ReactNode } from 'react';
import * as SelectPrimitive from '@radix-ui/react-select';
import { Check, ChevronDown } from 'lucide-react';
import { cx, inputClass } from './base';

export interface SelectOption {
  value: string;
  label: ReactNode;
  // The text typed to jump to the entry, when the label is not plain text.
  textValue?: string;
  disabled?: boolean;
}

// The list box cannot carry an empty value, but "nothing chosen yet" and "automatic" entries are
// empty values in the screens' state; they travel under this stand-in.
const EMPTY = '__tarvio-empty__';
const toItem = (v: string) => (v === '' ? EMPTY : v);
const fromItem = (v: string) => (v === EMPTY ? '' : v);

export function Select({
  value,
  onValueChange,
  options,
  placeholder,
  disabled,
  id,
  label,
  className,
  testId,
}: {
  value: string;
  onValueChange: (value: string) => void;
  options: SelectOption[];
  // Shown while the value is empty and no entry has the empty value.
  placeholder?: ReactNode;
  disabled?: boolean;
  id?: string;
  // Accessible name when no <label htmlFor> names the select.
  label?: string;
  className?: string;
  testId?: string;
}) {
  const hasEmptyEntry = options.some((o) => o.value === '');
  const current = value === '' ? (hasEmptyEntry ? EMPTY : '') : value;
  return (
    <SelectPrimitive.Root value={current} onValueChange={(v) => onValueChange(fromItem(v))} disabled={disabled}>
      <SelectPrimitive.Trigger
        id={id}
        aria-label={label}
        data-testid={testId}
        className={cx(
          inputClass,
          'flex items-center justify-between gap-2 text-left data-[placeholder]:text-ink-3 [&>span]:truncate',
          className,
        )}
      >
        <SelectPrimitive.Value placeholder={placeholder} />
        <SelectPrimitive.Icon asChild>
          <ChevronDown className="h-4 w-4 shrink-0 text-ink-3" />
        </SelectPrimitive.Icon>
      </SelectPrimitive.Trigger>
      <SelectPrimitive.Portal>
        <SelectPrimitive.Content
          position="popper"
          sideOffset={4}
          collisionPadding={8}
          className="z-[1500] max-h-[min(var(--radix-select-content-available-height),20rem)] min-w-[var(--radix-select-trigger-width)] overflow-hidden rounded-lg border border-line-strong bg-surface text-sm text-ink shadow-pop"
        >
          <SelectPrimitive.Viewport className="p-1">
            {options.map((o) => (
              <SelectPrimitive.Item
                key={o.value}
                value={toItem(o.value)}
                textValue={o.textValue}
                disabled={o.disabled}
                className="relative flex cursor-default items-center rounded-md py-1.5 pr-2 pl-7 outline-none select-none data-[disabled]:opacity-50 data-[highlighted]:bg-accent-soft data-[highlighted]:text-ink"
              >
                <SelectPrimitive.ItemIndicator className="absolute left-2 inline-flex items-center">
                  <Check className="h-3.5 w-3.5 text-accent" />
                </SelectPrimitive.ItemIndicator>
                <SelectPrimitive.ItemText>{o.label}</SelectPrimitive.ItemText>
              </SelectPrimitive.Item>
            ))}
          </SelectPrimitive.Viewport>
        </SelectPrimitive.Content>
      </SelectPrimitive.Portal>
    </SelectPrimitive.Root>
  );
}
