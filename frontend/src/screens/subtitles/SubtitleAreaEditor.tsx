// The subtitle areas drawn over the preview, in source-video pixels: draw a rectangle on empty
// picture (Shift adds it to the others), move an area, resize it by its eight handles, delete the
// focused one. Every finished change is saved as the whole list.
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { X } from 'lucide-react';
import { Tooltip, cx } from '../../components/ui';
import type { VideoRect } from '../../playback/players';
import { transportStore } from '../../playback/transportStore';
import { useSubtitleAreaStore } from '../../stores/subtitleAreaStore';
import type { SubtitleArea } from '../../types/models';
import {
  HANDLES,
  HANDLE_POS,
  defaultArea,
  drawnArea,
  moveArea,
  pointerToSource,
  resizeArea,
  sameAreas,
  withDrawnArea,
  type Handle,
} from './areaGeometry';

type Gesture =
  | { kind: 'draw'; x0: number; y0: number; x1: number; y1: number; add: boolean }
  | {
      kind: 'move' | 'resize';
      index: number;
      handle?: Handle;
      startX: number;
      startY: number;
      original: SubtitleArea;
      current: SubtitleArea;
    };

export interface SubtitleAreaEditorProps {
  rect: VideoRect | null;
  // Source-video size; 0 by 0 falls back to the playing video's own size.
  sourceWidth: number;
  sourceHeight: number;
  // A subtitle mode is chosen: areas are drawn (as outlines while inactive).
  visible: boolean;
  active: boolean;
}

