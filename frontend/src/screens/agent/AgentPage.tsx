// The agent page: the active task's conversation, progress, stages and produced files, the composer
// that sends requests with confirmed task settings, the task history and the skills dialog. What it
// shows comes from the agent task store; what it starts goes through that store.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import {
  AlertTriangle,
  ArrowLeft,
  BookOpen,
  Bot,
  CheckCircle2,
  ChevronDown,
  ChevronRight,
  Circle,
  CircleDashed,
  FileVideo,
  FolderOpen,
  History,
  Loader2,
  PauseCircle,
  Play,
  Plus,
  RotateCcw,
  SkipForward,
  Sparkles,
  SquareArrowOutUpRight,
  XCircle,
} from 'lucide-react';
import { GetAIServiceConfigList, OpenFileInExplorer } from '../../bridge';
import { errorText } from '../../bridge/runtime';
import type { AgentArtifact, AgentMessage, AgentStep, AgentWorkflow, WorkflowStage } from '../../agent/types';
import HeaderActions from '../../components/HeaderActions';
import { Badge, Button, IconButton, ProgressBar, Spinner, TooltipProvider, cx } from '../../components/ui';
import { useAIServiceReady } from '../../hooks/useAIServiceReady';
import { chooseModel } from '../../agent/model';
import { useAgentTaskStore } from '../../stores/agentTaskStore';
import { useProviderDialogStore } from '../../stores/providerDialogStore';
import { useViewStore } from '../../stores/viewStore';
import { Composer, type ComposerHandle } from './Composer';
import SkillsDialog from './SkillsDialog';
import {
  EXAMPLE_REQUESTS,
  NO_PROJECT_YET,
  SETTINGS_READ_FAILED,
  STATUS_LABELS,
  canResume,
  canSend,
  composerPlaceholder,
  dedupeArtifacts,
  errorOf,
  fileNameOf,
  isBusy,
  progressStrip,
  stageLabel,
  stageTarget,
  stagesShown,
  toolLabel,
  type ServiceMode,
  type SettingsCheck,
} from './agentPageLogic';

const NAVIGATION_FAILED = '无法打开对应编辑页面：';

const UNCHECKED: SettingsCheck = { checked: false, configured: false, error: '' };

// The translation-settings check: again whenever readiness or the provider settings change, after
// the settings dialog closed, and on "重试".
function useSettingsCheck(ready: boolean | undefined, settingsOpen: boolean) {
  const revision = useProviderDialogStore((s) => s.revision);
  const providerOpen = useProviderDialogStore((s) => s.isOpen);
  const [check, setCheck] = useState<SettingsCheck>(UNCHECKED);
  const [round, setRound] = useState(0);
  const closedSettings = useRef(0);
  const wasOpen = useRef(false);
  const anyOpen = settingsOpen || providerOpen;
  if (wasOpen.current && !anyOpen) closedSettings.current += 1;
  wasOpen.current = anyOpen;
  const closes = closedSettings.current;

  useEffect(() => {
    if (ready !== true) {
      setCheck(UNCHECKED);
      return;
    }
    let stale = false;
    setCheck(UNCHECKED);
    GetAIServiceConfigList().then(
      (body) => {
        if (!stale)
          setCheck({ checked: true, configured: chooseModel(body.translation_llm ?? []).configured, error: '' });
      },
      () => {
        if (!stale) setCheck({ checked: false, configured: false, error: SETTINGS_READ_FAILED });
      },
    );
    return () => {
      stale = true;
    };
  }, [ready, revision, round, closes]);

  return { check, retry: () => setRound((r) => r + 1) };
}

