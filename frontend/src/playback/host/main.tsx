import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { PlaybackHost } from './PlaybackHost';
import '../../index.css';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <PlaybackHost />
  </StrictMode>,
);
