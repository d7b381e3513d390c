// The agent page's tasks: the active task's conversation, tool steps and fixed workflow, the saved
// earlier tasks, and the composer's unsent text, kept across runs in local storage. The runtime that
// answers prompts is loaded on first use (a separate chunk), so the page costs nothing until used.
import { create } from 'zustand';
import { createJSONStorage, persist, type StateStorage } from 'zustand/middleware';
import {
  clampProgress,
  isRecord,
  MAX_SAVED_TASKS,
  pauseRunningWorkflow,
  REOPENED_STAGE_MESSAGE,
  sanitizeResumeRequest,
  sanitizeTask,
  stopRunningSteps,
  taskTitle,
  trimTask,
} from '../agent/sanitize';
import type {
  AgentArtifact,
  AgentMessage,
  AgentStatus,
  AgentStep,
  AgentTask,
  AgentTaskParameters,
  AgentWorkflow,
  WorkflowStage,
} from '../agent/types';

export const AGENT_TASK_STORAGE_KEY = 'kestrivo-agent-workflow-v1';
export const PAUSED_STAGE_MESSAGE = '任务已暂停，可从此阶段继续';
export const NO_RESUME_TEXT = '当前任务暂时无法直接重试，请返回 Agent 页面并输入“继续当前任务”。';

// The seven stages of a folder task, shown before its first report arrives.
export const SERIES_STAGE_LABELS: readonly (readonly [string, string])[] = [
  ['media_prep', '剧集导入与媒体准备'],
  ['separation', '全部分集音频分离'],
  ['transcription', '全部分集说话人识别'],
  ['translation', '全部语种翻译'],
  ['dubbing', '全部语种配音'],
  ['dubbing_alignment', '集中字幕对齐'],
  ['export', '全部语种成品导出'],
];

type Runtime = typeof import('../agent/runtime');
let runtime: Promise<Runtime> | null = null;
let loadedRuntime: Runtime | null = null;

// The runtime chunk, loaded once; a failed load is tried again next time.
export function loadAgentRuntime(): Promise<Runtime> {
  if (!runtime) {
    runtime = import('../agent/runtime').then(
      (m) => (loadedRuntime = m),
      (e) => {
        runtime = null;
        throw e;
      },
    );
  }
  return runtime;
}

// Counts the stops (pause, new task, task switch, reset): a prompt or resume whose runtime was still
// loading when the user stopped it does not start afterwards.
let stops = 0;

const errorText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
const uuid = () => crypto.randomUUID();

export interface AgentTaskState {
  activeTaskId: string;
  activeCreatedAt: number;
  tasks: AgentTask[];
  messages: AgentMessage[];
  steps: AgentStep[];
  status: AgentStatus;
  currentRunId: string;
  error?: string;
  workflow?: AgentWorkflow;
  retryingStageId?: string;
  draftInput: string;

  sendMessage: (text: string, params?: AgentTaskParameters) => Promise<void>;
  cancel: () => void;
  startNewTask: () => void;
  selectTask: (id: string) => void;
  reset: () => void;
  retryCurrentStage: (stageId?: string) => Promise<void>;
  setDraftInput: (text: string) => void;

  pushStep: (step: AgentStep) => void;
  updateStep: (id: string, fields: Partial<AgentStep>) => void;
  upsertAssistantMessage: (id: string, text: string) => void;
  upsertArtifactMessage: (id: string, artifacts: AgentArtifact[]) => void;
  setStatus: (status: AgentStatus, error?: string) => void;
  // What a stopped prompt shows, the user's pause or refusal: idle, its running work paused.
  showStopped: () => void;
  setWorkflow: (workflow: AgentWorkflow | undefined) => void;
  patchWorkflow: (fields: Partial<AgentWorkflow>) => void;
  upsertWorkflowStage: (id: string, fields: Partial<WorkflowStage>) => void;
}

type LiveContent = Pick<AgentTaskState, 'messages' | 'steps' | 'status' | 'error' | 'workflow'>;

const emptyLive = (): LiveContent & { currentRunId: string; retryingStageId?: string } => ({
  messages: [],
  steps: [],
  status: 'idle',
  error: undefined,
  workflow: undefined,
  currentRunId: '',
  retryingStageId: undefined,
});

// Output paths compared the way the page shows files once: slashes one way, any letter case.
export const artifactKey = (path: string) => path.replace(/\\/g, '/').toLowerCase();

