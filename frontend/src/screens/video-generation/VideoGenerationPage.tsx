// The AI video generation screen: the project list on the left, the selected project on the right as
// six steps with their review points, edits, regenerations, previews and exports.
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent,
  type PointerEvent,
} from 'react';
import { ArrowLeft, FolderOpen, Pencil, Plus, RefreshCw, Search, Settings2, Trash2, Video, X } from 'lucide-react';
import {
  OpenVideoGenerationProjectFolder,
  subscribe,
  type GenerationProgress,
  type GenerationProject,
} from '../../bridge';
import { errorText } from '../../bridge/runtime';
import AIServerNotice from '../../components/AIServerNotice';
import HeaderActions from '../../components/HeaderActions';
import { LogViewerButton } from '../../components/LogViewerDialog';
import { ServiceModeBadge } from '../../components/ServiceMode';
import { Button, IconButton, Spinner, TooltipProvider, cx, inputClass } from '../../components/ui';
import { useAIServiceReady } from '../../hooks/useAIServiceReady';
import { toast } from '../../lib/toast';
import { useProviderDialogStore } from '../../stores/providerDialogStore';
import { selectedProject, useVideoGenerationStore } from '../../stores/videoGenerationStore';
import { useViewStore } from '../../stores/viewStore';
import { deleteGenerationProject } from './generationActions';
import ProjectDialog, { rendererModeLabel } from './ProjectDialog';
import ProjectWorkspace from './ProjectWorkspace';
import { restoreGenerationDrafts } from './generationDrafts';
import {
  LIST_WIDTH,
  clampListWidth,
  currentStep,
  listMaxWidth,
  matchesSearch,
  modifiedText,
  statusText,
  stepInfo,
} from './generationLogic';

const store = () => useVideoGenerationStore.getState();

// Replays the stored edits of a project that is selected and not running; then reads it again.
async function replayDrafts(p: GenerationProject): Promise<void> {
  if (p.status === 'running') return;
  try {
    await restoreGenerationDrafts(p);
    void store().refreshProject(p.id);
  } catch (e) {
    toast.error('恢复自动保存草稿失败：' + errorText(e));
  }
}

export default function VideoGenerationPage({ onOpenSettings }: { onOpenSettings: () => void }) {
  const projects = useVideoGenerationStore((s) => s.projects);
  const selected = useVideoGenerationStore(selectedProject);
  const serverReady = useVideoGenerationStore((s) => s.serverReady);
  const generationProjectId = useViewStore((s) => s.generationProjectId);
  const providerOpen = useProviderDialogStore((s) => s.isOpen);
  const providerRevision = useProviderDialogStore((s) => s.revision);
  const ready = useAIServiceReady(true) === true;

  // Opening the screen loads everything anew.
  useEffect(() => {
    void store().openScreen();
    return subscribe('generation:progress', (payload: GenerationProgress) => store().onProgress(payload));
  }, []);

  // An agent navigation to another project reloads the list with it.
  useEffect(() => {
    if (generationProjectId && generationProjectId !== store().selectedId && store().loaded) {
      void store().reloadList(generationProjectId);
    }
  }, [generationProjectId]);

  useEffect(() => {
    store().setServerReady(ready);
    if (ready) void store().loadLLMAndLanguages();
  }, [ready]);

  // The LLM test runs again when the provider settings close or a configuration was saved.
  const wasOpen = useRef(false);
  useEffect(() => {
    if (wasOpen.current && !providerOpen && store().serverReady) void store().loadLLMAndLanguages();
    wasOpen.current = providerOpen;
  }, [providerOpen, providerRevision]);

  const language = selected?.language || 'zh';
  const languagesKnown = useVideoGenerationStore((s) => s.languages.length > 0);
  useEffect(() => {
    if (ready && languagesKnown) void store().loadDubbingModels(language);
  }, [ready, languagesKnown, language]);

  // Stored edits are replayed when a project is selected and whenever its run stops.
  const selectedId = selected?.id ?? '';
  const isRunning = selected?.status === 'running';
  useEffect(() => {
    const p = selectedId ? store().projects.find((x) => x.id === selectedId) : null;
    if (p && !isRunning) void replayDrafts(p);
  }, [selectedId, isRunning]);

  const projectSaved = useCallback((p: GenerationProject) => {
    void store().reloadList(p.id);
  }, []);

  return (
    <TooltipProvider>
      <div className="flex h-full flex-col bg-app" data-testid="video-generation">
        <header className="flex h-16 shrink-0 items-center gap-3 border-b border-line bg-surface/80 px-4 backdrop-blur">
          <IconButton label="返回工作台" onClick={() => useViewStore.getState().setView('hub')}>
            <ArrowLeft className="h-[18px] w-[18px]" />
          </IconButton>
          <div className="min-w-0">
            <h1 className="text-base font-semibold text-ink">AI 视频生成</h1>
            <p className="text-[11px] text-ink-3">原生生成流水线</p>
          </div>
          <div className="ml-auto flex items-center gap-1">
            <IconButton
              label={selected ? '打开当前项目文件夹' : '请先创建或选择项目'}
              disabled={!selected}
              onClick={() => {
                if (!selected) return;
                OpenVideoGenerationProjectFolder(selected.id).catch((e) =>
                  toast.error('打开项目文件夹失败：' + errorText(e)),
                );
              }}
            >
              <FolderOpen className="h-[18px] w-[18px]" />
            </IconButton>
            <LogViewerButton source="client" />
            <Button
              size="sm"
              variant="ghost"
              onClick={() => useProviderDialogStore.getState().open(selected?.llmProvider ?? '')}
            >
              <Settings2 className="h-4 w-4" aria-hidden="true" />
              LLM 设置
            </Button>
            <Button
              size="sm"
              variant="primary"
              onClick={() => store().setDialog({ mode: 'new' })}
              data-testid="new-generation"
            >
              <Plus className="h-4 w-4" aria-hidden="true" />
              新建视频
            </Button>
            <div className="mx-1 h-6 w-px bg-line" />
            <HeaderActions onOpenSettings={onOpenSettings} />
          </div>
        </header>
        {(selected?.serviceMode || 'local') === 'local' && !serverReady && (
          <AIServerNotice
            purpose="video-generation"
            message="翻译服务未启动，生成 AI 配音前请先启动。您仍可查看、编辑已有项目及预览已生成的内容。"
          />
        )}
        <Body projects={projects} selected={selected} />
        <ProjectDialog onSaved={projectSaved} />
      </div>
    </TooltipProvider>
  );
}

