// The progress dialog that covers the editor while a subtitle job starts or runs, or the project is
// analysed: one bar per step with its message. It takes every key press, so nothing behind it moves.
import { useEffect } from 'react';
import { Loader2, WifiOff } from 'lucide-react';
import { Dialog, ProgressBar } from '../../components/ui';
import { transportStore } from '../../playback/transportStore';
import { useEditorStore } from '../../stores/editorStore';
import { belongsToRegisteredSeries, useGpuStatusStore } from '../../stores/gpuStatusStore';
import { useSubtitleJobStore } from '../../stores/subtitleJobStore';
import type { Project } from '../../types/models';
import { progressView, runningSubtitleStep } from './subtitleJob';

export function useProgressDialogShown(project: Project): boolean {
  const starting = useSubtitleJobStore((s) => s.starting);
  const following = useSubtitleJobStore((s) => s.following);
  const followedProject = useSubtitleJobStore((s) => s.projectId);
  const gpu = useGpuStatusStore((s) => s.status);
  const active =
    !!starting || !!runningSubtitleStep(project) || project.status === 'analyzing' || (!!following && followedProject === project.id);
  return active && !belongsToRegisteredSeries(gpu, project);
}

export function SubtitleProgressDialog({ project }: { project: Project }) {
  const shown = useProgressDialogShown(project);
  const mode = useEditorStore((s) => s.processingMode);
  const starting = useSubtitleJobStore((s) => s.starting);
  const connectionLost = useSubtitleJobStore((s) => s.connectionLost);

  useEffect(() => {
    if (shown) transportStore.getState().setPlaying(false);
  }, [shown]);

  const view = progressView(project, mode, starting);
  return (
    <Dialog
      open={shown}
      title={view.title}
      header="notice"
      icon={<Loader2 className="h-5 w-5 animate-spin text-accent" />}
      width="max-w-md"
      testId="subtitle-progress"
      label={view.title}
      onKeyDown={(e) => {
        e.preventDefault();
        e.stopPropagation();
      }}
    >
      <div className="space-y-4 pt-1">
        {view.bars.map((b) => (
          <div key={b.key} className="space-y-1.5" data-testid={`progress-${b.key}`}>
            <div className="flex items-center justify-between text-sm">
              <span className="font-medium text-ink">{b.label}</span>
              <span className="tabular-nums text-ink-2" data-testid={`progress-${b.key}-value`}>
                {b.done ? '完成' : `${b.percent}%`}
              </span>
            </div>
            <ProgressBar value={b.percent} />
            {b.message && <p className="text-xs text-ink-3">{b.message}</p>}
          </div>
        ))}
        {connectionLost && (
          <p className="flex items-center gap-1.5 text-xs text-amber-600 dark:text-amber-400" role="status">
            <WifiOff className="h-3.5 w-3.5" />
            进度连接暂时中断，正在重试…
          </p>
        )}
      </div>
    </Dialog>
  );
}