// Artifacts that so far live only in steps or the workflow become file-list messages, each path
// once over all messages; messages are then ordered by time.
export function artifactsIntoMessages(
  messages: AgentMessage[],
  steps: AgentStep[],
  workflow?: AgentWorkflow,
): AgentMessage[] {
  const out = messages.map((m) => ({ ...m }));
  const seen = new Set(out.flatMap((m) => (m.artifacts ?? []).map((a) => artifactKey(a.outputPath))));
  const add = (id: string, time: number, artifacts: AgentArtifact[] | undefined) => {
    const fresh: AgentArtifact[] = [];
    for (const a of artifacts ?? []) {
      if (!a.outputPath) continue;
      const key = artifactKey(a.outputPath);
      if (seen.has(key)) continue;
      seen.add(key);
      fresh.push({ name: a.name, outputPath: a.outputPath });
    }
    if (!fresh.length) return;
    const existing = out.find((m) => m.id === id);
    if (existing) existing.artifacts = [...(existing.artifacts ?? []), ...fresh];
    else out.push({ id, role: 'assistant', content: '', timestamp: time, artifacts: fresh });
  };
  for (const s of steps) add(`files-${s.id}`, s.endedAt ?? s.startedAt, s.artifacts);
  if (workflow) {
    add(
      `files-workflow-${workflow.id}`,
      workflow.endedAt ?? workflow.updatedAt,
      workflow.stages.flatMap((s) => s.artifacts ?? []),
    );
  }
  return out.sort((a, b) => a.timestamp - b.timestamp);
}

const newSeriesWorkflow = (runId: string, params: AgentTaskParameters, now: number): AgentWorkflow => ({
  id: runId,
  kind: 'series',
  title: '剧集多语种处理',
  status: 'pending',
  srcLang: params.srcLang,
  tgtLangs: [...params.tgtLangs],
  stages: SERIES_STAGE_LABELS.map(([id, label]) => ({ id, label, status: 'pending', progress: 0 })),
  overallProgress: 0,
  startedAt: now,
  updatedAt: now,
});

function pauseWorkflow(wf: AgentWorkflow | undefined, message: string): AgentWorkflow | undefined {
  if (!wf || (wf.status !== 'running' && wf.status !== 'pending')) return wf;
  return {
    ...wf,
    status: 'paused',
    updatedAt: Date.now(),
    stages: wf.stages.map((s) => (s.status === 'running' ? { ...s, status: 'paused', message } : s)),
  };
}

const busyStatus = (s: AgentStatus) => s === 'running' || s === 'planning' || s === 'awaiting_confirm';

// The active task as it is saved: a task is saved once it has a message, a step or a workflow.
function snapshotActive(s: AgentTaskState): AgentTask | null {
  if (!s.activeTaskId || (!s.messages.length && !s.steps.length && !s.workflow)) return null;
  const times = [
    s.activeCreatedAt,
    ...s.messages.map((m) => m.timestamp),
    ...s.steps.map((st) => st.endedAt ?? st.startedAt),
    s.workflow?.updatedAt ?? 0,
  ].filter((t) => Number.isFinite(t));
  const stored = s.tasks.find((t) => t.id === s.activeTaskId);
  const createdAt = stored?.createdAt ?? (s.activeCreatedAt || Math.min(...times.filter((t) => t > 0), Date.now()));
  const running = busyStatus(s.status);
  const workflow = running ? pauseWorkflow(s.workflow, PAUSED_STAGE_MESSAGE) : s.workflow;
  const task: AgentTask = {
    id: s.activeTaskId,
    title: taskTitle(s.messages, workflow),
    status: running ? 'idle' : s.status,
    messages: s.messages,
    steps: s.steps,
    createdAt,
    updatedAt: Math.max(createdAt, ...times),
  };
  if (workflow) task.workflow = workflow;
  if (s.error) task.error = s.error;
  return trimTask(task);
}

// The saved list with the active task saved into it: newest first, at most 20.
function tasksWithActive(s: AgentTaskState): AgentTask[] {
  const active = snapshotActive(s);
  const rest = s.tasks.filter((t) => t.id !== s.activeTaskId || !active);
  const all = active ? [active, ...rest] : rest;
  return all.sort((a, b) => b.updatedAt - a.updatedAt).slice(0, MAX_SAVED_TASKS);
}

// A saved task's content as the live fields.
function liveFromTask(task: AgentTask, pausedMessage: string): LiveContent {
  const workflow = task.workflow && pauseRunningWorkflow(task.workflow, pausedMessage);
  const status: AgentStatus = task.status === 'done' || task.status === 'error' ? task.status : 'idle';
  const error = task.error || workflow?.stages.find((st) => st.error)?.error;
  return { messages: task.messages, steps: stopRunningSteps(task.steps), status, error, workflow };
}

interface Persisted {
  draftInput: string;
  activeTaskId: string;
  tasks: AgentTask[];
}

