// The editor's preview draws a line as the export burns it: the export's one face for the line,
// bold, at the burnt size, the black outline of the border width scaled to the picture, no shadow,
// in the lines the export writes.
import { act } from 'react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { domRoot } from '../../test/domRoot';
import burnCases from '../../../../tests/fixtures/subtitles/burn_lines.json';

const bridge = vi.hoisted(() => ({
  GetSubtitleFontFamily: vi.fn(),
  GetSubtitleBurnLines: vi.fn(),
  UpdateAllSubtitlesStyle: vi.fn(),
}));
vi.mock('../../bridge/exportMethods', () => bridge);
vi.mock('../../bridge/subtitleMethods', () => bridge);

import { SubtitleOverlay } from './SubtitleOverlay';
import { burnTextStyle, cssFontFamily } from './burnLook';
import { transportStore } from '../../playback/transportStore';
import type { Project, SubtitleItem } from '../../types/models';

const dom = domRoot();

// The faces' ascent and descent at 1000 px as a browser reads them: Noto Sans CJK (1160 + 288 of
// 1000 units), Liberation Sans for Arial (1854 + 434 of 2048).
beforeAll(() => {
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function () {
    const ctx = {
      font: '',
      measureText: () =>
        ctx.font.includes('CJK')
          ? { fontBoundingBoxAscent: 1160, fontBoundingBoxDescent: 288 }
          : { fontBoundingBoxAscent: 905.27, fontBoundingBoxDescent: 211.91 },
    };
    return ctx as never;
  });
});

const line = (id: string, text: string, style: Partial<SubtitleItem['style']>): SubtitleItem =>
  ({ id, startTime: 0, endTime: 5, textTranslated: text, isBgm: false, style }) as SubtitleItem;

beforeEach(() => {
  bridge.GetSubtitleFontFamily.mockReset();
  bridge.GetSubtitleBurnLines.mockReset();
  bridge.GetSubtitleBurnLines.mockImplementation(async (text: string) => text.split('\n'));
  transportStore.setState({ currentTime: 1 });
  dom.mount();
});

afterEach(() => {
  dom.unmount();
});

// A 1280 × 720 frame shown at half size unless told.
async function draw(subtitles: SubtitleItem[], frame = { w: 1280, h: 720 }, shown = { w: 640, h: 360 }) {
  const project = { id: 'p1', subtitles } as Project;
  await act(async () =>
    dom.root.render(
      <SubtitleOverlay
        project={project}
        rect={{ left: 0, top: 0, width: shown.w, height: shown.h }}
        frameWidth={frame.w}
        frameHeight={frame.h}
        removalRunning={false}
        areas={[]}
        selectedId=""
      />,
    ),
  );
  await act(() => new Promise((r) => setTimeout(r, 0)));
  return [...dom.container.querySelectorAll<HTMLElement>('[data-testid="overlay-text"]')];
}

