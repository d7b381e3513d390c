// The agent runtime, loaded on first use: one conversation with the chat model through the loopback
// proxy, the tools run one at a time behind the guard, and everything reported into the agent task
// store, from which the page renders. Resuming a stored workflow runs without the model.
import { ListEnabledAgentSkills, GetAgentProxyToken } from '../bridge/agentMethods';
import { flushAgentTaskStorage, useAgentTaskStore } from '../stores/agentTaskStore';
import { useEditorBusyStore } from '../stores/editorBusyStore';
import { bindArguments, bindWorkflowIdentity } from './binding';
import { attachmentNeeded, recordAttachment } from './attachments';
import { applyWorkflowDetails, type WorkflowStoreSide } from './bookkeeping';
import { confirmWithDialog } from './confirmation';
import { describeGateTarget } from './confirmTargets';
import { isContinuationPhrase } from './continuation';
import { guardToolCall, promptLimit, type ConfirmOptions } from './guard';
import {
  CUT_OFF_MARK,
  llmErrorText,
  streamChat,
  StreamInterruptedError,
  type ChatMessage,
  type ChatTool,
  type ToolCall,
} from './llmClient';
import { modelDescriptor, proxyBaseUrl, resolveModel, type ModelDescriptor } from './model';
import { scrubSecrets } from './redact';
import { sanitizeArtifacts, sanitizeNavigationTarget, sanitizeStages } from './sanitize';
import { buildSystemPrompt } from './systemPrompt';
import { createAgentTools, GATED_TOOL_NAMES } from './tools';
import type {
  AgentArtifact,
  AgentStep,
  AgentTaskParameters,
  AgentTool,
  AgentToolDetails,
  AgentToolResult,
  NavigationTarget,
  WorkflowProgressReport,
} from './types';
import {
  runLipSyncWorkflow,
  runSeriesWorkflow,
  runVideoGenerationWorkflow,
  runVideoTranslationWorkflow,
  type SeriesRequest,
  type VideoTranslationRequest,
} from './workflows';

export const NO_ARTIFACT_TEXT = '任务尚未生成可检查的成品，请从失败阶段继续';
export const PARTIAL_TEXT = '部分成品导出失败，请查看分集状态';
export const NO_RESUME_PROJECT_TEXT = '缺少可恢复的项目，请从项目列表重新选择';

const WORKFLOW_TOOLS = new Set([
  'process_video_project',
  'process_video_directory',
  'generate_ai_video',
  'generate_lipsync_video',
]);

// What the runtime reaches outside itself; tests replace parts of it.
export interface AgentRuntimeDeps {
  tools: () => AgentTool[];
  gated: ReadonlySet<string>;
  confirm: (message: string, signal: AbortSignal, options?: ConfirmOptions) => Promise<boolean>;
  describe: (toolName: string, args: Record<string, unknown>, signal: AbortSignal) => Promise<string[]>;
  now: () => number;
  fetch?: typeof fetch;
  // How long a streamed answer may stay silent; the chat client's bound when not given.
  streamSilenceMs?: number;
}

const defaultDeps = (): AgentRuntimeDeps => ({
  tools: createAgentTools,
  gated: GATED_TOOL_NAMES,
  confirm: confirmWithDialog,
  describe: describeGateTarget,
  now: () => Date.now(),
});

let deps: AgentRuntimeDeps = defaultDeps();

export function setAgentRuntimeDeps(next: Partial<AgentRuntimeDeps>): void {
  deps = { ...defaultDeps(), ...next };
}

interface Session {
  modelKey: string;
  model: ModelDescriptor;
  messages: ChatMessage[];
  tools: AgentTool[];
  chatTools: ChatTool[];
}

interface PromptStop {
  reason: string;
  status?: string;
}

