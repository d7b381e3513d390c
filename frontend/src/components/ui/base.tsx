// The small set of building blocks every screen uses, so spacing, type and colours stay one
// visual language across the application.
import { forwardRef, type ButtonHTMLAttributes, type InputHTMLAttributes, type ReactNode, type SelectHTMLAttributes } from 'react';
import { createPortal } from 'react-dom';
import { Loader2, X } from 'lucide-react';

export function cx(...parts: (string | false | null | undefined)[]): string {
  return parts.filter(Boolean).join(' ');
}

type ButtonVariant = 'primary' | 'secondary' | 'ghost' | 'danger' | 'subtle';
type ButtonSize = 'sm' | 'md';

const buttonBase =
  'inline-flex items-center justify-center gap-1.5 rounded-lg font-medium whitespace-nowrap transition-colors focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent/60 focus-visible:ring-offset-2 focus-visible:ring-offset-surface disabled:cursor-not-allowed disabled:opacity-50';

const buttonVariants: Record<ButtonVariant, string> = {
  primary: 'bg-accent text-white hover:bg-accent-hover shadow-sm',
  secondary: 'border border-line-strong bg-surface text-ink hover:bg-surface-3',
  ghost: 'text-ink-2 hover:bg-surface-3 hover:text-ink',
  danger: 'bg-red-600 text-white hover:bg-red-500 shadow-sm',
  subtle: 'bg-accent-soft text-accent hover:bg-accent/20',
};

const buttonSizes: Record<ButtonSize, string> = {
  sm: 'h-8 px-3 text-xs',
  md: 'h-9 px-4 text-sm',
};

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = 'secondary', size = 'md', className, type = 'button', ...rest },
  ref,
) {
  return <button ref={ref} type={type} className={cx(buttonBase, buttonVariants[variant], buttonSizes[size], className)} {...rest} />;
});

export const IconButton = forwardRef<HTMLButtonElement, ButtonHTMLAttributes<HTMLButtonElement>>(function IconButton(
  { className, type = 'button', ...rest },
  ref,
) {
  return (
    <button
      ref={ref}
      type={type}
      className={cx(
        'inline-flex h-9 w-9 items-center justify-center rounded-lg text-ink-2 transition-colors hover:bg-surface-3 hover:text-ink focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent/60 disabled:cursor-not-allowed disabled:opacity-50',
        className,
      )}
      {...rest}
    />
  );
});

export function Spinner({ className }: { className?: string }) {
  return <Loader2 className={cx('h-4 w-4 animate-spin', className)} aria-hidden="true" />;
}

type Tone = 'green' | 'amber' | 'red' | 'grey' | 'blue' | 'violet';

const toneClasses: Record<Tone, string> = {
  green: 'bg-emerald-500/12 text-emerald-600 ring-emerald-500/25 dark:text-emerald-400',
  amber: 'bg-amber-500/12 text-amber-600 ring-amber-500/25 dark:text-amber-400',
  red: 'bg-red-500/12 text-red-600 ring-red-500/25 dark:text-red-400',
  grey: 'bg-slate-500/10 text-ink-2 ring-slate-500/20',
  blue: 'bg-blue-500/12 text-blue-600 ring-blue-500/25 dark:text-blue-400',
  violet: 'bg-violet-500/12 text-violet-600 ring-violet-500/25 dark:text-violet-400',
};

export function Badge({ tone = 'grey', children, className, title }: { tone?: Tone; children: ReactNode; className?: string; title?: string }) {
  return (
    <span
      title={title}
      className={cx('inline-flex items-center gap-1.5 rounded-full px-2 py-0.5 text-[11px] font-medium ring-1 ring-inset', toneClasses[tone], className)}
    >
      {children}
    </span>
  );
}

export const inputClass =
  'h-9 w-full rounded-lg border border-line-strong bg-surface-2 px-3 text-sm text-ink placeholder:text-ink-3 transition-colors focus:border-accent focus:outline-none focus:ring-2 focus:ring-accent/25 disabled:cursor-not-allowed disabled:opacity-60 read-only:bg-surface-3/60';

