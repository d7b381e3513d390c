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
import { projectInSeriesNow } from './projectSeriesMembership';
import { useProjectSyncEvents } from './useProjectSyncEvents';

type Payload = Record<string, unknown>;
const asPayload = (p: unknown): Payload => (p && typeof p === 'object' ? (p as Payload) : {});
const text = (v: unknown) => (typeof v === 'string' ? v : '');

const TASK_LABELS: Record<string, string> = {
  clone_all: '配音',
  transcribe: '识别',
  translate: '翻译',
  separation: '分离',
  split_audio: '音频切分',
};

export const cloudTaskLabel = (taskType: string): string => TASK_LABELS[taskType] ?? taskType;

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
      subscribe('cloudTask:status', async (p) => {
        const ev = asPayload(p);
        console.info('[CloudTask] status', ev);
        if (await projectInSeriesNow(text(ev.projectId))) return;
        const label = cloudTaskLabel(text(ev.taskType));
        if (ev.status === 'processing') toast(`云端${label}任务恢复中: ${text(ev.message)}`, { duration: 3000 });
        else if (ev.status === 'failed') toast.error(`云端任务失败: ${text(ev.message)}`);
      }),
      subscribe('cloudTask:completed', async (p) => {
        const ev = asPayload(p);
        console.info('[CloudTask] completed', ev);
        if (!(await projectInSeriesNow(text(ev.projectId)))) {
          toast.success(`云端${cloudTaskLabel(text(ev.taskType))}任务已恢复完成`);
        }
        if (useAccountStore.getState().isAuthenticated) void useAccountStore.getState().refreshUserData();
      }),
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
