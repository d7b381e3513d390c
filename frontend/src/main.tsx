import { StrictMode, useSyncExternalStore } from 'react';
import { createRoot } from 'react-dom/client';
import App from './App';
import { applicationExited, onApplicationExit } from './bridge/runtime';
import CloseDialog from './components/CloseDialog';
import ExitedScreen from './components/ExitedScreen';
import { TooltipProvider } from './components/ui';
import LogViewerHost from './hosts/LogViewerHost';
import './index.css';

// The page cannot be zoomed: a wheel turn with Ctrl held is cancelled.
window.addEventListener(
  'wheel',
  (e) => {
    if (e.ctrlKey) e.preventDefault();
  },
  { passive: false },
);

// Once the application has ended, the whole frame goes (its timers and subscriptions with it) and
// only the final notice stays.
function Root() {
  const exited = useSyncExternalStore(onApplicationExit, applicationExited);
  if (exited) return <ExitedScreen />;
  return (
    <>
      <App />
      <CloseDialog />
    </>
  );
}

const host = new URLSearchParams(window.location.search).get('host');

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <TooltipProvider>{host === 'log-viewer' ? <LogViewerHost /> : <Root />}</TooltipProvider>
  </StrictMode>,
);
