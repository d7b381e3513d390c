// What the four fixed workflows share: the abort error, the stage tables' arithmetic, the path
// helpers and the [AgentWorkflow] log lines.
import { logError, logInfo } from '../../bridge';
import type { AgentArtifact, WorkflowStage } from '../types';
import { errorText } from '../../bridge/runtime';
import { scrubSecrets } from '../redact';
import { STOPPED_STEP_MESSAGE } from '../sanitize';

// An abort (the user paused, reset or switched task) ends a workflow with this error; the runtime
// tells it from a failure by its name.
export class WorkflowAbortError extends Error {
  constructor(message = STOPPED_STEP_MESSAGE) {
    super(message);
    this.name = 'AbortError';
  }
}

export function isAbortError(e: unknown): boolean {
  return typeof e === 'object' && e !== null && (e as { name?: unknown }).name === 'AbortError';
}

export function throwIfAborted(signal: AbortSignal | undefined): void {
  if (signal?.aborted) throw new WorkflowAbortError();
}

// Bound methods reject with a plain text; everything else is an Error.
export const errorMessage = errorText;

export function asError(e: unknown): Error {
  if (e instanceof Error) return e;
  return new Error(errorMessage(e));
}

export const clampPercent = (n: unknown): number => {
  const v = typeof n === 'number' && Number.isFinite(n) ? n : 0;
  return Math.min(100, Math.max(0, v));
};

export const blank = (s: unknown): boolean => typeof s !== 'string' || s.trim() === '';

// The last component of a path written with either separator.
export function baseName(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, '');
  const i = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  return i >= 0 ? trimmed.slice(i + 1) : trimmed;
}

export function artifactFor(outputPath: string): AgentArtifact {
  return { name: baseName(outputPath) || outputPath, outputPath };
}

// A stage of a table: its id, label and share of the overall progress.
export interface StageSpec {
  id: string;
  label: string;
  start: number;
  end: number;
}

export function pendingStages(table: readonly StageSpec[], message?: string): WorkflowStage[] {
  return table.map((s) => ({
    id: s.id,
    label: s.label,
    status: 'pending',
    progress: 0,
    ...(message !== undefined ? { message } : {}),
  }));
}

// Where a stage's own progress puts the whole run.
export function overallFor(spec: StageSpec, stageProgress: number): number {
  return spec.start + ((spec.end - spec.start) * clampPercent(stageProgress)) / 100;
}

// The other way round: how far into its own range an overall progress is.
export function stageProgressFor(spec: StageSpec, overall: number): number {
  if (spec.end <= spec.start) return 100;
  return clampPercent(((overall - spec.start) / (spec.end - spec.start)) * 100);
}

// Secrets that could ride along in an error text (a signed address, an authorisation header) never
// reach the log; the same scrub as every text the agent stores.
export function redactSecrets(text: string): string {
  return scrubSecrets(text);
}

export type WorkflowLogOutcome =
  { kind: 'completed'; artifact?: string } | { kind: 'paused' } | { kind: 'failed'; error: string };

// One line per stage end or failure in the window shell's log.
export function logStage(
  runId: string,
  projectId: string | undefined,
  stage: string,
  outcome: WorkflowLogOutcome,
): void {
  let text: string;
  if (outcome.kind === 'completed') {
    text = outcome.artifact !== undefined ? `completed artifact=${outcome.artifact || '(unknown)'}` : 'completed';
  } else if (outcome.kind === 'paused') {
    text = 'paused';
  } else {
    text = `failed error=${outcome.error}`;
  }
  const line = redactSecrets(`[AgentWorkflow] runId=${runId} projectId=${projectId || '-'} stage=${stage} ${text}`);
  if (outcome.kind === 'failed') logError(line);
  else logInfo(line);
}

export function newRunId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return `run-${Date.now()}-${Math.floor(Math.random() * 1e9)}`;
}
