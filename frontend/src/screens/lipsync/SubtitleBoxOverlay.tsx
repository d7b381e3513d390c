// The subtitle box over the letter-boxed picture of the result video: drag to move, eight handles
// to resize, all in per cent of the shown picture.
import { useEffect, useState, type PointerEvent as ReactPointerEvent, type RefObject } from 'react';
import { BOX_HANDLES, moveBox, resizeBox, type BoxHandle, type SubtitleBox } from './logic';

export interface PictureRect {
  left: number;
  top: number;
  width: number;
  height: number;
}

// The picture's area inside a video element that letter-boxes it (object-fit: contain).
export function pictureRect(
  elementWidth: number,
  elementHeight: number,
  videoWidth: number,
  videoHeight: number,
): PictureRect {
  if (elementWidth <= 0 || elementHeight <= 0) return { left: 0, top: 0, width: 0, height: 0 };
  if (videoWidth <= 0 || videoHeight <= 0) return { left: 0, top: 0, width: elementWidth, height: elementHeight };
  const scale = Math.min(elementWidth / videoWidth, elementHeight / videoHeight);
  const width = videoWidth * scale;
  const height = videoHeight * scale;
  return { left: (elementWidth - width) / 2, top: (elementHeight - height) / 2, width, height };
}

export function usePictureRect(video: RefObject<HTMLVideoElement | null>, deps: unknown[]): PictureRect {
  const [rect, setRect] = useState<PictureRect>({ left: 0, top: 0, width: 0, height: 0 });
  useEffect(() => {
    const el = video.current;
    if (!el) return;
    const update = () => setRect(pictureRect(el.clientWidth, el.clientHeight, el.videoWidth, el.videoHeight));
    update();
    const observer = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(update) : null;
    observer?.observe(el);
    el.addEventListener('loadedmetadata', update);
    document.addEventListener('fullscreenchange', update);
    return () => {
      observer?.disconnect();
      el.removeEventListener('loadedmetadata', update);
      document.removeEventListener('fullscreenchange', update);
    };
  }, deps);
  return rect;
}

const handleCursor: Record<BoxHandle, string> = {
  n: 'cursor-ns-resize left-1/2 -top-1.5 -translate-x-1/2',
  s: 'cursor-ns-resize left-1/2 -bottom-1.5 -translate-x-1/2',
  e: 'cursor-ew-resize top-1/2 -right-1.5 -translate-y-1/2',
  w: 'cursor-ew-resize top-1/2 -left-1.5 -translate-y-1/2',
  ne: 'cursor-nesw-resize -top-1.5 -right-1.5',
  sw: 'cursor-nesw-resize -bottom-1.5 -left-1.5',
  nw: 'cursor-nwse-resize -top-1.5 -left-1.5',
  se: 'cursor-nwse-resize -bottom-1.5 -right-1.5',
};

export default function SubtitleBoxOverlay({
  picture,
  box,
  text,
  onChange,
}: {
  picture: PictureRect;
  box: SubtitleBox;
  text: string;
  onChange: (box: SubtitleBox) => void;
}) {
  if (picture.width <= 0 || picture.height <= 0) return null;

  const drag = (e: ReactPointerEvent, handle: BoxHandle | null) => {
    e.preventDefault();
    e.stopPropagation();
    const startX = e.clientX;
    const startY = e.clientY;
    const start = box;
    const target = e.currentTarget as HTMLElement;
    target.setPointerCapture?.(e.pointerId);
    const onMove = (ev: PointerEvent) => {
      const dx = ((ev.clientX - startX) / picture.width) * 100;
      const dy = ((ev.clientY - startY) / picture.height) * 100;
      onChange(handle ? resizeBox(start, handle, dx, dy) : moveBox(start, dx, dy));
    };
    const onUp = () => {
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('pointerup', onUp);
    };
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', onUp);
  };

  const fontPx = (box.fontSize * picture.height) / 1080;
  return (
    <div
      className="pointer-events-none absolute"
      style={{ left: picture.left, top: picture.top, width: picture.width, height: picture.height }}
    >
      <div
        className="pointer-events-auto absolute flex cursor-move touch-none items-center justify-center border border-dashed border-white/80 bg-black/20 select-none"
        style={{ left: `${box.x}%`, top: `${box.y}%`, width: `${box.width}%`, height: `${box.height}%` }}
        onPointerDown={(e) => drag(e, null)}
        data-testid="lipsync-subtitle-box"
      >
        <span
          className="px-1 text-center leading-tight font-semibold text-white"
          style={{ fontSize: fontPx, textShadow: '0 0 3px #000, 0 0 2px #000' }}
          data-testid="lipsync-subtitle-box-text"
        >
          {text}
        </span>
        {BOX_HANDLES.map((h) => (
          <span
            key={h}
            className={`absolute h-3 w-3 rounded-sm border border-accent bg-white ${handleCursor[h]}`}
            onPointerDown={(e) => drag(e, h)}
            data-testid={`lipsync-box-handle-${h}`}
          />
        ))}
      </div>
    </div>
  );
}