const rt = {
  session: null as Session | null,
  token: '',
  stepCount: 0,
  startedAt: 0,
  // What ended this prompt early (the step or time limit, the user's refusal, a video nobody
  // attached): the blocked call's answer tells the model once, and the turn it answers with is its
  // last. `status` is the error the prompt then ends with, when it ends in one.
  stop: null as PromptStop | null,
  // The user refused a confirmation in this prompt: no other question is asked.
  refused: false,
  // An error a tool reported (a partial series) while the loop still runs; shown when it ends, so the
  // status stays busy for as long as the loop runs.
  deferredError: null as string | null,
  cancelled: false,
  workflowStarted: false,
  artifactProduced: false,
  promptController: null as AbortController | null,
  resumeController: null as AbortController | null,
  params: null as AgentTaskParameters | null,
  capturedProjectId: '',
  capturedSeriesId: '',
  // Counts cancels and resets, so a prompt stopped while it was still preparing does not start.
  stops: 0,
  // The answer being streamed now, as far as it came, and the task it is shown in.
  streaming: null as { id: string; text: string; taskId: string } | null,
  // A request to the model is open (its answer may not have started yet).
  asking: false,
};

const store = () => useAgentTaskStore.getState();
const scrub = (text: string) => scrubSecrets(text, [rt.token]);
const errorText = (e: unknown) => scrub(llmErrorText(e));
const textOf = (r: AgentToolResult | undefined) =>
  (r?.content ?? [])
    .filter((p) => p && p.type === 'text')
    .map((p) => p.text)
    .join('\n');
const baseName = (p: string) => p.split(/[\\/]/u).filter(Boolean).pop() ?? p;
const firstChars = (t: string, n: number) => Array.from(t).slice(0, n).join('');

const workflowSide: WorkflowStoreSide = {
  workflow: () => store().workflow,
  setWorkflow: (wf) => store().setWorkflow(wf),
  patchWorkflow: (f) => store().patchWorkflow(f),
  upsertWorkflowStage: (id, f) => store().upsertWorkflowStage(id, f),
};

function releaseBusy(runId?: string) {
  useEditorBusyStore.getState().release('agent', runId);
}

// ---- reports into the store ----------------------------------------------------------------

// The step fields a tool's details may set, each of its type; nothing else of the details (a
// tool's settings or providers) reaches the store.
export function stepFieldsFromDetails(d: AgentToolDetails | undefined): Partial<AgentStep> {
  if (!d || typeof d !== 'object') return {};
  const out: Partial<AgentStep> = {};
  const num = (v: unknown) => typeof v === 'number' && Number.isFinite(v);
  const str = (v: unknown) => typeof v === 'string';
  if (num(d.progress)) out.progress = d.progress;
  if (num(d.overallProgress)) out.overallProgress = d.overallProgress;
  if (str(d.stage)) out.stage = d.stage;
  if (str(d.message)) out.message = scrub(d.message);
  if (str(d.runId)) out.runId = d.runId;
  if (str(d.projectId)) out.projectId = d.projectId;
  if (str(d.lang)) out.lang = d.lang;
  const target = sanitizeNavigationTarget(d.navigationTarget);
  if (target) out.navigationTarget = target;
  if (Array.isArray(d.workflowStages)) out.workflowStages = sanitizeStages(d.workflowStages, [rt.token]);
  if (str(d.currentFile)) out.currentFile = d.currentFile;
  if (num(d.completed)) out.completed = d.completed;
  if (num(d.failed)) out.failed = d.failed;
  if (num(d.total)) out.total = d.total;
  const artifacts = sanitizeArtifacts(d.artifacts);
  if (artifacts) out.artifacts = artifacts;
  return out;
}

function reportDetails(d: AgentToolDetails | undefined, runId: string) {
  if (!d) return;
  const stages = Array.isArray(d.workflowStages) ? sanitizeStages(d.workflowStages, [rt.token]) : undefined;
  applyWorkflowDetails(workflowSide, { ...d, ...(stages ? { workflowStages: stages } : {}) }, runId);
}

function captureIds(toolName: string, d: AgentToolDetails | undefined) {
  if (!rt.params || !d) return;
  if (toolName === 'process_video_project') {
    const id = d.resumeRequest?.projectId;
    if (typeof id === 'string' && id) rt.capturedProjectId = id;
  }
  if (toolName === 'process_video_directory') {
    const id = d.resumeRequest?.seriesId ?? d.seriesId;
    if (typeof id === 'string' && id) rt.capturedSeriesId = id;
  }
}

// Whether the task the run belongs to is still the one shown: a run stopped by a switch to another
// task must not write into that task.
const isActiveTask = (taskId: string) => store().activeTaskId === taskId;

