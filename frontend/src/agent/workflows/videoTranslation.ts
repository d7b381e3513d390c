// One video end to end: import, analysis, translation of the target language child, dubbing and
// export. A resumed run re-reads what the application stored and skips what is done, waits for what
// still runs and never submits a job twice.
import { AnalyzeVideoMultiLang, CreateProjectFromPath, ExportVideo, GetProject, TranslateProject } from '../../bridge';
import type { ExportOptions } from '../../bridge/exportMethods';
import { exportSubtitleStyle } from '../../screens/export/exportLogic';
import type { Project, SubtitleItem } from '../../types/models';
import type {
  NavigationTarget,
  ResumeRequest,
  WorkflowProgress,
  WorkflowProgressReport,
  WorkflowStage,
} from '../types';
import { RESUME_REQUEST_KEYS } from '../types';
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
  overallFor,
  pendingStages,
  throwIfAborted,
} from './common';
import {
  ANALYSIS_BUSY_STATUSES,
  HOUR_MS,
  MEDIA_BUSY_STATUSES,
  MINUTE_MS,
  type WaitProgress,
  cancelDubbingQuietly,
  readExportTask,
  startDubbing,
  waitForDubbingDone,
  waitForExportDone,
  waitForProjectState,
  waitForTranslationDone,
} from './wait';

// The page supplies these stages' labels.
export const VIDEO_TRANSLATION_STAGES: readonly StageSpec[] = [
  { id: 'media_prep', label: '', start: 0, end: 12 },
  { id: 'analysis', label: '', start: 12, end: 44 },
  { id: 'translation', label: '', start: 44, end: 62 },
  { id: 'dubbing', label: '', start: 62, end: 86 },
  { id: 'export', label: '', start: 86, end: 100 },
];

export const ANALYSIS_WAIT_MS = 2 * HOUR_MS;
export const TRANSLATION_WAIT_MS = 90 * MINUTE_MS;
export const DUBBING_WAIT_MS = 2 * HOUR_MS;
export const EXPORT_WAIT_MS = HOUR_MS;

export const PAUSED_STAGE_MESSAGE = '任务已暂停；后台任务若仍在运行，继续时会恢复等待，不会重复提交';

// The arguments of process_video_project (after the argument binding), plus what a resume adds.
export interface VideoTranslationRequest {
  runId?: string;
  projectId?: string;
  videoPath?: string;
  name?: string;
  srcLang: string;
  tgtLang: string;
  sourceLanguageConfirmed?: boolean;
  dubbingModel: string;
  serviceMode: string;
  asrProvider?: string;
  translationProvider?: string;
  speakerNum?: number;
  speakerMapping?: Record<string, string>;
  burnSubtitle?: boolean;
  format?: string;
  quality?: number;
  exportTaskId?: string;
}

export interface VideoTranslationResult {
  runId: string;
  projectId: string;
  childProjectId: string;
  tgtLang: string;
  outputPath: string;
  exportTaskId: string;
  stages: WorkflowStage[];
}

type StageId = 'media_prep' | 'analysis' | 'translation' | 'dubbing' | 'export';

const speech = (p: Project): SubtitleItem[] => (p.subtitles ?? []).filter((s) => !s.isBgm);
const hasText = (s: string | null | undefined) => typeof s === 'string' && s.trim() !== '';
const isDubbed = (s: SubtitleItem) => hasText(s.cloneAudioAdjustPath) || hasText(s.cloneAudioPath);

// The recognition must have left lines that can be translated.
export function recognitionCheck(p: Project): void {
  const lines = speech(p);
  if (lines.length === 0) throw new Error('没有识别到可翻译的说话片段，请检查识别结果');
  const bad = lines.filter(
    (s) => !hasText(s.id) || !(Number(s.endTime) > Number(s.startTime)) || !hasText(s.textOriginal),
  ).length;
  if (bad > 0) throw new Error(`有 ${bad} 个识别片段缺少文本、ID 或有效时间，请先在字幕页修正`);
}

// What dubbing needs of every line, said before it is started.
export function dubbingCheck(p: Project): void {
  const lines = speech(p);
  if (lines.length === 0) throw new Error('没有可配音的说话片段');
  const parts: string[] = [];
  const count = (f: (s: SubtitleItem) => boolean) => lines.filter(f).length;
  const noText = count((s) => !hasText(s.textTranslated));
  const noSpeaker = count((s) => !hasText(s.speakerId));
  const noReference = count((s) => !hasText(s.originAudioPath));
  if (noText) parts.push(`${noText} 段缺少译文`);
  if (noSpeaker) parts.push(`${noSpeaker} 段缺少说话人`);
  if (noReference) parts.push(`${noReference} 段缺少原声参考音频`);
  if (parts.length) throw new Error(`配音前检查未通过：${parts.join('，')}。请打开编辑器修正后重试当前阶段`);
}

