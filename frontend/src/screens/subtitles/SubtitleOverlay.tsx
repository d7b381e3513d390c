// The subtitles over the preview: the lines on screen at the playback time, placed and sized as they
// will be burnt in. A block can be dragged (all lines follow) and, when selected or hovered,
// resized by eight handles; the new place is saved for every line.
import { useRef, useState, type CSSProperties, type PointerEvent as ReactPointerEvent } from 'react';
import { UpdateAllSubtitlesStyle } from '../../bridge/subtitleMethods';
import { cx } from '../../components/ui';
import type { VideoRect } from '../../playback/players';
import { useTransport } from '../../playback/transportStore';
import type { Project, SubtitleArea, SubtitleItem } from '../../types/models';
import { HANDLES, HANDLE_POS, type Handle } from './areaGeometry';
import {
  EDGE_MARGIN_PX,
  MIN_WIDTH_PERCENT,
  clampCentre,
  itemsAt,
  overlayBox,
  subtitleTextAt,
  type OverlayBox,
} from './overlay';
import { patchAllStyles } from './projectCopy';
import { burnFrame, burnLook, burnTextStyle, burntFontSize, useBurnFace, type BurnLook } from './burnLook';
import { useBurntLines } from './burnLines';

interface Geometry {
  x: number;
  y: number;
  width: number;
  height?: number;
}

type Drag =
  | { kind: 'move'; startX: number; startY: number; from: Geometry; blockW: number; blockH: number; now: Geometry }
  | {
      kind: 'resize';
      handle: Handle;
      startX: number;
      startY: number;
      from: Geometry;
      minH: number;
      fromH: number;
      now: Geometry;
    };

export interface SubtitleOverlayProps {
  project: Project;
  rect: VideoRect | null;
  // The frame size the styles and areas are measured in.
  frameWidth: number;
  frameHeight: number;
  removalRunning: boolean;
  areas: SubtitleArea[];
  selectedId: string;
}

// A line's text as the export burns it: its face, bold, its size, its outline (see burnLook), broken
// into the lines it is burnt in (see burnLines) and never wrapped otherwise.
function BurntText({
  text,
  look,
  width,
  frameWidth,
  frameHeight,
  scale,
  style,
  textRef,
}: {
  text: string;
  look: BurnLook;
  // The block's width in per cent of the frame.
  width: number;
  frameWidth: number;
  frameHeight: number;
  scale: number;
  style: CSSProperties;
  textRef: (el: HTMLDivElement | null) => void;
}) {
  const face = useBurnFace(look.preferred, text);
  const size = burntFontSize(look.size, frameWidth, frameHeight);
  const lines = useBurntLines(text, face, look.size, size, width, frameWidth, frameHeight);
  return (
    <div
      ref={textRef}
      className="px-1 whitespace-pre"
      data-testid="overlay-text"
      data-face={face}
      data-burnt-size={size}
      style={{ ...style, ...burnTextStyle(face, look.border, size, scale) }}
    >
      {lines.join('\n')}
    </div>
  );
}

function savePosition(projectId: string, style: Record<string, number>, what: string) {
  UpdateAllSubtitlesStyle(projectId, style).catch((e) => console.error(what, e));
}