function onToolProgress(call: ToolCall, partial: AgentToolResult, runId: string) {
  const d = partial?.details;
  captureIds(call.name, d);
  store().updateStep(call.id, stepFieldsFromDetails(d));
  reportDetails(d, runId);
  const artifacts = sanitizeArtifacts(d?.artifacts);
  if (artifacts?.length) store().upsertArtifactMessage(`files-${call.id}`, artifacts);
}

function onToolEnd(call: ToolCall, result: AgentToolResult | undefined, failure: string | undefined, runId: string) {
  const d = result?.details;
  captureIds(call.name, d);
  const fields = stepFieldsFromDetails(d);
  const text = failure ?? textOf(result);
  // Scrubbed whole before the cut: a cut can end a secret's form early and leave part of it.
  const firstLine = firstChars(scrub(text).split('\n')[0] ?? '', 180);
  store().updateStep(call.id, {
    ...fields,
    status: failure === undefined ? 'done' : 'error',
    progress: failure === undefined ? (fields.progress ?? 100) : undefined,
    message: fields.message || firstLine,
    endedAt: deps.now(),
  });
  reportDetails(d, runId);
  const artifacts = (fields.artifacts ?? []).filter((a) => a.outputPath);
  if (artifacts.length) store().upsertArtifactMessage(`files-${call.id}`, artifacts);
  const partial = d?.status === 'partial';
  if (partial) rt.deferredError = fields.message || PARTIAL_TEXT;
  const wf = store().workflow;
  if (failure !== undefined) {
    if (wf && (wf.status === 'running' || wf.status === 'pending')) store().patchWorkflow({ status: 'error' });
    return;
  }
  if (artifacts.length) {
    rt.artifactProduced = true;
    if (wf) store().patchWorkflow({ status: partial ? 'error' : 'done', overallProgress: 100, endedAt: deps.now() });
  }
}

// ---- one tool call -------------------------------------------------------------------------

async function runToolCall(
  session: Session,
  call: ToolCall,
  signal: AbortSignal,
  runId: string,
): Promise<{ text: string; isError: boolean }> {
  // Every call the model makes counts, whatever becomes of it.
  const limit = promptLimit(++rt.stepCount, rt.startedAt, deps.now());
  if (limit) {
    rt.stop ??= limit;
    return { text: limit.reason, isError: true };
  }
  const tool = session.tools.find((t) => t.name === call.name);
  if (!tool) return { text: `Tool ${call.name} not found`, isError: true };
  let raw: unknown = {};
  try {
    raw = call.arguments.trim() ? JSON.parse(call.arguments) : {};
  } catch (e) {
    return { text: `Invalid JSON arguments for ${call.name}: ${errorText(e)}`, isError: true };
  }
  let args: Record<string, unknown> = {};
  let bindingFailure: string | undefined;
  try {
    args = bindWorkflowIdentity(
      call.name,
      bindArguments(call.name, raw, rt.params, rt.capturedProjectId, rt.capturedSeriesId),
      store().workflow,
    );
  } catch (e) {
    bindingFailure = errorText(e);
    args = typeof raw === 'object' && raw !== null ? (raw as Record<string, unknown>) : {};
  }
  // A video or folder no dialog gave the page would be refused by the application after the user
  // confirmed it; the user is told what to do instead, and nothing is asked.
  const attach = bindingFailure === undefined ? attachmentNeeded(call.name, args) : undefined;
  if (attach) {
    rt.stop ??= { reason: attach, status: attach };
    return { text: attach, isError: true };
  }
  const taskId = store().activeTaskId;
  const verdict = await guardToolCall(
    {
      gated: deps.gated,
      workflow: () => store().workflow,
      signal,
      setStatus: (status, error) => store().setStatus(status, error),
      describe: deps.describe,
      confirm: deps.confirm,
      refusedBefore: rt.refused,
    },
    call.name,
    args,
  );
  if (verdict.block) {
    if (verdict.refused) {
      rt.refused = true;
      rt.stop ??= { reason: verdict.reason };
    }
    // A call the user refused, or one that could not run, stays in the record with why; a question
    // withdrawn by a pause leaves nothing.
    if ((verdict.refused || verdict.cannotRun) && isActiveTask(taskId)) {
      const now = deps.now();
      store().pushStep({
        id: call.id,
        toolName: call.name,
        status: 'error',
        message: firstChars(scrub(verdict.reason), 180),
        startedAt: now,
        endedAt: now,
      });
    }
    return { text: verdict.reason, isError: true };
  }
  if (signal.aborted) return { text: 'aborted', isError: true };

  if (WORKFLOW_TOOLS.has(call.name)) rt.workflowStarted = true;
  store().pushStep({ id: call.id, toolName: call.name, status: 'running', startedAt: deps.now() });
  if (bindingFailure !== undefined) {
    onToolEnd(call, undefined, bindingFailure, runId);
    return { text: bindingFailure, isError: true };
  }
  try {
    const result = await tool.execute(call.id, args, signal, (partial) => {
      // A paused run still reports where it stopped; a run stopped by a task switch reports nothing.
      if (isActiveTask(taskId)) onToolProgress(call, partial, runId);
    });
    if (isActiveTask(taskId)) onToolEnd(call, result, undefined, runId);
    // The file picker's answer is a file the application reads from now on.
    const picked = result?.details?.path;
    if (call.name === 'select_video_file' && typeof picked === 'string') recordAttachment('video', picked);
    return { text: textOf(result), isError: false };
  } catch (e) {
    const text = errorText(e);
    if (isActiveTask(taskId)) onToolEnd(call, undefined, text, runId);
    return { text, isError: true };
  }
}