export default function AgentPage({
  onOpenSettings,
  settingsOpen = false,
}: {
  onOpenSettings: () => void;
  settingsOpen?: boolean;
}) {
  const status = useAgentTaskStore((s) => s.status);
  const workflow = useAgentTaskStore((s) => s.workflow);
  const busy = isBusy(status);
  const mode: ServiceMode = workflow?.resumeRequest?.serviceMode === 'remote' ? 'remote' : 'local';
  const ready = useAIServiceReady(mode === 'local');
  const { check, retry } = useSettingsCheck(ready, settingsOpen);
  const sendable = canSend(mode, ready, check);
  const placeholder = composerPlaceholder(mode, ready, check);
  const [skillsOpen, setSkillsOpen] = useState(false);
  // A new composer (its attachment, settings and messages cleared) for a new or another task.
  const [composerKey, setComposerKey] = useState(0);
  const composer = useRef<ComposerHandle>(null);
  const [navigationError, setNavigationError] = useState('');

  const badge = workflow?.status === 'paused' && status === 'idle' ? '任务已暂停' : (STATUS_LABELS[status] ?? status);
  const badgeTone = status === 'error' ? 'red' : status === 'done' ? 'green' : busy ? 'blue' : 'grey';

  const openStage = useCallback(
    (stage: WorkflowStage | undefined) => {
      const target = stageTarget(stage, useAgentTaskStore.getState().workflow);
      if (!target) {
        setNavigationError(NO_PROJECT_YET);
        return;
      }
      setNavigationError('');
      useViewStore
        .getState()
        .openAgentTarget(target)
        .catch((e: unknown) => {
          // The editor road words and logs its own failures; the other views' loads are worded here.
          const message = errorText(e);
          if (message.startsWith(NAVIGATION_FAILED)) {
            setNavigationError(message);
            return;
          }
          console.error('[AgentNavigation] 打开任务阶段失败', { projectId: target.projectId, message });
          setNavigationError(NAVIGATION_FAILED + message);
        });
    },
    [setNavigationError],
  );

  const newTask = () => {
    useAgentTaskStore.getState().startNewTask();
    setComposerKey((k) => k + 1);
    setNavigationError('');
  };

  return (
    <TooltipProvider>
      <div className="flex h-full flex-col bg-app" data-testid="agent-page">
        <header className="flex h-16 shrink-0 items-center gap-3 border-b border-line bg-surface/80 px-4 backdrop-blur">
          <IconButton label="返回工作台" onClick={() => useViewStore.getState().setView('hub')}>
            <ArrowLeft className="h-[18px] w-[18px]" />
          </IconButton>
          <div className="flex h-9 w-9 items-center justify-center rounded-xl bg-gradient-to-br from-emerald-500 to-teal-400 text-white">
            <Bot className="h-5 w-5" />
          </div>
          <div className="min-w-0">
            <h1 className="text-base font-semibold text-ink">智能任务</h1>
            <p className="text-[11px] text-ink-3">用一句话描述需求，自动编排处理流程</p>
          </div>
          <Badge tone={badgeTone} className="ml-1">
            <span data-testid="agent-status">{badge}</span>
          </Badge>
          <div className="ml-auto flex items-center gap-1">
            <Button size="sm" variant="ghost" onClick={() => setSkillsOpen(true)} data-testid="agent-open-skills">
              <BookOpen className="h-4 w-4" aria-hidden="true" />
              技能管理
            </Button>
            <Button size="sm" variant="primary" disabled={busy} onClick={newTask} data-testid="agent-new-task">
              <Plus className="h-4 w-4" aria-hidden="true" />
              开启新任务
            </Button>
            <div className="mx-1 h-6 w-px bg-line" />
            <HeaderActions onOpenSettings={onOpenSettings} />
          </div>
        </header>
        {mode === 'local' && ready === false && (
          <Banner
            testId="agent-server-banner"
            text="视频智能翻译服务未启动，请启动翻译服务。"
            action="前往功能中心"
            onAction={() => useViewStore.getState().setView('hub')}
          />
        )}
        {mode === 'local' && ready === true && check.error && (
          <Banner testId="agent-settings-banner" text={check.error} action="重试" onAction={retry} />
        )}
        <div className="flex min-h-0 flex-1">
          <main className="flex min-w-0 flex-1 flex-col">
            <StripView />
            <Conversation onExample={(text) => composer.current?.send(text)} sendable={sendable} />
            <Boxes openStage={openStage} navigationError={navigationError} />
            <Composer key={composerKey} ref={composer} sendable={sendable} placeholder={placeholder} />
          </main>
          <SidePanel
            workflow={workflow ?? null}
            openStage={openStage}
            onSelectTask={() => {
              setComposerKey((k) => k + 1);
              setNavigationError('');
            }}
          />
        </div>
        <SkillsDialog
          open={skillsOpen}
          onClose={() => setSkillsOpen(false)}
          locked={status === 'running' || status === 'planning' || status === 'awaiting_confirm'}
        />
      </div>
    </TooltipProvider>
  );
}