export function SubtitleAreaEditor({ rect, sourceWidth, sourceHeight, visible, active }: SubtitleAreaEditorProps) {
  const areas = useSubtitleAreaStore((s) => s.areas);
  const commit = useSubtitleAreaStore((s) => s.commit);
  const defaultMade = useSubtitleAreaStore((s) => s.defaultMade);
  const [gesture, setGesture] = useState<Gesture | null>(null);
  const [focused, setFocused] = useState(-1);
  const box = useRef<HTMLDivElement>(null);
  const ready = !!rect && rect.width > 0 && rect.height > 0 && sourceWidth > 0 && sourceHeight > 0;

  // Becoming active without areas makes the default area once.
  useEffect(() => {
    if (!active || !ready || defaultMade || areas.length > 0) return;
    useSubtitleAreaStore.getState().markDefaultMade();
    void commit([defaultArea(sourceWidth, sourceHeight)]);
  }, [active, ready, defaultMade, areas.length, commit, sourceWidth, sourceHeight]);

  if (!visible || !rect || !ready) return null;

  const toSource = (e: { clientX: number; clientY: number }) => {
    const r = box.current!.getBoundingClientRect();
    return {
      x: pointerToSource(e.clientX - r.left, r.width, sourceWidth),
      y: pointerToSource(e.clientY - r.top, r.height, sourceHeight),
    };
  };
  const toScreen = (a: SubtitleArea) => ({
    left: (a.xMin / sourceWidth) * rect.width,
    top: (a.yMin / sourceHeight) * rect.height,
    width: ((a.xMax - a.xMin) / sourceWidth) * rect.width,
    height: ((a.yMax - a.yMin) / sourceHeight) * rect.height,
  });

  const begin = (e: ReactPointerEvent, g: Gesture) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    transportStore.getState().setPlaying(false);
    box.current?.setPointerCapture(e.pointerId);
    setGesture(g);
  };

  const onMove = (e: ReactPointerEvent) => {
    if (!gesture) return;
    const p = toSource(e);
    if (gesture.kind === 'draw') {
      setGesture({ ...gesture, x1: p.x, y1: p.y });
      return;
    }
    const dx = p.x - gesture.startX;
    const dy = p.y - gesture.startY;
    const current =
      gesture.kind === 'move'
        ? moveArea(gesture.original, dx, dy, sourceWidth, sourceHeight)
        : resizeArea(gesture.original, gesture.handle!, dx, dy, sourceWidth, sourceHeight);
    setGesture({ ...gesture, current });
  };

  const onUp = (e: ReactPointerEvent) => {
    if (!gesture) return;
    box.current?.releasePointerCapture?.(e.pointerId);
    const g = gesture;
    setGesture(null);
    if (g.kind === 'draw') {
      const drawn = drawnArea(g.x0, g.y0, g.x1, g.y1);
      if (drawn) {
        const next = withDrawnArea(areas, drawn, g.add);
        setFocused(next.length - 1);
        void commit(next);
      }
      return;
    }
    const next = areas.map((a, i) => (i === g.index ? g.current : a));
    if (!sameAreas(next, areas)) void commit(next);
  };

  const remove = (index: number) => {
    const next = areas.filter((_, i) => i !== index);
    setFocused(-1);
    void commit(next);
  };

  const shown = areas.map((a, i) => (gesture && gesture.kind !== 'draw' && gesture.index === i ? gesture.current : a));
  const drawing =
    gesture?.kind === 'draw'
      ? (drawnArea(gesture.x0, gesture.y0, gesture.x1, gesture.y1) ?? {
          xMin: Math.min(gesture.x0, gesture.x1),
          xMax: Math.max(gesture.x0, gesture.x1),
          yMin: Math.min(gesture.y0, gesture.y1),
          yMax: Math.max(gesture.y0, gesture.y1),
        })
      : null;

  return (
    <div
      ref={box}
      data-testid="subtitle-area-editor"
      data-active={active ? 'true' : 'false'}
      className={cx('absolute', active ? 'pointer-events-auto cursor-crosshair' : 'pointer-events-none')}
      style={{ left: rect.left, top: rect.top, width: rect.width, height: rect.height, touchAction: 'none' }}
      onPointerDown={(e) => {
        if (!active) return;
        const p = toSource(e);
        begin(e, { kind: 'draw', x0: p.x, y0: p.y, x1: p.x, y1: p.y, add: e.shiftKey });
      }}
      onPointerMove={onMove}
      onPointerUp={onUp}
      onPointerCancel={() => setGesture(null)}
    >
      {shown.map((a, i) => {
        const s = toScreen(a);
        const isFocused = active && focused === i;
        return (
          <div
            key={i}
            data-testid="subtitle-area"
            data-area={`${a.xMin},${a.yMin},${a.xMax},${a.yMax}`}
            tabIndex={active ? 0 : -1}
            role={active ? 'group' : undefined}
            aria-label={`字幕区域 ${i + 1}`}
            onFocus={() => setFocused(i)}
            onKeyDown={(e) => {
              if (!active) return;
              if (e.key === 'Delete' || e.key === 'Backspace') {
                e.preventDefault();
                remove(i);
              }
            }}
            onPointerDown={(e) => {
              if (!active) return;
              (e.currentTarget as HTMLElement).focus({ preventScroll: true });
              const p = toSource(e);
              begin(e, { kind: 'move', index: i, startX: p.x, startY: p.y, original: a, current: a });
            }}
            className={cx(
              'absolute rounded-sm border-2 outline-none',
              active ? 'cursor-move border-amber-400 bg-amber-400/10' : 'border-dashed border-amber-300/70',
              isFocused && 'border-amber-300 bg-amber-300/15 ring-2 ring-amber-300/40',
            )}
            style={{ left: s.left, top: s.top, width: s.width, height: s.height }}
          >
            <span className="pointer-events-none absolute -top-5 left-0 rounded bg-amber-400 px-1.5 text-[10px] leading-4 font-medium whitespace-nowrap text-black">
              字幕区域 {i + 1}
            </span>
            {active &&
              HANDLES.map((h) => (
                <span
                  key={h}
                  data-handle={h}
                  className={cx(
                    'absolute h-2.5 w-2.5 rounded-[2px] border border-black/40 bg-amber-300',
                    HANDLE_POS[h],
                  )}
                  onPointerDown={(e) => {
                    const p = toSource(e);
                    begin(e, {
                      kind: 'resize',
                      index: i,
                      handle: h,
                      startX: p.x,
                      startY: p.y,
                      original: a,
                      current: a,
                    });
                  }}
                />
              ))}
            {isFocused && (
              <Tooltip content="删除字幕区域 (Delete)">
                <button
                  type="button"
                  aria-label="删除字幕区域"
                  className="absolute -top-5 right-0 flex h-4 w-4 items-center justify-center rounded bg-red-600 text-white hover:bg-red-500"
                  onPointerDown={(e) => e.stopPropagation()}
                  onClick={(e) => {
                    e.stopPropagation();
                    remove(i);
                  }}
                >
                  <X className="h-3 w-3" />
                </button>
              </Tooltip>
            )}
          </div>
        );
      })}
      {drawing && (
        <div
          className="pointer-events-none absolute border-2 border-dashed border-sky-300 bg-sky-300/10"
          style={toScreen(drawing)}
        />
      )}
    </div>
  );
}
