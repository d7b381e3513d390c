// What the application root shows for the cloud recovery's two events: each event goes to the
// console; a project in a series gets no toast; "processing" is a plain 3-second toast with the
// rotating-arrows icon, "failed" an error toast, other statuses nothing; a completed task gets a
// success toast and, for a signed-in user, fresh account data.
import { createElement } from 'react';
import { RefreshCw } from 'lucide-react';

const TASK_LABELS: Record<string, string> = {
  clone_all: '配音',
  transcribe: '识别',
  translate: '翻译',
  separation: '分离',
  split_audio: '音频切分',
};

export const cloudTaskLabel = (taskType: string): string => TASK_LABELS[taskType] ?? taskType;

export interface CloudToastDeps {
  inSeries: (projectId: string) => Promise<boolean>;
  toast: {
    plain: (message: string, options: { duration: number; icon: unknown }) => void;
    error: (message: string) => void;
    success: (message: string) => void;
  };
  signedIn: () => boolean;
  refreshAccount: () => void;
  log?: (label: string, payload: unknown) => void;
}

type Payload = Record<string, unknown>;
const asPayload = (p: unknown): Payload => (p && typeof p === 'object' ? (p as Payload) : {});
const text = (v: unknown) => (typeof v === 'string' ? v : '');

export async function onCloudTaskStatus(p: unknown, deps: CloudToastDeps): Promise<void> {
  const ev = asPayload(p);
  (deps.log ?? console.info)('[CloudTask] status', ev);
  if (await deps.inSeries(text(ev.projectId))) return;
  const label = cloudTaskLabel(text(ev.taskType));
  if (ev.status === 'processing') {
    deps.toast.plain(`云端${label}任务恢复中: ${text(ev.message)}`, {
      duration: 3000,
      icon: createElement(RefreshCw, { className: 'h-4 w-4 animate-spin' }),
    });
  } else if (ev.status === 'failed') {
    deps.toast.error(`云端任务失败: ${text(ev.message)}`);
  }
}

export async function onCloudTaskCompleted(p: unknown, deps: CloudToastDeps): Promise<void> {
  const ev = asPayload(p);
  (deps.log ?? console.info)('[CloudTask] completed', ev);
  if (!(await deps.inSeries(text(ev.projectId)))) {
    deps.toast.success(`云端${cloudTaskLabel(text(ev.taskType))}任务已恢复完成`);
  }
  if (deps.signedIn()) deps.refreshAccount();
}