function preflight(req: VideoTranslationRequest): void {
  if (blank(req.srcLang)) throw new Error('缺少源语种，请先选择视频中的实际说话语言');
  if (blank(req.tgtLang)) throw new Error('缺少目标语种');
  const newVideo = blank(req.projectId) && !blank(req.videoPath);
  if (newVideo && !req.sourceLanguageConfirmed) {
    throw new Error('开始识别前需要用户确认视频源语种，不能根据聊天语言推断');
  }
  if (blank(req.projectId) && blank(req.videoPath)) throw new Error('请提供视频文件或已有项目');
  if (blank(req.dubbingModel)) throw new Error('缺少目标语种可用的配音模型');
  if (req.serviceMode !== 'local' && req.serviceMode !== 'remote') {
    throw new Error('缺少 AI 服务选择，请让用户明确选择本地或云端服务');
  }
}

// The resume request of a report: the arguments without anything that would import again.
export function videoTranslationResumeRequest(
  req: VideoTranslationRequest,
  runId: string,
  projectId: string | undefined,
  exportTaskId: string | undefined,
): ResumeRequest {
  const out: Record<string, unknown> = {};
  const source = req as unknown as Record<string, unknown>;
  for (const key of RESUME_REQUEST_KEYS) {
    if (source[key] !== undefined) out[key] = source[key];
  }
  out.runId = runId;
  out.workflowKind = 'video_translation';
  if (projectId) out.projectId = projectId;
  if (exportTaskId) out.exportTaskId = exportTaskId;
  else delete out.exportTaskId;
  return out as ResumeRequest;
}

