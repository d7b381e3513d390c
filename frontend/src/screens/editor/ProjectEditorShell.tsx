// The frame of the project editor as far as it exists: the toolbar, the media preparation panel
// of the video preview, and a plain notice that the editing tools are not available yet.
import { ArrowLeft, Clapperboard, Construction, Film, Loader2 } from 'lucide-react';
import { LogViewerButton } from '../../components/LogViewerDialog';
import { isPreparationBlocking } from '../../media/mediaPreparation';
import { projectStatusLabel } from '../../lib/projectStatus';
import { Badge, Button, ProgressBar } from '../../components/ui';
import { useProjectStore } from '../../stores/projectStore';
import type { Project } from '../../types/models';

function PreparationPanel({ projectId }: { projectId: string }) {
  const entry = useProjectStore((s) => s.mediaPreparation[projectId]);
  if (!entry || !isPreparationBlocking(entry)) return null;
  const pct = Math.round(entry.progress);
  return (
    <div className="absolute inset-0 z-10 flex items-center justify-center bg-slate-950/80 backdrop-blur-sm" data-testid="media-preparation">
      <div className="w-80 space-y-3 text-center text-white">
        <Loader2 className="mx-auto h-8 w-8 animate-spin text-blue-400" />
        <div className="text-base font-semibold">正在加载视频</div>
        <div className="text-xs text-white/75" data-testid="media-preparation-message">
          {entry.message}
        </div>
        <div className="text-2xl font-bold tabular-nums" data-testid="media-preparation-percent">{`${pct}%`}</div>
        <ProgressBar value={entry.progress} className="bg-white/15" />
        <p className="text-[11px] text-white/60">大视频会在后台生成流畅预览，请保持项目窗口开启。</p>
      </div>
    </div>
  );
}

export default function ProjectEditorShell({ project }: { project: Project }) {
  const close = useProjectStore((s) => s.closeProject);
  const entry = useProjectStore((s) => s.mediaPreparation[project.id]);
  return (
    <div className="flex h-full flex-col" data-testid="project-editor">
      <header className="flex h-14 shrink-0 items-center gap-3 border-b border-line bg-surface px-4">
        <Button variant="ghost" size="sm" onClick={close}>
          <ArrowLeft className="h-4 w-4" /> 返回项目列表
        </Button>
        <div className="mx-1 h-5 w-px bg-line" />
        <Clapperboard className="h-4 w-4 text-accent" />
        <h1 className="max-w-[40ch] truncate text-sm font-semibold text-ink" data-testid="editor-project-name">
          {project.name}
        </h1>
        <Badge tone={projectStatusLabel(project.status).tone}>{projectStatusLabel(project.status).label}</Badge>
        <div className="ml-auto flex items-center gap-1">
          <LogViewerButton source="server" />
        </div>
      </header>
      <div className="flex min-h-0 flex-1 gap-4 p-4">
        <div className="relative flex min-w-0 flex-[3] items-center justify-center overflow-hidden rounded-2xl border border-line bg-slate-950">
          <PreparationPanel projectId={project.id} />
          <div className="flex flex-col items-center gap-2 text-slate-400">
            <Film className="h-10 w-10" />
            <span className="text-xs">
              {entry?.status === 'failed' ? `视频加载失败：${entry.error ?? ''}` : '视频预览'}
            </span>
          </div>
        </div>
        <aside className="flex w-80 shrink-0 flex-col items-center justify-center gap-3 rounded-2xl border border-line bg-surface p-6 text-center">
          <div className="flex h-12 w-12 items-center justify-center rounded-2xl bg-accent-soft text-accent">
            <Construction className="h-6 w-6" />
          </div>
          <p className="text-sm font-semibold text-ink">「项目编辑器」暂未开放</p>
          <p className="text-xs leading-relaxed text-ink-3">字幕、翻译、配音与导出等编辑功能将在后续版本中提供。</p>
        </aside>
      </div>
    </div>
  );
}
