// A digital-human lip-sync video: prepare the project and its narration (the user's own audio, or a
// voice cloned from a script that may first be extracted from a reference video and translated),
// then submit the render and follow it. A render that still runs is followed, never submitted again.
import {
  CheckAIServiceReady,
  CheckLipSyncReady,
  CloneDigitalHumanVoice,
  CreateLipSyncProject,
  ExtractContentScript,
  GenerateDigitalHumanScript,
  GetLipSyncProject,
  GetLipSyncProjectProgress,
  GetModels,
  ImportLipSyncAudio,
  SaveLipSyncProject,
  StartLipSync,
} from '../../bridge';
import type { LipSyncProject } from '../../bridge/lipsyncMethods';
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

export const LIPSYNC_TITLE = '数字人对口型';

export const LIPSYNC_STAGES: readonly StageSpec[] = [
  { id: 'prepare', label: '准备数字人项目与文案', start: 0, end: 10 },
  { id: 'dubbing', label: '准备配音音频', start: 10, end: 40 },
  { id: 'render', label: '生成对口型视频', start: 40, end: 100 },
];

const RENDER_POLL_MS = 800;

// The arguments of generate_lipsync_video; a resume has only the project id.
export interface LipSyncRequest {
  runId?: string;
  projectId?: string;
  videoPath?: string;
  audioPath?: string;
  script?: string;
  contentVideoPath?: string;
  sourceLanguage?: string;
  language?: string;
  asrProvider?: string;
  llmProvider?: string;
  dubbingModel?: string;
  referenceVoicePath?: string;
}

export interface LipSyncResult {
  projectId: string;
  outputPath: string;
  stages: WorkflowStage[];
  navigationTarget: NavigationTarget;
}

type StageId = 'prepare' | 'dubbing' | 'render';

// The stages for a report at an overall progress: earlier ones done, later ones pending unless
// done, the current one with its status and its share of the progress.
function stagesAt(
  previous: WorkflowStage[],
  current: StageId,
  status: WorkflowStage['status'],
  overall: number,
  message: string,
) {
  const index = LIPSYNC_STAGES.findIndex((s) => s.id === current);
  return previous.map((stage, i) => {
    if (i < index) return { ...stage, status: 'done', progress: 100 } as WorkflowStage;
    if (i > index)
      return stage.status === 'done' ? stage : ({ ...stage, status: 'pending', progress: 0 } as WorkflowStage);
    const next: WorkflowStage = {
      ...stage,
      status,
      progress: stageProgressFor(LIPSYNC_STAGES[i], overall),
      message,
    };
    if (status === 'error') next.error = message;
    else delete next.error;
    return next;
  });
}