function Banner({
  text,
  action,
  onAction,
  testId,
}: {
  text: string;
  action: string;
  onAction: () => void;
  testId: string;
}) {
  return (
    <div
      data-testid={testId}
      className="flex items-center gap-3 border-b border-amber-500/30 bg-amber-500/10 px-6 py-2 text-xs text-amber-700 dark:text-amber-300"
    >
      <AlertTriangle className="h-4 w-4 shrink-0" aria-hidden="true" />
      <span className="min-w-0 flex-1">{text}</span>
      <Button size="sm" variant="secondary" onClick={onAction}>
        {action}
      </Button>
    </div>
  );
}

// ---- progress strip ----

function StripView() {
  const status = useAgentTaskStore((s) => s.status);
  const error = useAgentTaskStore((s) => s.error);
  const workflow = useAgentTaskStore((s) => s.workflow);
  const steps = useAgentTaskStore((s) => s.steps);
  const strip = progressStrip(status, error, workflow, steps);
  if (!strip) return null;
  const tone =
    workflow?.status === 'error' ? 'text-red-500' : workflow?.status === 'paused' ? 'text-amber-500' : 'text-accent';
  return (
    <div className="shrink-0 border-b border-line bg-surface px-5 py-3" data-testid="agent-progress">
      <div className="flex items-center gap-2 text-sm">
        {workflow?.status === 'error' ? (
          <XCircle className={cx('h-4 w-4', tone)} />
        ) : workflow?.status === 'paused' ? (
          <PauseCircle className={cx('h-4 w-4', tone)} />
        ) : (
          <Loader2 className={cx('h-4 w-4 animate-spin', tone)} />
        )}
        <span className="font-medium text-ink" data-testid="agent-progress-title">
          {strip.title}
        </span>
        <span className="ml-auto text-xs text-ink-2 tabular-nums" data-testid="agent-progress-percent">
          {strip.percent}%
        </span>
      </div>
      <ProgressBar value={strip.percent} className="mt-2" />
      {strip.detail && (
        <p className="mt-1.5 truncate text-xs text-ink-3" title={strip.detail} data-testid="agent-progress-detail">
          {strip.detail}
        </p>
      )}
    </div>
  );
}

// ---- conversation ----

function Conversation({ onExample, sendable }: { onExample: (text: string) => void; sendable: boolean }) {
  const messages = useAgentTaskStore((s) => s.messages);
  const status = useAgentTaskStore((s) => s.status);
  const bottom = useRef<HTMLDivElement>(null);
  const last = messages[messages.length - 1];

  // Follows the conversation as it grows, the streamed answer included.
  useEffect(() => {
    bottom.current?.scrollIntoView?.({ block: 'end' });
  }, [messages.length, last?.content]);

  const files = dedupeArtifacts(messages.map((m) => m.artifacts ?? []));

  return (
    <div className="selectable min-h-0 flex-1 overflow-y-auto px-5 py-4" data-testid="agent-conversation">
      {messages.length === 0 ? (
        <div className="mx-auto flex max-w-2xl flex-col items-center pt-10 text-center">
          <div className="flex h-12 w-12 items-center justify-center rounded-2xl bg-gradient-to-br from-emerald-500 to-teal-400 text-white shadow-md">
            <Sparkles className="h-6 w-6" />
          </div>
          <h2 className="mt-4 text-lg font-semibold text-ink">今天想让智能任务完成什么？</h2>
          <p className="mt-1 text-sm text-ink-2">附加视频或文件夹并确认参数，或直接描述任务。</p>
          <div className="mt-6 grid w-full grid-cols-1 gap-2 sm:grid-cols-2" data-testid="agent-examples">
            {EXAMPLE_REQUESTS.map((text) => (
              <button
                key={text}
                type="button"
                disabled={!sendable || isBusy(status)}
                onClick={() => onExample(text)}
                className="rounded-xl border border-line bg-surface px-4 py-3 text-left text-[13px] text-ink-2 shadow-card transition-colors hover:border-accent/40 hover:text-ink disabled:cursor-not-allowed disabled:opacity-50"
              >
                {text}
              </button>
            ))}
          </div>
        </div>
      ) : (
        <div className="mx-auto flex max-w-3xl flex-col gap-3">
          {messages.map((m, i) => (
            <MessageView key={m.id} message={m} files={files[i]} />
          ))}
          {status === 'planning' && (
            <div className="flex items-center gap-2 text-xs text-ink-3">
              <Spinner className="h-3.5 w-3.5" /> 正在理解任务
            </div>
          )}
        </div>
      )}
      <div ref={bottom} />
    </div>
  );
}

