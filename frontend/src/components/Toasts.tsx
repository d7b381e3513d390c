// Toasts at the top centre in the colours of the current theme.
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

export default function Toasts() {
  const theme = useConfigStore((s) => s.theme);
  return (
    <Toaster
      position="top-center"
      theme={theme}
      icons={{ success: <SuccessIcon /> }}
      toastOptions={{ style: { ...palette[theme], fontFamily: 'var(--font-sans)', fontSize: '13px' } }}
    />
  );
}
