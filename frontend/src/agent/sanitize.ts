// Type checks for what the agent task store reads back from local storage and for the resume
// requests it writes: stored data may come from an older build or be edited by hand, so every field
// is checked and anything of the wrong type is dropped instead of reaching the page or a resume.
// Small and free of libraries: the task store in the main bundle uses it.
import { scrubSecrets } from './redact';
import {
  RESUME_REQUEST_KEYS,
  type AgentArtifact,
  type AgentMessage,
  type AgentStatus,
  type AgentStep,
  type AgentTask,
  type AgentWorkflow,
  type NavigationTarget,
  type ResumeRequest,
  type StageStatus,
  type WorkflowKind,
  type WorkflowStage,
  type WorkflowStatus,
} from './types';

type Rec = Record<string, unknown>;

export const isRecord = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === 'string';
const isId = (v: unknown): v is string => typeof v === 'string' && v.trim() !== '';
const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const oneOf = <T extends string>(v: unknown, allowed: readonly T[]): v is T =>
  typeof v === 'string' && (allowed as readonly string[]).includes(v);

export const AGENT_STATUSES: readonly AgentStatus[] = [
  'idle',
  'planning',
  'running',
  'awaiting_confirm',
  'done',
  'error',
];
const STAGE_STATUSES: readonly StageStatus[] = ['pending', 'running', 'paused', 'skipped', 'error', 'done'];
const WORKFLOW_KINDS: readonly WorkflowKind[] = ['video_translation', 'series', 'video_generation', 'lipsync'];
const WORKFLOW_STATUSES: readonly WorkflowStatus[] = ['pending', 'running', 'paused', 'error', 'done'];
const STEP_STATUSES: readonly AgentStep['status'][] = ['running', 'done', 'error'];

export const clampProgress = (v: number) => Math.min(100, Math.max(0, v));

// Copies the fields of `src` that have the expected type.
function pick<T extends object>(src: Rec, checks: Record<string, (v: unknown) => boolean>): Partial<T> {
  const out: Rec = {};
  for (const [k, ok] of Object.entries(checks)) if (src[k] !== undefined && ok(src[k])) out[k] = src[k];
  return out as Partial<T>;
}

const isStringList = (v: unknown): v is string[] => Array.isArray(v) && v.every(isText);
const isStringMap = (v: unknown): v is Record<string, string> => isRecord(v) && Object.values(v).every(isText);

const RESUME_CHECKS: Record<keyof ResumeRequest, (v: unknown) => boolean> = {
  runId: isText,
  projectId: isText,
  name: isText,
  srcLang: isText,
  tgtLang: isText,
  sourceLanguageConfirmed: (v) => typeof v === 'boolean',
  dubbingModel: isText,
  serviceMode: isText,
  asrProvider: isText,
  translationProvider: isText,
  speakerNum: isNumber,
  speakerMapping: isStringMap,
  burnSubtitle: (v) => typeof v === 'boolean',
  format: isText,
  quality: isNumber,
  exportTaskId: isText,
  workflowKind: (v) => oneOf(v, WORKFLOW_KINDS),
  seriesId: isText,
  tgtLangs: isStringList,
  llmProvider: isText,
};

// Only the allowed keys, each of its type: a resume never imports again, so no path, folder or file
// list survives, and nothing else a tool happened to report (settings, keys) is kept.
export function sanitizeResumeRequest(v: unknown): ResumeRequest | undefined {
  if (!isRecord(v)) return undefined;
  const out: Rec = {};
  for (const k of RESUME_REQUEST_KEYS) {
    const value = v[k];
    if (value === undefined || !RESUME_CHECKS[k](value)) continue;
    out[k] = Array.isArray(value) ? [...value] : isRecord(value) ? { ...value } : value;
  }
  return out as ResumeRequest;
}

export function sanitizeArtifacts(v: unknown): AgentArtifact[] | undefined {
  if (!Array.isArray(v)) return undefined;
  const out = v
    .filter((a): a is Rec => isRecord(a) && isId(a.outputPath))
    .map((a) => ({ name: isText(a.name) ? a.name : '', outputPath: a.outputPath as string }));
  return out;
}

