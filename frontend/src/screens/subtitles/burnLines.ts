// Where an export breaks a subtitle line, so that the previews break it in the same places. Two
// steps, as in the burn: the application writes the line already wrapped by its own rule (asked of
// it here, not restated), then libass, drawing the written file, wraps a written line again only
// where it is wider than the frame less the style's margins: at the last space before that edge,
// without balancing the lines (WrapStyle 1), and it draws no space at either end of a line.
import { useEffect, useMemo, useState } from 'react';
import { GetSubtitleBurnLines } from '../../bridge/exportMethods';
import { burnFrame, cssFontFamily, emPerSpan } from './burnLook';

// The style's left and right margins the export writes (10 frame pixels each).
export const BURN_SIDE_MARGINS = 20;

// The text's own lines, as the export splits them before wrapping.
export function ownLines(text: string): string[] {
  return text.split(/\r\n|\r|\n/);
}

const answers = new Map<string, string[]>();
const asked = new Map<string, Promise<string[]>>();

// The lines the export writes for `text`: `fontSize` for a 1080-line frame (the line's own, else
// the export's), `width` in per cent of the frame. Until the application has answered, the lines
// last answered for the same text (while the box is resized), else the text's own lines.
export function useWrittenLines(
  text: string,
  fontSize: number,
  width: number,
  frameWidth: number,
  frameHeight: number,
): string[] {
  const frame = burnFrame(frameWidth, frameHeight);
  const key = JSON.stringify([text, fontSize, width, frame.width, frame.height]);
  const [held, hold] = useState<{ text: string; lines: string[] } | null>(null);
  useEffect(() => {
    if (!text) return;
    const known = answers.get(key);
    if (known) {
      hold({ text, lines: known });
      return;
    }
    let current = true;
    let question = asked.get(key);
    if (!question) {
      question = GetSubtitleBurnLines(text, fontSize, width, frame.width, frame.height).then(
        (lines) => (Array.isArray(lines) && lines.length > 0 ? lines : ownLines(text)),
        (e) => {
          console.warn('[Subtitles] line breaks of the burnt line unknown', e);
          return ownLines(text);
        },
      );
      asked.set(key, question);
    }
    void question.then((lines) => {
      if (answers.size > 2000) answers.clear();
      answers.set(key, lines);
      asked.delete(key);
      if (current) hold({ text, lines });
    });
    return () => {
      current = false;
    };
  }, [key, text, fontSize, width, frame.width, frame.height]);
  return answers.get(key) ?? (held && held.text === text ? held.lines : ownLines(text));
}

const trimSpaces = (s: string) => s.replace(/^ +| +$/g, '');

// The lines libass draws for the written ones. A line whose width (`measure`, in pixels of the
// frame) reaches `maxWidth` is broken at its last space before the character at which it does,
// again for the rest; a line without such a space runs on until one follows.
export function libassLines(written: string[], measure: (s: string) => number, maxWidth: number): string[] {
  const out: string[] = [];
  for (const line of written) {
    if (!(maxWidth > 0) || measure(line) < maxWidth) {
      out.push(trimSpaces(line));
      continue;
    }
    const chars = Array.from(line);
    let start = 0;
    let lastSpace = -1;
    for (let i = 0; i < chars.length; i++) {
      if (chars[i] === ' ') {
        lastSpace = i;
      } else if (lastSpace >= 0 && measure(chars.slice(start, i + 1).join('')) >= maxWidth) {
        out.push(trimSpaces(chars.slice(start, lastSpace).join('')));
        start = lastSpace + 1;
        lastSpace = -1;
      }
    }
    out.push(trimSpaces(chars.slice(start).join('')));
  }
  return out;
}

let canvas: CanvasRenderingContext2D | null | undefined;

// The advance of a piece of text in `face`, bold, at the burnt size `size` (pixels of the frame,
// spanning the face's ascent and descent as libass sizes it); 0 where the page cannot measure.
export function burntWidth(face: string, size: number): (s: string) => number {
  if (canvas === undefined) {
    try {
      canvas = document.createElement('canvas').getContext('2d');
    } catch (e) {
      console.warn('[Subtitles] text cannot be measured', e);
      canvas = null;
    }
  }
  const ctx = canvas;
  if (!ctx) return () => 0;
  const font = `700 ${size * emPerSpan(face)}px ${cssFontFamily(face)}`;
  return (s) => {
    ctx.font = font;
    const w = ctx.measureText(s).width;
    return Number.isFinite(w) ? w : 0;
  };
}

// The lines a subtitle is burnt in: written by the export, then as libass wraps them in the frame.
export function useBurntLines(
  text: string,
  face: string,
  fontSize: number,
  burntSize: number,
  width: number,
  frameWidth: number,
  frameHeight: number,
): string[] {
  const written = useWrittenLines(text, fontSize, width, frameWidth, frameHeight);
  const frame = burnFrame(frameWidth, frameHeight);
  return useMemo(
    () => libassLines(written, burntWidth(face, burntSize), frame.width - BURN_SIDE_MARGINS),
    [written, face, burntSize, frame.width],
  );
}