function MessageView({ message, files }: { message: AgentMessage; files: AgentArtifact[] }) {
  if (message.artifacts && message.artifacts.length > 0 && !message.content) {
    return files.length > 0 ? <ProducedFiles files={files} /> : null;
  }
  if (message.role === 'user') {
    return (
      <div className="flex justify-end" data-testid="agent-message" data-role="user" data-message-id={message.id}>
        <div className="max-w-[85%] rounded-2xl rounded-br-md bg-accent px-4 py-2.5 text-sm leading-relaxed whitespace-pre-wrap text-white">
          {message.content}
        </div>
      </div>
    );
  }
  if (message.role === 'system') {
    return (
      <p
        className="text-center text-xs text-ink-3"
        data-testid="agent-message"
        data-role="system"
        data-message-id={message.id}
      >
        {message.content}
      </p>
    );
  }
  return (
    <div className="flex gap-2.5" data-testid="agent-message" data-role="assistant" data-message-id={message.id}>
      <div className="mt-0.5 flex h-7 w-7 shrink-0 items-center justify-center rounded-lg bg-emerald-500/15 text-emerald-600 dark:text-emerald-400">
        <Bot className="h-4 w-4" />
      </div>
      <div className="min-w-0 max-w-[85%] space-y-2">
        {message.content && (
          <div className="rounded-2xl rounded-tl-md border border-line bg-surface px-4 py-2.5 text-sm leading-relaxed whitespace-pre-wrap text-ink">
            {message.content}
          </div>
        )}
        {files.length > 0 && <ProducedFiles files={files} />}
      </div>
    </div>
  );
}

function ProducedFiles({ files }: { files: AgentArtifact[] }) {
  const [error, setError] = useState('');
  return (
    <div className="rounded-xl border border-emerald-500/30 bg-emerald-500/8 p-3" data-testid="agent-files">
      <div className="mb-2 flex items-center gap-1.5 text-sm font-medium text-ink">
        <CheckCircle2 className="h-4 w-4 text-emerald-500" />
        已生成的文件{files.length > 1 ? `（${files.length}）` : ''}
      </div>
      <ul className="space-y-1.5">
        {files.map((f) => (
          <li
            key={f.outputPath}
            className="flex items-center gap-2 rounded-lg bg-surface px-3 py-2"
            data-testid="agent-file"
          >
            <FileVideo className="h-4 w-4 shrink-0 text-accent" />
            <div className="min-w-0 flex-1">
              <div className="truncate text-sm text-ink">{fileNameOf(f)}</div>
              <div className="truncate text-[11px] text-ink-3" title={f.outputPath} data-testid="agent-file-path">
                {f.outputPath}
              </div>
            </div>
            <Button
              size="sm"
              variant="secondary"
              title="打开所在文件夹并选中文件"
              onClick={() => {
                setError('');
                OpenFileInExplorer(f.outputPath).catch((e: unknown) => setError('打开文件夹失败：' + errorText(e)));
              }}
            >
              <FolderOpen className="h-3.5 w-3.5" /> 打开文件夹
            </Button>
          </li>
        ))}
      </ul>
      {error && <p className="mt-2 text-xs text-red-500">{error}</p>}
    </div>
  );
}

// ---- paused and error boxes ----

