// The lip-sync result's subtitle box shows its line as the lip-sync export burns it: the export's
// face for the line (narrowed from its default face), bold, at the box's size scaled from a
// 1080-line frame to the video's frame and truncated, spanning the face's ascent and descent as
// libass sizes faces, the export's 2-pixel outline, in the lines the export writes for the box's
// width; all scaled to the picture shown.
import { act } from 'react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { domRoot } from '../../test/domRoot';

const bridge = vi.hoisted(() => ({ GetSubtitleFontFamily: vi.fn(), GetSubtitleBurnLines: vi.fn() }));
vi.mock('../../bridge/exportMethods', () => bridge);

import SubtitleBoxOverlay from './SubtitleBoxOverlay';
import { DEFAULT_BOX } from './logic';

const dom = domRoot();

// Noto Sans CJK's ascent and descent at 1000 px (1160 + 288 of 1000 units), as a browser reads them.
beforeAll(() => {
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function () {
    return { font: '', measureText: () => ({ fontBoundingBoxAscent: 1160, fontBoundingBoxDescent: 288 }) } as never;
  });
});

beforeEach(() => {
  bridge.GetSubtitleFontFamily.mockReset().mockResolvedValue('Noto Sans CJK SC');
  bridge.GetSubtitleBurnLines.mockReset().mockResolvedValue(['改过的第一行，', '还有第二行']);
  dom.mount();
});

afterEach(() => dom.unmount());

describe('lip-sync subtitle box', () => {
  it.each([
    // frame, shown width, box size: burnt size, span on screen
    [[1280, 720], 640, 32, 21, 10.5],
    [[640, 360], 640, 32, 10, 10],
    [[1080, 1920], 405, 48, 85, 31.875],
  ])(
    'a %j frame shown %d wide, size %d: burnt at %d, shown over %d px',
    async (frame, shown, fontSize, burnt, span) => {
      const box = { ...DEFAULT_BOX, fontSize, width: 70 };
      const picture = {
        left: 0,
        top: 0,
        width: shown,
        height: (shown * frame[1]) / frame[0],
        frameWidth: frame[0],
        frameHeight: frame[1],
      };
      // A text of its own: the application's answers are kept for the page's lifetime.
      const text = `改过的第一行，还有第二行 ${frame.join('x')}`;
      await act(async () =>
        dom.root.render(<SubtitleBoxOverlay picture={picture} box={box} text={text} onChange={() => {}} />),
      );
      await act(() => new Promise((r) => setTimeout(r, 0)));
      const el = dom.container.querySelector<HTMLElement>('[data-testid="lipsync-subtitle-box-text"]')!;
      expect(bridge.GetSubtitleFontFamily).toHaveBeenCalledWith('Microsoft YaHei', text);
      expect(bridge.GetSubtitleBurnLines).toHaveBeenCalledWith(text, fontSize, 70, frame[0], frame[1]);
      expect(el.dataset.face).toBe('Noto Sans CJK SC');
      expect(Number(el.dataset.burntSize)).toBe(burnt);
      expect(el.style.fontFamily).toBe('"Noto Sans CJK SC"');
      expect(el.style.fontWeight).toBe('700');
      expect(parseFloat(el.style.lineHeight)).toBeCloseTo(span, 6);
      expect(parseFloat(el.style.fontSize)).toBeCloseTo((span * 1000) / 1448, 2);
      // The export's outline of 2 frame pixels, half of it under the letters; no shadow.
      expect(parseFloat(el.style.getPropertyValue('-webkit-text-stroke'))).toBeCloseTo((4 * shown) / frame[0], 6);
      expect(el.style.textShadow).toBe('none');
      expect(el.textContent).toBe('改过的第一行，\n还有第二行');
    },
  );
});
