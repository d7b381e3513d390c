// The lip-sync project list: a tile that starts a new project, the ten most recent projects and a
// dialog with all of them.
import { formatListDate } from '../../lib/dates';
import { useEffect, useState } from 'react';
import { ArrowLeft, FolderOpen, Languages, Plus, RefreshCw, Trash2 } from 'lucide-react';
import { CheckAIServerReady, CheckLipSyncReady } from '../../bridge';
import type { LipSyncProject } from '../../bridge/lipsyncMethods';
import { LogViewerButton } from '../../components/LogViewerDialog';
import { Badge, Button, Dialog, IconButton, cx } from '../../components/ui';
import { confirmDeletion } from '../../stores/dialogStore';
import { useLipSyncStore } from '../../stores/lipSyncStore';
import { useViewStore } from '../../stores/viewStore';
import { LIST_LIMIT, languagePair, statusLabel } from './logic';
import ServiceBanners, { usePeriodicCheck } from './ServiceBanners';

const statusTone = (status: string) =>
  status === 'completed'
    ? 'green'
    : status === 'failed'
      ? 'red'
      : status === 'rendering'
        ? 'blue'
        : status === 'audio_ready'
          ? 'violet'
          : 'grey';

export function createdDate(text: string): string {
  return formatListDate(text, '');
}

// The project is named, so there is no doubt which card goes.
export const deleteConfirmText = (name: string) => `确定要删除对口型项目“${name}”吗？此操作不可恢复。`;

export async function askDelete(project: LipSyncProject) {
  if (await confirmDeletion(deleteConfirmText(project.name || '未命名项目'))) {
    await useLipSyncStore.getState().deleteProject(project.id);
  }
}

function ProjectCard({ project, compact }: { project: LipSyncProject; compact?: boolean }) {
  const open = () => void useLipSyncStore.getState().openProject(project.id);
  return (
    <div
      role="button"
      tabIndex={0}
      onClick={open}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          open();
        }
      }}
      data-testid="lipsync-project-card"
      className={cx(
        'group relative flex cursor-pointer flex-col gap-2 rounded-xl border border-line bg-surface p-4 shadow-card transition-colors hover:border-accent/40 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent/60',
        compact && 'p-3 shadow-none',
      )}
    >
      <div className="flex items-center gap-1.5 text-[11px] text-ink-3">
        <Languages className="h-3.5 w-3.5" />
        <span>{languagePair(project)}</span>
        <div className="ml-auto" onClick={(e) => e.stopPropagation()} onKeyDown={(e) => e.stopPropagation()}>
          <IconButton label="删除项目" className="h-7 w-7 hover:text-red-600" onClick={() => void askDelete(project)}>
            <Trash2 className="h-3.5 w-3.5" />
          </IconButton>
        </div>
      </div>
      <h3 className="truncate text-sm font-semibold text-ink" title={project.name}>
        {project.name || '未命名项目'}
      </h3>
      <div className="flex items-center justify-between gap-2">
        <Badge tone={statusTone(project.status)}>
          <span data-testid="lipsync-project-status">{statusLabel(project.status)}</span>
        </Badge>
        <span className="text-[11px] text-ink-3" data-testid="lipsync-project-date">
          {createdDate(project.createdAt)}
        </span>
      </div>
    </div>
  );
}

export default function LipSyncProjectList() {
  const projects = useLipSyncStore((s) => s.projects);
  const [allOpen, setAllOpen] = useState(false);
  const [aiReady, recheckAI] = usePeriodicCheck(CheckAIServerReady, true);
  const [dhReady, recheckDH] = usePeriodicCheck(CheckLipSyncReady, true);

  useEffect(() => {
    void useLipSyncStore.getState().loadProjects();
  }, []);

  const recent = projects.slice(0, LIST_LIMIT);
  return (
    <div className="flex h-full flex-col" data-testid="lipsync-list">
      <header className="flex h-16 shrink-0 items-center gap-3 border-b border-line bg-surface/80 px-6">
        <Button variant="ghost" size="sm" onClick={() => useViewStore.getState().setView('hub')}>
          <ArrowLeft className="h-4 w-4" /> 返回导航大厅
        </Button>
        <div className="leading-tight">
          <h1 className="text-[17px] font-bold text-ink">AI 数字人对口型</h1>
          <p className="text-[11px] text-ink-3">Digital Human Lip Sync — 项目管理</p>
        </div>
        <div className="ml-auto flex items-center gap-2">
          <LogViewerButton source="digital-human" />
          <Button size="sm" onClick={() => void useLipSyncStore.getState().loadProjects()}>
            <RefreshCw className="h-3.5 w-3.5" /> 刷新列表
          </Button>
        </div>
      </header>
      <main className="min-h-0 flex-1 overflow-y-auto">
        <div className="mx-auto w-full max-w-6xl space-y-6 px-8 py-6">
          <ServiceBanners
            aiReady={aiReady}
            dhReady={dhReady}
            onLaunched={() => {
              recheckAI();
              recheckDH();
            }}
          />
          <button
            type="button"
            onClick={() => useLipSyncStore.getState().startDraft()}
            data-testid="lipsync-new-project"
            className="flex w-full items-center gap-4 rounded-2xl border-2 border-dashed border-accent/40 bg-accent-soft/40 p-5 text-left transition-colors hover:border-accent hover:bg-accent-soft focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent/60"
          >
            <span className="flex h-12 w-12 shrink-0 items-center justify-center rounded-xl bg-accent text-white">
              <Plus className="h-6 w-6" />
            </span>
            <span>
              <span className="block text-[15px] font-semibold text-ink">新建对口型项目</span>
              <span className="mt-1 block text-[13px] text-ink-2">
                引导式流程：上传原视频 → 准备文案 → 选择音色 → 一键生成对口型视频
              </span>
            </span>
          </button>
          <section>
            <h2 className="mb-3 text-sm font-semibold text-ink">最近的项目</h2>
            {recent.length === 0 ? (
              <p className="rounded-xl border border-line bg-surface-2 px-4 py-8 text-center text-sm text-ink-3">
                暂无项目
              </p>
            ) : (
              <div className="grid grid-cols-1 gap-4 sm:grid-cols-2 lg:grid-cols-3 xl:grid-cols-4">
                {recent.map((p) => (
                  <ProjectCard key={p.id} project={p} />
                ))}
                {projects.length > LIST_LIMIT && (
                  <button
                    type="button"
                    onClick={() => setAllOpen(true)}
                    data-testid="lipsync-more-projects"
                    className="flex flex-col items-center justify-center gap-2 rounded-xl border border-dashed border-line-strong bg-surface-2 p-4 text-ink-2 transition-colors hover:border-accent/40 hover:text-ink focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent/60"
                  >
                    <FolderOpen className="h-6 w-6" />
                    <span className="text-sm font-semibold">更多项目</span>
                    <span className="text-xs">{`查看全部 ${projects.length} 个历史项目`}</span>
                  </button>
                )}
              </div>
            )}
          </section>
        </div>
      </main>
      <Dialog open={allOpen} onClose={() => setAllOpen(false)} title="全部对口型项目" width="max-w-3xl">
        <div className="grid max-h-[60vh] grid-cols-1 gap-3 overflow-y-auto sm:grid-cols-2">
          {projects.map((p) => (
            <ProjectCard key={p.id} project={p} compact />
          ))}
        </div>
      </Dialog>
    </div>
  );
}