export function SubtitleOverlay({
  project,
  rect,
  frameWidth,
  frameHeight,
  removalRunning,
  areas,
  selectedId,
}: SubtitleOverlayProps) {
  const time = useTransport((s) => s.currentTime);
  const [drag, setDrag] = useState<Drag | null>(null);
  const [hovered, setHovered] = useState('');
  const textRefs = useRef(new Map<string, HTMLDivElement>());
  if (!rect || !(rect.width > 0)) return null;
  // Screen pixels per pixel of the frame the export burns into.
  const scale = rect.width / burnFrame(frameWidth, frameHeight).width;
  const items = itemsAt(project.subtitles ?? [], time);

  const begin = (e: ReactPointerEvent<HTMLElement>, item: SubtitleItem, box: OverlayBox, handle?: Handle) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
    const el = (e.currentTarget as HTMLElement).closest('[data-overlay-block]') as HTMLElement | null;
    const blockW = el?.offsetWidth ?? (box.width / 100) * rect.width;
    const blockH = el?.offsetHeight ?? 0;
    const from: Geometry = { x: box.x, y: box.y, width: box.width, height: box.height };
    if (!handle) {
      setDrag({ kind: 'move', startX: e.clientX, startY: e.clientY, from, blockW, blockH, now: from });
      return;
    }
    const text = textRefs.current.get(item.id);
    const minH = (text?.scrollHeight ?? 0) + 2;
    setDrag({ kind: 'resize', handle, startX: e.clientX, startY: e.clientY, from, minH, fromH: blockH, now: from });
  };

  const move = (e: ReactPointerEvent) => {
    if (!drag) return;
    const dxPct = ((e.clientX - drag.startX) / rect.width) * 100;
    const dyPct = ((e.clientY - drag.startY) / rect.height) * 100;
    if (drag.kind === 'move') {
      const x = clampCentre(drag.from.x + dxPct, drag.blockW, rect.width);
      const y = clampCentre(drag.from.y + dyPct, drag.blockH, rect.height);
      setDrag({ ...drag, now: { ...drag.from, x, y } });
      return;
    }
    // Edges in pixels of the picture.
    const margin = EDGE_MARGIN_PX;
    const h0 = drag.from.height !== undefined ? (drag.from.height / 100) * rect.height : drag.fromH;
    let left = (drag.from.x / 100) * rect.width - ((drag.from.width / 100) * rect.width) / 2;
    let right = left + (drag.from.width / 100) * rect.width;
    let top = (drag.from.y / 100) * rect.height - h0 / 2;
    let bottom = top + h0;
    const dx = e.clientX - drag.startX;
    const dy = e.clientY - drag.startY;
    const minW = (MIN_WIDTH_PERCENT / 100) * rect.width;
    if (drag.handle.includes('w')) left = Math.min(right - minW, Math.max(margin, left + dx));
    if (drag.handle.includes('e')) right = Math.max(left + minW, Math.min(rect.width - margin, right + dx));
    if (drag.handle.includes('n')) top = Math.min(bottom - drag.minH, Math.max(margin, top + dy));
    if (drag.handle.includes('s')) bottom = Math.max(top + drag.minH, Math.min(rect.height - margin, bottom + dy));
    setDrag({
      ...drag,
      now: {
        x: ((left + right) / 2 / rect.width) * 100,
        y: ((top + bottom) / 2 / rect.height) * 100,
        width: ((right - left) / rect.width) * 100,
        height: ((bottom - top) / rect.height) * 100,
      },
    });
  };

  const end = (fontSize: number) => {
    if (!drag) return;
    const g = drag.now;
    const d = drag;
    setDrag(null);
    if (d.kind === 'move') {
      if (g.x === d.from.x && g.y === d.from.y) return;
      patchAllStyles(project.id, { x: g.x, y: g.y });
      savePosition(project.id, { x: g.x, y: g.y }, 'Failed to save subtitle position:');
      return;
    }
    const height = Math.round((g.height ?? 0) * 100) / 100;
    patchAllStyles(project.id, { x: g.x, y: g.y, width: g.width, height });
    savePosition(project.id, { x: g.x, y: g.y, width: g.width, height, fontSize }, 'Failed to save subtitle size:');
  };

  return (
    <div
      className="absolute"
      data-testid="subtitle-overlay"
      style={{ left: rect.left, top: rect.top, width: rect.width, height: rect.height }}
    >
      {items.map((item) => {
        const text = subtitleTextAt(item, time);
        if (!text) return null;
        const box = overlayBox(item.style, { running: removalRunning, areas, frameWidth, frameHeight });
        const look = burnLook(item.style, project.subtitles?.[0]?.style);
        const g = drag ? drag.now : box;
        const showHandles = !removalRunning && (item.id === selectedId || item.id === hovered || !!drag);
        return (
          <div
            key={item.id}
            data-overlay-block
            data-testid="overlay-line"
            className={cx(
              'pointer-events-auto absolute cursor-move rounded-sm select-none',
              showHandles && 'outline outline-1 outline-sky-400/80',
            )}
            style={{
              left: `${g.x}%`,
              top: `${g.y}%`,
              width: `${g.width}%`,
              height: g.height !== undefined ? `${g.height}%` : undefined,
              transform: 'translate(-50%, -50%)',
            }}
            onPointerEnter={() => setHovered(item.id)}
            onPointerLeave={() => setHovered((h) => (h === item.id ? '' : h))}
            onPointerDown={(e) => begin(e, item, box)}
            onPointerMove={move}
            onPointerUp={() => end(box.fontSize)}
            onPointerCancel={() => setDrag(null)}
          >
            <BurntText
              textRef={(el) => {
                if (el) textRefs.current.set(item.id, el);
                else textRefs.current.delete(item.id);
              }}
              text={text}
              look={look}
              width={g.width}
              frameWidth={frameWidth}
              frameHeight={frameHeight}
              scale={scale}
              style={{
                textAlign: box.align,
                color: box.color,
                backgroundColor: box.background,
              }}
            />
            {showHandles && (
              <>
                <span className="pointer-events-none absolute -top-5 left-1/2 -translate-x-1/2 rounded bg-sky-500 px-1.5 text-[10px] leading-4 whitespace-nowrap text-white">
                  拖动调整
                </span>
                {HANDLES.map((h) => (
                  <span
                    key={h}
                    className={cx('absolute h-2 w-2 rounded-[2px] border border-white bg-sky-500', HANDLE_POS[h])}
                    onPointerDown={(e) => begin(e, item, box, h)}
                  />
                ))}
              </>
            )}
          </div>
        );
      })}
    </div>
  );
}
