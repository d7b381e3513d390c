// The translation home: create a project from a video, open a project file, and the recent
// projects of this working folder.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { ArrowLeft, Clock, Film, FolderOpen, FolderPlus, Layers, Trash2, Upload } from 'lucide-react';
import { DeleteProject, GetProject, ListProjects } from '../../bridge';
import { errorText, subscribe } from '../../bridge/runtime';
import HeaderActions from '../../components/HeaderActions';
import { projectCardStatus } from '../../lib/projectStatus';
import { Badge, Button, IconButton, Spinner, Tooltip, cx } from '../../components/ui';
import { forgetThumbnail, useProjectThumbnails } from '../../media/projectThumbnails';
import { confirmDeletion, showAlert } from '../../stores/dialogStore';
import { useProjectStore } from '../../stores/projectStore';
import { useViewStore } from '../../stores/viewStore';
import type { Project } from '../../types/models';
import {
  UPLOAD_BUSY_LABEL,
  UPLOAD_CAPTION,
  UPLOAD_FORMATS_HINT,
  UPLOAD_LABEL,
  UPLOAD_TOOLTIP,
  useUploadVideo,
} from '../../media/uploadVideo';
import { openProjectFile, uploadDeps } from './importActions';
import { SeriesSection, useSeriesImport } from '../series/SeriesSection';

