// The waiting rules of the agent: every long operation of the application runs in its own task and
// is followed by polling its state here. Polls sleep in steps an abort ends at once, every loop
// looks at the abort signal first, and a wait that runs past its limit fails with a text that names
// what it waited for.
import { CancelDubbing, GenerateDubbingWithMode, GetAIProgress, GetExportStatus, GetProject } from '../../bridge';
import type { ExportTask } from '../../bridge/exportMethods';
import type { Project } from '../../types/models';
import { WorkflowAbortError, clampPercent, errorMessage, isAbortError, throwIfAborted } from './common';

export const DEFAULT_POLL_INTERVAL_MS = 2000;
export const DEFAULT_WAIT_LIMIT_MS = 30 * 60 * 1000;

export const MINUTE_MS = 60 * 1000;
export const HOUR_MS = 60 * MINUTE_MS;

// Media preparation and analysis keep a project in these statuses while they run.
export const MEDIA_BUSY_STATUSES = ['uploaded', 'processing'] as const;
export const ANALYSIS_BUSY_STATUSES = ['uploaded', 'processing', 'media_ready', 'analyzing'] as const;

export interface WaitProgress {
  progress: number;
  status: string;
  message: string;
}

export interface WaitOptions {
  signal?: AbortSignal;
  intervalMs?: number;
  timeoutMs?: number;
  onProgress?: (p: WaitProgress) => void;
}