export async function runVideoTranslationWorkflow(
  request: VideoTranslationRequest,
  signal: AbortSignal,
  onProgress?: WorkflowProgress,
): Promise<VideoTranslationResult> {
  const req: VideoTranslationRequest = { ...request };
  const runId = req.runId || newRunId();
  const tgt = (req.tgtLang || '').trim();
  const stages = pendingStages(VIDEO_TRANSLATION_STAGES, '等待执行');
  let running: StageId | undefined;
  let lastReported: StageId | undefined;
  let mainId = req.projectId || '';
  let reportedProjectId: string | undefined;

  const specOf = (id: StageId) => VIDEO_TRANSLATION_STAGES.find((s) => s.id === id)!;
  const stageOf = (id: StageId) => stages.find((s) => s.id === id)!;

  const navigation = (id: StageId, projectId: string): NavigationTarget => ({
    view: 'translation',
    projectId,
    lang: tgt,
    panel: id === 'dubbing' ? 'speakers' : id === 'export' ? 'export' : 'subtitles',
  });

  const emit = (id: StageId, overallProgress: number, message: string) => {
    if (!onProgress) return;
    const stage = stageOf(id);
    const report: WorkflowProgressReport = {
      runId,
      overallProgress,
      stage: id,
      message,
      projectId: stage.projectId,
      lang: tgt,
      stages: stages.map((s) => ({ ...s })),
      navigationTarget: stage.navigationTarget,
      resumeRequest: videoTranslationResumeRequest(req, runId, mainId || reportedProjectId, req.exportTaskId),
      kind: 'video_translation',
    };
    try {
      onProgress(report);
    } catch (e) {
      console.error('[AgentWorkflow] progress callback failed:', e);
    }
  };

  const update = (
    id: StageId,
    status: WorkflowStage['status'],
    progress: number,
    message: string,
    projectId?: string,
    error?: string,
  ) => {
    const stage = stageOf(id);
    stage.status = status;
    stage.progress = clampPercent(progress);
    stage.message = message;
    if (projectId) {
      stage.projectId = projectId;
      reportedProjectId = projectId;
    }
    stage.lang = tgt;
    if (stage.projectId) stage.navigationTarget = navigation(id, stage.projectId);
    if (error !== undefined) stage.error = error;
    else delete stage.error;
    running = status === 'running' ? id : running === id ? undefined : running;
    lastReported = id;
    emit(id, overallFor(specOf(id), stage.progress), message);
  };

  const progressInto = (id: StageId, projectId: string) => (p: WaitProgress) =>
    update(id, 'running', p.progress, p.message, projectId);

  const finish = (id: StageId, status: 'done' | 'skipped', message: string, projectId: string, artifact?: string) => {
    update(id, status, 100, message, projectId);
    logStage(runId, projectId, id, { kind: 'completed', ...(artifact !== undefined ? { artifact } : {}) });
  };

  try {
    preflight(req);
    throwIfAborted(signal);

    // ---- media ----
    update('media_prep', 'running', 0, '正在准备视频', req.projectId);
    let project: Project;
    if (!blank(req.projectId)) {
      project = await GetProject(req.projectId!);
      // A resume right after the import finds the media still being prepared.
      if ((MEDIA_BUSY_STATUSES as readonly string[]).includes(project.status)) {
        project = await waitForProjectState(project.id, MEDIA_BUSY_STATUSES, {
          signal,
          onProgress: progressInto('media_prep', project.id),
        });
      }
    } else {
      const created = await CreateProjectFromPath(req.name || '', req.videoPath!);
      mainId = created.id;
      update('media_prep', 'running', 0, '正在准备视频', created.id);
      project = await waitForProjectState(created.id, MEDIA_BUSY_STATUSES, {
        signal,
        onProgress: progressInto('media_prep', created.id),
      });
    }
    const givenIsChild = !!project.isLangChild && !blank(project.parentId);
    let main = givenIsChild ? await GetProject(project.parentId!) : project;
    mainId = main.id;
    finish('media_prep', 'done', '视频准备完成', main.id);

    // ---- analysis ----
    if (givenIsChild && (project.tgtLang || '') !== tgt) {
      running = 'analysis';
      throw new Error(`当前项目目标语种是 ${project.tgtLang || '未知'}，与任务目标 ${tgt} 不一致`);
    }
    const childIdOf = (m: Project) =>
      givenIsChild ? project.id : (m.langChildren ?? []).find((c) => c.lang === tgt)?.projectId;

    throwIfAborted(signal);
    let waited = false;
    if (main.status === 'analyzing') {
      update('analysis', 'running', 0, '分析任务仍在运行，正在恢复进度', main.id);
      main = await waitForProjectState(main.id, ANALYSIS_BUSY_STATUSES, {
        signal,
        timeoutMs: ANALYSIS_WAIT_MS,
        onProgress: progressInto('analysis', main.id),
      });
      waited = true;
    } else if (speech(main).length > 0 && childIdOf(main)) {
      finish('analysis', 'skipped', '识别结果已存在，从下一阶段继续', main.id);
    } else {
      update('analysis', 'running', 0, '正在分离音源并识别说话人', main.id);
      await AnalyzeVideoMultiLang(
        main.id,
        req.srcLang,
        [tgt],
        req.serviceMode,
        req.asrProvider || '',
        'qk-s01',
        req.speakerNum || 0,
      );
      main = await waitForProjectState(main.id, ANALYSIS_BUSY_STATUSES, {
        signal,
        timeoutMs: ANALYSIS_WAIT_MS,
        onProgress: progressInto('analysis', main.id),
      });
      waited = true;
    }
    const childId = childIdOf(main);
    if (!childId) throw new Error(`分析完成后未找到 ${tgt} 语言子项目`);
    let child = givenIsChild && !waited ? project : await GetProject(childId);
    recognitionCheck(child);
    if (waited) finish('analysis', 'done', '识别完成，可以查看字幕和说话人', main.id);

    // ---- translation ----
    throwIfAborted(signal);
    const allTranslated = (p: Project) => speech(p).every((s) => hasText(s.textTranslated));
    const translationWait = {
      signal,
      timeoutMs: TRANSLATION_WAIT_MS,
      onProgress: progressInto('translation', child.id),
    };
    let translated = false;
    if (child.translateStep === 'processing') {
      update('translation', 'running', 0, '翻译任务仍在运行，正在恢复进度', child.id);
      child = await waitForTranslationDone(child.id, translationWait);
      translated = true;
    } else if (!allTranslated(child) || child.translateStep !== 'completed') {
      update('translation', 'running', 0, '正在翻译字幕', child.id);
      await TranslateProject(child.id, req.translationProvider || '', req.serviceMode, 'user_config');
      child = await waitForTranslationDone(child.id, translationWait);
      translated = true;
    } else {
      finish('translation', 'skipped', '译文已存在，从配音阶段继续', child.id);
    }
    if (translated) {
      if (!allTranslated(child)) throw new Error('翻译任务结束，但仍有片段缺少译文');
      finish('translation', 'done', '翻译完成，可以检查和修改译文', child.id);
    }
    child = await GetProject(child.id);
    dubbingCheck(child);

    // ---- dubbing ----
    throwIfAborted(signal);
    const allDubbed = (p: Project) => speech(p).every(isDubbed);
    const dubbingWait = { signal, timeoutMs: DUBBING_WAIT_MS, onProgress: progressInto('dubbing', child.id) };
    let dubbed = false;
    if (child.status === 'dubbing') {
      update('dubbing', 'running', 0, '配音任务仍在运行，正在恢复进度', child.id);
      child = await waitForDubbingDone(child.id, dubbingWait);
      dubbed = true;
    } else if (!allDubbed(child) || child.status !== 'dubbed') {
      const mapping: Record<string, string> = { ...(req.speakerMapping ?? {}) };
      for (const s of speech(child)) {
        const speaker = (s.speakerId || '').trim();
        if (speaker && blank(mapping[speaker])) mapping[speaker] = req.dubbingModel;
      }
      update('dubbing', 'running', 0, '正在生成配音', child.id);
      const start = startDubbing({
        projectId: child.id,
        model: req.dubbingModel,
        speakerModels: mapping,
        serviceMode: req.serviceMode,
      });
      child = await waitForDubbingDone(child.id, { ...dubbingWait, start });
      dubbed = true;
    } else {
      finish('dubbing', 'skipped', '配音已存在，从导出阶段继续', child.id);
    }
    if (dubbed) {
      if (!allDubbed(child)) throw new Error('配音任务结束，但部分说话片段没有生成音频');
      finish('dubbing', 'done', '配音完成，可以试听或调整说话人', child.id);
    }

    // ---- export ----
    throwIfAborted(signal);
    update('export', 'running', 0, '正在导出最终视频', child.id);
    const options: ExportOptions = {
      format: req.format || 'mp4',
      burnSubtitle: req.burnSubtitle ?? true,
      useOriginalAudio: false,
      exportSubtitleFile: false,
      subtitleStyle: exportSubtitleStyle(child.subtitles?.[0]?.style),
      videoCodec: '',
      audioCodec: '',
      quality: req.quality ?? 0,
      outputPath: '',
    };
    let taskId = '';
    if (!blank(req.exportTaskId)) {
      try {
        const stored = await readExportTask(req.exportTaskId!);
        // Only an export of this video's language child is its result; any other task is forgotten.
        const ours = stored.projectId === child.id;
        if (ours && stored.status !== 'failed' && stored.status !== 'error') taskId = req.exportTaskId!;
      } catch (e) {
        if (isAbortError(e)) throw e;
        console.warn('[AgentWorkflow] stored export task is gone:', errorMessage(e));
      }
      if (!taskId) delete req.exportTaskId;
    }
    if (taskId) {
      update('export', 'running', 1, '导出任务仍在运行，正在恢复进度', child.id);
    } else {
      taskId = await ExportVideo(child.id, options);
      req.exportTaskId = taskId;
      update('export', 'running', 1, '导出任务已创建，正在编码', child.id);
    }
    const task = await waitForExportDone(taskId, {
      signal,
      timeoutMs: EXPORT_WAIT_MS,
      onProgress: (p) => update('export', 'running', Math.max(1, p.progress), p.message, child.id),
    });
    if (blank(task.outputPath)) throw new Error(`导出任务 ${taskId} 已结束，但没有返回成品路径`);
    const artifact = artifactFor(task.outputPath);
    const exportStage = stageOf('export');
    exportStage.artifacts = [artifact];
    finish('export', 'done', `成品已导出：${task.outputPath}`, child.id, baseName(task.outputPath));

    return {
      runId,
      projectId: main.id,
      childProjectId: child.id,
      tgtLang: tgt,
      outputPath: task.outputPath,
      exportTaskId: taskId,
      stages: stages.map((s) => ({ ...s })),
    };
  } catch (e) {
    const aborted = isAbortError(e) || signal.aborted;
    const failing: StageId = running ?? lastReported ?? 'media_prep';
    const projectId = stageOf(failing).projectId;
    if (aborted && failing === 'dubbing' && projectId) await cancelDubbingQuietly(projectId);
    if (aborted) {
      update(failing, 'paused', stageOf(failing).progress, PAUSED_STAGE_MESSAGE, projectId);
      logStage(runId, projectId, failing, { kind: 'paused' });
    } else {
      const text = errorMessage(e);
      update(failing, 'error', stageOf(failing).progress, text, projectId, text);
      logStage(runId, projectId, failing, { kind: 'failed', error: text });
    }
    if (aborted) throw isAbortError(e) ? e : new WorkflowAbortError();
    throw asError(e);
  }
}
