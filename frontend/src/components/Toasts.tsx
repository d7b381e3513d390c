// Toasts at the top centre in the colours of the current theme. They sit just below the frame's
// banners (the GPU strip and the provider setup notice), in the middle of the screen header, where
// the screens keep no controls or text, so a toast never covers a banner's lines or buttons.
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

// Gap between the banners (or the window's top edge) and the first toast.
const GAP_PX = 8;

// The height of the frame's banner strip (marked data-frame-banners), followed as it changes.
function useBannerHeight(): number {
  const [height, setHeight] = useState(0);
  useEffect(() => {
    const strip = document.querySelector<HTMLElement>('[data-frame-banners]');
    if (!strip) return;
    const measure = () => setHeight(Math.ceil(strip.getBoundingClientRect().height));
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(strip);
    return () => observer.disconnect();
  }, []);
  return height;
}

export default function Toasts() {
  const theme = useConfigStore((s) => s.theme);
  const banners = useBannerHeight();
  return (
    <Toaster
      position="top-center"
      offset={{ top: banners + GAP_PX }}
      theme={theme}
      icons={{ success: <SuccessIcon /> }}
      toastOptions={{ style: { ...palette[theme], fontFamily: 'var(--font-sans)', fontSize: '13px' } }}
    />
  );
}