// ---- the loop ------------------------------------------------------------------------------

class AbortedError extends Error {
  constructor() {
    super('aborted');
  }
}

async function runLoop(session: Session, text: string, signal: AbortSignal, runId: string): Promise<void> {
  const streamId = `stream-${runId}`;
  const taskId = store().activeTaskId;
  store().setStatus('planning');
  session.messages.push({ role: 'user', content: text });
  let shown = '';
  for (;;) {
    if (signal.aborted) throw new AbortedError();
    let turn: Awaited<ReturnType<typeof streamChat>>;
    rt.asking = true;
    try {
      turn = await streamChat({
        model: session.model,
        token: rt.token,
        messages: session.messages,
        tools: session.chatTools,
        reasoningEffort: 'medium',
        signal,
        fetch: deps.fetch,
        silenceMs: deps.streamSilenceMs,
        onText: (t) => {
          if (signal.aborted) return;
          if (store().status === 'planning') store().setStatus('running');
          shown = t;
          rt.streaming = { id: streamId, text: t, taskId };
          store().upsertAssistantMessage(streamId, t);
        },
      });
    } catch (e) {
      // A cut answer (the connection, the silence or the provider's own error event ended it) stays
      // on the page as far as it came, marked; it never joins the conversation, and a half-received
      // tool call never runs. (One cut by a pause is marked as the pause comes.)
      rt.streaming = null;
      rt.asking = false;
      const partial = e instanceof StreamInterruptedError ? e.partial : shown;
      if (!signal.aborted && partial.trim()) {
        store().upsertAssistantMessage(streamId, `${partial}\n\n${CUT_OFF_MARK}`);
      }
      throw e;
    }
    rt.streaming = null;
    rt.asking = false;
    if (signal.aborted) throw new AbortedError();
    if (turn.text && turn.text !== shown) store().upsertAssistantMessage(streamId, turn.text);
    shown = '';
    session.messages.push({
      role: 'assistant',
      content: turn.text || null,
      ...(turn.toolCalls.length
        ? {
            tool_calls: turn.toolCalls.map((c) => ({
              id: c.id,
              type: 'function' as const,
              function: { name: c.name, arguments: c.arguments || '{}' },
            })),
          }
        : {}),
    });
    if (!turn.toolCalls.length) return;
    if (rt.stop) {
      // The model was told why its call was blocked and called again: the prompt ends here, without
      // another request. The calls get their answer, so the conversation stays valid.
      for (const call of turn.toolCalls) {
        session.messages.push({ role: 'tool', tool_call_id: call.id, content: rt.stop.reason });
      }
      return;
    }
    if (store().status === 'planning') store().setStatus('running');
    for (const call of turn.toolCalls) {
      // Every call gets its answer, also after a pause, so the conversation stays valid.
      const outcome = signal.aborted
        ? { text: 'aborted by the user', isError: true }
        : await runToolCall(session, call, signal, runId);
      session.messages.push({ role: 'tool', tool_call_id: call.id, content: outcome.text || '(no output)' });
    }
  }
}

