// A folder of episodes end to end: import every video as a project and group them as a series,
// follow the application's batch run (separation, recognition, translation and dubbing of every
// target language, grouped alignment), then export every episode in every language one by one.
import {
  CreateProjectFromPath,
  CreateSeries,
  ExportVideo,
  GetSeriesAutoStatus,
  GetSeriesProjectSummaries,
  ScanVideoDirectory,
  StartSeriesAIProcess,
  StopSeriesAutoMode,
} from '../../bridge';
import type { ExportOptions } from '../../bridge/exportMethods';
import type { SeriesAutoStatus } from '../../bridge/seriesMethods';
import { LANGUAGE_NAMES } from '../../lib/languageNames';
import { exportSubtitleStyle } from '../../screens/export/exportLogic';
import type { Project } from '../../types/models';
import type { AgentArtifact, ResumeRequest, WorkflowProgress, WorkflowStage } from '../types';
import { RESUME_REQUEST_KEYS } from '../types';
import {
  type StageSpec,
  WorkflowAbortError,
  asError,
  baseName,
  blank,
  clampPercent,
  errorMessage,
  isAbortError,
  logStage,
  newRunId,
  pendingStages,
  throwIfAborted,
} from './common';
import { HOUR_MS, MEDIA_BUSY_STATUSES, sleep, waitForExportDone, waitForProjectState } from './wait';

export const SERIES_TITLE = '剧集多语种处理';

export const SERIES_STAGE_BOUNDARIES = [0, 20, 32, 44, 56, 68, 80, 100] as const;

const stageRow = (i: number, id: string, label: string): StageSpec => ({
  id,
  label,
  start: SERIES_STAGE_BOUNDARIES[i],
  end: SERIES_STAGE_BOUNDARIES[i + 1],
});

export const SERIES_STAGES: readonly StageSpec[] = [
  stageRow(0, 'media_prep', '剧集导入与媒体准备'),
  stageRow(1, 'separation', '全部分集音频分离'),
  stageRow(2, 'transcription', '全部分集说话人识别'),
  stageRow(3, 'translation', '全部语种翻译'),
  stageRow(4, 'dubbing', '全部语种配音'),
  stageRow(5, 'dubbing_alignment', '集中字幕对齐'),
  stageRow(6, 'export', '全部语种成品导出'),
];

// The seven stages of a new folder task, all pending.
export function initialSeriesStages(): WorkflowStage[] {
  return pendingStages(SERIES_STAGES);
}

// The batch run's steps, in the order its progress runs through them.
const BATCH_STEPS = ['separation', 'transcription', 'translation', 'dubbing', 'dubbing_alignment'] as const;
const BATCH_STEP_LABELS: Record<string, string> = {
  separation: '音频分离',
  transcription: '说话人识别',
  translation: '多语种翻译',
  dubbing: '多语种配音',
  dubbing_alignment: '集中字幕对齐',
};

export const MEDIA_PREP_WAIT_MS = 4 * HOUR_MS;
export const SERIES_EXPORT_WAIT_MS = 4 * HOUR_MS;
const BATCH_POLL_MS = 2000;

// The arguments of process_video_directory (after the argument binding); a resume has the series
// id and an empty folder.
export interface SeriesRequest {
  runId?: string;
  dir?: string;
  files?: string[];
  seriesId?: string;
  srcLang: string;
  sourceLanguageConfirmed?: boolean;
  tgtLang?: string;
  tgtLangs?: string[];
  dubbingModel: string;
  serviceMode: string;
  asrProvider?: string;
  llmProvider?: string;
  speakerNum?: number;
  burnSubtitle?: boolean;
  format?: string;
  quality?: number;
}

export interface SeriesArtifact extends AgentArtifact {
  projectId: string;
  inputPath: string;
  language: string;
}

export interface SeriesFailure {
  projectId: string;
  name: string;
  language: string;
  error: string;
}

export interface SeriesResult {
  seriesId: string;
  tgtLangs: string[];
  episodeCount: number;
  total: number;
  completed: number;
  failed: number;
  status: 'completed' | 'partial';
  message: string;
  artifacts: SeriesArtifact[];
  failures: SeriesFailure[];
}

export function seriesTargets(req: Pick<SeriesRequest, 'tgtLangs' | 'tgtLang'>): string[] {
  const list = (req.tgtLangs ?? []).map((s) => (typeof s === 'string' ? s.trim() : '')).filter(Boolean);
  const source = list.length ? list : [(req.tgtLang || '').trim()].filter(Boolean);
  return [...new Set(source)];
}