function Body({ projects, selected }: { projects: GenerationProject[]; selected: GenerationProject | null }) {
  const body = useRef<HTMLDivElement>(null);
  const [bodyWidth, setBodyWidth] = useState(1200);
  const [width, setWidth] = useState<number>(LIST_WIDTH.initial);
  const drag = useRef<{ x: number; width: number } | null>(null);

  useLayoutEffect(() => {
    const el = body.current;
    if (!el) return;
    const measure = () => setBodyWidth(el.clientWidth || 1200);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  // The width shrinks to the maximum when the body narrows.
  const shown = clampListWidth(width, bodyWidth);

  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    e.preventDefault();
    drag.current = { x: e.clientX, width: shown };
    e.currentTarget.setPointerCapture(e.pointerId);
  };
  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    if (!drag.current) return;
    setWidth(clampListWidth(drag.current.width + e.clientX - drag.current.x, bodyWidth));
  };
  const onPointerUp = () => {
    drag.current = null;
  };
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const max = listMaxWidth(bodyWidth);
    let next: number | null = null;
    if (e.key === 'ArrowLeft') next = shown - LIST_WIDTH.step;
    else if (e.key === 'ArrowRight') next = shown + LIST_WIDTH.step;
    else if (e.key === 'Home') next = LIST_WIDTH.min;
    else if (e.key === 'End') next = max;
    if (next === null) return;
    e.preventDefault();
    setWidth(clampListWidth(next, bodyWidth));
  };

  return (
    <div ref={body} className="flex min-h-0 flex-1">
      <aside
        style={{ width: shown }}
        className="flex shrink-0 flex-col border-r border-line bg-surface/60"
        data-testid="generation-list"
      >
        <ProjectList projects={projects} selectedId={selected?.id ?? ''} />
      </aside>
      <div
        role="separator"
        aria-orientation="vertical"
        aria-valuenow={shown}
        aria-valuemin={LIST_WIDTH.min}
        aria-valuemax={listMaxWidth(bodyWidth)}
        aria-label="左右拖动调整项目列表宽度"
        title="左右拖动调整项目列表宽度"
        tabIndex={0}
        data-testid="generation-list-separator"
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={onPointerUp}
        onKeyDown={onKeyDown}
        className="w-1.5 shrink-0 cursor-col-resize bg-transparent transition-colors hover:bg-accent/30 focus-visible:bg-accent/40 focus-visible:outline-none"
      />
      <main className="min-w-0 flex-1 overflow-y-auto" data-testid="generation-main">
        {selected ? (
          <ProjectWorkspace project={selected} />
        ) : (
          <div className="flex h-full flex-col items-center justify-center gap-4 text-center">
            <Video className="h-10 w-10 text-ink-3" aria-hidden="true" />
            <p className="text-sm text-ink-2">从一个主题开始，生成完整视频</p>
            <Button variant="primary" onClick={() => store().setDialog({ mode: 'new' })}>
              <Plus className="h-4 w-4" aria-hidden="true" />
              创建第一个视频
            </Button>
          </div>
        )}
      </main>
    </div>
  );
}