function formatDuration(seconds: number): string {
  const s = Math.max(0, Math.round(seconds || 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  const pad = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${pad(m)}:${pad(r)}` : `${pad(m)}:${pad(r)}`;
}

function CreateButton({
  icon,
  label,
  caption,
  title,
  onClick,
  disabled,
  primary,
  badge,
  testId,
}: {
  icon: ReactNode;
  label: string;
  caption: string;
  title: string;
  onClick?: () => void;
  disabled: boolean;
  primary?: boolean;
  badge?: string;
  testId?: string;
}) {
  const button = (
    <button
      type="button"
      onClick={onClick}
      disabled={disabled}
      data-testid={testId}
      className={cx(
        'group flex w-full min-w-0 items-center gap-4 rounded-2xl border p-5 text-left transition-all focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent/60 disabled:pointer-events-none disabled:opacity-60',
        primary
          ? 'border-transparent bg-gradient-to-br from-blue-600 to-cyan-500 text-white shadow-lg shadow-blue-500/20 hover:brightness-110'
          : 'border-line bg-surface text-ink shadow-card hover:border-accent/40',
      )}
    >
      <span
        className={cx(
          'flex h-11 w-11 shrink-0 items-center justify-center rounded-xl',
          primary ? 'bg-white/20 text-white' : 'bg-accent-soft text-accent',
        )}
      >
        {icon}
      </span>
      <span className="min-w-0">
        <span className="flex items-center gap-2 text-[15px] font-semibold">
          {label}
          {badge && <Badge tone="grey">{badge}</Badge>}
        </span>
        <span className={cx('mt-0.5 block truncate text-xs', primary ? 'text-white/80' : 'text-ink-3')}>{caption}</span>
      </span>
    </button>
  );
  // A disabled button takes no pointer events; its tooltip then hangs on the cell around it.
  return (
    <Tooltip content={title}>
      <div className={cx('flex min-w-0 flex-1', disabled && 'cursor-not-allowed')}>{button}</div>
    </Tooltip>
  );
}

// The project is named: a list of cards whose pictures look alike leaves no doubt which one goes.
export const deleteConfirmText = (name: string) => `确定要删除项目“${name}”吗？此操作不可恢复。`;

// Deletes a project once the user agreed; true when the list should be read again (it was asked
// and answered yes, whether or not the deletion then succeeded).
export async function deleteProject(p: Project): Promise<boolean> {
  if (!(await confirmDeletion(deleteConfirmText(p.name || '未命名项目')))) return false;
  try {
    await DeleteProject(p.id);
    forgetThumbnail(p.id);
    useProjectStore.getState().setProjects(useProjectStore.getState().projects.filter((x) => x.id !== p.id));
  } catch (e) {
    void showAlert(`删除失败：${errorText(e)}`);
  }
  return true;
}

// The statuses of the language children of the listed projects: their dubbing decides what a
// multi-language project's card says. Read with the list and kept in step with status events.
function useChildStatuses(projects: Project[]): Record<string, string> {
  const [statuses, setStatuses] = useState<Record<string, string>>({});
  const ids = projects.flatMap((p) => (p.langChildren ?? []).map((c) => c.projectId));
  const key = ids.join('\n');
  const wanted = useRef(new Set<string>());
  wanted.current = new Set(ids);

  useEffect(() => {
    let live = true;
    for (const id of key ? key.split('\n') : []) {
      GetProject(id).then(
        (child) => {
          if (live) setStatuses((cur) => (cur[id] === child.status ? cur : { ...cur, [id]: child.status }));
        },
        (e) => console.warn('[TranslationHome] language project not read', id, e),
      );
    }
    return () => {
      live = false;
    };
  }, [key]);

  useEffect(
    () =>
      subscribe('project:status', (payload) => {
        const { projectId, status } = (payload ?? {}) as { projectId?: unknown; status?: unknown };
        if (typeof projectId !== 'string' || typeof status !== 'string' || !wanted.current.has(projectId)) return;
        setStatuses((cur) => (cur[projectId] === status ? cur : { ...cur, [projectId]: status }));
      }),
    [],
  );
  return statuses;
}

function ProjectCard({
  project,
  childStatuses,
  thumbnail,
  onOpen,
  onDelete,
}: {
  project: Project;
  childStatuses: Record<string, string>;
  thumbnail?: string;
  onOpen: () => void;
  onDelete: () => void;
}) {
  const st = projectCardStatus(project, childStatuses);
  return (
    <div className="group relative" data-testid="project-card">
      <button
        type="button"
        onClick={onOpen}
        className="flex w-full flex-col gap-3 rounded-2xl border border-line bg-surface p-4 text-left shadow-card transition-all hover:-translate-y-0.5 hover:border-accent/40 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent/60"
      >
        <div className="flex aspect-video w-full items-center justify-center overflow-hidden rounded-xl bg-gradient-to-br from-slate-700 to-slate-900 text-white/70">
          {thumbnail ? (
            <img
              src={thumbnail}
              alt=""
              className="h-full w-full object-cover"
              data-testid="project-thumbnail"
              draggable={false}
            />
          ) : (
            <Film className="h-8 w-8" />
          )}
        </div>
        <div className="min-w-0 pr-1">
          <div className="truncate text-sm font-medium text-ink">{project.name}</div>
          <div className="mt-1.5 flex items-center gap-2 text-[11px] text-ink-3">
            <span className="inline-flex" data-testid="project-card-status">
              <Badge tone={st.tone}>{st.label}</Badge>
            </span>
            <Clock className="h-3 w-3" /> {formatDuration(project.duration)}
          </div>
        </div>
      </button>
      <IconButton
        label="删除项目"
        onClick={onDelete}
        className="absolute top-6 right-6 h-8 w-8 bg-slate-950/55 text-white/90 opacity-0 backdrop-blur-sm group-focus-within:opacity-100 group-hover:opacity-100 hover:bg-red-600 hover:text-white focus-visible:opacity-100"
      >
        <Trash2 className="h-4 w-4" />
      </IconButton>
    </div>
  );
}

export default function TranslationHome({ onOpenSettings }: { onOpenSettings: () => void }) {
  const setView = useViewStore((s) => s.setView);
  const projects = useProjectStore((s) => s.projects);
  const { uploading, upload } = useUploadVideo(uploadDeps);
  const [loading, setLoading] = useState(false);
  const { importing, importSeries } = useSeriesImport();

  const load = useCallback(async () => {
    setLoading(true);
    try {
      useProjectStore.getState().setProjects(await ListProjects());
    } catch (e) {
      console.error('Failed to load projects:', e);
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const open = async (p: Project) => {
    try {
      useProjectStore.getState().openProject(await GetProject(p.id));
    } catch (e) {
      void showAlert(`打开项目失败：${errorText(e)}`);
    }
  };

  const remove = async (p: Project) => {
    if (await deleteProject(p)) void load();
  };

  const recent = projects.filter((p) => !p.seriesId);
  const thumbnails = useProjectThumbnails(recent.map((p) => p.id));
  const childStatuses = useChildStatuses(recent);

  return (
    <div className="flex h-full flex-col" data-testid="translation-home">
      <header className="flex h-16 shrink-0 items-center gap-3 border-b border-line bg-surface/80 px-6 backdrop-blur">
        <Button variant="ghost" size="sm" onClick={() => setView('hub')}>
          <ArrowLeft className="h-4 w-4" /> 返回导航大厅
        </Button>
        <div className="mx-2 h-5 w-px bg-line" />
        <h1 className="text-[15px] font-semibold text-ink">视频智能翻译与剪辑</h1>
        <div className="ml-auto">
          <HeaderActions onOpenSettings={onOpenSettings} />
        </div>
      </header>
      <main className="min-h-0 flex-1 overflow-y-auto">
        <div className="mx-auto w-full max-w-6xl px-8 pt-8 pb-10">
          <div className="flex flex-col gap-4 md:flex-row">
            <CreateButton
              primary
              testId="new-project"
              icon={uploading ? <Spinner className="h-5 w-5" /> : <Upload className="h-5 w-5" />}
              label={uploading ? UPLOAD_BUSY_LABEL : UPLOAD_LABEL}
              caption={UPLOAD_CAPTION}
              title={UPLOAD_TOOLTIP}
              onClick={() => void upload()}
              disabled={uploading}
            />
            <CreateButton
              icon={<FolderPlus className="h-5 w-5" />}
              label="新增剧集"
              caption="短剧批量翻译 · 选择文件夹"
              title="短剧批量翻译：选择包含多集视频的文件夹"
              testId="new-series"
              onClick={() => void importSeries()}
              disabled={uploading || importing}
            />
            <CreateButton
              icon={<FolderOpen className="h-5 w-5" />}
              label="打开项目"
              caption="打开已有工程 · project.json"
              title="打开已有工程文件 project.json"
              onClick={() => void openProjectFile()}
              disabled={uploading}
            />
          </div>
          <p className="mt-3 text-xs text-ink-3">{UPLOAD_FORMATS_HINT}</p>

          <SeriesSection />

          <section className="mt-10">
            <div className="mb-4 flex items-center gap-2">
              <Layers className="h-4 w-4 text-accent" />
              <h2 className="text-[15px] font-semibold text-ink">最近项目</h2>
              {loading && <Spinner className="h-3.5 w-3.5 text-ink-3" />}
            </div>
            {recent.length === 0 ? (
              <div className="flex flex-col items-center justify-center gap-2 rounded-2xl border border-dashed border-line-strong py-14 text-center">
                <Film className="h-8 w-8 text-ink-3" />
                <p className="text-sm text-ink-2">还没有项目</p>
                <p className="text-xs text-ink-3">点击「新项目」选择一个视频开始翻译</p>
              </div>
            ) : (
              <div className="grid grid-cols-1 gap-4 sm:grid-cols-2 xl:grid-cols-3">
                {recent.map((p) => (
                  <ProjectCard
                    key={p.id}
                    project={p}
                    childStatuses={childStatuses}
                    thumbnail={thumbnails[p.id]}
                    onOpen={() => void open(p)}
                    onDelete={() => void remove(p)}
                  />
                ))}
              </div>
            )}
          </section>
        </div>
      </main>
    </div>
  );
}
