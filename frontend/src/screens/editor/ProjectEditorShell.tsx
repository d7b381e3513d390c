// The project editor: the picture with its transport and timeline on the left, the sidebar (the
// extraction panel, the dubbing panel, the line table and the speakers) on the right, and the
// inspector of the selected line beside it (over the sidebar on narrower windows). A
// multi-language project adds the language bar under the header; an analysis without a picture
// or a failed one replaces the body with its own view.
import { useEffect, useState } from 'react';
import { ArrowLeft, Clapperboard, ListVideo, UsersRound, X } from 'lucide-react';
import AIServerNotice from '../../components/AIServerNotice';
import { LogViewerButton } from '../../components/LogViewerDialog';
import ThemeToggle from '../../components/ThemeToggle';
import { Badge, Button, IconButton, cx } from '../../components/ui';
import { projectLabel } from '../../lib/projectStatus';
import { hasDubbedAudio } from '../../lib/redub';
import type { ComparisonAudio } from '../../playback/players';
import { transportStore } from '../../playback/transportStore';
import { useFocusReturn } from '../../lib/focusReturn';
import { useAIServiceStatusStore } from '../../stores/aiServiceStatusStore';
import { useAnyEditorBusy } from '../../stores/editorBusyStore';
import { useEditorStore } from '../../stores/editorStore';
import { useProjectStore } from '../../stores/projectStore';
import { useSubtitleAreaStore } from '../../stores/subtitleAreaStore';
import { useSubtitleJobStore } from '../../stores/subtitleJobStore';
import type { Project } from '../../types/models';
import { AnalysisSettingsDialog } from '../dubbing/AnalysisSettingsDialog';
import { AnalysisFailureView, AnalysisFullView, analysisFailure, useAnalysisPolling } from '../dubbing/AnalysisViews';
import { CoveringView, useCoverView } from '../dubbing/CoveringView';
import { projectServiceMode } from '../dubbing/dubbingLogic';
import { DubbingPanel } from '../dubbing/DubbingPanel';
import { LanguageBar, useLanguageNames } from '../dubbing/LanguageBar';
import { RedubControls } from '../dubbing/RedubControls';
import { DubbingEditorPanel } from '../subtitles/DubbingEditorPanel';
import { ExtractionPanel } from '../subtitles/ExtractionPanel';
import { SpeakersPanel } from '../subtitles/SpeakersPanel';
import { SubtitleCompletionDialog } from '../subtitles/SubtitleCompletionDialog';
import { SubtitleEditorPanel } from '../subtitles/SubtitleEditorPanel';
import { SubtitleProgressDialog } from '../subtitles/SubtitleProgressDialog';
import { SubtitleTable } from '../subtitles/SubtitleTable';
import { ExportControls } from '../export/ExportControls';
import { isJobMode } from '../subtitles/subtitleJob';
import { useSubtitleJobFollow } from '../subtitles/useSubtitleJobFollow';
import { EditorTimeline } from './EditorTimeline';
import { PreviewStage } from './PreviewStage';
import { TransportBar, useSpaceToPlay } from './TransportBar';
import { EpisodeBar } from '../series/EpisodeBar';

export { projectServiceMode } from '../dubbing/dubbingLogic';

// Reset when another project is opened: the mode is "speech", nothing selected (unless whoever
// opened it chose a line of it), areas from the project, no job followed. The busy flags are left
// alone: each belongs to an action still running, which clears its own flag when it ends.
function useEditorLifecycle(project: Project) {
  const id = project.id;
  useEffect(() => {
    const p = useProjectStore.getState().currentProject;
    useEditorStore.getState().resetForProject(p?.id === id ? (p.subtitles ?? []).map((s) => s.id) : []);
    useSubtitleJobStore.getState().reset(id);
    useSubtitleAreaStore.getState().load(id, p?.id === id ? p.subtitleAreas : []);
    const t = transportStore.getState();
    t.setPlaying(false);
    t.clearClipPreview();
    return () => {
      transportStore.getState().setPlaying(false);
    };
  }, [id]);
}