function ProjectList({ projects, selectedId }: { projects: GenerationProject[]; selectedId: string }) {
  const search = useVideoGenerationStore((s) => s.search);
  const loading = useVideoGenerationStore((s) => s.loading);
  const loaded = useVideoGenerationStore((s) => s.loaded);
  const shown = projects.filter((p) => matchesSearch(p, search));

  return (
    <>
      <div className="flex items-center gap-2 px-4 pt-4 pb-2">
        <h2 className="text-sm font-semibold text-ink">生成项目</h2>
        <IconButton label="刷新" className="ml-auto h-8 w-8" onClick={() => void store().reloadList()}>
          <RefreshCw className={cx('h-4 w-4', loading && 'animate-spin')} />
        </IconButton>
      </div>
      <div className="relative px-4 pb-3">
        <Search className="pointer-events-none absolute top-2.5 left-6.5 h-4 w-4 text-ink-3" aria-hidden="true" />
        <input
          value={search}
          onChange={(e) => store().setSearch(e.target.value)}
          placeholder="搜索标题或主题与内容要求"
          aria-label="搜索标题或主题与内容要求"
          className={cx(inputClass, 'pr-8 pl-8')}
        />
        {search && (
          <button
            type="button"
            aria-label="清空搜索"
            title="清空搜索"
            onClick={() => store().setSearch('')}
            className="absolute top-2.5 right-6 text-ink-3 hover:text-ink"
          >
            <X className="h-4 w-4" />
          </button>
        )}
      </div>
      <div className="min-h-0 flex-1 space-y-1.5 overflow-y-auto px-3 pb-4" role="list">
        {!loaded && loading && (
          <p className="flex items-center justify-center gap-2 py-8 text-xs text-ink-3">
            <Spinner className="h-3.5 w-3.5" />
            正在加载
          </p>
        )}
        {loaded && projects.length === 0 && <p className="py-8 text-center text-xs text-ink-3">还没有生成项目</p>}
        {loaded && projects.length > 0 && shown.length === 0 && (
          <p className="py-8 text-center text-xs text-ink-3">没有匹配的项目，请更换关键词</p>
        )}
        {shown.map((p) => (
          <ProjectEntry
            key={p.id}
            project={p}
            selected={p.id === selectedId}
            onDelete={() => void deleteGenerationProject(p)}
          />
        ))}
      </div>
    </>
  );
}

function ProjectEntry({
  project: p,
  selected,
  onDelete,
}: {
  project: GenerationProject;
  selected: boolean;
  onDelete: () => void;
}) {
  const step = stepInfo(currentStep(p));
  return (
    <div
      role="listitem"
      data-testid="generation-entry"
      className={cx(
        'group relative rounded-xl border px-3 py-2.5 transition-colors',
        selected ? 'border-accent/60 bg-accent-soft' : 'border-transparent hover:bg-surface-3/60',
      )}
    >
      <button type="button" className="block w-full text-left" onClick={() => store().select(p.id)}>
        <div className="truncate pr-14 text-sm font-medium text-ink">{p.title}</div>
        <div className="mt-0.5 truncate text-[11px] text-ink-3">
          大模型：
          {p.llmLabel ? p.llmLabel : <span title="旧项目使用全局默认配置，可编辑项目指定大模型">全局默认</span>}
        </div>
        <div className="mt-1 flex flex-wrap items-center gap-1.5 text-[11px] text-ink-3">
          <ServiceModeBadge mode={p.serviceMode} compact />
          <span>{rendererModeLabel(p.rendererMode)}画面</span>
        </div>
        <div
          className={cx('mt-1 text-[11px]', p.status === 'failed' ? 'text-red-500' : 'text-ink-2')}
          data-testid="entry-status"
        >
          {step.label} · {statusText(p)}
        </div>
        <div className="mt-0.5 text-[10px] text-ink-3">{modifiedText(p.updatedAt)}</div>
      </button>
      <div className="absolute top-2 right-2 hidden items-center gap-0.5 group-focus-within:flex group-hover:flex">
        <IconButton
          label="编辑项目"
          className="h-7 w-7"
          disabled={p.status === 'running'}
          onClick={() => store().setDialog({ mode: 'edit', projectId: p.id })}
        >
          <Pencil className="h-3.5 w-3.5" />
        </IconButton>
        <IconButton label="删除项目" className="h-7 w-7 hover:text-red-500" onClick={onDelete}>
          <Trash2 className="h-3.5 w-3.5" />
        </IconButton>
      </div>
    </div>
  );
}
