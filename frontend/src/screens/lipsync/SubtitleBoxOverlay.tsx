// The subtitle box over the letter-boxed picture of the result video: drag to move, eight handles
// to resize, all in per cent of the shown picture.
import { useEffect, useState, type PointerEvent as ReactPointerEvent, type RefObject } from 'react';
import { burnFrame, burnTextStyle, burntFontSize, useBurnFace } from '../subtitles/burnLook';
import { useBurntLines } from '../subtitles/burnLines';
import {
  BOX_HANDLES,
  boxHolding,
  LIPSYNC_BURN_BORDER,
  LIPSYNC_BURN_FACE,
  moveBox,
  resizeBox,
  type BoxHandle,
  type SubtitleBox,
} from './logic';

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

// The shown picture, with the video's own frame size (0 until it is known).
export interface ShownPicture extends PictureRect {
  frameWidth: number;
  frameHeight: number;
}

// The height of the player's own control bar. The result's player is made this much taller than
// its picture, so the bar lies on black below the picture and never over the subtitle box.
export const CONTROLS_STRIP_PX = 48;

// The player's size for a picture of videoWidth × videoHeight (16:9 while unknown) as wide as
// `width` allows and at most `maxPictureHeight` high, with the control strip below it.
export function playerSize(
  width: number,
  maxPictureHeight: number,
  videoWidth: number,
  videoHeight: number,
): { width: number; height: number } | null {
  if (width <= 0 || maxPictureHeight <= 0) return null;
  const aspect = videoWidth > 0 && videoHeight > 0 ? videoWidth / videoHeight : 16 / 9;
  let pictureWidth = width;
  let pictureHeight = width / aspect;
  if (pictureHeight > maxPictureHeight) {
    pictureHeight = maxPictureHeight;
    pictureWidth = pictureHeight * aspect;
  }
  return { width: Math.floor(pictureWidth), height: Math.floor(pictureHeight) + CONTROLS_STRIP_PX };
}

// The picture shown by `video` (letter-boxed in its box above a strip of `bottomStrip` pixels), in
// the coordinates of the video's offset parent.
export function usePictureRect(
  video: RefObject<HTMLVideoElement | null>,
  deps: unknown[],
  bottomStrip = 0,
): ShownPicture {
  const [rect, setRect] = useState<ShownPicture>({
    left: 0,
    top: 0,
    width: 0,
    height: 0,
    frameWidth: 0,
    frameHeight: 0,
  });
  useEffect(() => {
    const el = video.current;
    if (!el) return;
    const update = () => {
      const shown = pictureRect(el.clientWidth, el.clientHeight - bottomStrip, el.videoWidth, el.videoHeight);
      setRect({
        ...shown,
        left: shown.left + el.offsetLeft,
        top: shown.top + el.offsetTop,
        frameWidth: el.videoWidth,
        frameHeight: el.videoHeight,
      });
    };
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

// The line as its export burns it (the same face, size, outline and line breaks as the editor's
// preview draws, see screens/subtitles/burnLook): the export's face and outline for these
// subtitles, the box's font size for a 1080-line frame, the box's width, centred in the box.
// The room a resize handle takes inside the box's edge, in pixels on screen.
const HANDLE_ROOM_PX = 6;

function BurntLine({
  text,
  box,
  picture,
  onNeed,
}: {
  text: string;
  box: SubtitleBox;
  picture: ShownPicture;
  onNeed: (heightPercent: number) => void;
}) {
  const face = useBurnFace(LIPSYNC_BURN_FACE, text);
  const frame = burnFrame(picture.frameWidth, picture.frameHeight);
  const size = burntFontSize(box.fontSize, frame.width, frame.height);
  const lines = useBurntLines(text, face, box.fontSize, size, box.width, frame.width, frame.height);
  // Each line takes the burnt size scaled to the picture (burnTextStyle's line height).
  const needed =
    lines.length > 0 && picture.height > 0
      ? ((lines.length * size * (picture.width / frame.width) + 2 * HANDLE_ROOM_PX) / picture.height) * 100
      : 0;
  useEffect(() => {
    if (needed > 0) onNeed(needed);
  }, [needed, box.height]);
  return (
    <span
      className="text-center whitespace-pre text-white"
      style={burnTextStyle(face, LIPSYNC_BURN_BORDER, size, picture.width / frame.width)}
      data-testid="lipsync-subtitle-box-text"
      data-face={face}
      data-burnt-size={size}
    >
      {lines.join('\n')}
    </span>
  );
}

export default function SubtitleBoxOverlay({
  picture,
  box,
  text,
  onChange,
}: {
  picture: ShownPicture;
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
        <BurntLine
          text={text}
          box={box}
          picture={picture}
          onNeed={(needed) => {
            const grown = boxHolding(box, needed);
            if (grown !== box) onChange(grown);
          }}
        />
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
