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

// The bottom edge of what the top of the window shows: the frame's banner strip (marked
// data-frame-banners), under it the open screen's header, and the bars a screen keeps right under
// its header (marked data-top-bar: the editor's language bar with its model picker, the lip-sync
// steps). Toasts go below all of them, so they never cover a banner's buttons, the header's
// controls, a picker or a step, whatever the window's size.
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

// Followed as banners come and go and screens change.
function useTopBarBottom(): number {
  const [bottom, setBottom] = useState(0);
  useEffect(() => {
    let frame = 0;
    const measure = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => setBottom(topBarBottom()));
    };
    measure();
    const mutations = new MutationObserver(measure);
    mutations.observe(document.body, { childList: true, subtree: true });
    window.addEventListener('resize', measure);
    const strip = document.querySelector<HTMLElement>('[data-frame-banners]');
    const sizes = typeof ResizeObserver === 'undefined' || !strip ? null : new ResizeObserver(measure);
    if (strip) sizes?.observe(strip);
    return () => {
      cancelAnimationFrame(frame);
      mutations.disconnect();
      sizes?.disconnect();
      window.removeEventListener('resize', measure);
    };
  }, []);
  return bottom;
}

export default function Toasts() {
  const theme = useConfigStore((s) => s.theme);
  const top = useTopBarBottom();
  return (
    <Toaster
      position="top-center"
      offset={{ top: top + GAP_PX }}
      theme={theme}
      icons={{ success: <SuccessIcon /> }}
      toastOptions={{ style: { ...palette[theme], fontFamily: 'var(--font-sans)', fontSize: '13px' } }}
    />
  );
}
