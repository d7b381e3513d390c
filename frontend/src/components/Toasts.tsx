// Toasts at the top centre in the colours of the current theme, just below the frame's banners and
// the open screen's header.
import { useEffect, useState } from 'react';
import { Toaster } from 'sonner';
import { useConfigStore } from '../stores/configStore';

function SuccessIcon() {
  return (
    <svg viewBox="0 0 20 20" width="20" height="20" aria-hidden="true">
      <circle cx="10" cy="10" r="9" fill="#10b981" />
      <path d="M6 10.2l2.6 2.6L14 7.4" fill="none" stroke="#fff" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

const palette = {
  dark: { background: '#374151', color: '#e5e7eb', border: '1px solid #4b5563' },
  light: { background: '#ffffff', color: '#1f2937', border: '1px solid #d1d5db' },
};

// Gap between the top bar (the banners and the screen's header) and the first toast.
const GAP_PX = 8;
// The height a toast of one or two lines takes.
const TOAST_ROOM_PX = 64;

// The bottom edge of what the top of the window shows: the frame's banner strip (marked
// data-frame-banners), under it the open screen's header, and the bars a screen keeps right under
// its header (marked data-top-bar: the editor's language bar with its model picker, the lip-sync
// steps). Toasts go below all of them, so they never cover a banner's buttons, the header's
// controls, a picker, a step or an open dialog's title bar, whatever the window's size.
export function topBarBottom(doc: Document = document): number {
  const strip = doc.querySelector<HTMLElement>('[data-frame-banners]');
  let bottom = strip ? strip.getBoundingClientRect().bottom : 0;
  for (const header of doc.querySelectorAll<HTMLElement>('header')) {
    const r = header.getBoundingClientRect();
    // A screen header starts where the banners end; headers further down belong to panels.
    if (r.height > 0 && r.top <= bottom + 1 && r.bottom > bottom) bottom = r.bottom;
  }
  // Each bar counts only where it follows the ones above without a gap.
  const bars = [...doc.querySelectorAll<HTMLElement>('[data-top-bar]')]
    .map((el) => el.getBoundingClientRect())
    .filter((r) => r.height > 0)
    .sort((a, b) => a.top - b.top);
  for (const r of bars) if (r.top <= bottom + 1 && r.bottom > bottom) bottom = r.bottom;
  return Math.ceil(bottom);
}

export interface ToastPlace {
  position: 'top-center' | 'bottom-center';
  offset: { top: number } | { bottom: number };
}

// Where toasts go: below the top bar; while a dialog is open, where they cover none of it (above it,
// else below it), and when it leaves no room either way, below its title bar, so its name and
// close button stay in sight.
export function toastPlace(doc: Document = document, viewportHeight: number = window.innerHeight): ToastPlace {
  const top = topBarBottom(doc);
  const dialogs = [...doc.querySelectorAll<HTMLElement>('[role="dialog"], [role="alertdialog"]')]
    .map((el) => el.getBoundingClientRect())
    .filter((r) => r.height > 0);
  if (dialogs.length === 0) return { position: 'top-center', offset: { top: top + GAP_PX } };
  const highest = Math.min(...dialogs.map((r) => r.top));
  const lowest = Math.max(...dialogs.map((r) => r.bottom));
  if (highest - top >= 2 * GAP_PX + TOAST_ROOM_PX) return { position: 'top-center', offset: { top: top + GAP_PX } };
  if (viewportHeight - lowest >= 2 * GAP_PX + TOAST_ROOM_PX) return { position: 'bottom-center', offset: { bottom: GAP_PX } };
  let below = top;
  for (const bar of doc.querySelectorAll<HTMLElement>('[data-dialog-title-bar]')) {
    const r = bar.getBoundingClientRect();
    if (r.height > 0) below = Math.max(below, r.bottom);
  }
  return { position: 'top-center', offset: { top: Math.ceil(below) + GAP_PX } };
}

// Followed as banners come and go, screens change and dialogs open (and end their opening
// animation).
function useToastPlace(): ToastPlace {
  const [place, setPlace] = useState<ToastPlace>({ position: 'top-center', offset: { top: GAP_PX } });
  useEffect(() => {
    let frame = 0;
    const measure = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() =>
        setPlace((old) => {
          const now = toastPlace();
          return JSON.stringify(now) === JSON.stringify(old) ? old : now;
        }),
      );
    };
    measure();
    const mutations = new MutationObserver(measure);
    mutations.observe(document.body, { childList: true, subtree: true });
    window.addEventListener('resize', measure);
    document.addEventListener('animationend', measure, true);
    const strip = document.querySelector<HTMLElement>('[data-frame-banners]');
    const sizes = typeof ResizeObserver === 'undefined' || !strip ? null : new ResizeObserver(measure);
    if (strip) sizes?.observe(strip);
    return () => {
      cancelAnimationFrame(frame);
      mutations.disconnect();
      sizes?.disconnect();
      window.removeEventListener('resize', measure);
      document.removeEventListener('animationend', measure, true);
    };
  }, []);
  return place;
}

export default function Toasts() {
  const theme = useConfigStore((s) => s.theme);
  const place = useToastPlace();
  return (
    <Toaster
      position={place.position}
      offset={place.offset}
      theme={theme}
      icons={{ success: <SuccessIcon /> }}
      toastOptions={{ style: { ...palette[theme], fontFamily: 'var(--font-sans)', fontSize: '13px' } }}
    />
  );
}