function Boxes({
  openStage,
  navigationError,
}: {
  openStage: (stage: WorkflowStage | undefined) => void;
  navigationError: string;
}) {
  const status = useAgentTaskStore((s) => s.status);
  const error = useAgentTaskStore((s) => s.error);
  const workflow = useAgentTaskStore((s) => s.workflow);
  const retrying = useAgentTaskStore((s) => s.retryingStageId);
  const busy = isBusy(status);
  const failure = errorOf(error, workflow, navigationError);
  const retry = (stageId?: string) => void useAgentTaskStore.getState().retryCurrentStage(stageId);

  if (failure) {
    const stage = failure.stage;
    const title = stage ? `${stageLabel(stage) || '当前阶段'}未完成` : '任务需要处理';
    const target = stage ? stageTarget(stage, workflow) : null;
    return (
      <div className="mx-5 mb-3 rounded-xl border border-red-500/30 bg-red-500/8 p-3" data-testid="agent-error-box">
        <div className="flex items-start gap-2">
          <XCircle className="mt-0.5 h-4 w-4 shrink-0 text-red-500" />
          <div className="min-w-0 flex-1">
            <div className="text-sm font-medium text-ink">{title}</div>
            <p className="selectable mt-0.5 text-xs break-words whitespace-pre-wrap text-ink-2">{failure.text}</p>
          </div>
        </div>
        {(canResume(workflow) || target) && (
          <div className="mt-2 flex justify-end gap-2">
            {target && (
              <Button size="sm" variant="ghost" onClick={() => openStage(stage)}>
                <SquareArrowOutUpRight className="h-3.5 w-3.5" /> 打开编辑器检查
              </Button>
            )}
            {canResume(workflow) && (
              <Button size="sm" variant="primary" disabled={busy || !!retrying} onClick={() => retry(stage?.id)}>
                {retrying ? <Spinner className="h-3.5 w-3.5" /> : <RotateCcw className="h-3.5 w-3.5" />}
                重试当前阶段
              </Button>
            )}
          </div>
        )}
      </div>
    );
  }
  if (workflow?.status === 'paused') {
    const current = workflow.stages.find((s) => s.id === workflow.currentStageId);
    return (
      <div
        className="mx-5 mb-3 rounded-xl border border-amber-500/30 bg-amber-500/8 p-3"
        data-testid="agent-paused-box"
      >
        <div className="flex items-start gap-2">
          <PauseCircle className="mt-0.5 h-4 w-4 shrink-0 text-amber-500" />
          <div className="min-w-0 flex-1">
            <div className="text-sm font-medium text-ink">任务已暂停</div>
            <p className="mt-0.5 text-xs text-ink-2">已保留项目和阶段进度，可以从当前阶段继续。</p>
          </div>
          <Button size="sm" variant="ghost" onClick={() => openStage(current)}>
            <SquareArrowOutUpRight className="h-3.5 w-3.5" /> 打开编辑器查看
          </Button>
          <Button
            size="sm"
            variant="primary"
            disabled={busy || !!retrying}
            onClick={() => retry(workflow.currentStageId)}
            data-testid="agent-resume"
          >
            {retrying ? <Spinner className="h-3.5 w-3.5" /> : <Play className="h-3.5 w-3.5" />}
            继续当前阶段
          </Button>
        </div>
      </div>
    );
  }
  return null;
}

// ---- side panel: stages, steps and history ----

function stageIcon(status: WorkflowStage['status']): ReactNode {
  switch (status) {
    case 'done':
      return <CheckCircle2 className="h-4 w-4 text-emerald-500" />;
    case 'running':
      return <Loader2 className="h-4 w-4 animate-spin text-accent" />;
    case 'paused':
      return <PauseCircle className="h-4 w-4 text-amber-500" />;
    case 'error':
      return <XCircle className="h-4 w-4 text-red-500" />;
    case 'skipped':
      return <SkipForward className="h-4 w-4 text-ink-3" />;
    default:
      return <Circle className="h-4 w-4 text-ink-3" />;
  }
}

function stepIcon(status: AgentStep['status']): ReactNode {
  if (status === 'done') return <CheckCircle2 className="h-3.5 w-3.5 shrink-0 text-emerald-500" />;
  if (status === 'error') return <XCircle className="h-3.5 w-3.5 shrink-0 text-red-500" />;
  return <Loader2 className="h-3.5 w-3.5 shrink-0 animate-spin text-accent" />;
}

const timeText = (ms: number) => {
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
};

