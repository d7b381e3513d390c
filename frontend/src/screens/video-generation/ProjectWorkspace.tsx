// The selected project: the top area with its main button, the step bar and the shown step.
import { useEffect, useRef } from 'react';
import { Check, CheckCircle2, Clapperboard, Download, FileVideo, RotateCcw, Square } from 'lucide-react';
import {
  ExportGeneratedVideo,
  ExportGeneratedVideoToJianying,
  ImportGeneratedVideo,
  RefineVideoGenerationScript,
  RefineVideoGenerationStoryboard,
  RegenerateAllVideoGenerationDubbing,
  RegenerateVideoGenerationStage,
  type GenerationProject,
} from '../../bridge';
import { errorText } from '../../bridge/runtime';
import { ServiceModeBadge } from '../../components/ServiceMode';
import { Badge, Button, ProgressBar, Spinner, Tooltip, cx } from '../../components/ui';
import FailureText from '../../components/FailureText';
import { splitFailureDetail } from '../../lib/failureDetail';
import { toast } from '../../lib/toast';
import { showConfirm } from '../../stores/dialogStore';
import { useProjectStore } from '../../stores/projectStore';
import { useVideoGenerationStore } from '../../stores/videoGenerationStore';
import { useViewStore } from '../../stores/viewStore';
import AssistantPanel from './AssistantPanel';
import { DraftTextField } from './DraftField';
import { DubbingCard, VoiceEditor } from './DubbingPieces';
import PreviewPlayer from './PreviewPlayer';
import { StoryboardCard, VisualCard } from './SceneCards';
import { assistantCall, flushFirst, llmGate, pressMainButton } from './generationActions';
import { scriptDraft } from './generationDrafts';
import {
  REGEN_LABELS,
  REGEN_QUESTIONS,
  STEPS,
  STORYBOARD_REGEN_INSTRUCTION,
  currentStep,
  lineSeconds,
  mainButton,
  orderedScenes,
  regenEnabled,
  scriptFigures,
  stepHasContent,
  stepIndex,
  stepInfo,
  type RegenStep,
  type StepId,
} from './generationLogic';

const store = () => useVideoGenerationStore.getState();

async function regenerate(project: GenerationProject, step: RegenStep): Promise<void> {
  if (store().busy) return;
  if ((step === 'storyboard' || step === 'visual') && !llmGate(project)) return;
  if (!(await showConfirm(REGEN_QUESTIONS[step]))) return;
  if (store().selectedId !== project.id || store().busy) return;
  store().setBusy(`regen:${step}`);
  try {
    if (!(await flushFirst(project.id))) return;
    if (step === 'storyboard') await RefineVideoGenerationStoryboard(project.id, STORYBOARD_REGEN_INSTRUCTION, false);
    else if (step === 'dubbing') await RegenerateAllVideoGenerationDubbing(project.id);
    else await RegenerateVideoGenerationStage(project.id, step === 'visual' ? 'visual' : 'final');
    await store().refreshProject(project.id);
  } catch (e) {
    toast.error(errorText(e));
  } finally {
    store().setBusy('');
  }
}

// ---- the workspace ----

