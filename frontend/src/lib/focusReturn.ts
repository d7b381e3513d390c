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

// The settling still watching the page, if any. Only the newest one may move the focus: a dialog
// opened and closed within an earlier one's window gives the focus back to its own control, and the
// earlier one, waking on the same change, would otherwise win the race and send it elsewhere.
let settling: (() => void) | null = null;

// Ends the settling in progress (the user went on to something else: a new dialog, new work).
export function stopSettling(): void {
  settling?.();
}

// Gives the focus back as returnFocus does, and keeps doing so while the page settles: the first
// results often appear only after the progress view closed (an analysis opens its language child
// a moment later), and a row focused at once can be re-rendered away. For `windowMs` after the
// work ended, any change to the page that leaves the focus lost tries again; the returned function
// stops it early. Starting one ends the one before.
export function settleFocus(
  starter: HTMLElement | null,
  fallback: () => Iterable<HTMLElement>,
  windowMs = 10_000,
  doc: Document = document,
): () => void {
  stopSettling();
  const attempt = () => {
    if (focusLost(doc)) returnFocus(starter, fallback, doc);
  };
  attempt();
  const view = doc.defaultView;
  if (!view || typeof view.MutationObserver === 'undefined') return () => {};
  const observer = new view.MutationObserver(attempt);
  observer.observe(doc.body, {
    childList: true,
    subtree: true,
    attributes: true,
    attributeFilter: ['disabled', 'inert', 'aria-hidden', 'hidden'],
  });
  const stop = () => {
    observer.disconnect();
    view.clearTimeout(timer);
    if (settling === stop) settling = null;
  };
  const timer = view.setTimeout(stop, windowMs);
  settling = stop;
  return stop;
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
      stopSettling();
      const a = document.activeElement;
      starter.current = a instanceof HTMLElement && a !== document.body ? a : lastFocusedElement();
    }
    if (!working && was.current) {
      const from = starter.current;
      starter.current = null;
      // After the closing view has handed back whatever it hands back.
      let stop: (() => void) | null = null;
      const timer = window.setTimeout(() => {
        stop = settleFocus(from, () => fallbackRef.current());
      }, 0);
      was.current = working;
      return () => {
        window.clearTimeout(timer);
        stop?.();
      };
    }
    was.current = working;
    return undefined;
  }, [working]);
}

// Runs work that a control started and, when it ends, gives the focus back to that control (or the
// first of `fallback`) as settleFocus does. The control is read at the call, before the work
// disables it.
export async function keepingFocus<T>(
  work: () => Promise<T>,
  fallback: () => Iterable<HTMLElement> = () => [],
): Promise<T> {
  trackFocus();
  stopSettling();
  const active = document.activeElement;
  const starter = active instanceof HTMLElement && active !== document.body ? active : lastFocusedElement();
  try {
    return await work();
  } finally {
    window.setTimeout(() => settleFocus(starter, fallback), 0);
  }
}

// The elements of the given test ids present now, in that order: a fallback for the focus.
export function byTestIds(...ids: string[]): () => HTMLElement[] {
  return () => ids.flatMap((id) => [...document.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`)]);
}
