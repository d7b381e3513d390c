// A bare page that hosts the live log dialog on its own, for tests and for looking at the
// dialog without the screens that open it.
import { useEffect } from 'react';
import { signalReady } from '../bridge';
import LogViewerDialog, { LogViewerButton, type LogSource } from '../components/LogViewerDialog';
import SharedDialog from '../components/SharedDialog';

export default function LogViewerHost() {
  const params = new URLSearchParams(window.location.search);
  const source = (params.get('source') as LogSource | null) ?? 'client';
  const openAtStart = params.get('open') === '1';
  useEffect(() => signalReady(), []);
  return (
    <div className="flex h-full items-center justify-center gap-3 bg-app text-ink" data-testid="log-viewer-host">
      <span className="text-sm text-ink-2">查看实时日志</span>
      <LogViewerButton source={source} />
      {openAtStart && <LogViewerDialog open initialSource={source} onClose={() => {}} />}
      <SharedDialog />
    </div>
  );
}