function SidePanel({
  workflow,
  openStage,
  onSelectTask,
}: {
  workflow: AgentWorkflow | null;
  openStage: (stage: WorkflowStage | undefined) => void;
  onSelectTask: () => void;
}) {
  const steps = useAgentTaskStore((s) => s.steps);
  const tasks = useAgentTaskStore((s) => s.tasks);
  const activeTaskId = useAgentTaskStore((s) => s.activeTaskId);
  const status = useAgentTaskStore((s) => s.status);
  const busy = isBusy(status);
  const [stepsOpen, setStepsOpen] = useState(true);
  const series = workflow?.kind === 'series';
  const stages = stagesShown(workflow);
  const others = tasks.filter((t) => t.id !== activeTaskId);

  return (
    <aside
      className="flex w-80 shrink-0 flex-col overflow-y-auto border-l border-line bg-surface-2"
      data-testid="agent-side"
    >
      <section className="border-b border-line px-4 py-3">
        <h3 className="text-sm font-semibold text-ink">{series ? '剧集任务流程' : '任务流程'}</h3>
        <p className="mt-0.5 text-[11px] text-ink-3">
          {series ? '按全部分集、全部目标语种处理，可在剧集管理查看各集详情' : '点击已关联项目的阶段进入编辑器'}
        </p>
        <ol className="mt-3 space-y-1" data-testid="agent-stages">
          {stages.map((stage) => {
            const target = stageTarget(stage, workflow);
            const body = (
              <>
                <span className="mt-0.5">{stageIcon(stage.status)}</span>
                <span className="min-w-0 flex-1">
                  <span className="flex items-center gap-1.5">
                    <span className="text-[13px] font-medium text-ink">{stageLabel(stage)}</span>
                    {stage.lang && <span className="text-[11px] text-ink-3">{stage.lang}</span>}
                    {target && <ChevronRight className="ml-auto h-3.5 w-3.5 text-ink-3" />}
                  </span>
                  {stage.message && <span className="block truncate text-[11px] text-ink-3">{stage.message}</span>}
                  {stage.error && <span className="block text-[11px] break-words text-red-500">{stage.error}</span>}
                  {stage.status === 'running' && <ProgressBar value={stage.progress} className="mt-1" />}
                </span>
              </>
            );
            return (
              <li key={stage.id} data-testid={`agent-stage-${stage.id}`} data-status={stage.status}>
                {target ? (
                  <button
                    type="button"
                    onClick={() => openStage(stage)}
                    className="flex w-full items-start gap-2 rounded-lg px-2 py-1.5 text-left transition-colors hover:bg-surface-3"
                  >
                    {body}
                  </button>
                ) : (
                  <div className="flex items-start gap-2 px-2 py-1.5">{body}</div>
                )}
              </li>
            );
          })}
        </ol>
      </section>
      <section className="border-b border-line px-4 py-3">
        <button
          type="button"
          className="flex w-full items-center gap-1.5 text-sm font-semibold text-ink"
          onClick={() => setStepsOpen((o) => !o)}
          aria-expanded={stepsOpen}
        >
          {stepsOpen ? <ChevronDown className="h-4 w-4" /> : <ChevronRight className="h-4 w-4" />}
          执行记录（{steps.length}）
        </button>
        {stepsOpen && (
          <ul className="mt-2 space-y-1.5" data-testid="agent-steps">
            {steps.length === 0 && <li className="text-[11px] text-ink-3">暂无执行记录</li>}
            {steps.slice(-8).map((step) => (
              <li
                key={step.id}
                className="flex items-start gap-2 text-xs"
                data-testid="agent-step"
                data-tool={step.toolName}
                data-status={step.status}
              >
                <span className="mt-0.5">{stepIcon(step.status)}</span>
                <span className="min-w-0 flex-1">
                  <span className="block text-ink">{toolLabel(step.toolName)}</span>
                  {step.message && <span className="block truncate text-[11px] text-ink-3">{step.message}</span>}
                </span>
              </li>
            ))}
          </ul>
        )}
      </section>
      <section className="px-4 py-3">
        <h3 className="flex items-center gap-1.5 text-sm font-semibold text-ink">
          <History className="h-4 w-4" /> 任务历史
        </h3>
        <ul className="mt-2 space-y-1" data-testid="agent-history">
          {others.length === 0 && (
            <li className="flex items-center gap-1.5 text-[11px] text-ink-3">
              <CircleDashed className="h-3.5 w-3.5" /> 暂无其他任务
            </li>
          )}
          {others.map((task) => (
            <li key={task.id}>
              <button
                type="button"
                disabled={busy}
                onClick={() => {
                  useAgentTaskStore.getState().selectTask(task.id);
                  onSelectTask();
                }}
                className="w-full rounded-lg px-2 py-1.5 text-left transition-colors hover:bg-surface-3 disabled:cursor-not-allowed disabled:opacity-50"
              >
                <span className="block truncate text-[13px] text-ink">{task.title}</span>
                <span className="flex gap-2 text-[11px] text-ink-3">
                  <span>
                    {task.workflow?.status === 'paused' && task.status === 'idle'
                      ? '任务已暂停'
                      : STATUS_LABELS[task.status]}
                  </span>
                  <span className="ml-auto tabular-nums">{timeText(task.updatedAt)}</span>
                </span>
              </button>
            </li>
          ))}
        </ul>
      </section>
    </aside>
  );
}