// The run state of the status map; an empty one means no run (idle).
export const runStateOf = (s: Pick<SeriesAutoStatus, 'autoModeStatus'>): string =>
  (s.autoModeStatus || '').trim().toLowerCase() || 'idle';

// The seven stages after a report: earlier stages done, later ones as they were, the reported one
// by the run's status.
export function seriesStagesFor(
  previous: readonly WorkflowStage[],
  report: {
    stage: string;
    overallProgress: number;
    status: string;
    message: string;
    artifacts?: AgentArtifact[];
    error?: string;
  },
): WorkflowStage[] {
  const last = SERIES_STAGES.length - 1;
  const index = report.stage === 'completed' ? last : SERIES_STAGES.findIndex((s) => s.id === report.stage);
  const stages = SERIES_STAGES.map(
    (spec, i) =>
      ({ ...(previous[i] ?? { id: spec.id, label: spec.label, status: 'pending', progress: 0 }) }) as WorkflowStage,
  );
  if (index < 0) return stages;
  for (let i = 0; i < index; i++) stages[i] = { ...stages[i], status: 'done', progress: 100 };
  const spec = SERIES_STAGES[index];
  let status: WorkflowStage['status'] = 'running';
  if (report.status === 'paused' || report.status === 'stopped') status = 'paused';
  else if (report.status === 'failed' || report.status === 'partial') status = 'error';
  else if (report.status === 'completed') status = 'done';
  const progress =
    status === 'done' ? 100 : clampPercent(((report.overallProgress - spec.start) / (spec.end - spec.start)) * 100);
  const current: WorkflowStage = { ...stages[index], status, progress, message: report.message };
  if (status === 'error') current.error = report.error || report.message;
  else delete current.error;
  if (spec.id === 'export' && report.artifacts) current.artifacts = report.artifacts;
  stages[index] = current;
  return stages;
}

function seriesResumeRequest(req: SeriesRequest, runId: string, seriesId: string): ResumeRequest {
  const out: Record<string, unknown> = {};
  const source = req as unknown as Record<string, unknown>;
  for (const key of RESUME_REQUEST_KEYS) if (source[key] !== undefined) out[key] = source[key];
  out.runId = runId;
  out.seriesId = seriesId;
  out.workflowKind = 'series';
  delete out.projectId;
  return out as ResumeRequest;
}

const samePathSet = (a: string[], b: string[]) => {
  const norm = (p: string) => p.replace(/\\/g, '/');
  if (a.length !== b.length) return false;
  const set = new Set(a.map(norm));
  return b.every((p) => set.has(norm(p)));
};