// The status leaves the busy ones only here, once the loop has ended: a pause is idle; a prompt
// stopped by its step or time limit (or for a video nobody attached) says so; one the user's refusal
// stopped ends as their pause ends it, whatever the model said after; else a failure, a workflow
// without a file, a partial result, or done.
function endPrompt(signal: AbortSignal, failure?: unknown) {
  const stopped = rt.stop?.status;
  if (rt.cancelled || signal.aborted) store().setStatus('idle');
  else if (stopped) store().setStatus('error', stopped);
  else if (rt.refused) store().showStopped();
  else if (failure !== undefined) store().setStatus('error', errorText(failure));
  else if (rt.workflowStarted && !rt.artifactProduced) store().setStatus('error', NO_ARTIFACT_TEXT);
  else if (rt.deferredError) store().setStatus('error', rt.deferredError);
  else store().setStatus('done');
}

async function buildSession(provider: string, model: string, baseUrl: string): Promise<Session> {
  const key = JSON.stringify([provider, model]);
  if (rt.session && rt.session.modelKey === key) return rt.session;
  const epoch = rt.stops;
  let skills: Awaited<ReturnType<typeof ListEnabledAgentSkills>> = [];
  try {
    skills = (await ListEnabledAgentSkills()) ?? [];
  } catch (e) {
    console.error('[Agent] Failed to load skills:', e);
    skills = [];
  }
  const s = store();
  const system = buildSystemPrompt(skills, s.messages, s.workflow);
  const tools = deps.tools();
  const session: Session = {
    modelKey: key,
    model: modelDescriptor({ provider, model, configured: true }, baseUrl),
    messages: [{ role: 'system', content: system }],
    tools,
    chatTools: tools.map((t) => ({
      type: 'function',
      function: { name: t.name, description: t.description, parameters: t.parameters },
    })),
  };
  // A reset while the skills were read (a skill changed) makes this session stale.
  if (epoch === rt.stops) rt.session = session;
  return session;
}

export async function sendAgentMessage(text: string, params?: AgentTaskParameters): Promise<void> {
  rt.params = params ?? null;
  if (params) recordAttachment(params.attachment.kind, params.attachment.path);
  rt.capturedProjectId = '';
  rt.capturedSeriesId = '';
  const runId = store().currentRunId || crypto.randomUUID();
  const taskId = store().activeTaskId;
  const epoch = rt.stops;
  try {
    const wf = store().workflow;
    const resume = wf?.resumeRequest;
    if (isContinuationPhrase(text) && (resume?.projectId || resume?.seriesId)) {
      try {
        await retryAgentWorkflow(wf?.currentStageId);
      } catch {
        // The resume has already put its failure into the store.
      }
      return;
    }

    let session: Session;
    try {
      const choice = await resolveModel();
      const baseUrl = await proxyBaseUrl();
      rt.token = (await GetAgentProxyToken()) || rt.token;
      session = await buildSession(choice.provider, choice.model, baseUrl);
    } catch (e) {
      if (epoch === rt.stops) store().setStatus('error', errorText(e));
      return;
    }
    if (epoch !== rt.stops) return;

    rt.cancelled = false;
    rt.workflowStarted = false;
    rt.artifactProduced = false;
    rt.stepCount = 0;
    rt.stop = null;
    rt.refused = false;
    rt.deferredError = null;
    rt.startedAt = deps.now();
    rt.promptController?.abort();
    const controller = new AbortController();
    rt.promptController = controller;
    useEditorBusyStore.getState().hold('agent', runId);
    store().setStatus('running');
    try {
      await runLoop(session, text, controller.signal, runId);
      if (isActiveTask(taskId)) endPrompt(controller.signal);
    } catch (e) {
      if (isActiveTask(taskId)) endPrompt(controller.signal, e);
    } finally {
      if (rt.promptController === controller) rt.promptController = null;
    }
  } finally {
    rt.params = null;
    rt.capturedProjectId = '';
    rt.capturedSeriesId = '';
    releaseBusy(runId);
  }
}