export const TextInput = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(function TextInput(
  { className, ...rest },
  ref,
) {
  return <input ref={ref} className={cx(inputClass, className)} {...rest} />;
});

export function Select({ className, children, ...rest }: SelectHTMLAttributes<HTMLSelectElement>) {
  return (
    <select className={cx(inputClass, 'appearance-auto pr-2', className)} {...rest}>
      {children}
    </select>
  );
}

export function Field({ label, hint, children, htmlFor }: { label: ReactNode; hint?: ReactNode; children: ReactNode; htmlFor?: string }) {
  return (
    <div className="space-y-1.5">
      <label htmlFor={htmlFor} className="block text-xs font-medium text-ink-2">
        {label}
      </label>
      {children}
      {hint && <p className="text-[11px] leading-relaxed text-ink-3">{hint}</p>}
    </div>
  );
}

export function ProgressBar({ value, className }: { value: number; className?: string }) {
  const pct = Math.max(0, Math.min(100, value));
  return (
    <div className={cx('h-1.5 w-full overflow-hidden rounded-full bg-surface-3', className)}>
      <div className="h-full rounded-full bg-accent transition-[width] duration-300" style={{ width: `${pct}%` }} />
    </div>
  );
}

// A modal layer with one dialog box, drawn into the page's body so no ancestor (a blurred header)
// becomes its frame. Focus handling is left to the caller (the close dialog has its own key rules).
export function Modal({
  open,
  onClose,
  title,
  icon,
  children,
  footer,
  width = 'max-w-lg',
  layer = 'z-50',
  label,
  closeDisabled,
  bodyClassName,
}: {
  open: boolean;
  onClose?: () => void;
  title?: ReactNode;
  icon?: ReactNode;
  children: ReactNode;
  footer?: ReactNode;
  width?: string;
  layer?: string;
  label?: string;
  closeDisabled?: boolean;
  bodyClassName?: string;
}) {
  if (!open) return null;
  return createPortal(
    <div className={cx('fixed inset-0 flex items-center justify-center bg-overlay p-6 backdrop-blur-[2px]', layer)}>
      <div
        role="dialog"
        aria-modal="true"
        aria-label={label ?? (typeof title === 'string' ? title : undefined)}
        className={cx('flex max-h-full w-full flex-col overflow-hidden rounded-2xl border border-line bg-surface shadow-pop', width)}
      >
        {title !== undefined && (
          <div className="flex items-center gap-2.5 border-b border-line px-5 py-3.5">
            {icon}
            <h2 className="flex-1 text-[15px] font-semibold text-ink">{title}</h2>
            {onClose && (
              <IconButton aria-label="关闭" title="关闭" onClick={onClose} disabled={closeDisabled} className="-mr-2 h-8 w-8">
                <X className="h-4 w-4" />
              </IconButton>
            )}
          </div>
        )}
        <div className={cx('min-h-0 flex-1 overflow-y-auto px-5 py-4', bodyClassName)}>{children}</div>
        {footer && <div className="flex items-center justify-end gap-2 border-t border-line bg-surface-2 px-5 py-3">{footer}</div>}
      </div>
    </div>,
    document.body,
  );
}

export function SectionCard({ title, icon, badge, action, children, className }: {
  title: ReactNode;
  icon?: ReactNode;
  badge?: ReactNode;
  action?: ReactNode;
  children: ReactNode;
  className?: string;
}) {
  return (
    <section className={cx('rounded-xl border border-line bg-surface-2', className)}>
      <header className="flex items-center gap-2 px-4 py-3">
        {icon && <span className="text-accent">{icon}</span>}
        <h3 className="text-sm font-semibold text-ink">{title}</h3>
        {badge}
        <div className="ml-auto flex items-center gap-2">{action}</div>
      </header>
      <div className="border-t border-line px-4 py-4">{children}</div>
    </section>
  );
}
