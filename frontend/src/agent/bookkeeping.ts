// The task's fixed workflow as the tools' reports describe it: a report with a list of stages sets
// a new workflow (another run) or patches the current one and merges its stages.
import { clampProgress } from './sanitize';
import type { AgentToolDetails, AgentWorkflow, WorkflowKind, WorkflowStage } from './types';

export interface WorkflowStoreSide {
  workflow: () => AgentWorkflow | undefined;
  setWorkflow: (wf: AgentWorkflow) => void;
  patchWorkflow: (fields: Partial<AgentWorkflow>) => void;
  upsertWorkflowStage: (id: string, fields: Partial<WorkflowStage>) => void;
}

const KINDS: readonly string[] = ['video_translation', 'series', 'video_generation', 'lipsync'];

function kindOf(d: AgentToolDetails): WorkflowKind {
  const fromResume = d.resumeRequest?.workflowKind;
  if (fromResume && KINDS.includes(fromResume)) return fromResume;
  if (d.kind && KINDS.includes(d.kind)) return d.kind;
  if (d.title === '剧集多语种处理') return 'series';
  return 'video_translation';
}

export function applyWorkflowDetails(store: WorkflowStoreSide, d: AgentToolDetails, currentRunId: string): void {
  if (!Array.isArray(d.workflowStages)) return;
  const now = Date.now();
  const id = d.runId || currentRunId || `workflow-${now}`;
  const current = store.workflow();
  const progress = typeof d.overallProgress === 'number' ? clampProgress(d.overallProgress) : undefined;
  if (!current || current.id !== id) {
    const wf: AgentWorkflow = {
      id,
      kind: kindOf(d),
      title: d.title || '视频翻译与配音',
      status: 'running',
      stages: d.workflowStages.map((s) => ({ ...s })),
      overallProgress: progress ?? 0,
      startedAt: now,
      updatedAt: now,
    };
    if (d.projectId) wf.projectId = d.projectId;
    const targets = Array.isArray(d.tgtLangs) ? (d.tgtLangs as string[]) : d.lang ? [d.lang] : undefined;
    if (targets) wf.tgtLangs = targets;
    if (typeof d.srcLang === 'string') wf.srcLang = d.srcLang;
    if (d.stage) wf.currentStageId = d.stage;
    if (d.resumeRequest) wf.resumeRequest = d.resumeRequest;
    store.setWorkflow(wf);
    return;
  }
  const stages = d.workflowStages;
  const status = stages.some((s) => s.status === 'error')
    ? 'error'
    : stages.some((s) => s.status === 'paused')
      ? 'paused'
      : d.stage === 'completed'
        ? 'done'
        : 'running';
  const fields: Partial<AgentWorkflow> = { kind: kindOf(d), status };
  if (d.projectId) fields.projectId = d.projectId;
  if (d.stage) fields.currentStageId = d.stage;
  if (progress !== undefined) fields.overallProgress = progress;
  if (d.resumeRequest) fields.resumeRequest = d.resumeRequest;
  store.patchWorkflow(fields);
  for (const s of stages) store.upsertWorkflowStage(s.id, s);
}