// ---- resuming a stored workflow --------------------------------------------------------------

function progressFromReport(report: WorkflowProgressReport): AgentToolDetails {
  return { ...report, workflowStages: report.stages };
}

// The tool steps that ran this workflow end when a resume ends it, so none of them keeps spinning or
// keeps the pause that stopped it once the workflow is finished.
function settleWorkflowSteps(runId: string, status: 'done' | 'error', message: string) {
  for (const step of store().steps) {
    if (step.runId !== runId || !WORKFLOW_TOOLS.has(step.toolName)) continue;
    store().updateStep(step.id, {
      status,
      message: scrub(message),
      ...(status === 'done' ? { progress: 100 } : {}),
      endedAt: deps.now(),
    });
  }
}

function finishWithArtifact(
  runId: string,
  outputPath: string,
  stage: { id: string; message: string; navigationTarget?: NavigationTarget } | null,
  assistantText: string,
  stepMessage: string,
) {
  const artifact: AgentArtifact = { name: baseName(outputPath), outputPath };
  if (stage) {
    store().upsertWorkflowStage(stage.id, {
      status: 'done',
      progress: 100,
      message: stage.message,
      artifacts: [artifact],
      ...(stage.navigationTarget ? { navigationTarget: stage.navigationTarget } : {}),
    });
  }
  store().patchWorkflow({ status: 'done', overallProgress: 100, endedAt: deps.now() });
  settleWorkflowSteps(runId, 'done', stepMessage);
  store().setStatus('done');
  store().upsertAssistantMessage(`resume-${runId}`, assistantText);
  store().upsertArtifactMessage(`files-resume-${runId}`, [artifact]);
}