export async function runSeriesWorkflow(
  request: SeriesRequest,
  signal: AbortSignal,
  onProgress?: WorkflowProgress,
): Promise<SeriesResult> {
  const req: SeriesRequest = { ...request };
  const runId = req.runId || newRunId();
  const targets = seriesTargets(req);
  let seriesId = (req.seriesId || '').trim();
  let stages = initialSeriesStages();
  let stage = 'media_prep';
  let overall = 0;
  let runCounts = false;
  let runStatus = '';
  const artifacts: SeriesArtifact[] = [];
  const failures: SeriesFailure[] = [];

  const report = (
    progress: number,
    status: string,
    stageId: string,
    message: string,
    extra: { currentFile?: string; total?: number; completed?: number; failed?: number; error?: string } = {},
  ) => {
    overall = clampPercent(progress);
    stage = stageId;
    const withArtifacts = stageId === 'export' || stageId === 'completed';
    stages = seriesStagesFor(stages, {
      stage: stageId,
      overallProgress: overall,
      status,
      message,
      error: extra.error,
      ...(withArtifacts ? { artifacts: [...artifacts] } : {}),
    });
    if (!onProgress) return;
    try {
      onProgress({
        runId,
        overallProgress: overall,
        stage: stageId,
        message,
        status,
        title: SERIES_TITLE,
        kind: 'series',
        tgtLangs: targets,
        stages: stages.map((s) => ({ ...s })),
        ...(seriesId ? { resumeRequest: seriesResumeRequest(req, runId, seriesId) } : {}),
        ...(extra.currentFile !== undefined ? { currentFile: extra.currentFile } : {}),
        ...(extra.total !== undefined ? { total: extra.total } : {}),
        ...(extra.completed !== undefined ? { completed: extra.completed } : {}),
        ...(extra.failed !== undefined ? { failed: extra.failed } : {}),
        ...(withArtifacts ? { artifacts: [...artifacts] } : {}),
      });
    } catch (e) {
      console.error('[AgentWorkflow] progress callback failed:', e);
    }
  };

  try {
    report(0, 'running', 'media_prep', '准备处理剧集');
    if (!req.sourceLanguageConfirmed || blank(req.srcLang)) throw new Error('开始识别前需要用户确认视频源语种');
    if (targets.length === 0) throw new Error('请选择至少一个目标语种');
    if (req.serviceMode !== 'local') throw new Error('云端剧集处理暂未开放');
    if (blank(req.dubbingModel)) throw new Error('请选择支持全部目标语种的配音模型');
    throwIfAborted(signal);

    // ---- episodes ----
    let episodes: Project[];
    if (seriesId) {
      episodes = (await GetSeriesProjectSummaries(seriesId)) ?? [];
    } else {
      const dir = req.dir || '';
      const files = (await ScanVideoDirectory(dir)) ?? [];
      if (files.length === 0) throw new Error('所选文件夹第一层没有可处理的视频');
      const confirmed = Array.isArray(req.files) ? req.files.filter((f) => typeof f === 'string' && f) : [];
      if (confirmed.length > 0 && !samePathSet(confirmed, files)) {
        throw new Error('文件夹中的视频已变更，请重新选择文件夹并确认集数后再开始');
      }
      const n = files.length;
      const ids: string[] = [];
      for (let k = 0; k < n; k++) {
        throwIfAborted(signal);
        const name = baseName(files[k]);
        report(3 + (k / n) * 17, 'running', 'media_prep', `正在准备第 ${k + 1}/${n} 集：${name}`, {
          currentFile: name,
        });
        const created = await CreateProjectFromPath(name, files[k]);
        await waitForProjectState(created.id, MEDIA_BUSY_STATUSES, {
          signal,
          timeoutMs: MEDIA_PREP_WAIT_MS,
          onProgress: (p) =>
            report(
              3 + ((k + p.progress / 100) / n) * 17,
              'running',
              'media_prep',
              `第 ${k + 1}/${n} 集：${p.message}`,
              {
                currentFile: name,
              },
            ),
        });
        ids.push(created.id);
      }
      const series = await CreateSeries(baseName(dir), ids);
      seriesId = series.id;
      episodes = (await GetSeriesProjectSummaries(seriesId)) ?? [];
    }
    if (episodes.length === 0) throw new Error('剧集中没有可处理的分集');
    const n = episodes.length;
    const m = targets.length;
    logStage(runId, seriesId, 'media_prep', { kind: 'completed' });
    report(20, 'running', 'separation', `共 ${n} 集、${m} 个目标语种，准备批量处理`);

    // ---- batch run ----
    let st = await GetSeriesAutoStatus(seriesId);
    runStatus = runStateOf(st);
    runCounts = runStatus === 'running' || runStatus === 'pausing';
    const mustRun = !runCounts && (runStatus !== 'completed' || (st.failedCount ?? 0) > 0);
    if (mustRun) {
      throwIfAborted(signal);
      await StartSeriesAIProcess(
        seriesId,
        req.srcLang,
        targets,
        req.dubbingModel,
        req.serviceMode,
        req.asrProvider || '',
        req.llmProvider || '',
        req.speakerNum || 0,
      );
      runCounts = true;
    }
    while (runCounts) {
      throwIfAborted(signal);
      st = await GetSeriesAutoStatus(seriesId);
      runStatus = runStateOf(st);
      if (runStatus === 'completed') {
        runCounts = false;
        break;
      }
      const step = st.autoModeStep || '';
      const position = Math.max(0, (BATCH_STEPS as readonly string[]).indexOf(step));
      const index = Math.min(n - 1, Math.max(0, Math.floor(st.currentEpisodeIndex || 0)));
      const stageId = SERIES_STAGES.some((s) => s.id === step) ? step : BATCH_STEPS[position];
      const label = BATCH_STEP_LABELS[step] ?? '批量处理中';
      const episode = episodes[index];
      report(
        20 + ((position + index / n) / 5) * 60,
        runStatus,
        stageId,
        `第 ${index + 1}/${n} 集 · ${label} · ${m} 个目标语种`,
        {
          currentFile: episode?.name || '',
          total: st.totalCount,
          completed: st.completedCount,
          failed: st.failedCount,
        },
      );
      if (['paused', 'stopped', 'failed', 'idle'].includes(runStatus)) {
        runCounts = false;
        const stopped = runStatus === 'paused' || runStatus === 'stopped';
        throw new Error(
          (st.autoModeError || '').trim() ||
            (stopped ? '剧集处理已暂停，可在剧集管理中继续' : '剧集处理未完成，请检查分集状态'),
        );
      }
      await sleep(BATCH_POLL_MS, signal);
    }
    for (const s of SERIES_STAGES.slice(1, 6)) logStage(runId, seriesId, s.id, { kind: 'completed' });

    // ---- export ----
    episodes = (await GetSeriesProjectSummaries(seriesId)) ?? [];
    const total = episodes.length * m;
    let done = 0;
    let i = 0;
    for (let e = 0; e < episodes.length; e++) {
      const episode = episodes[e];
      for (const lang of targets) {
        throwIfAborted(signal);
        const langName = LANGUAGE_NAMES[lang] || lang;
        const label = `第 ${e + 1} 集 · ${episode.name} · ${langName}`;
        const at = (p: number) => 80 + ((i + clampPercent(p) / 100) / total) * 20;
        const child = (episode.langChildren ?? []).find((c) => c.lang === lang)?.projectId;
        const projectId = child || (episode.tgtLang === lang ? episode.id : '');
        if (!projectId) {
          failures.push({
            projectId: '',
            name: label,
            language: lang,
            error: `未找到 ${lang} 语种子项目，不能用原项目代替导出`,
          });
        } else {
          report(at(0), 'running', 'export', `正在导出${label}（${i + 1}/${total}）`, { currentFile: label });
          try {
            const options: ExportOptions = {
              format: req.format || 'mp4',
              burnSubtitle: req.burnSubtitle ?? true,
              useOriginalAudio: false,
              exportSubtitleFile: false,
              subtitleStyle: exportSubtitleStyle(undefined),
              videoCodec: '',
              audioCodec: '',
              quality: req.quality ?? 0,
              outputPath: '',
            };
            const taskId = await ExportVideo(projectId, options);
            const task = await waitForExportDone(taskId, {
              signal,
              timeoutMs: SERIES_EXPORT_WAIT_MS,
              onProgress: (p) =>
                report(at(p.progress), 'running', 'export', `${label}：${p.message}`, { currentFile: label }),
            });
            if (blank(task.outputPath)) throw new Error('导出任务完成但未返回成品路径');
            artifacts.push({
              projectId,
              name: label,
              inputPath: episode.videoPath,
              outputPath: task.outputPath,
              language: lang,
            });
            done++;
          } catch (err) {
            if (isAbortError(err) || signal.aborted) throw err;
            failures.push({ projectId, name: label, language: lang, error: errorMessage(err) });
          }
        }
        i++;
        report(at(0), 'running', 'export', `已处理 ${i}/${total} 个视频 · ${done} 成功 · ${failures.length} 失败`, {
          total,
          completed: done,
          failed: failures.length,
        });
      }
    }

    const message = `共 ${n} 集、${m} 个目标语种：${done} 个视频成功，${failures.length} 个失败`;
    if (done === 0) throw new Error('没有生成成品：' + failures.map((f) => `${f.name}：${f.error}`).join('；'));
    const status = failures.length > 0 ? 'partial' : 'completed';
    report(100, status, 'completed', message, { total, completed: done, failed: failures.length });
    logStage(runId, seriesId, 'export', {
      kind: 'completed',
      artifact: artifacts.map((a) => baseName(a.outputPath)).join(','),
    });
    return {
      seriesId,
      tgtLangs: targets,
      episodeCount: episodes.length,
      total,
      completed: done,
      failed: failures.length,
      status,
      message,
      artifacts,
      failures,
    };
  } catch (e) {
    const aborted = isAbortError(e) || signal.aborted;
    if (runCounts && seriesId) {
      try {
        await StopSeriesAutoMode(seriesId);
      } catch (stopError) {
        console.warn('[AgentWorkflow] StopSeriesAutoMode failed:', errorMessage(stopError));
      }
    }
    const paused = aborted || runStatus === 'paused' || runStatus === 'stopped';
    const text = aborted && !isAbortError(e) ? new WorkflowAbortError().message : errorMessage(e);
    report(overall, paused ? 'paused' : 'failed', stage, text, paused ? {} : { error: text });
    if (paused) logStage(runId, seriesId, stage, { kind: 'paused' });
    else logStage(runId, seriesId, stage, { kind: 'failed', error: text });
    if (aborted) throw isAbortError(e) ? e : new WorkflowAbortError();
    throw asError(e);
  }
}
