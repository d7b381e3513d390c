// What the subtitle overlay shows at a playback time and where: the text (slice-aware), the block's
// place in percent of the frame, its alignment, size and colours.
import type { SubtitleArea, SubtitleItem, SubtitleStyle } from '../../types/models';

export const FONT_MIN = 12;
export const FONT_MAX = 72;
export const FONT_STEP = 4;
export const DEFAULT_FONT_SIZE = 24;
export const DEFAULT_X = 50;
export const DEFAULT_Y = 85;
export const DEFAULT_WIDTH = 50;
// Kept between the block and the frame's edges while dragging or resizing, in screen pixels.
export const EDGE_MARGIN_PX = 5;
export const MIN_WIDTH_PERCENT = 10;

const blank = (s: string | undefined | null) => !s || s.trim() === '';

// Whether an item's timed translation slices decide its text.
export function slicesApply(item: SubtitleItem): boolean {
  const slices = item.subtitleSlices ?? [];
  return (
    !item.isBgm &&
    slices.length > 0 &&
    item.subtitleSlicesEnd - item.subtitleSlicesStart > 0 &&
    item.subtitleSlicesText === item.textTranslated
  );
}

// The text of an item at time t: the slice whose stretched interval holds t (empty between
// slices), else the translation.
export function subtitleTextAt(item: SubtitleItem, t: number): string {
  if (!slicesApply(item)) return item.textTranslated ?? '';
  const factor = (item.endTime - item.startTime) / (item.subtitleSlicesEnd - item.subtitleSlicesStart);
  for (const slice of item.subtitleSlices ?? []) {
    if (blank(slice.translation) || !(slice.start < slice.end)) continue;
    const start = Math.max(item.startTime, (slice.start - item.subtitleSlicesStart) * factor + item.startTime);
    const end = Math.min(item.endTime, (slice.end - item.subtitleSlicesStart) * factor + item.startTime);
    if (end > start && start <= t && t < end) return slice.translation;
  }
  return '';
}

// The items on screen at time t.
export function itemsAt(items: SubtitleItem[], t: number): SubtitleItem[] {
  return items.filter((s) => !s.isBgm && s.startTime <= t && t < s.endTime);
}

export interface Placement {
  x: number;
  y: number;
  width: number;
}

// Centre and width (percent of the frame) of the union of the areas, as the exports place
// subtitles over them; null when nothing can be placed.
export function calculateSubtitlePlacement(areas: SubtitleArea[], width: number, height: number): Placement | null {
  if (areas.length === 0 || !(width > 0) || !(height > 0)) return null;
  let left = width;
  let top = height;
  let right = 0;
  let bottom = 0;
  for (const a of areas) {
    left = Math.min(left, a.xMin);
    top = Math.min(top, a.yMin);
    right = Math.max(right, a.xMax);
    bottom = Math.max(bottom, a.yMax);
  }
  const cl = (v: number, hi: number) => Math.min(hi, Math.max(0, v));
  left = cl(left, width);
  right = cl(right, width);
  top = cl(top, height);
  bottom = cl(bottom, height);
  if (!(left < right && top < bottom)) return null;
  let w = ((right - left) / width) * 100;
  if (w < 10) w = 10;
  if (w > 100) w = 100;
  return { x: (((left + right) * 0.5) / width) * 100, y: (0.5 * (top + bottom)) / height * 100, width: w };
}

export interface OverlayBox {
  x: number;
  y: number;
  width: number;
  // Percent of the frame; undefined lets the text decide.
  height?: number;
  align: 'left' | 'center' | 'right';
  fontSize: number;
  color: string;
  background?: string;
}

export function textAlignment(style: Partial<SubtitleStyle> | undefined, x: number): OverlayBox['align'] {
  const a = style?.alignment;
  if (a === 'left' || a === 'center' || a === 'right') return a;
  if (a) return 'center';
  if (x < 33) return 'left';
  if (x > 66) return 'right';
  return 'center';
}

// Where and how one item's block is drawn. While removal runs, the block sits over the areas
// (frame size of the playing video).
export function overlayBox(
  style: Partial<SubtitleStyle> | undefined,
  removal: { running: boolean; areas: SubtitleArea[]; frameWidth: number; frameHeight: number },
): OverlayBox {
  let x = DEFAULT_X;
  let y = DEFAULT_Y;
  let width = style?.width && style.width > 0 ? style.width : DEFAULT_WIDTH;
  let height = style?.height && style.height > 0 ? style.height : undefined;
  const placed = removal.running ? calculateSubtitlePlacement(removal.areas, removal.frameWidth, removal.frameHeight) : null;
  if (placed) {
    x = placed.x;
    y = placed.y;
    width = placed.width;
    height = undefined;
  } else {
    if (removal.running) height = undefined;
    if (typeof style?.x === 'number' && typeof style?.y === 'number') {
      x = style.x;
      y = style.y;
    }
  }
  const bg = style?.backgroundColor;
  return {
    x,
    y,
    width,
    height,
    align: textAlignment(style, x),
    fontSize: style?.fontSize && style.fontSize > 0 ? style.fontSize : DEFAULT_FONT_SIZE,
    color: style?.color || '#FFFFFF',
    background: bg && bg.toUpperCase() !== '#000000' ? bg : undefined,
  };
}

// The font size one step smaller (-1) or larger (+1), within the limits.
export function steppedFontSize(size: number, direction: -1 | 1): number {
  const base = size > 0 ? size : DEFAULT_FONT_SIZE;
  return Math.min(FONT_MAX, Math.max(FONT_MIN, base + direction * FONT_STEP));
}

export function canStepFont(size: number, direction: -1 | 1): boolean {
  const base = size > 0 ? size : DEFAULT_FONT_SIZE;
  return direction > 0 ? base < FONT_MAX : base > FONT_MIN;
}

// The limits of a block's centre (percent) so the block plus the margin stays inside the frame;
// each limit at most 50 %.
export function centreLimits(blockPx: number, framePx: number): [number, number] {
  if (!(framePx > 0)) return [50, 50];
  const lo = Math.min(50, ((blockPx / 2 + EDGE_MARGIN_PX) / framePx) * 100);
  return [lo, 100 - lo];
}

export function clampCentre(value: number, blockPx: number, framePx: number): number {
  const [lo, hi] = centreLimits(blockPx, framePx);
  return Math.min(hi, Math.max(lo, value));
}