export default function ProjectWorkspace({ project }: { project: GenerationProject }) {
  const shownStep = useVideoGenerationStore((s) => s.shownStep);
  const serverReady = useVideoGenerationStore((s) => s.serverReady);
  const llmReady = useVideoGenerationStore((s) => s.llmReady);
  const busy = useVideoGenerationStore((s) => s.busy);
  const continuing = useVideoGenerationStore((s) => project.id in s.continuing);
  const current = currentStep(project);
  const reviewing = project.status === 'awaiting_review';

  // The shown step follows the project's current step when the project, that step or its review
  // state changes.
  useEffect(() => {
    store().showStep(current);
  }, [project.id, current, reviewing]);

  useMediaAddresses(project, shownStep);

  const continueBusy = busy === 'continue' || (continuing && project.status === 'awaiting_review');
  const button = mainButton(project, { serverReady, llmReady, busy: continueBusy });
  const running = project.status === 'running';
  const showProgress = running || project.status === 'failed' || project.status === 'canceled';

  const mainIcon =
    button.action === 'stop' ? (
      <Square className="h-4 w-4" aria-hidden="true" />
    ) : continueBusy || busy === 'start' ? (
      <Spinner />
    ) : button.action === 'continue' ? (
      <Check className="h-4 w-4" aria-hidden="true" />
    ) : (
      <RotateCcw className="h-4 w-4" aria-hidden="true" />
    );
  const main = (
    <Button
      variant={button.action === 'stop' ? 'danger' : 'primary'}
      disabled={button.disabled}
      onClick={() => void pressMainButton(project)}
      data-testid="generation-main-button"
    >
      {mainIcon}
      {button.label}
    </Button>
  );

  return (
    <div className="flex min-h-full flex-col">
      <div className="sticky top-0 z-10 space-y-3 border-b border-line bg-app/95 px-6 pt-4 pb-3 backdrop-blur">
        <div className="flex items-start gap-4">
          <div className="min-w-0 flex-1">
            <div className="flex items-center gap-2">
              <ServiceModeBadge mode={project.serviceMode} />
              <h2 className="truncate text-lg font-semibold text-ink" data-testid="generation-title">
                {project.title}
              </h2>
            </div>
            <p className="mt-0.5 line-clamp-2 text-xs text-ink-3">{project.topic}</p>
            <p className="mt-0.5 text-[11px] text-ink-3">目标 {project.targetDurationSec} 秒</p>
          </div>
          <div className="shrink-0">
            {button.tooltip ? (
              <Tooltip content={button.tooltip}>
                <span className="inline-flex">{main}</span>
              </Tooltip>
            ) : (
              main
            )}
          </div>
        </div>
        {/* Each step as wide as its words need, the spare width shared: equal columns cut the
            longer labels (with their check mark and badge) at the smallest window. */}
        <nav className="flex gap-1.5" aria-label="生成步骤">
          {STEPS.map((step, i) => {
            const has = stepHasContent(project, step.id);
            const isCurrent = step.id === current;
            const done = project.status === 'completed' || i < stepIndex(current);
            return (
              <Tooltip key={step.id} content={has ? step.hint : `${step.hint}（尚无内容）`}>
                <button
                  type="button"
                  aria-current={shownStep === step.id ? 'step' : undefined}
                  data-testid={`step-${step.id}`}
                  onClick={() => store().showStep(step.id)}
                  className={cx(
                    'flex flex-auto items-center justify-center gap-1.5 rounded-lg border px-2 py-2 text-xs whitespace-nowrap transition-colors',
                    shownStep === step.id
                      ? 'border-accent bg-accent-soft text-ink'
                      : 'border-line text-ink-2 hover:bg-surface-3',
                    !has && 'opacity-60',
                  )}
                >
                  {done && <CheckCircle2 className="h-3.5 w-3.5 shrink-0 text-emerald-500" aria-hidden="true" />}
                  <span>{step.label}</span>
                  {isCurrent && project.status !== 'completed' && (
                    <Badge tone="blue" className="shrink-0 px-1.5 py-0 text-[10px]">
                      {running && <Spinner className="h-3 w-3" />}
                      当前
                    </Badge>
                  )}
                </button>
              </Tooltip>
            );
          })}
        </nav>
        {showProgress && shownStep === current && (
          <div className="space-y-1" data-testid="generation-progress">
            <div className="flex items-start justify-between gap-3 text-xs">
              {project.status === 'failed' ? (
                <FailureText
                  text={project.error || project.message}
                  className="text-red-500"
                  testId="generation-error"
                />
              ) : (
                <span className="text-ink-2">{project.error || project.message || '正在处理'}</span>
              )}
              <span className="shrink-0 text-ink-3 tabular-nums">{Math.round(project.progress || 0)}%</span>
            </div>
            <ProgressBar
              value={project.progress || 0}
              className={project.status === 'failed' ? '[&>div]:bg-red-500' : undefined}
            />
          </div>
        )}
      </div>
      <StepArea project={project} step={shownStep} />
    </div>
  );
}

// Fetches the final video's, the scene clips' and the review preview's addresses as the project changes.
function useMediaAddresses(project: GenerationProject, shownStep: StepId) {
  // An edit of a completed project drops its final video (it must be composed again): there is no
  // address to ask for then, and asking would only report "视频尚未生成完成".
  const hasFinal = project.status === 'completed' && !!project.finalVideoPath;
  useEffect(() => {
    store().clearMedia();
  }, [project.id]);
  useEffect(() => {
    if (hasFinal) void store().loadFinalUrl(project.id);
    else useVideoGenerationStore.setState({ finalUrl: '' });
  }, [project.id, hasFinal, project.finalVideoPath]);
  const clipKey = (project.scenes ?? [])
    .map((s) => [s.id, s.sourceHash, s.renderStatus, s.renderPath].join('|'))
    .join(';');
  const latest = useRef(project);
  latest.current = project;
  useEffect(() => {
    void store().loadClipUrls(latest.current);
  }, [project.id, clipKey]);
  const scenes = project.scenes ?? [];
  const previewWanted =
    shownStep === 'subtitle' && scenes.length >= 2 && scenes.every((s) => s.renderStatus === 'ready');
  useEffect(() => {
    if (previewWanted) void store().loadPreviewUrl(project.id);
    else useVideoGenerationStore.setState({ previewUrl: '' });
  }, [project.id, previewWanted, clipKey]);
}