function Sidebar({ project, mainProject }: { project: Project; mainProject: Project | null }) {
  const cover = useCoverView(project, mainProject);
  const nameOf = useLanguageNames();
  const tab = useEditorStore((s) => s.sidePanelTab);
  const setTab = useEditorStore((s) => s.setSidePanelTab);
  const mode = useEditorStore((s) => s.processingMode);
  // The subtitle jobs replace the lines: the rest of the sidebar waits meanwhile.
  const inert = isJobMode(mode);
  const tabButton = (value: string, label: string, icon: React.ReactNode) => (
    <button
      type="button"
      role="tab"
      aria-selected={tab === value}
      onClick={() => setTab(value)}
      className={cx(
        'flex flex-1 items-center justify-center gap-1.5 border-b-2 py-2 text-xs font-medium transition-colors',
        tab === value ? 'border-accent text-ink' : 'border-transparent text-ink-3 hover:text-ink-2',
      )}
    >
      {icon}
      {label}
    </button>
  );
  return (
    <aside className="flex w-[22.5rem] shrink-0 flex-col border-l border-line bg-surface" data-testid="editor-sidebar">
      <ExtractionPanel project={project} />
      <div className={cx('flex min-h-0 flex-1 flex-col transition-opacity', inert && 'pointer-events-none opacity-40')} inert={inert} data-testid="sidebar-rest">
        <DubbingPanel project={project} mode={projectServiceMode(project, mainProject)} />
        <div className="relative flex min-h-0 flex-1 flex-col">
          <div role="tablist" className="flex shrink-0 border-b border-line px-2">
            {tabButton('subtitles', `字幕 ${(project.subtitles ?? []).filter((s) => !s.isBgm).length}`, <ListVideo className="h-3.5 w-3.5" />)}
            {tabButton('speakers', '说话人', <UsersRound className="h-3.5 w-3.5" />)}
          </div>
          {tab === 'speakers' ? (
            <SpeakersPanel project={project} mode={projectServiceMode(project, mainProject)} />
          ) : (
            <SubtitleTable project={project} mainProject={mainProject} serviceMode={projectServiceMode(project, mainProject)} />
          )}
          {cover && <CoveringView view={cover} nameOf={nameOf} />}
        </div>
      </div>
    </aside>
  );
}

function RightPanel({ project, mainProject }: { project: Project; mainProject: Project | null }) {
  const covered = !!useCoverView(project, mainProject);
  const selectedId = useEditorStore((s) => s.selectedSubtitleId);
  const visible = useEditorStore((s) => s.sidePanelVisible);
  const tab = useEditorStore((s) => s.rightPanelTab);
  const setTab = useEditorStore((s) => s.setRightPanelTab);
  const item = (project.subtitles ?? []).find((s) => s.id === selectedId);
  if (!visible || !item || covered) return null;
  const dubbed = hasDubbedAudio(item);
  const shown = tab === 'dubbing' && dubbed ? 'dubbing' : 'subtitle';
  const index = (project.subtitles ?? []).filter((s) => !s.isBgm).findIndex((s) => s.id === item.id);
  return (
    <aside
      className="absolute inset-y-0 right-0 z-20 flex w-[22.5rem] flex-col border-l border-line bg-surface shadow-pop 2xl:static 2xl:w-[21rem] 2xl:shadow-none"
      data-testid="right-panel"
      aria-label={shown === 'dubbing' ? '配音编辑器' : '字幕编辑器'}
    >
      <div className="flex h-11 shrink-0 items-center gap-1 border-b border-line px-2">
        <div role="tablist" className="flex gap-1">
          {(['subtitle', 'dubbing'] as const).map((t) => (
            <button
              key={t}
              type="button"
              role="tab"
              aria-selected={shown === t}
              disabled={t === 'dubbing' && !dubbed}
              onClick={() => setTab(t)}
              className={cx(
                'rounded-md px-2.5 py-1 text-xs font-medium disabled:opacity-40',
                shown === t ? 'bg-accent-soft text-accent' : 'text-ink-2 hover:bg-surface-3',
              )}
            >
              {t === 'subtitle' ? '字幕编辑器' : '配音编辑器'}
            </button>
          ))}
        </div>
        <span className="ml-auto font-mono text-[11px] text-ink-3">#{index + 1}</span>
        <IconButton label="关闭" className="h-8 w-8" onClick={() => useEditorStore.getState().selectSubtitle('')}>
          <X className="h-4 w-4" />
        </IconButton>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto p-4">
        {shown === 'dubbing' ? (
          <DubbingEditorPanel key={item.id} project={project} item={item} mode={projectServiceMode(project, mainProject)} />
        ) : (
          <SubtitleEditorPanel project={project} item={item} />
        )}
      </div>
      {shown === 'subtitle' && (
        // The line's main action stays in view on short windows, under the scrolling fields.
        <div className="shrink-0 border-t border-line p-3" data-testid="right-panel-actions">
          <RedubControls key={item.id} project={project} item={item} mode={projectServiceMode(project, mainProject)} />
        </div>
      )}
    </aside>
  );
}

