import { useEffect } from 'react';
import { subscribe } from '../bridge';
import {
  onCloningStatus,
  onMediaPreparationProgress,
  onProjectStatus,
  onProjectUpdated,
  onTranslateStatus,
} from './projectSync';

// Subscribed while the process-wide handlers are mounted.
export function useProjectSyncEvents(): void {
  useEffect(() => {
    const offs = [
      subscribe('project:updated', (p) => void onProjectUpdated(p)),
      subscribe('project:status', (p) => void onProjectStatus(p)),
      subscribe('project:translateStatus', (p) => void onTranslateStatus(p)),
      subscribe('project:cloningStatus', (p) => void onCloningStatus(p)),
      subscribe('project:mediaPreparationProgress', (p) => onMediaPreparationProgress(p)),
      subscribe('subtitle:updated', () => {}),
    ];
    return () => offs.forEach((off) => off());
  }, []);
}
