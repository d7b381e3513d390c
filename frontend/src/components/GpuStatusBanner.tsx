// A status strip at the top of the main frame while the local GPU is reserved or busy.
import { useEffect, useRef, useState } from 'react';
import { Cpu } from 'lucide-react';
import { subscribe } from '../bridge';
import type { LocalGPUStatus } from '../bridge/mirrors';
import { cloudEnabled } from '../lib/featureFlags';
import { anyBusy, useEditorBusyStore } from '../stores/editorBusyStore';
import { useGpuStatusStore } from '../stores/gpuStatusStore';
import { useLipSyncStore } from '../stores/lipSyncStore';
import { useLipSyncEditor } from '../screens/lipsync/editorState';
import { useProjectStore } from '../stores/projectStore';
import { useViewStore } from '../stores/viewStore';

const REFRESH_PAUSE_MS = 2000;
const SERIES_TEXT = '剧集正在后台处理，可自由切换项目查看状态。';

// The status's words as the banner shows them. The status offers the cloud as a way on; while cloud
// processing is not open that advice points nowhere, so the banner leaves it out.
export function bannerText(status: Pick<LocalGPUStatus, 'message' | 'seriesId'>, cloud = cloudEnabled): string {
  const text = status.message || (status.seriesId ? SERIES_TEXT : '');
  return cloud ? text : text.replace(/或使用云端(服务)?/g, '');
}

// Whether the open editor's own work holds the GPU (a re-dub, a batch of lines, a speaker; in the
// lip-sync editor a reference, a narration, a render, its subtitles): the editor shows that work's
// progress itself, and a banner coming and going above it for every re-dub would move the whole
// editor. After the work, the banner waits for the answer of a fresh status read, so the status
// read while the work ran does not show it for a moment afterwards.
function useSettledOwnWork(working: boolean): boolean {
  const [settling, setSettling] = useState(false);
  const was = useRef(working);
  useEffect(() => {
    const ended = was.current && !working;
    was.current = working;
    if (!ended) return;
    let current = true;
    setSettling(true);
    void useGpuStatusStore
      .getState()
      .refresh()
      .finally(() => {
        if (current) setSettling(false);
      });
    return () => {
      current = false;
    };
  }, [working]);
  return working || settling;
}

export default function GpuStatusBanner() {
  const status = useGpuStatusStore((s) => s.status);
  const view = useViewStore((s) => s.currentView);
  const project = useProjectStore((s) => s.currentProject);
  const cloning = useProjectStore((s) => s.cloning);
  const editorWork = useEditorBusyStore((s) => anyBusy(s.busy, ['agent']));
  const lipSyncOpen = useLipSyncStore((s) => !!s.currentProject);
  const lipSyncWork = useLipSyncEditor(
    (s) => s.render.isRunning || s.clone.isRunning || !!s.pendingClone || s.extracting || s.subtitlesRunning,
  );
  // The screens as the frame chooses them: the project editor, else (with no project open) the
  // lip-sync editor.
  const inEditor = !!project && !project.seriesId && view !== 'agent' && view !== 'video-generation';
  const inLipSync = !project && view === 'lipsync' && lipSyncOpen;
  const ownWork = useSettledOwnWork((inEditor && editorWork) || (inLipSync && lipSyncWork));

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

  const text = bannerText(status);
  if (!text) return null;
  const ownProgress = !status.seriesId && (ownWork || (inEditor && !!cloning[project.id]));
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
