// Focus after long work. The control that starts an analysis, a translation or a dubbing is
// disabled, covered or unmounted while the work runs, and the browser drops the focus to <body>;
// a keyboard user would then Tab through the whole page to get back. When the work ends the focus
// goes back to that control, or to the first result when the control is gone.
import { useEffect, useLayoutEffect, useRef } from 'react';

let lastFocused: HTMLElement | null = null;
let tracking = false;

// Remembers the last element the user focused (installed once per page).
export function trackFocus(doc: Document = document): void {
  if (tracking) return;
  tracking = true;
  doc.addEventListener(
    'focusin',
    (e) => {
      const t = e.target;
      if (t instanceof HTMLElement && t !== doc.body) lastFocused = t;
    },
    true,
  );
}

export function lastFocusedElement(): HTMLElement | null {
  return lastFocused;
}

// True when el can take the focus now: in the page, shown, enabled and not inside inert content.
export function canFocus(el: HTMLElement | null | undefined): el is HTMLElement {
  if (!el || !el.isConnected) return false;
  if ((el as HTMLButtonElement).disabled) return false;
  if (el.closest('[inert],[aria-hidden="true"]')) return false;
  if (el.getClientRects().length === 0 && !isTestDom()) return false;
  return el.tabIndex >= 0 || el.hasAttribute('tabindex');
}

// jsdom lays nothing out, so every element there has no boxes.
function isTestDom(): boolean {
  return typeof navigator !== 'undefined' && /jsdom/i.test(navigator.userAgent);
}

// Whether the focus is lost: on <body>, nowhere, or on something that can no longer hold it.
export function focusLost(doc: Document = document): boolean {
  const a = doc.activeElement;
  return !a || a === doc.body || !(a instanceof HTMLElement) || !canFocus(a);
}

// Gives the focus back once work has ended: to `starter` when it can take it, else to the first
// of `fallback` that can. Nothing changes when the focus is somewhere useful already.
export function returnFocus(
  starter: HTMLElement | null,
  fallback: () => Iterable<HTMLElement>,
  doc: Document = document,
): HTMLElement | null {
  if (!focusLost(doc)) return null;
  const target = canFocus(starter) ? starter : ([...fallback()].find((el) => canFocus(el)) ?? null);
  target?.focus({ preventScroll: false });
  return target;
}

// While `working` is true the element focused when it began is kept; when it turns false (the
// progress view closed) the focus goes back to it, or to the first of `fallback`.
export function useFocusReturn(working: boolean, fallback: () => Iterable<HTMLElement>): void {
  const starter = useRef<HTMLElement | null>(null);
  const was = useRef(working);
  const fallbackRef = useRef(fallback);
  fallbackRef.current = fallback;
  useEffect(() => {
    trackFocus();
  }, []);
  useLayoutEffect(() => {
    if (working && !was.current) {
      const a = document.activeElement;
      starter.current = a instanceof HTMLElement && a !== document.body ? a : lastFocusedElement();
    }
    if (!working && was.current) {
      const from = starter.current;
      starter.current = null;
      // After the closing view has handed back whatever it hands back.
      const timer = window.setTimeout(() => returnFocus(from, fallbackRef.current), 0);
      was.current = working;
      return () => window.clearTimeout(timer);
    }
    was.current = working;
    return undefined;
  }, [working]);
}
