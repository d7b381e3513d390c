import { useEffect } from 'react';
import { Toaster } from 'sonner';
import { signalReady } from './bridge';
import SelfTestPanel, { selfTestRequested } from './selftest/SelfTestPanel';
import logoUrl from './assets/logo.svg';

export default function App() {
  const selfTest = selfTestRequested(window.location);

  // Children subscribe in their own effects, which run before this one, so the shell's held-back
  // events find their subscribers.
  useEffect(() => {
    signalReady();
  }, []);

  return (
    <div className="flex h-full flex-col bg-white text-gray-900 dark:bg-[rgb(27,38,54)] dark:text-gray-100">
      <header className="flex items-center gap-2 border-b border-gray-200 px-4 py-2 dark:border-white/10">
        <img src={logoUrl} alt="" className="h-6 w-6" />
        <span className="text-sm font-semibold tracking-wide">TarvioAI</span>
      </header>
      <main className="flex-1 overflow-auto p-4">{selfTest && <SelfTestPanel />}</main>
      <Toaster position="top-center" />
    </div>
  );
}