export async function retryAgentWorkflow(stageId?: string): Promise<void> {
  void stageId; // every workflow finds its own first unfinished stage from the application's state
  const s = store();
  const wf = s.workflow;
  const req = wf?.resumeRequest;
  if (!wf || !req || !(req.projectId || req.seriesId)) {
    store().setStatus('error', NO_RESUME_PROJECT_TEXT);
    throw new Error(NO_RESUME_PROJECT_TEXT);
  }
  const runId = req.runId || wf.id || s.currentRunId || String(deps.now());
  const taskId = s.activeTaskId;
  rt.resumeController?.abort();
  const controller = new AbortController();
  rt.resumeController = controller;
  const signal = controller.signal;
  rt.cancelled = false;
  useEditorBusyStore.getState().hold('agent', runId);
  store().setStatus('running');
  store().patchWorkflow({ status: 'running', endedAt: undefined });
  const onProgress = (report: WorkflowProgressReport) => {
    if (isActiveTask(taskId)) reportDetails(progressFromReport(report), runId);
  };
  try {
    const kind = req.workflowKind ?? wf.kind;
    if (kind === 'lipsync') {
      const result = await runLipSyncWorkflow({ runId, projectId: req.projectId }, signal, onProgress);
      const target = sanitizeNavigationTarget(result.navigationTarget);
      for (const st of sanitizeStages(result.stages, [rt.token])) {
        store().upsertWorkflowStage(st.id, { ...st, ...(target ? { navigationTarget: target } : {}) });
      }
      finishWithArtifact(
        runId,
        result.outputPath,
        null,
        `对口型视频已生成：\n${result.outputPath}`,
        `对口型视频已生成：${result.outputPath}`,
      );
    } else if (kind === 'series') {
      const seriesProgress = (report: WorkflowProgressReport) => {
        onProgress(report);
        const artifacts = sanitizeArtifacts(report.artifacts);
        if (!signal.aborted && artifacts?.length) store().upsertArtifactMessage(`files-resume-${runId}`, artifacts);
      };
      const request: SeriesRequest = {
        ...req,
        srcLang: req.srcLang ?? '',
        dubbingModel: req.dubbingModel ?? '',
        serviceMode: req.serviceMode ?? '',
        runId,
        dir: '',
      };
      const result = await runSeriesWorkflow(request, signal, seriesProgress);
      const failed = result.failed > 0 || result.status === 'partial';
      store().patchWorkflow({ status: failed ? 'error' : 'done', overallProgress: 100, endedAt: deps.now() });
      settleWorkflowSteps(runId, failed ? 'error' : 'done', result.message || (failed ? PARTIAL_TEXT : ''));
      if (failed) store().setStatus('error', result.message || PARTIAL_TEXT);
      else store().setStatus('done');
      store().upsertAssistantMessage(`resume-${runId}`, result.message);
      const artifacts = sanitizeArtifacts(result.artifacts);
      if (artifacts?.length) store().upsertArtifactMessage(`files-resume-${runId}`, artifacts);
    } else if (kind === 'video_generation') {
      const result = await runVideoGenerationWorkflow({ runId, projectId: req.projectId }, signal, onProgress);
      const out = result.outputPath;
      const projectId = result.projectId || req.projectId || '';
      finishWithArtifact(
        runId,
        out,
        { id: 'compose', message: `AI 视频已生成：${out}`, navigationTarget: { view: 'video-generation', projectId } },
        `已继续并完成 AI 视频生成：\n${out}`,
        `AI 视频已生成：${out}`,
      );
    } else {
      // The stored request never holds a video path, so the workflow never imports again.
      const request: VideoTranslationRequest = {
        ...req,
        srcLang: req.srcLang ?? '',
        tgtLang: req.tgtLang ?? '',
        dubbingModel: req.dubbingModel ?? '',
        serviceMode: req.serviceMode ?? '',
        runId,
      };
      const result = await runVideoTranslationWorkflow(request, signal, onProgress);
      const out = result.outputPath;
      const child = result.childProjectId || result.projectId;
      finishWithArtifact(
        runId,
        out,
        {
          id: 'export',
          message: `成品已导出：${out}`,
          navigationTarget: { view: 'translation', projectId: child, lang: result.tgtLang, panel: 'export' },
        },
        `已从中断阶段继续并完成导出：\n${out}`,
        `成品已导出：${out}`,
      );
    }
  } catch (e) {
    if (!isActiveTask(taskId)) return;
    if (signal.aborted) {
      store().patchWorkflow({ status: 'paused' });
      store().setStatus('idle');
      return;
    }
    const text = errorText(e);
    store().patchWorkflow({ status: 'error' });
    settleWorkflowSteps(runId, 'error', text);
    store().setStatus('error', text);
    throw new Error(text);
  } finally {
    if (rt.resumeController === controller) rt.resumeController = null;
    releaseBusy(runId);
  }
}

// ---- stopping ------------------------------------------------------------------------------

// An answer cut off by a pause, a task switch or the page going away stays as far as it came,
// marked as one cut off by the connection is. True when a mark was added.
function markCutAnswer(): boolean {
  const cut = rt.streaming;
  rt.streaming = null;
  if (!cut || !isActiveTask(cut.taskId) || !store().messages.some((m) => m.id === cut.id)) return false;
  store().upsertAssistantMessage(cut.id, `${cut.text}\n\n${CUT_OFF_MARK}`);
  return true;
}

// A reload or a close while the model is asked (its answer streaming or not yet begun): a cut
// answer's mark goes into storage as the page starts to go, before the leaving page breaks the
// request (a write as late as the page's hiding may not reach the page that loads next). The prompt
// ends as a pause ends it, so the broken request is not taken for the model's failure; the tools are
// left running, as a resume after the reload picks up what they started.
function leavingPage() {
  const cut = markCutAnswer();
  if (!cut && !rt.asking) return;
  rt.cancelled = true;
  flushAgentTaskStorage();
}

if (typeof window !== 'undefined') {
  window.addEventListener('beforeunload', leavingPage);
  window.addEventListener('pagehide', leavingPage);
}

function abortAll() {
  markCutAnswer();
  rt.asking = false;
  rt.stops++;
  rt.cancelled = true;
  rt.resumeController?.abort();
  rt.resumeController = null;
  rt.promptController?.abort();
  rt.promptController = null;
}

export function cancelAgent(): void {
  abortAll();
  store().setStatus('idle');
  releaseBusy();
}

export function resetAgentRuntime(): void {
  abortAll();
  rt.session = null;
  rt.stepCount = 0;
  releaseBusy();
}