// What a stored value becomes on load: every task type-checked, the limits applied, running work
// brought back paused, and the older single-task form turned into one task.
export function loadPersisted(raw: unknown): Partial<AgentTaskState> {
  const state = isRecord(raw) ? raw : {};
  let tasks = (Array.isArray(state.tasks) ? state.tasks : []).map(sanitizeTask).filter((t): t is AgentTask => !!t);
  let activeTaskId = typeof state.activeTaskId === 'string' ? state.activeTaskId : '';
  if (!Array.isArray(state.tasks) && (isRecord(state.workflow) || Array.isArray(state.messages))) {
    const wf = isRecord(state.workflow) ? state.workflow : undefined;
    const id = wf && typeof wf.id === 'string' && wf.id.trim() ? wf.id : `legacy-${Date.now()}`;
    const legacy = sanitizeTask({
      id,
      title: '',
      status: state.status,
      workflow: state.workflow,
      messages: state.messages,
      steps: state.steps,
      error: state.error,
    });
    if (legacy) {
      tasks = [legacy];
      activeTaskId = id;
    }
  }
  // Ids are unique; the first (newest) of a repeated id stays.
  const seen = new Set<string>();
  tasks = tasks
    .sort((a, b) => b.updatedAt - a.updatedAt)
    .filter((t) => !seen.has(t.id) && !!seen.add(t.id))
    .slice(0, MAX_SAVED_TASKS);
  const active = tasks.find((t) => t.id === activeTaskId);
  const live = active ? liveFromTask(active, REOPENED_STAGE_MESSAGE) : emptyLive();
  return {
    draftInput: typeof state.draftInput === 'string' ? state.draftInput : '',
    activeTaskId: active ? activeTaskId : '',
    activeCreatedAt: active?.createdAt ?? 0,
    tasks,
    ...live,
    currentRunId: '',
    retryingStageId: undefined,
  };
}

// Local storage written at most every 300 ms (a streamed answer changes the store many times a
// second) and at once when the page goes away. A full storage is reported and skipped: the page and
// the running task go on.
let pendingWrite: { name: string; value: string } | null = null;
let writeTimer: ReturnType<typeof setTimeout> | null = null;

export function flushAgentTaskStorage(): void {
  if (writeTimer) clearTimeout(writeTimer);
  writeTimer = null;
  const w = pendingWrite;
  pendingWrite = null;
  if (!w) return;
  try {
    localStorage.setItem(w.name, w.value);
  } catch (e) {
    console.warn('[Agent] Saving the agent tasks failed:', errorText(e));
  }
}

const throttledStorage: StateStorage = {
  getItem: (name) => localStorage.getItem(name),
  setItem: (name, value) => {
    pendingWrite = { name, value };
    if (!writeTimer) writeTimer = setTimeout(flushAgentTaskStorage, 300);
  },
  removeItem: (name) => {
    pendingWrite = null;
    localStorage.removeItem(name);
  },
};

if (typeof window !== 'undefined') {
  window.addEventListener('pagehide', flushAgentTaskStorage);
  window.addEventListener('beforeunload', flushAgentTaskStorage);
}