export function sanitizeNavigationTarget(v: unknown): NavigationTarget | undefined {
  if (!isRecord(v) || !isText(v.projectId)) return undefined;
  if (v.view === 'lipsync' || v.view === 'video-generation') return { view: v.view, projectId: v.projectId };
  if (v.view !== 'translation') return undefined;
  const target: NavigationTarget = { view: 'translation', projectId: v.projectId };
  if (isText(v.lang)) target.lang = v.lang;
  if (oneOf(v.panel, ['subtitles', 'speakers', 'export'] as const)) target.panel = v.panel;
  return target;
}

// A stage's message and error are kept and go into the next conversation's system prompt: a
// failure's text may carry a signed address or a token (`secrets`: known ones besides the patterns).
export function sanitizeStage(v: unknown, secrets: readonly string[] = []): WorkflowStage | undefined {
  if (!isRecord(v) || !isId(v.id)) return undefined;
  const stage: WorkflowStage = {
    id: v.id,
    label: isText(v.label) && v.label ? v.label : v.id,
    status: oneOf(v.status, STAGE_STATUSES) ? v.status : 'pending',
    progress: isNumber(v.progress) ? clampProgress(v.progress) : 0,
    ...pick<WorkflowStage>(v, { projectId: isText, lang: isText }),
  };
  if (isText(v.message)) stage.message = scrubSecrets(v.message, secrets);
  if (isText(v.error)) stage.error = scrubSecrets(v.error, secrets);
  const target = sanitizeNavigationTarget(v.navigationTarget);
  if (target) stage.navigationTarget = target;
  const artifacts = sanitizeArtifacts(v.artifacts);
  if (artifacts) stage.artifacts = artifacts;
  return stage;
}

export function sanitizeStages(v: unknown, secrets: readonly string[] = []): WorkflowStage[] {
  return Array.isArray(v) ? v.map((s) => sanitizeStage(s, secrets)).filter((s): s is WorkflowStage => !!s) : [];
}

export function sanitizeWorkflow(v: unknown): AgentWorkflow | undefined {
  if (!isRecord(v) || !isId(v.id)) return undefined;
  const now = Date.now();
  const wf: AgentWorkflow = {
    id: v.id,
    kind: oneOf(v.kind, WORKFLOW_KINDS) ? v.kind : 'video_translation',
    title: isText(v.title) ? v.title : '',
    status: oneOf(v.status, WORKFLOW_STATUSES) ? v.status : 'paused',
    stages: sanitizeStages(v.stages),
    overallProgress: isNumber(v.overallProgress) ? clampProgress(v.overallProgress) : 0,
    startedAt: isNumber(v.startedAt) ? v.startedAt : now,
    updatedAt: isNumber(v.updatedAt) ? v.updatedAt : now,
    ...pick<AgentWorkflow>(v, { projectId: isText, srcLang: isText, currentStageId: isText, endedAt: isNumber }),
  };
  if (isStringList(v.tgtLangs)) wf.tgtLangs = [...v.tgtLangs];
  const resume = sanitizeResumeRequest(v.resumeRequest);
  if (resume) wf.resumeRequest = resume;
  return wf;
}

export function sanitizeMessage(v: unknown): AgentMessage | undefined {
  if (!isRecord(v) || !isId(v.id) || !oneOf(v.role, ['user', 'assistant', 'system'] as const)) return undefined;
  if (!isText(v.content) || !isNumber(v.timestamp)) return undefined;
  const m: AgentMessage = { id: v.id, role: v.role, content: v.content, timestamp: v.timestamp };
  const artifacts = sanitizeArtifacts(v.artifacts);
  if (artifacts && artifacts.length) m.artifacts = artifacts;
  return m;
}

