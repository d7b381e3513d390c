// Covers the line editing of the open project family while one of its projects is dubbed or
// translated (not while a series run holds the GPU for the project: its own screens show that).
import { Languages, Mic2 } from 'lucide-react';
import { ProgressBar } from '../../components/ui';
import { belongsToRegisteredSeries, useGpuStatusStore } from '../../stores/gpuStatusStore';
import { useLanguageDubbingStore } from '../../stores/languageDubbingStore';
import { useProjectStore } from '../../stores/projectStore';
import type { Project } from '../../types/models';
import { coverView, type CoverView } from './dubbingLogic';

export function useCoverView(project: Project, main: Project | null): CoverView | null {
  const cloning = useProjectStore((s) => s.cloning);
  const translating = useProjectStore((s) => s.translating);
  const marks = useLanguageDubbingStore((s) => s.marks);
  const allRunning = useLanguageDubbingStore((s) => s.allLanguagesRunning);
  const gpu = useGpuStatusStore((s) => s.status);
  if (belongsToRegisteredSeries(gpu, project)) return null;
  const family = main ? [main.id, ...(main.langChildren ?? []).map((c) => c.projectId)] : [project.id];
  if (!family.includes(project.id)) family.push(project.id);
  return coverView(family, cloning, translating, marks, allRunning);
}

export function CoveringView({ view, nameOf }: { view: CoverView; nameOf: (code: string) => string }) {
  const dubbing = view.kind === 'cloning';
  const title = dubbing ? '正在克隆配音' : '正在翻译';
  return (
    <div
      className="absolute inset-0 z-30 flex items-center justify-center bg-surface/90 p-6 backdrop-blur-[1px]"
      data-testid="covering-view"
      role="status"
    >
      <div className="w-full max-w-sm space-y-3 text-center">
        <span className="mx-auto flex h-10 w-10 items-center justify-center rounded-full bg-accent-soft">
          {dubbing ? (
            <Mic2 className="h-5 w-5 animate-pulse text-accent" />
          ) : (
            <Languages className="h-5 w-5 animate-pulse text-accent" />
          )}
        </span>
        <h3 className="text-base font-semibold text-ink">
          {title}
          {view.lang && `（${nameOf(view.lang)}）`}
        </h3>
        <p className="text-sm text-ink-2">
          {view.message || (dubbing ? '正在生成配音，请稍候' : '正在翻译字幕，请稍候')}
          {view.waiting > 1 && `（共 ${view.waiting} 个语种排队中）`}
        </p>
        <ProgressBar value={view.progress} />
        <p className="font-mono text-xs text-ink-2 tabular-nums">{Math.round(view.progress)}%</p>
        <p className="text-xs text-ink-3">{dubbing ? '配音完成前无法编辑字幕' : '翻译完成前无法编辑字幕或生成配音'}</p>
      </div>
    </div>
  );
}