describe('subtitle preview', () => {
  it("draws a Chinese line in the one face the export picks, bold, with the export's outline", async () => {
    bridge.GetSubtitleFontFamily.mockResolvedValue('Noto Sans CJK SC');
    const [text] = await draw([line('a', '今天 2026 年', { fontFamily: 'Arial', fontSize: 24 })]);
    expect(bridge.GetSubtitleFontFamily).toHaveBeenCalledWith('Arial', '今天 2026 年');
    expect(text.dataset.face).toBe('Noto Sans CJK SC');
    expect(text.style.fontFamily).toBe('"Noto Sans CJK SC"');
    expect(text.style.fontWeight).toBe('700');
    expect(text.style.textShadow).toBe('none');
    expect(text.style.getPropertyValue('paint-order')).toBe('stroke fill');
  });

  it("asks for the first line's face when a line has none, and outlines by the line's own border", async () => {
    bridge.GetSubtitleFontFamily.mockImplementation(async (preferred: string) => preferred);
    const texts = await draw([
      line('a', 'first', { fontFamily: 'sans-serif' }),
      { ...line('b', 'second', { borderWidth: 4 }), startTime: 0.5 },
    ]);
    expect(bridge.GetSubtitleFontFamily.mock.calls).toEqual([
      ['sans-serif', 'first'],
      ['sans-serif', 'second'],
    ]);
    expect(texts.map((t) => t.style.fontFamily)).toEqual(['sans-serif', 'sans-serif']);
    // 2 (the export's) and 4 frame pixels, the picture at half size.
    expect(texts.map((t) => t.style.getPropertyValue('-webkit-text-stroke'))).toEqual(['2px #000', '4px #000']);
  });

  // The export writes the size scaled by the frame height / 1080, truncated (the \\fs of the
  // subtitle script, whose resolution is the frame's), and libass makes the face's ascent plus
  // descent span it. The preview shows that span scaled to the picture, whatever the frame's
  // size and orientation; a line without a size of its own takes the first line's.
  it.each([
    // frame, shown at, first line's size, line's size, \fs burnt, span on screen, face
    [[640, 360], [640, 360], 36, 36, 12, 12, 'Noto Sans CJK SC'],
    [[640, 360], [1280, 720], 36, 0, 12, 24, 'Noto Sans CJK SC'],
    [[1920, 1080], [960, 540], 24, 48, 48, 24, 'Noto Sans CJK SC'],
    [[1080, 1920], [405, 720], 36, 36, 64, 24, 'Noto Sans CJK SC'],
    [[1080, 1920], [1080, 1920], 24, 24, 42, 42, 'Arial'],
  ])(
    'a %j frame shown at %j: size %d/%d burns at %d, shown over %d px',
    async (frame, shown, first, own, burnt, span, face) => {
      bridge.GetSubtitleFontFamily.mockResolvedValue(face);
      const texts = await draw(
        [
          line('a', 'first', { fontFamily: 'Arial', fontSize: first }),
          {
            ...line('b', face === 'Arial' ? 'Subtitles' : '字幕', { fontFamily: 'Arial', fontSize: own }),
            startTime: 0.5,
          },
        ],
        { w: frame[0], h: frame[1] },
        { w: shown[0], h: shown[1] },
      );
      const text = texts[1];
      expect(text.dataset.face).toBe(face);
      expect(Number(text.dataset.burntSize)).toBe(burnt);
      expect(parseFloat(text.style.lineHeight)).toBeCloseTo(span, 6);
      const emPerSpan = face === 'Arial' ? 2048 / 2288 : 1000 / 1448;
      expect(parseFloat(text.style.fontSize)).toBeCloseTo(span * emPerSpan, 2);
    },
  );

  it('outlines at the border width in pixels of the frame, scaled to the picture', () => {
    // The export's default border (2 frame pixels) on a picture shown at half size: a 2 px stroke,
    // half of it under the letters.
    expect(burnTextStyle('Arial', 2, 16, 0.5)).toMatchObject({
      fontFamily: '"Arial"',
      fontWeight: 700,
      WebkitTextStroke: '2px #000',
      paintOrder: 'stroke fill',
    });
    expect(burnTextStyle('Arial', 0, 16, 0.5).WebkitTextStroke).toBeUndefined();
    expect(cssFontFamily('Evil" Face')).toBe('"Evil\\" Face"');
  });

  // The lines of the table the export's burn is checked against (ASSBurn.LinesBreakWhereTheSharedTableSays):
  // the preview asks for a line's lines with its text, its size and width as the export reads
  // them, and its frame; it draws the answer line by line and wraps nothing itself. (Where libass
  // wraps a written line again, the page measures the face: the editor's journey checks that.)
  it.each(burnCases.map((c) => [c.name, c] as const))('%s: drawn in the lines the export writes', async (_, c) => {
    bridge.GetSubtitleFontFamily.mockImplementation(async (preferred: string) => preferred);
    bridge.GetSubtitleBurnLines.mockImplementation(
      async (text: string, size: number, width: number, w: number, h: number) => {
        const asked = JSON.stringify([text, size, width, w, h]);
        // A line without a width of its own is burnt 50 per cent of the frame wide.
        const wanted = JSON.stringify([c.text, c.fontSize, c.width || 50, c.frame[0], c.frame[1]]);
        if (asked !== wanted) throw `asked ${asked}, the export reads ${wanted}`;
        return c.lines;
      },
    );
    const style = { fontFamily: 'Arial', fontSize: c.fontSize, ...(c.width ? { width: c.width } : {}) };
    const [text] = await draw([line('a', c.text, style)], { w: c.frame[0], h: c.frame[1] });
    expect(bridge.GetSubtitleBurnLines).toHaveBeenCalled();
    expect(text.textContent?.split('\n')).toEqual(c.lines);
    expect(text.className).toContain('whitespace-pre');
    expect(text.className).not.toContain('whitespace-pre-wrap');
  });

  it('keeps the lines it has for a line while the lines for its new width are asked', async () => {
    let answer: (lines: string[]) => void = () => {};
    bridge.GetSubtitleFontFamily.mockImplementation(async (preferred: string) => preferred);
    bridge.GetSubtitleBurnLines.mockImplementation(async (_text: string, _s: number, width: number) =>
      width === 50 ? ['one two', 'three'] : new Promise<string[]>((r) => (answer = r)),
    );
    const [first] = await draw([line('a', 'one two three', { fontSize: 24, width: 50 })]);
    expect(first.textContent).toBe('one two\nthree');
    const [narrower] = await draw([line('a', 'one two three', { fontSize: 24, width: 30 })]);
    expect(narrower.textContent).toBe('one two\nthree');
    await act(async () => answer(['one', 'two', 'three']));
    expect(narrower.textContent).toBe('one\ntwo\nthree');
    // Another text is never shown in the lines of the last one.
    const [other] = await draw([line('a', 'four five', { fontSize: 24, width: 20 })]);
    expect(other.textContent).toBe('four five');
  });
});