export async function runLipSyncWorkflow(
  request: LipSyncRequest,
  signal: AbortSignal,
  onProgress?: WorkflowProgress,
): Promise<LipSyncResult> {
  const req = { ...request };
  const runId = req.runId || newRunId();
  let stages = pendingStages(LIPSYNC_STAGES);
  let current: StageId = 'prepare';
  let overall = 0;
  let projectId = (req.projectId || '').trim();
  let navigationTarget: NavigationTarget | undefined;

  const report = (stage: StageId, progress: number, message: string, status: WorkflowStage['status'] = 'running') => {
    current = stage;
    overall = clampPercent(progress);
    stages = stagesAt(stages, stage, status, overall, message);
    if (navigationTarget) stages = stages.map((s) => ({ ...s, projectId, navigationTarget }));
    if (!onProgress) return;
    try {
      onProgress({
        runId,
        overallProgress: overall,
        stage,
        message,
        projectId: projectId || undefined,
        stages: stages.map((s) => ({ ...s })),
        navigationTarget,
        kind: 'lipsync',
        title: LIPSYNC_TITLE,
        status,
        resumeRequest: { workflowKind: 'lipsync', runId, ...(projectId ? { projectId } : {}) },
      });
    } catch (e) {
      console.error('[AgentWorkflow] progress callback failed:', e);
    }
  };

  try {
    if (signal.aborted) throw new WorkflowAbortError();
    const audio = (req.audioPath || '').trim();
    const script = (req.script || '').trim();
    const contentVideo = (req.contentVideoPath || '').trim();
    if (!projectId && blank(req.videoPath)) throw new Error('请提供用于对口型的人脸视频文件路径');
    if (!projectId && !audio && !script && !contentVideo) {
      throw new Error('请提供文案、参考文案视频或直接使用的配音音频');
    }
    const ready = await CheckLipSyncReady().catch((e: unknown) => {
      console.warn('[AgentWorkflow] CheckLipSyncReady failed:', errorMessage(e));
      return false;
    });
    if (!ready) throw new Error('数字人服务未启动，请先在功能中心启动数字人服务');

    // ---- prepare ----
    const isNew = !projectId;
    let project: LipSyncProject = isNew
      ? await CreateLipSyncProject(req.videoPath!.trim())
      : await GetLipSyncProject(projectId);
    projectId = project.id;
    navigationTarget = { view: 'lipsync', projectId };
    report('prepare', 0, '正在准备数字人项目');
    // The store takes whole records only, and each step below waits on the service first: the
    // step's own fields go onto a fresh read, so edits made meanwhile (the lip-sync editor) stay.
    const saveFields = async (fields: Partial<LipSyncProject>) => {
      project = { ...(await GetLipSyncProject(project.id)), ...fields };
      await SaveLipSyncProject(project);
    };
    if (isNew) {
      const fields: Partial<LipSyncProject> = {
        serviceMode: 'local',
        scriptText: script,
        contentVideoPath: contentVideo,
        contentSrcLang: req.sourceLanguage || '',
        contentASRProvider: req.asrProvider || '',
        scriptLLMProvider: req.llmProvider || '',
        cloneLang: req.language || '',
        cloneModel: req.dubbingModel || '',
        voiceRefPath: req.referenceVoicePath || '',
        voiceRefMode: audio ? 'direct' : 'upload',
        skipScript: !!audio,
        fineTune: false,
        faceId: 0,
      };
      if (audio) {
        fields.dubAudioPath = await ImportLipSyncAudio(project.id, audio);
        fields.dubAudioSource = 'direct';
      }
      await saveFields(fields);
    }
    report('prepare', 5, '数字人项目已准备');

    // ---- narration ----
    if (project.status !== 'completed' && blank(project.dubAudioPath)) {
      throwIfAborted(signal);
      const aiReady = await CheckAIServiceReady().catch(() => false);
      if (!aiReady) throw new Error('配音需要翻译服务，请先启动翻译服务');
      const lang = (project.cloneLang || '').trim();
      const model = (project.cloneModel || '').trim();
      if (!lang || !model) throw new Error('请选择目标语种和配音模型后继续');
      const models = (await GetModels(lang)) ?? [];
      if (!models.some((m) => m.id === model)) {
        throw new Error('所选配音模型不可用或不支持目标语种，请在数字人项目中重新选择');
      }
      if (blank(project.scriptText) && !blank(project.contentVideoPath)) {
        if (blank(project.contentSrcLang) || blank(project.contentASRProvider)) {
          throw new Error('提取文案需要指定源语种和已配置的说话人识别服务商');
        }
        report('prepare', 7, '正在提取参考视频文案');
        const extracted = await ExtractContentScript(
          project.contentVideoPath,
          'local',
          project.contentSrcLang!,
          project.contentASRProvider!,
          project.id,
        );
        await saveFields({ scriptText: (extracted?.text || '').trim() });
      }
      if (blank(project.scriptText)) throw new Error('文案为空，请补充文案或直接上传配音音频');
      const contentLang = (project.contentSrcLang || '').trim();
      if (contentLang && contentLang !== lang) {
        if (blank(project.scriptLLMProvider)) throw new Error('跨语种配音需要选择翻译大模型');
        throwIfAborted(signal);
        report('prepare', 9, '正在翻译配音文案');
        const translated = await GenerateDigitalHumanScript(
          `将参考文案从 ${contentLang} 完整翻译为 ${lang}，保留原意，只返回适合朗读的译文，不添加说明。`,
          '忠实翻译',
          project.scriptText,
          project.scriptLLMProvider!,
        );
        if (blank(translated)) throw new Error('翻译未返回有效文案');
        await saveFields({ scriptText: translated.trim(), contentSrcLang: lang });
      }
      if (blank(project.voiceRefPath)) throw new Error('请选择克隆用的参考音色，参考音频不是直接对口型的配音音频');
      throwIfAborted(signal);
      report('dubbing', 15, '正在根据参考音色生成配音');
      const dubbed = await CloneDigitalHumanVoice(
        project.scriptText,
        project.voiceRefPath,
        model,
        lang,
        'local',
        project.id,
      );
      if (blank(dubbed)) throw new Error('未生成有效配音音频');
      await saveFields({ dubAudioPath: dubbed, dubAudioSource: 'generated', status: 'audio_ready' });
    }

    // ---- render ----
    if (project.status !== 'completed') {
      throwIfAborted(signal);
      current = 'render';
      const state = await GetLipSyncProjectProgress(project.id);
      // A render that finished while nobody looked is read back below, not submitted again.
      if (!state?.isRunning && state?.status !== 'success') {
        if (project.status === 'rendering' && (state?.status || 'idle') === 'idle') {
          throw new Error('上次对口型任务状态未知，请先在数字人项目中检查结果，再确认是否重新生成，避免重复提交');
        }
        report('render', 40, '正在提交对口型任务');
        const submitted = await StartLipSync(
          project.dubAudioPath,
          project.faceVideoPath,
          !!project.fineTune,
          project.faceId || 0,
          'local',
          project.id,
        );
        if (!submitted) throw new Error('对口型任务未能提交');
      }
      for (;;) {
        await sleep(RENDER_POLL_MS, signal);
        const p = await GetLipSyncProjectProgress(project.id);
        const status = p?.status || 'idle';
        report('render', 40 + 0.6 * clampPercent(p?.progress), p?.message || '正在生成对口型视频');
        if (status === 'failed') throw new Error(p.error || p.message || '对口型生成失败');
        if (status === 'success') {
          project = await GetLipSyncProject(project.id);
          break;
        }
        if (status === 'idle') throw new Error('对口型任务状态丢失，请查看数字人项目和服务日志');
      }
    }

    const output = (project.resultVideoPath || '').trim();
    if (!output) throw new Error('对口型未返回成片路径');
    const artifact = artifactFor(output);
    stages = stages.map((s) => ({ ...s, status: 'done', progress: 100, projectId, navigationTarget }) as WorkflowStage);
    const last = stages[stages.length - 1];
    last.message = '对口型视频已生成';
    last.artifacts = [artifact];
    delete last.error;
    current = 'render';
    overall = 100;
    onProgress?.({
      runId,
      overallProgress: 100,
      stage: 'render',
      message: '对口型视频已生成',
      projectId,
      stages: stages.map((s) => ({ ...s })),
      navigationTarget,
      kind: 'lipsync',
      title: LIPSYNC_TITLE,
      status: 'done',
      artifacts: [artifact],
      resumeRequest: { workflowKind: 'lipsync', runId, projectId },
    });
    logStage(runId, projectId, 'render', { kind: 'completed', artifact: baseName(output) });
    return { projectId, outputPath: output, stages, navigationTarget: navigationTarget! };
  } catch (e) {
    const aborted = isAbortError(e) || signal.aborted;
    const text = aborted ? new WorkflowAbortError().message : errorMessage(e);
    report(current, overall, text, aborted ? 'paused' : 'error');
    logStage(runId, projectId, current, aborted ? { kind: 'paused' } : { kind: 'failed', error: text });
    if (aborted) throw isAbortError(e) ? e : new WorkflowAbortError();
    throw asError(e);
  }
}
