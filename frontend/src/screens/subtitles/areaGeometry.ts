// Subtitle areas live in source-video pixels; the editor draws them over the letter-boxed picture.
// These helpers map pointer positions to source pixels and keep every change inside the frame.
import type { SubtitleArea } from '../../types/models';

// Neither side of an area may be shorter than this, in source pixels.
export const MIN_AREA_PX = 8;

export type Handle = 'nw' | 'n' | 'ne' | 'e' | 'se' | 's' | 'sw' | 'w';
export const HANDLES: Handle[] = ['nw', 'n', 'ne', 'e', 'se', 's', 'sw', 'w'];

// Where each handle sits on its box's edge (Tailwind classes), and the cursor it shows.
export const HANDLE_POS: Record<Handle, string> = {
  nw: 'left-0 top-0 -translate-x-1/2 -translate-y-1/2 cursor-nwse-resize',
  n: 'left-1/2 top-0 -translate-x-1/2 -translate-y-1/2 cursor-ns-resize',
  ne: 'right-0 top-0 translate-x-1/2 -translate-y-1/2 cursor-nesw-resize',
  e: 'right-0 top-1/2 translate-x-1/2 -translate-y-1/2 cursor-ew-resize',
  se: 'right-0 bottom-0 translate-x-1/2 translate-y-1/2 cursor-nwse-resize',
  s: 'left-1/2 bottom-0 -translate-x-1/2 translate-y-1/2 cursor-ns-resize',
  sw: 'left-0 bottom-0 -translate-x-1/2 translate-y-1/2 cursor-nesw-resize',
  w: 'left-0 top-1/2 -translate-x-1/2 -translate-y-1/2 cursor-ew-resize',
};

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

// A pointer offset inside the displayed picture as a source pixel: round(clamp(0, size, offset /
// displayed × size)).
export function pointerToSource(offset: number, displayed: number, source: number): number {
  if (!(displayed > 0) || !(source > 0) || !Number.isFinite(offset)) return 0;
  return Math.round(clamp((offset / displayed) * source, 0, source));
}

// The area given to a frame that has none: the full width, a band around two thirds down.
export function defaultArea(width: number, height: number): SubtitleArea {
  return { xMin: 0, xMax: width, yMin: Math.round(0.66 * height), yMax: Math.round(0.74 * height) };
}

// The rectangle between two source points, or null when it is too small to keep.
export function drawnArea(ax: number, ay: number, bx: number, by: number): SubtitleArea | null {
  const area = { xMin: Math.min(ax, bx), xMax: Math.max(ax, bx), yMin: Math.min(ay, by), yMax: Math.max(ay, by) };
  if (area.xMax - area.xMin < MIN_AREA_PX || area.yMax - area.yMin < MIN_AREA_PX) return null;
  return area;
}

// A drawn area replaces the list, or joins it with Shift held.
export function withDrawnArea(areas: SubtitleArea[], area: SubtitleArea, add: boolean): SubtitleArea[] {
  return add ? [...areas, area] : [area];
}

// The area moved by (dx, dy) without changing its size, kept inside the frame.
export function moveArea(area: SubtitleArea, dx: number, dy: number, width: number, height: number): SubtitleArea {
  const w = area.xMax - area.xMin;
  const h = area.yMax - area.yMin;
  const xMin = Math.round(clamp(area.xMin + dx, 0, Math.max(0, width - w)));
  const yMin = Math.round(clamp(area.yMin + dy, 0, Math.max(0, height - h)));
  return { xMin, xMax: xMin + w, yMin, yMax: yMin + h };
}

// The area with the edges the handle holds moved by (dx, dy); never smaller than the minimum and
// never outside the frame.
export function resizeArea(
  area: SubtitleArea,
  handle: Handle,
  dx: number,
  dy: number,
  width: number,
  height: number,
): SubtitleArea {
  let { xMin, xMax, yMin, yMax } = area;
  if (handle.includes('w')) xMin = clamp(xMin + dx, 0, xMax - MIN_AREA_PX);
  if (handle.includes('e')) xMax = clamp(xMax + dx, xMin + MIN_AREA_PX, width);
  if (handle.includes('n')) yMin = clamp(yMin + dy, 0, yMax - MIN_AREA_PX);
  if (handle.includes('s')) yMax = clamp(yMax + dy, yMin + MIN_AREA_PX, height);
  return { xMin: Math.round(xMin), xMax: Math.round(xMax), yMin: Math.round(yMin), yMax: Math.round(yMax) };
}

export function sameAreas(a: SubtitleArea[], b: SubtitleArea[]): boolean {
  return (
    a.length === b.length &&
    a.every((x, i) => x.xMin === b[i].xMin && x.xMax === b[i].xMax && x.yMin === b[i].yMin && x.yMax === b[i].yMax)
  );
}
