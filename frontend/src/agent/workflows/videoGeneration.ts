// An AI-generated video: create the generation project (or take the stored one), start it and
// follow it to the composed video, passing each review point once.
import {
  CancelVideoGeneration,
  ContinueVideoGeneration,
  CreateVideoGenerationProject,
  GetDigitalHumanScriptModels,
  GetVideoGenerationProject,
  StartVideoGeneration,
} from '../../bridge';
import type { GenerationProject } from '../../bridge/generationMethods';
import type { NavigationTarget, WorkflowProgress, WorkflowStage } from '../types';
import {
  type StageSpec,
  WorkflowAbortError,
  artifactFor,
  asError,
  baseName,
  blank,
  clampPercent,
  errorMessage,
  isAbortError,
  logStage,
  newRunId,
  pendingStages,
  stageProgressFor,
  throwIfAborted,
} from './common';
import { sleep } from './wait';

export const VIDEO_GENERATION_TITLE = 'AI 视频生成';

export const VIDEO_GENERATION_STAGES: readonly StageSpec[] = [
  { id: 'create', label: '创建生成项目', start: 0, end: 1 },
  { id: 'script', label: '生成文稿', start: 1, end: 12 },
  { id: 'storyboard', label: '设计分镜', start: 12, end: 40 },
  { id: 'dubbing', label: '生成配音', start: 40, end: 57 },
  { id: 'visuals', label: '生成并渲染画面', start: 57, end: 82 },
  { id: 'subtitle', label: '生成字幕', start: 82, end: 90 },
  { id: 'compose', label: '合成成片', start: 90, end: 100 },
];

const GENERATION_POLL_MS = 800;
const START_GRACE_MS = 30_000;
const LLM_SETTINGS_PATH = '“全局设置 → AI 服务商配置 → 大模型翻译”';

// The arguments of generate_ai_video; a resume has only the project id.
export interface VideoGenerationRequest {
  runId?: string;
  projectId?: string;
  llmProvider?: string;
  title?: string;
  topic?: string;
  style?: string;
  styleSkillIds?: string[];
  targetDurationSec?: number;
  language?: string;
  dubbingModel?: string;
  referenceVoicePath?: string;
  rendererMode?: string;
}

export interface VideoGenerationResult {
  runId: string;
  projectId: string;
  outputPath: string;
  stages: WorkflowStage[];
}

// Which of the seven stages a generation project's own stage belongs to.
export function generationStageOf(project: Pick<GenerationProject, 'stage' | 'status'>): string {
  if (project.status === 'completed') return 'compose';
  switch (project.stage) {
    case 'idle':
      return 'create';
    case 'runtime':
    case 'source':
    case 'render':
    case 'review':
      return 'visuals';
    case 'script':
    case 'storyboard':
    case 'dubbing':
    case 'subtitle':
    case 'compose':
      return project.stage;
    default:
      return 'create';
  }
}

// A review point is the stage and progress together with every scene's dubbing state: the same
// point seen twice is continued once.
export function reviewPointKey(project: GenerationProject): string {
  return JSON.stringify([
    project.stage,
    project.progress,
    (project.scenes ?? []).map((s) => [s.audioStatus ?? '', s.audioPath ?? '']),
  ]);
}

function stagesFor(
  current: string,
  status: WorkflowStage['status'],
  overall: number,
  message: string,
): WorkflowStage[] {
  const index = VIDEO_GENERATION_STAGES.findIndex((s) => s.id === current);
  return pendingStages(VIDEO_GENERATION_STAGES).map((stage, i) => {
    if (i < index) return { ...stage, status: 'done', progress: 100 };
    if (i > index) return stage;
    const next: WorkflowStage = {
      ...stage,
      status,
      progress: stageProgressFor(VIDEO_GENERATION_STAGES[i], overall),
      message,
    };
    if (status === 'error') next.error = message;
    return next;
  });
}

async function createProject(req: VideoGenerationRequest): Promise<GenerationProject> {
  const provider = (req.llmProvider || '').trim();
  const models = (await GetDigitalHumanScriptModels()) ?? [];
  const choice = provider ? models.find((m) => (m.provider || '').trim() === provider) : models[0];
  if (!choice) {
    throw new Error(
      provider
        ? `所选大模型服务商 ${provider} 未配置或配置不完整，请在${LLM_SETTINGS_PATH}中完成配置；未改用其他服务商`
        : `尚无可用大模型，请在${LLM_SETTINGS_PATH}中完成配置`,
    );
  }
  return CreateVideoGenerationProject({
    llmProvider: choice.provider,
    llmModelName: choice.modelName,
    llmLabel: choice.label,
    serviceMode: 'local',
    title: req.title || '',
    topic: req.topic || '',
    style: blank(req.style) ? '清晰、专业、节奏自然' : req.style!,
    styleSkillIds: req.styleSkillIds ?? [],
    styleSkillPrompt: '',
    targetDurationSec: req.targetDurationSec && req.targetDurationSec > 0 ? req.targetDurationSec : 60,
    language: req.language || '',
    dubbingModel: req.dubbingModel || '',
    referenceVoicePath: req.referenceVoicePath || '',
    referenceVoiceName: '',
    rendererMode: blank(req.rendererMode) ? 'auto' : req.rendererMode!,
  });
}