function StepArea({ project, step }: { project: GenerationProject; step: StepId }) {
  const serverReady = useVideoGenerationStore((s) => s.serverReady);
  const llmReady = useVideoGenerationStore((s) => s.llmReady);
  const busy = useVideoGenerationStore((s) => s.busy);
  const info = stepInfo(step);
  const running = project.status === 'running';
  const regenStep: RegenStep | null =
    step === 'storyboard' || step === 'dubbing' || step === 'visual' || step === 'subtitle' ? step : null;
  const regen = regenStep
    ? regenEnabled(project, regenStep, { serverReady, llmReady, regenBusy: busy.startsWith('regen:') })
    : null;

  return (
    <section className="flex-1 space-y-4 px-6 py-5" data-testid={`step-area-${step}`}>
      <div className="flex flex-wrap items-start gap-3">
        <div className="min-w-0 flex-1">
          <p className="text-[11px] text-ink-3">步骤 {stepIndex(step) + 1}</p>
          <h3 className="text-base font-semibold text-ink">{info.label}</h3>
          <p className="text-xs text-ink-3">{info.description}</p>
        </div>
        {regenStep && regen && (
          <Tooltip content={regen.tooltip}>
            <span className="inline-flex">
              <Button
                size="sm"
                disabled={!regen.enabled}
                onClick={() => void regenerate(project, regenStep)}
                data-testid="regenerate-step"
              >
                {busy === `regen:${regenStep}` ? (
                  <Spinner className="h-3.5 w-3.5" />
                ) : (
                  <RotateCcw className="h-3.5 w-3.5" />
                )}
                {REGEN_LABELS[regenStep]}
              </Button>
            </span>
          </Tooltip>
        )}
        <span className="self-center text-[11px] text-ink-3">
          {running ? '生成期间只读' : step === 'visual' ? '画面方案确认后保存' : '修改自动保存'}
        </span>
      </div>
      <StepContent project={project} step={step} />
    </section>
  );
}

function StepContent({ project, step }: { project: GenerationProject; step: StepId }) {
  const renderers = useVideoGenerationStore((s) => s.renderers);
  const llmReady = useVideoGenerationStore((s) => s.llmReady);
  const clipUrls = useVideoGenerationStore((s) => s.clipUrls);
  const finalUrl = useVideoGenerationStore((s) => s.finalUrl);
  const previewUrl = useVideoGenerationStore((s) => s.previewUrl);
  const running = project.status === 'running';
  const scenes = orderedScenes(project);

  if (step === 'runtime') {
    const hf = renderers.find((r) => r.type === 'hyperframes');
    // Unavailable: something the automatic preparation cannot bring (the browser, say) is missing.
    const problem = hf && !hf.available ? hf.unavailableReason || '网页动画渲染器当前不可用' : '';
    const ready = !!hf && hf.available && !hf.requiresDownload;
    return (
      <div className="rounded-xl border border-line bg-surface-2 p-5" data-testid="runtime-card">
        <div className="flex items-center gap-2">
          <Clapperboard className="h-4 w-4 text-accent" aria-hidden="true" />
          <h4 className="text-sm font-semibold text-ink">HyperFrames 渲染环境</h4>
          {ready && <Badge tone="green">已就绪</Badge>}
          {problem && <Badge tone="red">需要处理</Badge>}
        </div>
        <p className={cx('mt-2 text-sm', problem ? 'text-red-500' : 'text-ink-2')} data-testid="runtime-state">
          {problem ||
            (ready
              ? '环境已准备完成，后续生成会直接复用，不会重复下载。'
              : '首次使用或检测到组件缺失时，会在生成画面前自动准备环境。')}
        </p>
        <p className="mt-1 text-xs text-ink-3">
          {project.stage === 'runtime'
            ? splitFailureDetail(project.message).sentence
            : problem
              ? '处理好后重新进入本页面，会再次检查渲染环境。'
              : ready
                ? 'Node 运行时、渲染组件和浏览器均已就绪。'
                : '准备过程会自动完成；若只缺少渲染组件，会复用已经下载的 Node 运行时。'}
        </p>
      </div>
    );
  }

  if (step === 'script') {
    const f = scriptFigures(project);
    return (
      <div className="space-y-4">
        <AssistantPanel
          title="AI 文稿助手"
          description="AI 会读取当前完整文稿和创作主题，按照你的要求重新组织全部段落。"
          suggestions={['开头更有冲突感，前 3 秒抓住观众', '语言更口语化，删掉重复表达', '压缩到 45 秒并保留核心观点']}
          disabled={running || !llmReady}
          onSubmit={(instruction) =>
            assistantCall(project, () => RefineVideoGenerationScript(project.id, instruction, false))
          }
        />
        <div className="grid grid-cols-3 gap-3">
          <Figure label="文稿段落" value={String(f.lines)} />
          <Figure label="总字数" value={String(f.chars)} />
          <Figure label="预计时长" value={`${f.seconds}s`} />
        </div>
        {(project.scriptLines ?? []).map((line, i) => (
          <article
            key={line.id}
            id={`script-line-${line.id}`}
            className="space-y-2 rounded-xl border border-line bg-surface-2 p-4"
            data-testid="script-card"
          >
            <div className="flex items-center gap-2">
              <Badge tone="blue">文稿 {i + 1}</Badge>
              <span className="text-xs text-ink-3">约 {lineSeconds(line.estimatedDurationMs)} 秒</span>
            </div>
            <DraftTextField kind={scriptDraft(project, line.id)} running={running} label="文稿内容" rows={3} />
          </article>
        ))}
      </div>
    );
  }

  if (step === 'storyboard') {
    return (
      <div className="space-y-4">
        <AssistantPanel
          title="AI 分镜导演"
          description="AI 会结合当前文稿与现有分镜，重新设计整组镜头，并保持镜头数量与旁白顺序一致。"
          suggestions={['统一成极简信息图风格', '增加景别变化和镜头转场', '画面更生活化，减少抽象图表']}
          disabled={running || !llmReady}
          onSubmit={(instruction) =>
            assistantCall(project, () => RefineVideoGenerationStoryboard(project.id, instruction, false))
          }
        />
        {scenes.map((s) => (
          <StoryboardCard key={s.id} project={project} scene={s} />
        ))}
      </div>
    );
  }

  if (step === 'dubbing') {
    return (
      <div className="space-y-4">
        <section className="rounded-xl border border-line bg-surface-2 p-4" data-testid="project-voice">
          <h4 className="text-sm font-semibold text-ink">统一声音设置</h4>
          <p className="mb-3 text-xs text-ink-3">默认应用到全部旁白；需要多人讲述时，再在对应段落里单独覆盖。</p>
          <VoiceEditor project={project} sceneId="" testId="project-voice-editor" />
        </section>
        {(project.scenes ?? []).map((s, i) => (
          <DubbingCard key={s.id} project={project} scene={s} number={i + 1} />
        ))}
      </div>
    );
  }

  if (step === 'visual') {
    return (
      <div className="space-y-4">
        {scenes.map((s) => (
          <VisualCard key={s.id} project={project} scene={s} clipUrl={clipUrls[s.id] ?? ''} />
        ))}
      </div>
    );
  }

  const continuous = project.status === 'completed' && finalUrl ? finalUrl : previewUrl;
  return (
    <PreviewPlayer project={project} continuousUrl={continuous} clipUrls={clipUrls}>
      {finalUrl && <ExportActions project={project} />}
    </PreviewPlayer>
  );
}