export const useAgentTaskStore = create<AgentTaskState>()(
  persist(
    (set, get) => ({
      activeTaskId: '',
      activeCreatedAt: 0,
      tasks: [],
      ...emptyLive(),
      draftInput: '',

      sendMessage: async (text, params) => {
        const runId = uuid();
        const now = Date.now();
        set((s) => {
          const activeTaskId = s.activeTaskId || uuid();
          const messages = artifactsIntoMessages(s.messages, s.steps, s.workflow);
          messages.push({ id: uuid(), role: 'user', content: text, timestamp: now });
          let workflow = s.workflow;
          if (params)
            workflow = params.attachment.kind === 'directory' ? newSeriesWorkflow(runId, params, now) : undefined;
          return {
            activeTaskId,
            activeCreatedAt: s.activeTaskId ? s.activeCreatedAt : now,
            messages,
            status: 'running',
            error: undefined,
            currentRunId: runId,
            workflow,
          };
        });
        const epoch = stops;
        try {
          const rt = await loadAgentRuntime();
          if (epoch !== stops) return;
          await rt.sendAgentMessage(text, params);
        } catch (e) {
          // The runtime reports its own failures into the store; this is a chunk that did not load.
          if (get().currentRunId === runId && busyStatus(get().status)) set({ status: 'error', error: errorText(e) });
        }
      },

      cancel: () => {
        stops++;
        loadedRuntime?.cancelAgent();
        get().showStopped();
      },

      startNewTask: () => {
        stops++;
        loadedRuntime?.resetAgentRuntime();
        set((s) => ({
          tasks: tasksWithActive(s),
          activeTaskId: '',
          activeCreatedAt: 0,
          ...emptyLive(),
          draftInput: '',
        }));
      },

      selectTask: (id) => {
        const s = get();
        const chosen = s.tasks.find((t) => t.id === id);
        if (!chosen || id === s.activeTaskId) return;
        stops++;
        loadedRuntime?.resetAgentRuntime();
        set((cur) => ({
          tasks: tasksWithActive(cur),
          activeTaskId: chosen.id,
          activeCreatedAt: chosen.createdAt,
          ...emptyLive(),
          ...liveFromTask(chosen, PAUSED_STAGE_MESSAGE),
          draftInput: '',
        }));
      },

      reset: () => {
        stops++;
        loadedRuntime?.resetAgentRuntime();
        set({ ...emptyLive(), draftInput: '' });
      },

      retryCurrentStage: async (stageId) => {
        const wf = get().workflow;
        const stage =
          stageId ?? wf?.currentStageId ?? [...(wf?.stages ?? [])].reverse().find((st) => st.status === 'error')?.id;
        if (!wf?.resumeRequest) {
          set({ error: NO_RESUME_TEXT });
          return;
        }
        set({ retryingStageId: stage ?? '', error: undefined });
        const epoch = stops;
        try {
          const rt = await loadAgentRuntime();
          if (epoch !== stops) return;
          await rt.retryAgentWorkflow(stage);
        } catch (e) {
          set({ status: 'error', error: `重试失败：${errorText(e)}` });
        } finally {
          set({ retryingStageId: undefined });
        }
      },

      setDraftInput: (text) => set({ draftInput: text }),

      pushStep: (step) => set((s) => ({ steps: [...s.steps.filter((x) => x.id !== step.id), step] })),

      updateStep: (id, fields) =>
        set((s) => ({ steps: s.steps.map((x) => (x.id === id ? { ...x, ...fields, id: x.id } : x)) })),

      upsertAssistantMessage: (id, text) =>
        set((s) => {
          if (s.messages.some((m) => m.id === id)) {
            return { messages: s.messages.map((m) => (m.id === id ? { ...m, content: text } : m)) };
          }
          return { messages: [...s.messages, { id, role: 'assistant', content: text, timestamp: Date.now() }] };
        }),

      upsertArtifactMessage: (id, artifacts) =>
        set((s) => {
          const kept = artifacts
            .filter((a) => a && a.outputPath)
            .map((a) => ({ name: a.name, outputPath: a.outputPath }));
          if (!kept.length) return s;
          const existing = s.messages.find((m) => m.id === id);
          if (existing) {
            if (JSON.stringify(existing.artifacts ?? []) === JSON.stringify(kept)) return s;
            return { messages: s.messages.map((m) => (m.id === id ? { ...m, artifacts: kept } : m)) };
          }
          return {
            messages: [...s.messages, { id, role: 'assistant', content: '', timestamp: Date.now(), artifacts: kept }],
          };
        }),

      setStatus: (status, error) => set({ status, error }),

      showStopped: () =>
        set((s) => ({ status: 'idle', error: undefined, workflow: pauseWorkflow(s.workflow, PAUSED_STAGE_MESSAGE) })),

      setWorkflow: (workflow) =>
        set({
          workflow: workflow && {
            ...workflow,
            resumeRequest: sanitizeResumeRequest(workflow.resumeRequest),
            updatedAt: Date.now(),
          },
        }),

      patchWorkflow: (fields) =>
        set((s) => {
          if (!s.workflow) return s;
          const next: AgentWorkflow = { ...s.workflow, ...fields, updatedAt: Date.now() };
          if ('resumeRequest' in fields) next.resumeRequest = sanitizeResumeRequest(fields.resumeRequest);
          return { workflow: next };
        }),

      upsertWorkflowStage: (id, fields) =>
        set((s) => {
          if (!s.workflow) return s;
          const f = { ...fields };
          if (typeof f.progress === 'number') f.progress = clampProgress(f.progress);
          const stages = [...s.workflow.stages];
          const at = stages.findIndex((st) => st.id === id);
          if (at >= 0) stages[at] = { ...stages[at], ...f, id };
          else {
            stages.push({
              ...f,
              id,
              label: f.label || id,
              status: f.status ?? 'pending',
              progress: f.progress ?? 0,
            });
          }
          const workflow: AgentWorkflow = { ...s.workflow, stages, updatedAt: Date.now() };
          if (f.status === 'running') workflow.currentStageId = id;
          return { workflow };
        }),
    }),
    {
      name: AGENT_TASK_STORAGE_KEY,
      version: 0,
      storage: createJSONStorage(() => throttledStorage),
      partialize: (s): Persisted => ({
        draftInput: s.draftInput,
        activeTaskId: s.activeTaskId,
        tasks: tasksWithActive(s),
      }),
      merge: (persisted, current) => ({ ...current, ...loadPersisted(persisted) }),
    },
  ),
);