// Where the focus goes after long work when the control that started it is gone: the selected
// line, the first line, then the panel's main actions.
function firstResults(): HTMLElement[] {
  const q = (sel: string) => [...document.querySelectorAll<HTMLElement>(sel)];
  return [
    ...q('[data-testid="subtitle-row"][aria-current="true"]'),
    ...q('[data-testid="subtitle-row"]'),
    ...q('[data-testid="dub-all-lines"], [data-testid="extraction-start"]'),
  ];
}

export default function ProjectEditorShell({ project }: { project: Project }) {
  const close = useProjectStore((s) => s.closeProject);
  const mainProject = useProjectStore((s) => s.mainProject);
  const [comparing, setComparing] = useState(false);
  const [heard, setHeard] = useState<ComparisonAudio>('dubbed');
  const [forced, setForced] = useState('');
  useEditorLifecycle(project);
  useSubtitleJobFollow(project);
  useAnalysisPolling(project);
  useSpaceToPlay(true);
  const status = projectLabel(project);
  const mode = useEditorStore((s) => s.processingMode);
  const settingsOpen = useEditorStore((s) => s.settingsOpen);
  const fullView = project.status === 'analyzing' && !project.videoPath;
  const failureView = forced !== project.id && !!analysisFailure(project);
  const hasLanguages = (mainProject?.langChildren?.length ?? 0) > 0;
  const serviceDown = useAIServiceStatusStore((s) => s.status === 'error' || s.status === 'timeout');
  const busy = useAnyEditorBusy();
  const covered = !!useCoverView(project, mainProject);
  const jobActive = useSubtitleJobStore((s) => !!s.following || !!s.starting);
  useFocusReturn(
    busy || covered || jobActive || project.status === 'analyzing' || project.status === 'dubbing',
    firstResults,
  );

  return (
    <div className="flex h-full flex-col" data-testid="project-editor">
      <header className="flex h-12 shrink-0 items-center gap-2 border-b border-line bg-surface px-3">
        <Button variant="ghost" size="sm" onClick={close}>
          <ArrowLeft className="h-4 w-4" /> 返回项目列表
        </Button>
        <div className="mx-1 h-5 w-px bg-line" />
        <Clapperboard className="h-4 w-4 shrink-0 text-accent" />
        <h1 className="min-w-0 max-w-[40ch] truncate text-sm font-semibold text-ink" data-testid="editor-project-name">
          {project.name}
        </h1>
        <span className="inline-flex" data-testid="editor-project-status">
          <Badge tone={status.tone}>{status.label}</Badge>
        </span>
        <div className="ml-auto flex items-center gap-1">
          <ExportControls project={project} main={mainProject} />
          <div className="mx-1 h-5 w-px bg-line" />
          <ThemeToggle />
          <LogViewerButton source="server" />
        </div>
      </header>
      {serviceDown && projectServiceMode(project, mainProject) === 'local' && (
        <AIServerNotice
          purpose="editor"
          message="翻译服务未启动，语音识别、翻译和配音前请先启动。您仍可查看和编辑字幕。"
        />
      )}
      {(project.seriesId || mainProject?.seriesId) && <EpisodeBar project={project} />}
      {hasLanguages && mainProject && <LanguageBar project={project} main={mainProject} />}
      {fullView ? (
        <AnalysisFullView project={project} />
      ) : failureView ? (
        <AnalysisFailureView
          project={project}
          onRetry={() => useEditorStore.getState().setSettingsOpen(true)}
          onForce={() => setForced(project.id)}
        />
      ) : (
      <div className="relative flex min-h-0 flex-1">
        <section className="flex min-w-0 flex-1 flex-col" aria-label="视频预览">
          <PreviewStage project={project} comparing={comparing} heard={heard} />
          <TransportBar project={project} comparing={comparing} onComparing={setComparing} heard={heard} onHeard={setHeard} />
          <EditorTimeline project={project} />
        </section>
        <Sidebar project={project} mainProject={mainProject} />
        <RightPanel project={project} mainProject={mainProject} />
      </div>
      )}
      <AnalysisSettingsDialog
        open={settingsOpen}
        onClose={() => useEditorStore.getState().setSettingsOpen(false)}
        project={project}
        mode={mode === 'ocr' || mode === 'remove' ? 'speech' : mode}
        serviceMode={projectServiceMode(project, mainProject)}
      />
      <SubtitleProgressDialog project={project} />
      <SubtitleCompletionDialog projectId={project.id} />
    </div>
  );
}
