// What the editor shows around an analysis: the polling of an analysing or dubbing project, the
// full view of a project analysed before it has a picture, and the failure view.
import { useEffect } from 'react';
import { AlertTriangle, ArrowLeft, CheckCircle2, Home, Loader2, RotateCcw, Wrench } from 'lucide-react';
import { GetAIProgress, GetProject } from '../../bridge';
import { Button, ProgressBar } from '../../components/ui';
import { NO_AUDIO_REASON } from '../../lib/mediaFailure';
import { useLanguageDubbingStore } from '../../stores/languageDubbingStore';
import { useProjectStore } from '../../stores/projectStore';
import { useViewStore } from '../../stores/viewStore';
import type { AnalysisStepState, Project } from '../../types/models';

export const ANALYSIS_POLL_MS = 1000;
export const DUBBING_POLL_MS = 3000;

// Whether a polled project differs from the shown one in what the analysis views show.
export function analysisChanged(shown: Project, read: Project): boolean {
  return (
    shown.status !== read.status ||
    JSON.stringify(shown.analysisSteps ?? {}) !== JSON.stringify(read.analysisSteps ?? {}) ||
    (shown.subtitles?.length ?? 0) !== (read.subtitles?.length ?? 0) ||
    (shown.vocalAudioPath ?? '') !== (read.vocalAudioPath ?? '')
  );
}

function takeRead(read: Project): void {
  const store = useProjectStore.getState();
  const open = store.currentProject;
  if (open?.id !== read.id || !analysisChanged(open, read)) return;
  store.setCurrentProject(read);
  if ((read.langChildren?.length ?? 0) > 0) store.setMainProject(read);
}

// Polls the open project every second while it is analysed, and every 3 s (with the dubbing
// progress) while it is dubbed.
export function useAnalysisPolling(project: Project): void {
  const status = project.status;
  const id = project.id;
  useEffect(() => {
    if (status !== 'analyzing' && status !== 'dubbing') return;
    const dubbing = status === 'dubbing';
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tick = async () => {
      try {
        const read = await GetProject(id);
        if (!stopped) takeRead(read);
      } catch (e) {
        console.warn('[Analysis] 项目状态读取失败', e);
      }
      if (dubbing && !stopped) {
        try {
          const p = await GetAIProgress('cloning');
          if (!stopped && p.status === 'error')
            useLanguageDubbingStore.getState().setDubbingError(p.message || '配音生成失败');
        } catch (e) {
          console.warn('[Dubbing] 进度查询失败', e);
        }
      }
      if (!stopped) timer = setTimeout(() => void tick(), dubbing ? DUBBING_POLL_MS : ANALYSIS_POLL_MS);
    };
    timer = setTimeout(() => void tick(), dubbing ? DUBBING_POLL_MS : ANALYSIS_POLL_MS);
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
    };
  }, [id, status]);
}

const stepDone = (s: AnalysisStepState | undefined) => s?.status === 'completed' || (s?.progress ?? 0) >= 100;

function Stage({
  title,
  detail,
  step,
  done,
}: {
  title: string;
  detail: string;
  step?: AnalysisStepState;
  done: boolean;
}) {
  const progress = done ? 100 : Math.max(0, Math.min(100, step?.progress ?? 0));
  return (
    <div className="space-y-2 rounded-xl border border-line bg-surface-2 p-4">
      <div className="flex items-center gap-2">
        {done ? (
          <CheckCircle2 className="h-4 w-4 text-emerald-500" />
        ) : (
          <Loader2 className="h-4 w-4 animate-spin text-accent" />
        )}
        <span className="text-sm font-medium text-ink">{title}</span>
        <span className="ml-auto font-mono text-xs text-ink-2 tabular-nums">{progress.toFixed(1)}%</span>
      </div>
      <p className="text-xs text-ink-3">{detail}</p>
      <ProgressBar value={progress} />
      <p className="text-xs text-ink-2">{done ? '完成' : step?.message || '处理中...'}</p>
    </div>
  );
}

// An analysing project that has no picture to edit yet.
export function AnalysisFullView({ project }: { project: Project }) {
  const steps = project.analysisSteps ?? {};
  const separated = stepDone(steps.separation) || !!project.vocalAudioPath;
  return (
    <div className="flex h-full items-center justify-center p-6" data-testid="analysis-full-view">
      <div className="w-full max-w-lg space-y-5">
        <div className="text-center">
          <Loader2 className="mx-auto h-8 w-8 animate-spin text-accent" />
          <h2 className="mt-3 text-lg font-semibold text-ink">正在分析视频...</h2>
        </div>
        <Stage title="音源分离" detail="正在将人声与背景音乐分离" step={steps.separation} done={separated} />
        <Stage
          title="说话人识别"
          detail="正在进行说话人识别和语音转录"
          step={steps.transcription}
          done={stepDone(steps.transcription)}
        />
        <div className="text-center">
          <p className="text-xs text-ink-3">任务正在后台处理中，您可以返回继续其他操作</p>
          <Button className="mt-3" variant="secondary" onClick={() => useProjectStore.getState().closeProject()}>
            <ArrowLeft className="h-4 w-4" /> 返回列表
          </Button>
        </div>
      </div>
    </div>
  );
}

// The failed step of a failed analysis, or null.
export function analysisFailure(project: Project): { step: AnalysisStepState; separated: boolean } | null {
  if (project.status !== 'failed') return null;
  const steps = project.analysisSteps ?? {};
  const failed = [steps.separation, steps.transcription].find((s) => s?.status === 'failed');
  if (!failed) return null;
  return { step: failed, separated: steps.separation?.status === 'completed' };
}

export function AnalysisFailureView({
  project,
  onRetry,
  onForce,
}: {
  project: Project;
  onRetry: () => void;
  onForce: () => void;
}) {
  const failure = analysisFailure(project);
  if (!failure) return null;
  const noAudio = !!project.noAudioStream;
  return (
    <div className="flex h-full items-center justify-center p-6" data-testid="analysis-failure-view">
      <div className="w-full max-w-lg space-y-4 rounded-2xl border border-line bg-surface p-6 text-center shadow-pop">
        <AlertTriangle className="mx-auto h-9 w-9 text-red-500" />
        <h2 className="text-lg font-semibold text-ink">分析失败</h2>
        <p className="text-sm break-words whitespace-pre-wrap text-ink-2">
          {noAudio ? NO_AUDIO_REASON : failure.step.message || failure.step.error || '视频处理过程中发生错误。'}
        </p>
        {failure.separated && <p className="text-xs text-ink-3">音源分离已完成，重新分析将从“说话人识别”继续。</p>}
        <div className="flex flex-wrap justify-center gap-2 pt-2">
          <Button
            variant="ghost"
            onClick={() => {
              useProjectStore.getState().closeProject();
              useViewStore.getState().setView('hub');
            }}
          >
            <Home className="h-4 w-4" /> 返回首页
          </Button>
          {/* Another analysis of a video without sound could only fail the same way. */}
          {!noAudio && (
            <Button variant="primary" onClick={onRetry}>
              <RotateCcw className="h-4 w-4" /> 重新分析
            </Button>
          )}
          <Button variant="secondary" onClick={onForce}>
            <Wrench className="h-4 w-4" /> 强制进入编辑器
          </Button>
        </div>
      </div>
    </div>
  );
}