// Sleeps, or rejects with the abort error as soon as the signal fires.
export function sleep(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    if (signal?.aborted) {
      reject(new WorkflowAbortError());
      return;
    }
    const onAbort = () => {
      clearTimeout(timer);
      reject(new WorkflowAbortError());
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

// One poll loop: `step` reads the state and answers a result to stop with, or undefined to poll
// again. The limit is checked after each read, so a state that is done at the last moment counts.
async function pollUntil<T>(
  timeoutText: (limitMs: number) => string,
  options: WaitOptions,
  step: () => Promise<T | undefined>,
): Promise<T> {
  const interval = options.intervalMs ?? DEFAULT_POLL_INTERVAL_MS;
  const limit = options.timeoutMs ?? DEFAULT_WAIT_LIMIT_MS;
  const started = Date.now();
  for (;;) {
    throwIfAborted(options.signal);
    const result = await step();
    if (result !== undefined) return result;
    if (Date.now() - started >= limit) throw new Error(timeoutText(limit));
    await sleep(interval, options.signal);
  }
}

function report(options: WaitOptions, p: WaitProgress): void {
  try {
    options.onProgress?.(p);
  } catch (e) {
    console.error('[AgentWorkflow] progress callback failed:', e);
  }
}

// The text a failed project carries: the first failed analysis step's error (else its message),
// else the project's error, else the fallback.
export function projectFailureText(project: Project, fallback: string): string {
  const steps = project.analysisSteps ?? {};
  for (const step of Object.values(steps)) {
    if (step?.status !== 'failed') continue;
    const text = (step.error || '').trim() || (step.message || '').trim();
    if (text) return text;
  }
  const own = ((project as { error?: string }).error || '').trim();
  return own || fallback;
}

const DONE_STATUSES = new Set(['media_ready', 'analyzed', 'dubbed', 'exported']);

// What the analysis of a project shows while the project waits: separation counts 45 %,
// recognition 55 %.
export function analysisProgress(project: Pick<Project, 'status' | 'analysisSteps'>): WaitProgress {
  const status = project.status || '';
  if (status === 'analyzing') {
    const sep = project.analysisSteps?.separation;
    const tr = project.analysisSteps?.transcription;
    const value = (s: typeof sep) => (s?.status === 'completed' ? 100 : clampPercent(s?.progress));
    const progress = Math.round(0.45 * value(sep) + 0.55 * value(tr));
    if (sep?.status !== 'completed') {
      return { progress, status: sep?.status || status, message: sep?.message || '正在分离人声与背景音' };
    }
    return { progress, status: tr?.status || status, message: tr?.message || '正在识别语音和说话人' };
  }
  if (DONE_STATUSES.has(status)) return { progress: 100, status, message: `项目状态：${status}` };
  return { progress: 0, status, message: `项目状态：${status || '等待中'}` };
}

// Waits while the project's status is one of `busy`; `failed` fails, any other status returns the
// project.
export function waitForProjectState(
  projectId: string,
  busy: readonly string[],
  options: WaitOptions = {},
): Promise<Project> {
  return pollUntil(
    (ms) => `waitForProjectState(projectId=${projectId}) timed out after ${ms}ms`,
    options,
    async () => {
      const project = await GetProject(projectId);
      report(options, analysisProgress(project));
      if (busy.includes(project.status)) return undefined;
      if (project.status === 'failed') throw new Error(projectFailureText(project, `项目 ${projectId} 处理失败`));
      return project;
    },
  );
}

// The AI server's own progress of a step, when it answers; a failed query changes nothing.
async function serverProgress(stepType: string): Promise<{ progress: number; message: string } | undefined> {
  try {
    const p = await GetAIProgress(stepType);
    if (!p || p.status === 'error') return undefined;
    return { progress: clampPercent(p.progress), message: p.message || '' };
  } catch (e) {
    if (isAbortError(e)) throw e;
    return undefined;
  }
}

// Waits until the language child's translation is completed.
export function waitForTranslationDone(projectId: string, options: WaitOptions = {}): Promise<Project> {
  return pollUntil(
    (ms) => `waitForTranslationDone(projectId=${projectId}) timed out after ${ms}ms`,
    options,
    async () => {
      const project = await GetProject(projectId);
      const step = project.translateStep || 'pending';
      if (step === 'failed' || project.status === 'failed') {
        report(options, { progress: 0, status: step, message: `翻译状态：${step}` });
        throw new Error(projectFailureText(project, `项目 ${projectId} 翻译失败`));
      }
      let progress = step === 'completed' ? 100 : step === 'processing' ? 50 : 0;
      let message = step === 'processing' ? '正在翻译字幕' : `翻译状态：${step}`;
      if (step === 'processing') {
        const server = await serverProgress('translation');
        if (server) {
          progress = server.progress;
          message = server.message || message;
        }
      }
      report(options, { progress, status: step, message });
      return step === 'completed' ? project : undefined;
    },
  );
}

// A dubbing run that this side started: GenerateDubbingWithMode answers only once dubbing has
// ended, so its promise is watched beside the polling.
export interface DubbingStart {
  settled: boolean;
  error?: string;
}

export interface DubbingWaitOptions extends WaitOptions {
  start?: DubbingStart;
}

// Waits until the project is dubbed. While a start of ours is still open, the stored status is
// the previous run's until the new one has passed its checks and stored `dubbing` (a `dubbed` or
// `failed` read then is stale): the start's own answer decides, its rejection being the failure,
// and the polls only report progress.
export function waitForDubbingDone(projectId: string, options: DubbingWaitOptions = {}): Promise<Project> {
  const start = options.start;
  return pollUntil(
    (ms) => `waitForDubbingDone(projectId=${projectId}) timed out after ${ms}ms`,
    options,
    async () => {
      if (start?.settled && start.error !== undefined) throw new Error(start.error);
      const project = await GetProject(projectId);
      const status = project.status || '';
      const open = !!start && !start.settled;
      if (status === 'dubbed' && !open) {
        report(options, { progress: 100, status, message: `项目状态：${status}` });
        return project;
      }
      if (status === 'failed' && !open) {
        report(options, { progress: 0, status, message: `项目状态：${status}` });
        throw new Error(projectFailureText(project, `项目 ${projectId} 配音失败`));
      }
      let progress = 0;
      let message = status === 'dubbing' || open ? '正在生成配音' : `项目状态：${status || '等待中'}`;
      const server = await serverProgress('cloning');
      if (server) {
        progress = server.progress;
        message = server.message || message;
      }
      report(options, { progress, status, message });
      return undefined;
    },
  );
}

// The application refuses a second job on a busy project with "项目正在<job>，请等待当前任务完成后再试".
// A refusal naming dubbing means that project's earlier dubbing still runs: a paused dubbing was
// reset with CancelDubbing, which leaves a running clone request going.
export function isDubbingBusyRefusal(text: string): boolean {
  return /^项目正在配音，/.test(text.trim());
}

export interface DubbingRequest {
  projectId: string;
  model: string;
  speakerModels: Record<string, string>;
  serviceMode: string;
  enableFineDubbing?: boolean;
  enableLipsync?: boolean;
}

// Starts whole-project dubbing without waiting for its answer; the returned record tells when it
// answered and with which failure. A busy refusal is no failure: the running job is waited for.
export function startDubbing(req: DubbingRequest): DubbingStart {
  const start: DubbingStart = { settled: false };
  GenerateDubbingWithMode(
    req.projectId,
    req.model,
    req.speakerModels,
    req.serviceMode,
    req.enableFineDubbing ?? false,
    req.enableLipsync ?? false,
  ).then(
    () => {
      start.settled = true;
    },
    (e: unknown) => {
      const text = errorMessage(e);
      if (!isDubbingBusyRefusal(text)) start.error = text || '配音失败';
      start.settled = true;
    },
  );
  return start;
}

export interface DubbingRunOptions extends WaitOptions {
  // Reset the project with CancelDubbing when the wait is aborted (default true).
  cancelOnAbort?: boolean;
}

// Starts dubbing and waits for it by polling; an abort stops the wait and resets the project.
export async function generateDubbingAndWait(req: DubbingRequest, options: DubbingRunOptions = {}): Promise<Project> {
  const start = startDubbing(req);
  try {
    return await waitForDubbingDone(req.projectId, { ...options, start });
  } catch (e) {
    if (isAbortError(e) && options.cancelOnAbort !== false) await cancelDubbingQuietly(req.projectId);
    throw e;
  }
}

export async function cancelDubbingQuietly(projectId: string): Promise<void> {
  try {
    await CancelDubbing(projectId);
  } catch (e) {
    console.warn('[AgentWorkflow] CancelDubbing failed:', errorMessage(e));
  }
}

// An export task as the waits read it.
export interface ExportTaskState {
  id: string;
  projectId: string;
  status: string;
  progress: number;
  error: string;
  outputPath: string;
  message: string;
}

export function normalizeExportTask(task: Partial<ExportTask> | null | undefined, taskId: string): ExportTaskState {
  const status = String(task?.status ?? '').toLowerCase();
  const error = typeof task?.error === 'string' ? task.error : '';
  const done = status === 'completed' || status === 'done';
  return {
    id: task?.id || taskId,
    projectId: task?.projectId || '',
    status,
    progress: clampPercent(task?.progress),
    error,
    outputPath: typeof task?.resultURL === 'string' ? task.resultURL : '',
    message: done ? '导出完成' : error || '正在导出',
  };
}

export async function readExportTask(taskId: string): Promise<ExportTaskState> {
  return normalizeExportTask(await GetExportStatus(taskId), taskId);
}

export function waitForExportDone(taskId: string, options: WaitOptions = {}): Promise<ExportTaskState> {
  const timeoutText = (ms: number) => `waitForExportDone timed out after ${ms}ms (taskId=${taskId})`;
  return pollUntil(timeoutText, options, async () => {
    const task = await readExportTask(taskId);
    report(options, { progress: task.progress, status: task.status, message: task.message });
    if (task.status === 'completed' || task.status === 'done') return task;
    // The normalised message of an unfinished task says "正在导出", which is no reason.
    if (task.status === 'failed' || task.status === 'error') throw new Error(task.error || 'export failed');
    return undefined;
  });
}

// Re-exported for the waiting tools, which tell an abort from a failure the same way.
export { WorkflowAbortError, isAbortError, errorMessage };