function Figure({ label, value }: { label: string; value: string }) {
  return (
    <div className="rounded-xl border border-line bg-surface-2 px-4 py-3">
      <div className="text-[11px] text-ink-3">{label}</div>
      <div className="text-lg font-semibold text-ink tabular-nums">{value}</div>
    </div>
  );
}

function ExportActions({ project }: { project: GenerationProject }) {
  const busy = useVideoGenerationStore((s) => s.busy);
  const run = async (key: string, action: () => Promise<void>) => {
    if (store().busy) return;
    store().setBusy(key);
    try {
      await action();
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      store().setBusy('');
    }
  };
  const exporting = busy.startsWith('export:') || busy === 'import';
  const spin = (key: string) => (busy === key ? <Spinner className="h-3.5 w-3.5" /> : null);
  return (
    <div className="mt-3 flex flex-wrap gap-2" data-testid="export-actions">
      <Button
        size="sm"
        disabled={exporting}
        onClick={() =>
          void run('export:jianying', async () => {
            await ExportGeneratedVideoToJianying(project.id);
            toast.success('剪映草稿已生成');
          })
        }
      >
        {spin('export:jianying') ?? <FileVideo className="h-3.5 w-3.5" aria-hidden="true" />}
        导出到剪映
      </Button>
      <Button
        size="sm"
        disabled={exporting}
        onClick={() =>
          void run('export:mp4', async () => {
            const path = await ExportGeneratedVideo(project.id);
            if (path) toast.success('MP4 已导出');
          })
        }
      >
        {spin('export:mp4') ?? <Download className="h-3.5 w-3.5" aria-hidden="true" />}
        直接导出 MP4
      </Button>
      <Button
        size="sm"
        variant="primary"
        disabled={exporting}
        onClick={() =>
          void run('import', async () => {
            const created = await ImportGeneratedVideo(project.id);
            toast.success('已导入剪辑工作台');
            useProjectStore.getState().openProject(created);
            useViewStore.getState().setView('translation');
          })
        }
      >
        {spin('import') ?? <Clapperboard className="h-3.5 w-3.5" aria-hidden="true" />}
        进入剪辑工作台精修
      </Button>
    </div>
  );
}
