// The shapes the agent's runtime, tools, workflows, task store and page share. The runtime module
// (loaded on first use) and the page both import these; nothing here pulls in a library.

export type AgentStatus = 'idle' | 'planning' | 'running' | 'awaiting_confirm' | 'done' | 'error';

export interface AgentArtifact {
  name: string;
  outputPath: string;
}

export type AgentMessageRole = 'user' | 'assistant' | 'system';

export interface AgentMessage {
  id: string;
  role: AgentMessageRole;
  content: string;
  timestamp: number;
  // An artifact message has empty content and is shown as a file list.
  artifacts?: AgentArtifact[];
}

export type NavigationTarget =
  | { view: 'translation'; projectId: string; lang?: string; panel?: 'subtitles' | 'speakers' | 'export' }
  | { view: 'lipsync'; projectId: string }
  | { view: 'video-generation'; projectId: string };

export type StageStatus = 'pending' | 'running' | 'paused' | 'skipped' | 'error' | 'done';

export interface WorkflowStage {
  id: string;
  label: string;
  status: StageStatus;
  progress: number;
  message?: string;
  error?: string;
  projectId?: string;
  lang?: string;
  navigationTarget?: NavigationTarget;
  artifacts?: AgentArtifact[];
}

export type WorkflowKind = 'video_translation' | 'series' | 'video_generation' | 'lipsync';
export type WorkflowStatus = 'pending' | 'running' | 'paused' | 'error' | 'done';

// What a resume needs; a resume never imports again, so no video path, folder or file list.
export interface ResumeRequest {
  runId?: string;
  projectId?: string;
  name?: string;
  srcLang?: string;
  tgtLang?: string;
  sourceLanguageConfirmed?: boolean;
  dubbingModel?: string;
  serviceMode?: string;
  asrProvider?: string;
  translationProvider?: string;
  speakerNum?: number;
  speakerMapping?: Record<string, string>;
  burnSubtitle?: boolean;
  format?: string;
  quality?: number;
  exportTaskId?: string;
  workflowKind?: WorkflowKind;
  seriesId?: string;
  tgtLangs?: string[];
  llmProvider?: string;
}

export const RESUME_REQUEST_KEYS: readonly (keyof ResumeRequest)[] = [
  'runId',
  'projectId',
  'name',
  'srcLang',
  'tgtLang',
  'sourceLanguageConfirmed',
  'dubbingModel',
  'serviceMode',
  'asrProvider',
  'translationProvider',
  'speakerNum',
  'speakerMapping',
  'burnSubtitle',
  'format',
  'quality',
  'exportTaskId',
  'workflowKind',
  'seriesId',
  'tgtLangs',
  'llmProvider',
];

export interface AgentWorkflow {
  id: string;
  kind: WorkflowKind;
  title: string;
  status: WorkflowStatus;
  projectId?: string;
  srcLang?: string;
  tgtLangs?: string[];
  stages: WorkflowStage[];
  currentStageId?: string;
  overallProgress: number;
  resumeRequest?: ResumeRequest;
  startedAt: number;
  updatedAt: number;
  endedAt?: number;
}

// What a tool reports of its progress, kept on its step as last reported.
export interface ToolProgressFields {
  progress?: number;
  overallProgress?: number;
  message?: string;
  stage?: string;
  runId?: string;
  projectId?: string;
  lang?: string;
  navigationTarget?: NavigationTarget;
  workflowStages?: WorkflowStage[];
  currentFile?: string;
  completed?: number;
  failed?: number;
  total?: number;
  artifacts?: AgentArtifact[];
}

// One tool call, with the last progress its tool reported.
export interface AgentStep extends ToolProgressFields {
  id: string;
  toolName: string;
  status: 'running' | 'done' | 'error';
  startedAt: number;
  endedAt?: number;
}

// The composer's confirmed settings for one prompt (present only with an attached video or folder).
export interface AgentTaskParameters {
  srcLang: string;
  tgtLang: string;
  tgtLangs: string[];
  asrProvider: string;
  translationProvider: string;
  dubbingModel: string;
  speakerNum: number;
  burnSubtitle: boolean;
  quality: number;
  serviceMode: 'local';
  attachment: { kind: 'video' | 'directory'; path: string; files: string[] };
}

export interface AgentTask {
  id: string;
  title: string;
  status: AgentStatus;
  workflow?: AgentWorkflow;
  messages: AgentMessage[];
  steps: AgentStep[];
  error?: string;
  createdAt: number;
  updatedAt: number;
}

// What a tool (and a fixed workflow through its tool) reports while it runs and when it ends; the
// runtime copies these into the step and the workflow of the task store.
export interface AgentToolDetails extends ToolProgressFields {
  status?: string;
  resumeRequest?: ResumeRequest;
  kind?: WorkflowKind;
  title?: string;
  [key: string]: unknown;
}

export interface AgentToolResult {
  content: { type: 'text'; text: string }[];
  details: AgentToolDetails;
}

export type AgentToolUpdate = (partial: AgentToolResult) => void;

// A tool offered to the model. `parameters` is a JSON schema of an object (the tools build it from
// a zod schema). `execute` throws on failure; the runtime hands the error text to the model.
export interface AgentTool {
  name: string;
  label: string;
  description: string;
  parameters: Record<string, unknown>;
  execute: (
    toolCallId: string,
    args: Record<string, unknown>,
    signal: AbortSignal,
    onUpdate: AgentToolUpdate,
  ) => Promise<AgentToolResult>;
}

// The progress report of a fixed workflow (to its tool's update callback).
export interface WorkflowProgressReport {
  runId: string;
  overallProgress: number;
  stage: string;
  message: string;
  projectId?: string;
  lang?: string;
  stages: WorkflowStage[];
  navigationTarget?: NavigationTarget;
  resumeRequest?: ResumeRequest;
  // The folder workflow adds the episode it is on and its counts.
  currentFile?: string;
  completed?: number;
  failed?: number;
  total?: number;
  artifacts?: AgentArtifact[];
  kind?: WorkflowKind;
  title?: string;
  // The folder workflow's run status (running, pausing, paused, failed, partial, completed …) and
  // its target languages.
  status?: string;
  tgtLangs?: string[];
}

export type WorkflowProgress = (report: WorkflowProgressReport) => void;
