// How an export burns a line into the picture (the ASS writer of the application): the line's face,
// else the export's (the first line's, else Arial), narrowed to one installed face for the whole
// line; bold; the line's font size, else the export's (24), given for a 1080-line frame; a black
// outline of the line's border width, else the export's (2), in pixels of the frame; no shadow. The
// editor's preview draws its lines the same way.
import { useEffect, useState, type CSSProperties } from 'react';
import { GetSubtitleFontFamily } from '../../bridge/exportMethods';
import type { SubtitleStyle } from '../../types/models';
import { exportSubtitleStyle } from '../export/exportLogic';

export interface BurnLook {
  // The face asked for; the export narrows it to the installed face that draws the whole line.
  preferred: string;
  // Outline width in pixels of the frame.
  border: number;
  // Font size for a 1080-line frame.
  size: number;
}

export function burnLook(
  style: Partial<SubtitleStyle> | undefined,
  firstStyle: Partial<SubtitleStyle> | undefined,
): BurnLook {
  const defaults = exportSubtitleStyle(firstStyle);
  return {
    preferred: style?.fontFamily || defaults.fontFamily || 'Arial',
    border: style?.borderWidth && style.borderWidth > 0 ? style.borderWidth : defaults.borderWidth,
    size: style?.fontSize && style.fontSize >= 1 ? style.fontSize : defaults.fontSize,
  };
}

// The frame the export writes its subtitle script for: the video's, 1920 × 1080 when unknown.
export function burnFrame(width: number, height: number): { width: number; height: number } {
  return width > 0 && height > 0 ? { width, height } : { width: 1920, height: 1080 };
}

// The font size the export burns, in pixels of the frame: the size is scaled from a 1080-line
// frame and truncated, and the script's resolution is the frame's own, so libass draws that
// number as it stands, for any width and orientation.
export function burntFontSize(size: number, frameWidth: number, frameHeight: number): number {
  return Math.trunc((size * burnFrame(frameWidth, frameHeight).height) / 1080);
}

// libass makes a face's ascent plus descent span the font size, where CSS makes the em span it; a
// CJK face reaches about 1.45 em, Arial 1.12. The em per pixel of that span for `face`, as the
// page's text engine reads the face (the common faces carry the same ascent and descent in the
// tables either reads); 1 where the page cannot measure.
const spans = new Map<string, number>();

export function emPerSpan(face: string): number {
  let ratio = spans.get(face);
  if (ratio !== undefined) return ratio;
  ratio = 1;
  try {
    const ctx = document.createElement('canvas').getContext('2d');
    if (ctx) {
      ctx.font = `700 1000px ${cssFontFamily(face)}`;
      const m = ctx.measureText('Hg');
      const span = m.fontBoundingBoxAscent + m.fontBoundingBoxDescent;
      if (Number.isFinite(span) && span > 0) ratio = 1000 / span;
    }
  } catch (e) {
    console.warn('[Subtitles] metrics of the face unknown', face, e);
  }
  if (spans.size > 200) spans.clear();
  spans.set(face, ratio);
  return ratio;
}

const GENERIC = new Set(['serif', 'sans-serif', 'monospace', 'cursive', 'fantasy', 'system-ui']);

// A face name as a CSS font-family value: generic families stay keywords, others are quoted.
export function cssFontFamily(face: string): string {
  if (GENERIC.has(face.toLowerCase())) return face;
  return `"${face.replace(/["\\]/g, '\\$&')}"`;
}

// The text's style on screen, `size` being the burnt font size in pixels of the frame and `scale`
// screen pixels per frame pixel: the face's ascent and descent span the size, and so does a line,
// as libass spaces its lines. The outline is drawn under the letters (paint-order), so half the
// stroke shows outside them, as the burnt outline does.
export function burnTextStyle(face: string, border: number, size: number, scale: number): CSSProperties {
  const stroke = Math.max(0, border) * 2 * scale;
  const span = size * scale;
  return {
    fontFamily: cssFontFamily(face),
    fontSize: `${span * emPerSpan(face)}px`,
    lineHeight: `${span}px`,
    fontWeight: 700,
    WebkitTextStroke: stroke > 0 ? `${stroke}px #000` : undefined,
    paintOrder: 'stroke fill',
    textShadow: 'none',
  };
}

// The faces the application already named, by preferred face and text.
const faces = new Map<string, string>();
const asked = new Map<string, Promise<string>>();

function faceKey(preferred: string, text: string): string {
  return `${preferred}\u0000${text}`;
}

// The face the export burns `text` in; the preferred face until the application has answered (and
// when it cannot say).
export function useBurnFace(preferred: string, text: string): string {
  const key = faceKey(preferred, text);
  const [, answered] = useState(0);
  useEffect(() => {
    if (faces.has(key) || !text) return;
    let current = true;
    let question = asked.get(key);
    if (!question) {
      question = GetSubtitleFontFamily(preferred, text).then(
        (face) => face || preferred,
        (e) => {
          console.warn('[Subtitles] face of the burnt line unknown', e);
          return preferred;
        },
      );
      asked.set(key, question);
    }
    void question.then((face) => {
      if (faces.size > 2000) faces.clear();
      faces.set(key, face);
      asked.delete(key);
      if (current) answered((n) => n + 1);
    });
    return () => {
      current = false;
    };
  }, [key, preferred, text]);
  return faces.get(key) ?? preferred;
}
