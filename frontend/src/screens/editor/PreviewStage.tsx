// The picture: the playback engine with the continuous preview, the subtitle overlay and the
// subtitle-area editor on top, and the media preparation panel while the video is still loading.
import { useCallback, useState } from 'react';
import { Film, Loader2 } from 'lucide-react';
import { ProgressBar } from '../../components/ui';
import { MEDIA_FAILURE_TITLE, describeMediaFailure, mediaUnreadable } from '../../lib/mediaFailure';
import { isPreparationBlocking } from '../../media/mediaPreparation';
import { EditorPlayback } from '../../playback/EditorPlayback';
import { useOriginalVideoDimensions } from '../../playback/editorMedia';
import type { ComparisonAudio, VideoRect, VideoSize } from '../../playback/players';
import { useEditorStore } from '../../stores/editorStore';
import { useProjectStore } from '../../stores/projectStore';
import { useSubtitleAreaStore } from '../../stores/subtitleAreaStore';
import { useSubtitleJobStore } from '../../stores/subtitleJobStore';
import type { Project } from '../../types/models';
import { SubtitleAreaEditor } from '../subtitles/SubtitleAreaEditor';
import { SubtitleOverlay } from '../subtitles/SubtitleOverlay';
import {
  isJobMode,
  isStepRunning,
  isSubtitleMode,
  removalRunning,
  runningSubtitleStep,
} from '../subtitles/subtitleJob';

// The step's message often carries the step's own percent ("正在生成预览视频 45%") beside the whole
// preparation's: each figure says what it counts.
export function PreparationPanel({ projectId }: { projectId: string }) {
  const entry = useProjectStore((s) => s.mediaPreparation[projectId]);
  if (!entry || !isPreparationBlocking(entry)) return null;
  const pct = Math.round(entry.progress);
  return (
    <div
      className="absolute inset-0 z-30 flex items-center justify-center bg-slate-950/80 backdrop-blur-sm"
      data-testid="media-preparation"
    >
      <div className="w-80 space-y-3 text-center text-white">
        <Loader2 className="mx-auto h-8 w-8 animate-spin text-blue-400" />
        <div className="text-base font-semibold">正在加载视频</div>
        {entry.message && (
          <div className="text-xs text-white/75" data-testid="media-preparation-message">
            当前步骤：{entry.message}
          </div>
        )}
        <div className="flex items-baseline justify-center gap-2" data-testid="media-preparation-total">
          <span className="text-xs text-white/75">总进度</span>
          <span className="text-2xl font-bold tabular-nums" data-testid="media-preparation-percent">{`${pct}%`}</span>
        </div>
        <ProgressBar value={entry.progress} className="bg-white/15" />
        <p className="text-[11px] text-white/60">大视频会在后台生成流畅预览，请保持项目窗口开启。</p>
      </div>
    </div>
  );
}

// What failed and what to do, in words; the tool's own output only behind "详情" (and in the log).
function MediaFailure({ error }: { error?: string }) {
  const text = describeMediaFailure(error);
  return (
    <div
      className="flex h-full flex-col items-center justify-center gap-2 px-6 text-center text-slate-300"
      role="alert"
      data-testid="media-failure"
    >
      <Film className="h-10 w-10 text-slate-400" />
      <div className="text-sm font-semibold text-white">{MEDIA_FAILURE_TITLE}</div>
      <p className="max-w-md text-xs leading-relaxed" data-testid="media-failure-sentence">
        {text.sentence}
      </p>
      {text.detail && (
        <details className="max-w-md text-left text-[11px] text-slate-400" data-testid="media-failure-details">
          <summary className="cursor-pointer select-none text-center text-xs text-slate-300 hover:text-white">
            详情
          </summary>
          <pre className="mt-2 max-h-32 overflow-auto whitespace-pre-wrap break-all rounded bg-white/5 p-2 font-mono">
            {text.detail}
          </pre>
          <p className="mt-1 text-center">完整记录见日志（右上角「查看实时日志」）。</p>
        </details>
      )}
    </div>
  );
}

export interface PreviewStageProps {
  project: Project;
  comparing: boolean;
  heard: ComparisonAudio;
  // Set while a dialog that configures an analysis is open: the area editor waits.
  analysisDialogOpen?: boolean;
}

export function PreviewStage({ project, comparing, heard, analysisDialogOpen = false }: PreviewStageProps) {
  const entry = useProjectStore((s) => s.mediaPreparation[project.id]);
  const mode = useEditorStore((s) => s.processingMode);
  const selectedId = useEditorStore((s) => s.selectedSubtitleId);
  const areas = useSubtitleAreaStore((s) => s.areas);
  const starting = useSubtitleJobStore((s) => s.starting);
  const dims = useOriginalVideoDimensions(project.id);
  const [natural, setNatural] = useState<VideoSize>({ width: 0, height: 0 });
  const onRect = useCallback((_r: VideoRect, n: VideoSize) => {
    setNatural((cur) => (cur.width === n.width && cur.height === n.height ? cur : n));
  }, []);

  // Areas and styles are measured in source pixels; the playing video's size stands in when the
  // source size is unknown.
  const frameW = dims.width > 0 ? dims.width : natural.width;
  const frameH = dims.height > 0 ? dims.height : natural.height;
  const analysing =
    project.status === 'analyzing' ||
    isStepRunning(project.analysisSteps?.separation) ||
    isStepRunning(project.analysisSteps?.transcription);
  const removal = removalRunning(project);
  const areaEditorActive =
    isSubtitleMode(mode) && !analysisDialogOpen && !analysing && !runningSubtitleStep(project) && !starting && !removal;
  const failed = mediaUnreadable(project, entry?.status);

  return (
    <div className="relative min-h-0 flex-1 overflow-hidden bg-black" data-testid="preview-stage">
      <PreparationPanel projectId={project.id} />
      {failed ? (
        <MediaFailure error={entry?.error || entry?.message} />
      ) : (
        <div className="h-full p-0">
          <EditorPlayback
            project={project}
            comparing={comparing}
            comparisonAudio={heard}
            onVideoRectChange={onRect}
            overlay={(rect) => (
              <>
                {!isJobMode(mode) && (
                  <SubtitleOverlay
                    project={project}
                    rect={rect}
                    frameWidth={frameW}
                    frameHeight={frameH}
                    removalRunning={removal}
                    areas={areas}
                    selectedId={selectedId}
                  />
                )}
                <SubtitleAreaEditor
                  rect={rect}
                  sourceWidth={frameW}
                  sourceHeight={frameH}
                  visible={isSubtitleMode(mode)}
                  active={areaEditorActive}
                />
              </>
            )}
          />
        </div>
      )}
    </div>
  );
}
