// A status strip at the top of the main frame while the local GPU is reserved or busy.
import { useEffect } from 'react';
import { Cpu } from 'lucide-react';
import { subscribe } from '../bridge';
import { useGpuStatusStore } from '../stores/gpuStatusStore';
import { useProjectStore } from '../stores/projectStore';
import { useViewStore } from '../stores/viewStore';

const REFRESH_PAUSE_MS = 2000;
const SERIES_TEXT = '剧集正在后台处理，可自由切换项目查看状态。';

export default function GpuStatusBanner() {
  const status = useGpuStatusStore((s) => s.status);
  const view = useViewStore((s) => s.currentView);
  const project = useProjectStore((s) => s.currentProject);
  const cloning = useProjectStore((s) => s.cloning);

  useEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const loop = async () => {
      await useGpuStatusStore.getState().refresh();
      if (!stopped) timer = setTimeout(loop, REFRESH_PAUSE_MS);
    };
    void loop();
    const off = subscribe('series:autoStatus', () => void useGpuStatusStore.getState().refresh());
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
      off();
    };
  }, []);

  const text = status.message || (status.seriesId ? SERIES_TEXT : '');
  if (!text) return null;
  const ownProgress =
    !status.seriesId &&
    !!project &&
    !project.seriesId &&
    view !== 'agent' &&
    view !== 'video-generation' &&
    !!cloning[project.id];
  if (ownProgress) return null;

  return (
    <div
      role="status"
      data-testid="gpu-banner"
      className="flex items-center gap-2 border-b border-amber-500/25 bg-amber-500/10 px-5 py-2 text-xs text-amber-700 dark:text-amber-300"
    >
      <Cpu className="h-4 w-4 shrink-0" />
      <span className="truncate">{text}</span>
    </div>
  );
}

// The note where clone models are picked for local dubbing on a small GPU.
export function lowVramNote(totalGB: number): string {
  if (!(totalGB > 0 && totalGB < 12)) return '';
  return `当前显存约 ${totalGB.toFixed(1)} GB（小于 12 GB），不建议连续切换克隆模型。若配音明显变慢，请先停止任务，再重启客户端并重新启动本地 AI 服务；仅关闭页面不会释放模型。`;
}
