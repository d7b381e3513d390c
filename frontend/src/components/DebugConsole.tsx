// Follows debug:log while the signed-in main view is shown: every entry goes to the web view's
// console and into the debug console store; entries of level "TOAST" also show as a toast.
import { useEffect } from 'react';
import { subscribe } from '../bridge';
import { toast } from '../lib/toast';
import { useDebugConsoleStore } from '../stores/debugConsoleStore';

export default function DebugConsole() {
  useEffect(
    () =>
      subscribe('debug:log', (payload) => {
        console.log('Got debug event', payload);
        const p = payload && typeof payload === 'object' ? (payload as Record<string, unknown>) : {};
        const entry = {
          level: typeof p.level === 'string' ? p.level : 'INFO',
          message: typeof p.message === 'string' ? p.message : String(p.message ?? ''),
          data: p.data,
          timestamp: typeof p.timestamp === 'string' ? p.timestamp : new Date().toISOString(),
        };
        useDebugConsoleStore.getState().add(entry);
        if (entry.level === 'TOAST') toast(entry.message);
      }),
    [],
  );
  return null;
}