export async function runVideoGenerationWorkflow(
  request: VideoGenerationRequest,
  signal: AbortSignal,
  onProgress?: WorkflowProgress,
): Promise<VideoGenerationResult> {
  const req = { ...request };
  const runId = req.runId || newRunId();
  let projectId = (req.projectId || '').trim();
  let stage = 'create';
  let overall = 0;
  let message = '正在生成 AI 视频';
  let lastStatus = '';

  const navigation = (): NavigationTarget | undefined =>
    projectId ? { view: 'video-generation', projectId } : undefined;

  const emit = (stages: WorkflowStage[], status: string, artifacts?: ReturnType<typeof artifactFor>[]) => {
    if (!onProgress) return;
    try {
      onProgress({
        runId,
        overallProgress: overall,
        stage,
        message,
        projectId: projectId || undefined,
        stages,
        navigationTarget: navigation(),
        kind: 'video_generation',
        title: VIDEO_GENERATION_TITLE,
        status,
        resumeRequest: { workflowKind: 'video_generation', runId, ...(projectId ? { projectId } : {}) },
        ...(artifacts ? { artifacts } : {}),
      });
    } catch (e) {
      console.error('[AgentWorkflow] progress callback failed:', e);
    }
  };

  const reportProject = (project: GenerationProject) => {
    lastStatus = project.status;
    stage = generationStageOf(project);
    overall = clampPercent(project.progress);
    message = (project.message || '').trim() || '正在生成 AI 视频';
    const status: WorkflowStage['status'] =
      project.status === 'failed' ? 'error' : project.status === 'canceled' ? 'paused' : 'running';
    emit(withTarget(stagesFor(stage, status, overall, message)), project.status);
  };

  const withTarget = (stages: WorkflowStage[]) => {
    const target = navigation();
    return target ? stages.map((s) => ({ ...s, projectId, navigationTarget: target })) : stages;
  };

  try {
    throwIfAborted(signal);
    let project = projectId ? await GetVideoGenerationProject(projectId) : await createProject(req);
    projectId = project.id;
    reportProject(project);
    // The start only launches the run, which marks the project running from its own task: until
    // the project changes, a failed or canceled status read back is the previous run's.
    let stale: { status: string; updatedAt: string; until: number } | undefined;
    if (['draft', 'failed', 'canceled'].includes(project.status)) {
      throwIfAborted(signal);
      await StartVideoGeneration(projectId, { thinkingMode: false });
      lastStatus = 'running';
      stale = { status: project.status, updatedAt: project.updatedAt, until: Date.now() + START_GRACE_MS };
      project = await GetVideoGenerationProject(projectId);
    }
    let lastReview = '';
    for (;;) {
      throwIfAborted(signal);
      if (stale) {
        const unchanged = project.status === stale.status && project.updatedAt === stale.updatedAt;
        if (!unchanged || Date.now() >= stale.until) stale = undefined;
      }
      if (stale) {
        await sleep(GENERATION_POLL_MS, signal);
        project = await GetVideoGenerationProject(projectId);
        continue;
      }
      reportProject(project);
      if (project.status === 'completed') {
        const output = (project.finalVideoPath || '').trim();
        if (!output) throw new Error('AI 视频生成已完成，但没有返回成片路径');
        const artifact = artifactFor(output);
        stage = 'compose';
        overall = 100;
        message = `AI 视频已生成：${output}`;
        const stages = withTarget(
          pendingStages(VIDEO_GENERATION_STAGES).map((s) => ({ ...s, status: 'done', progress: 100 }) as WorkflowStage),
        );
        const last = stages[stages.length - 1];
        last.message = message;
        last.artifacts = [artifact];
        emit(stages, 'completed', [artifact]);
        logStage(runId, projectId, 'compose', { kind: 'completed', artifact: baseName(output) });
        return { runId, projectId, outputPath: output, stages };
      }
      if (project.status === 'failed') {
        throw new Error((project.error || '').trim() || (project.message || '').trim() || 'AI 视频生成失败');
      }
      if (project.status === 'canceled') throw new WorkflowAbortError();
      if (project.status === 'awaiting_review') {
        const key = reviewPointKey(project);
        if (key !== lastReview) {
          lastReview = key;
          await ContinueVideoGeneration(projectId);
        }
      } else {
        lastReview = '';
      }
      await sleep(GENERATION_POLL_MS, signal);
      project = await GetVideoGenerationProject(projectId);
    }
  } catch (e) {
    const aborted = isAbortError(e) || signal.aborted;
    if (aborted && lastStatus === 'running' && projectId) {
      try {
        await CancelVideoGeneration(projectId);
      } catch (cancelError) {
        console.warn('[AgentWorkflow] CancelVideoGeneration failed:', errorMessage(cancelError));
      }
    }
    message = aborted ? new WorkflowAbortError().message : errorMessage(e);
    emit(withTarget(stagesFor(stage, aborted ? 'paused' : 'error', overall, message)), aborted ? 'canceled' : 'failed');
    logStage(runId, projectId || undefined, stage, aborted ? { kind: 'paused' } : { kind: 'failed', error: message });
    if (aborted) throw isAbortError(e) ? e : new WorkflowAbortError();
    throw asError(e);
  }
}
