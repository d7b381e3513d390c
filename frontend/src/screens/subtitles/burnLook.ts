// How an export burns a line into the picture (the ASS writer of the application): the line's face,
// else the export's (the first line's, else Arial), narrowed to one installed face for the whole
// line; bold; a black outline of the line's border width, else the export's (2), in pixels of the
// frame; no shadow. The editor's preview draws its lines the same way.
import { useEffect, useState, type CSSProperties } from 'react';
import { GetSubtitleFontFamily } from '../../bridge/exportMethods';
import type { SubtitleStyle } from '../../types/models';
import { exportSubtitleStyle } from '../export/exportLogic';

export interface BurnLook {
  // The face asked for; the export narrows it to the installed face that draws the whole line.
  preferred: string;
  // Outline width in pixels of the frame.
  border: number;
}

export function burnLook(
  style: Partial<SubtitleStyle> | undefined,
  firstStyle: Partial<SubtitleStyle> | undefined,
): BurnLook {
  const defaults = exportSubtitleStyle(firstStyle);
  return {
    preferred: style?.fontFamily || defaults.fontFamily || 'Arial',
    border: style?.borderWidth && style.borderWidth > 0 ? style.borderWidth : defaults.borderWidth,
  };
}

const GENERIC = new Set(['serif', 'sans-serif', 'monospace', 'cursive', 'fantasy', 'system-ui']);

// A face name as a CSS font-family value: generic families stay keywords, others are quoted.
export function cssFontFamily(face: string): string {
  if (GENERIC.has(face.toLowerCase())) return face;
  return `"${face.replace(/["\\]/g, '\\$&')}"`;
}

// The text's style on screen, `scale` being screen pixels per frame pixel. The outline is drawn
// under the letters (paint-order), so half the stroke shows outside them, as the burnt outline does.
export function burnTextStyle(face: string, border: number, scale: number): CSSProperties {
  const stroke = Math.max(0, border) * 2 * scale;
  return {
    fontFamily: cssFontFamily(face),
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
