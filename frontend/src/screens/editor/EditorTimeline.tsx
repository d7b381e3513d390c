// The timeline strip under the transport: a ruler, the main video clip with its thumbnails, the
// subtitle lines and their dubbed audio, and the playhead. A click seeks; a line opens its editor.
import { useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { ZoomIn, ZoomOut } from 'lucide-react';
import { IconButton, cx } from '../../components/ui';
import { hasDubbedAudio } from '../../lib/redub';
import { MainClipThumbnails } from '../../playback/MainClipThumbnails';
import { isVideoTrack } from '../../playback/plan';
import { transportStore, useTransport } from '../../playback/transportStore';
import { useEditorStore } from '../../stores/editorStore';
import type { Clip, Project, SubtitleItem } from '../../types/models';

const LABEL_W = 60;
const ZOOMS = [1, 2, 4, 8, 16, 32];

// A tick spacing (seconds) that leaves at least ~70 px between labels.
export function tickStep(pxPerSecond: number): number {
  for (const s of [0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600]) if (s * pxPerSecond >= 70) return s;
  return 1200;
}

// A tick's time as minutes and two-digit seconds, with the tenth when the tick has one:
// 0:00, 0:00.5, 0:01, 1:30.
export const rulerLabel = (t: number) => {
  const m = Math.floor(t / 60);
  const s = t - m * 60;
  return `${m}:${Number.isInteger(s) ? String(s).padStart(2, '0') : s.toFixed(1).padStart(4, '0')}`;
};

// The main video clip of the timeline; before the timeline has tracks, the project's video
// stands for it.
function mainClip(project: Project): Pick<Clip, 'startTime' | 'duration' | 'offset' | 'speed'> | null {
  for (const t of project.tracks ?? []) {
    if (!isVideoTrack(t)) continue;
    const c = (t.clips ?? []).find((x) => x.duration > 0);
    if (c) return c;
  }
  if ((project.videoPath || project.proxyVideoPath) && project.duration > 0) {
    return { startTime: 0, duration: project.duration, offset: 0, speed: 1 };
  }
  return null;
}

export function EditorTimeline({ project }: { project: Project }) {
  const scroller = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  const [scrollLeft, setScrollLeft] = useState(0);
  const [zoom, setZoom] = useState(0);
  const time = useTransport((s) => s.currentTime);
  const playing = useTransport((s) => s.isPlaying);
  const transportDuration = useTransport((s) => s.duration);
  const selectedId = useEditorStore((s) => s.selectedSubtitleId);
  const items = useMemo(
    () => (project.subtitles ?? []).filter((s) => !s.isBgm && s.endTime > s.startTime),
    [project.subtitles],
  );
  const duration = Math.max(transportDuration, project.duration || 0, ...items.map((s) => s.endTime), 0.001);
  const pps = (Math.max(1, width) / duration) * ZOOMS[zoom];
  const contentW = Math.max(width, duration * pps);
  const dubbed = items.some(hasDubbedAudio);
  const clip = mainClip(project);
  // Frames are taken from the prepared video: none are asked for while it is being prepared.
  const mediaReady = project.status !== 'uploaded' && project.status !== 'processing';

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const update = () => setWidth(el.clientWidth);
    update();
    const ro = new ResizeObserver(update);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // While playing, the view follows the playhead.
  useEffect(() => {
    const el = scroller.current;
    if (!el || !playing || zoom === 0) return;
    const x = time * pps;
    if (x < el.scrollLeft || x > el.scrollLeft + el.clientWidth - 40) el.scrollLeft = Math.max(0, x - 40);
  }, [time, pps, playing, zoom]);

  const seekAt = (e: ReactPointerEvent) => {
    const el = scroller.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    const t = (e.clientX - r.left + el.scrollLeft) / pps;
    const st = transportStore.getState();
    st.clearClipPreview();
    st.seek(Math.max(0, Math.min(duration, t)));
  };

  const openLine = (item: SubtitleItem, tab: 'subtitle' | 'dubbing') => {
    const editor = useEditorStore.getState();
    editor.selectSubtitle(item.id);
    editor.setRightPanelTab(tab);
    transportStore.getState().seek(item.startTime);
  };

  const step = tickStep(pps);
  const ticks: number[] = [];
  for (let t = 0; t <= duration + 1e-9; t += step) ticks.push(t);
  const rows = dubbed ? ['视频', '字幕', '配音'] : ['视频', '字幕'];

  return (
    // As tall as its rows (and the scroll bar under them), so no track is ever clipped.
    <div className="flex shrink-0 border-t border-line bg-surface-2 select-none" data-testid="timeline">
      <div className="flex shrink-0 flex-col border-r border-line text-[11px] text-ink-3" style={{ width: LABEL_W }}>
        <div className="flex h-6 items-center justify-center gap-1 border-b border-line">
          <IconButton
            label="缩小时间轴"
            className="h-5 w-5"
            disabled={zoom === 0}
            onClick={() => setZoom((z) => Math.max(0, z - 1))}
          >
            <ZoomOut className="h-3 w-3" />
          </IconButton>
          <IconButton
            label="放大时间轴"
            className="h-5 w-5"
            disabled={zoom === ZOOMS.length - 1}
            onClick={() => setZoom((z) => Math.min(ZOOMS.length - 1, z + 1))}
          >
            <ZoomIn className="h-3 w-3" />
          </IconButton>
        </div>
        {rows.map((r) => (
          <div key={r} className={cx('flex items-center justify-center', r === '视频' ? 'h-10' : 'h-[1.625rem]')}>
            {r}
          </div>
        ))}
      </div>
      <div
        ref={scroller}
        className="relative min-w-0 flex-1 overflow-x-auto overflow-y-hidden"
        onScroll={(e) => setScrollLeft(e.currentTarget.scrollLeft)}
      >
        <div className="relative" style={{ width: contentW }}>
          <div
            className="relative h-6 cursor-pointer border-b border-line"
            onPointerDown={(e) => {
              (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
              seekAt(e);
            }}
            onPointerMove={(e) => {
              if (e.buttons & 1) seekAt(e);
            }}
            data-testid="timeline-ruler"
          >
            {ticks.map((t) => (
              <span
                key={t}
                className="absolute top-0 h-full border-l border-line-strong pl-1 text-[10px] leading-6 text-ink-3"
                style={{ left: t * pps }}
              >
                {rulerLabel(t)}
              </span>
            ))}
          </div>
          <div className="relative h-10 border-b border-line" onPointerDown={seekAt}>
            {clip && (
              <div
                className="absolute top-1 bottom-1 overflow-hidden rounded-md bg-slate-700"
                style={{ left: clip.startTime * pps, width: Math.max(1, clip.duration * pps) }}
              >
                {mediaReady && (
                  <MainClipThumbnails
                    projectId={project.id}
                    clipWidth={clip.duration * pps}
                    clipLeft={clip.startTime * pps}
                    visibleLeft={scrollLeft}
                    visibleRight={scrollLeft + width}
                    clipDuration={clip.duration}
                    clipOffset={clip.offset || 0}
                    speed={clip.speed && clip.speed > 0 ? clip.speed : 1}
                  />
                )}
              </div>
            )}
          </div>
          <div className="relative h-[1.625rem] border-b border-line" onPointerDown={seekAt}>
            {items.map((s) => (
              <button
                key={s.id}
                type="button"
                aria-label={s.textTranslated || s.textOriginal}
                onPointerDown={(e) => e.stopPropagation()}
                onClick={() => openLine(s, 'subtitle')}
                className={cx(
                  'absolute top-0.5 bottom-0.5 overflow-hidden rounded px-1 text-left text-[10px] leading-5 whitespace-nowrap',
                  s.id === selectedId ? 'bg-accent text-white' : 'bg-accent/25 text-ink hover:bg-accent/40',
                )}
                style={{ left: s.startTime * pps, width: Math.max(2, (s.endTime - s.startTime) * pps - 1) }}
              >
                {s.textTranslated || s.textOriginal}
              </button>
            ))}
          </div>
          {dubbed && (
            <div className="relative h-[1.625rem]" onPointerDown={seekAt}>
              {items.filter(hasDubbedAudio).map((s) => (
                <button
                  key={s.id}
                  type="button"
                  aria-label={`配音片段 ${s.textTranslated}`}
                  onPointerDown={(e) => e.stopPropagation()}
                  onClick={() => openLine(s, 'dubbing')}
                  className={cx(
                    'absolute top-0.5 bottom-0.5 rounded',
                    s.id === selectedId ? 'bg-emerald-500' : 'bg-emerald-500/40 hover:bg-emerald-500/60',
                  )}
                  style={{ left: s.startTime * pps, width: Math.max(2, (s.endTime - s.startTime) * pps - 1) }}
                />
              ))}
            </div>
          )}
          <div
            className="pointer-events-none absolute top-0 bottom-0 w-px bg-red-500"
            style={{ left: Math.min(contentW - 1, time * pps) }}
            data-testid="playhead"
          >
            <span className="absolute -top-0 -left-[4px] h-2 w-[9px] rounded-b-sm bg-red-500" />
          </div>
        </div>
      </div>
    </div>
  );
}
