import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import App from './App';
import CloseDialog from './components/CloseDialog';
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

const host = new URLSearchParams(window.location.search).get('host');

createRoot(document.getElementById('root')!).render(
  host === 'log-viewer' ? (
    <StrictMode>
      <LogViewerHost />
    </StrictMode>
  ) : (
    <StrictMode>
      <App />
      <CloseDialog />
    </StrictMode>
  ),
);
