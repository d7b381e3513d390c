// The handlers that live as long as the application root: series status, the AI server status,
// cloud task recovery toasts, update progress and check results, and the resource events.
import { useEffect } from 'react';
import { subscribe } from '../bridge';
import { toast } from '../lib/toast';
import { useAccountStore } from '../stores/accountStore';
import { useAIServiceStatusStore } from '../stores/aiServiceStatusStore';
import { useResourceStore } from '../stores/resourceStore';
import { useSeriesStore } from '../stores/seriesStore';
import { subscribeUpdateEvents } from '../screens/updates/updateEvents';
import { onCloudTaskCompleted, onCloudTaskStatus, type CloudToastDeps } from './cloudTaskToasts';
import { projectInSeriesNow } from './projectSeriesMembership';
import { useProjectSyncEvents } from './useProjectSyncEvents';

type Payload = Record<string, unknown>;
const asPayload = (p: unknown): Payload => (p && typeof p === 'object' ? (p as Payload) : {});
const text = (v: unknown) => (typeof v === 'string' ? v : '');

const cloudToastDeps: CloudToastDeps = {
  inSeries: projectInSeriesNow,
  toast: {
    plain: (message, options) => toast(message, options as Parameters<typeof toast>[1]),
    error: (message) => toast.error(message),
    success: (message) => toast.success(message),
  },
  signedIn: () => useAccountStore.getState().isAuthenticated,
  refreshAccount: () => void useAccountStore.getState().refreshUserData(),
};

export function useProcessWideEvents(): void {
  useProjectSyncEvents();

  useEffect(() => {
    const resources = () => useResourceStore.getState();
    const offs = [
      subscribe('series:autoStatus', (p) => {
        const status = asPayload(p);
        if (text(status.seriesId)) useSeriesStore.getState().setAutoStatus(status);
      }),
      subscribe('aiserver:status', (p) => useAIServiceStatusStore.getState().applyEvent(p)),
      subscribe('cloudTask:status', (p) => void onCloudTaskStatus(p, cloudToastDeps)),
      subscribe('cloudTask:completed', (p) => void onCloudTaskCompleted(p, cloudToastDeps)),
      subscribe('resource:progress', (p) => {
        if (p && typeof p === 'object') resources().setProgress(p);
      }),
      subscribe('resource:setupRequired', () => {
        resources().setSetupRequired(true);
        resources().openSetupDialog();
      }),
      subscribe('resource:completed', (p) => {
        console.info('[Resource] 安装完成:', text(asPayload(p).name));
        void resources().checkStatus();
      }),
      subscribe('resource:statusChanged', () => void resources().checkStatus()),
      subscribe('resource:hardwareBlocked', (p) => resources().setHardwareBlocked(p)),
      subscribe('resource:allCompleted', () => resources().setSetupRequired(false)),
      subscribe('resource:error', (p) => {
        resources().setError(text(asPayload(p).error) || '运行环境安装失败，请重试');
        void resources().checkStatus();
      }),
    ];
    const offUpdates = subscribeUpdateEvents();

    return () => {
      offUpdates();
      offs.forEach((off) => off());
    };
  }, []);
}