export function sanitizeStep(v: unknown): AgentStep | undefined {
  if (!isRecord(v) || !isId(v.id) || !isId(v.toolName)) return undefined;
  const step: AgentStep = {
    id: v.id,
    toolName: v.toolName,
    status: oneOf(v.status, STEP_STATUSES) ? v.status : 'error',
    startedAt: isNumber(v.startedAt) ? v.startedAt : 0,
    ...pick<AgentStep>(v, {
      endedAt: isNumber,
      progress: isNumber,
      overallProgress: isNumber,
      message: isText,
      stage: isText,
      runId: isText,
      projectId: isText,
      lang: isText,
      currentFile: isText,
      completed: isNumber,
      failed: isNumber,
      total: isNumber,
    }),
  };
  const target = sanitizeNavigationTarget(v.navigationTarget);
  if (target) step.navigationTarget = target;
  if (Array.isArray(v.workflowStages)) step.workflowStages = sanitizeStages(v.workflowStages);
  const artifacts = sanitizeArtifacts(v.artifacts);
  if (artifacts) step.artifacts = artifacts;
  return step;
}

export const MAX_SAVED_TASKS = 20;
export const MAX_SAVED_MESSAGES = 40;
export const MAX_SAVED_STEPS = 40;
export const MAX_SAVED_CONTENT = 4000;

// The title: the first user message with white space runs collapsed (48 characters), else the
// workflow's title, else a fixed text.
export function taskTitle(messages: AgentMessage[], workflow?: AgentWorkflow): string {
  const first = messages.find((m) => m.role === 'user' && m.content.trim());
  if (first) return Array.from(first.content.replace(/\s+/gu, ' ').trim()).slice(0, 48).join('');
  if (workflow?.title) return workflow.title;
  return '未命名任务';
}

// A task as saved: its last 40 messages (each cut to 4000 characters) and last 40 steps.
export function trimTask(task: AgentTask): AgentTask {
  return {
    ...task,
    messages: task.messages
      .slice(-MAX_SAVED_MESSAGES)
      .map((m) =>
        m.content.length > MAX_SAVED_CONTENT ? { ...m, content: m.content.slice(0, MAX_SAVED_CONTENT) } : m,
      ),
    steps: task.steps.slice(-MAX_SAVED_STEPS),
  };
}

// A workflow brought back after the application was closed while it ran.
export function pauseRunningWorkflow(wf: AgentWorkflow, message: string): AgentWorkflow {
  if (wf.status !== 'running') return wf;
  return {
    ...wf,
    status: 'paused',
    stages: wf.stages.map((s) => (s.status === 'running' ? { ...s, status: 'paused', message } : s)),
  };
}

export const REOPENED_STAGE_MESSAGE = '应用已重新打开，可从此阶段继续';

// What a step says when its tool was stopped before it ended: by a pause, or by the page going
// away or turning to another task while it ran.
export const STOPPED_STEP_MESSAGE = '已停止等待';

// Steps whose run is gone (the page was reloaded, or the task was left while they ran) end as a
// pause ends them; nothing brought back from storage is still running.
export function stopRunningSteps(steps: AgentStep[]): AgentStep[] {
  if (!steps.some((s) => s.status === 'running')) return steps;
  return steps.map((s) => (s.status === 'running' ? { ...s, status: 'error', message: STOPPED_STEP_MESSAGE } : s));
}

export function sanitizeTask(v: unknown): AgentTask | undefined {
  if (!isRecord(v) || !isId(v.id)) return undefined;
  const messages = (Array.isArray(v.messages) ? v.messages : [])
    .map(sanitizeMessage)
    .filter((m): m is AgentMessage => !!m);
  const steps = stopRunningSteps(
    (Array.isArray(v.steps) ? v.steps : []).map(sanitizeStep).filter((s): s is AgentStep => !!s),
  );
  const wf = sanitizeWorkflow(v.workflow);
  const workflow = wf && pauseRunningWorkflow(wf, REOPENED_STAGE_MESSAGE);
  let status: AgentStatus = oneOf(v.status, AGENT_STATUSES) ? v.status : 'idle';
  if (status === 'running' || status === 'planning' || status === 'awaiting_confirm') status = 'idle';
  const now = Date.now();
  const task: AgentTask = {
    id: v.id,
    title: isText(v.title) && v.title.trim() ? v.title : taskTitle(messages, workflow),
    status,
    messages,
    steps,
    createdAt: isNumber(v.createdAt) ? v.createdAt : now,
    updatedAt: isNumber(v.updatedAt) ? v.updatedAt : now,
  };
  if (workflow) task.workflow = workflow;
  if (isText(v.error) && v.error) task.error = v.error;
  return trimTask(task);
}
