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

import SubtitleBoxOverlay, { CONTROLS_STRIP_PX, playerSize } from './SubtitleBoxOverlay';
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

  // At the largest size the lines need more than the box's height: the box grows about its centre,
  // within the picture, until its lines and the handles' room fit; a box that holds them stays.
  it.each([
    // lines, font size, box y and height -> the height the box needs (per cent of the picture)
    [['第一行', '第二行', '第三行'], 72, 80, 16, true],
    [['一行'], 32, 80, 16, false],
  ])('%j at size %d in a box at %d%% of height %d%% (grows: %s)', async (lines, fontSize, y, height, grows) => {
    bridge.GetSubtitleBurnLines.mockReset().mockResolvedValue(lines);
    const onChange = vi.fn();
    const box = { ...DEFAULT_BOX, fontSize, y, height };
    const picture = { left: 0, top: 0, width: 640, height: 360, frameWidth: 1920, frameHeight: 1080 };
    await act(async () =>
      dom.root.render(
        <SubtitleBoxOverlay picture={picture} box={box} text={`${lines.join('')} ${fontSize}`} onChange={onChange} />,
      ),
    );
    await act(() => new Promise((r) => setTimeout(r, 0)));
    if (!grows) {
      expect(onChange).not.toHaveBeenCalled();
      return;
    }
    const grown = onChange.mock.calls.at(-1)![0];
    // Three lines of 72 frame pixels shown at a third of the frame, and 6 px of handle room above and below.
    const needed = ((3 * 72 * (640 / 1920) + 12) / 360) * 100;
    expect(grown.height).toBeCloseTo(needed, 6);
    expect(grown.y + grown.height).toBeLessThanOrEqual(100);
    expect(grown.y).toBeLessThan(y);
    expect({ x: grown.x, width: grown.width, fontSize: grown.fontSize }).toEqual({
      x: box.x,
      width: box.width,
      fontSize,
    });
  });
});

describe("the result's player", () => {
  it.each([
    // room width, highest picture, video frame -> player size (picture, then the control strip below it)
    [640, 360, [1920, 1080], { width: 640, height: 360 + CONTROLS_STRIP_PX }],
    [640, 360, [1080, 1920], { width: 202, height: 360 + CONTROLS_STRIP_PX }],
    [640, 360, [0, 0], { width: 640, height: 360 + CONTROLS_STRIP_PX }],
    [1920, 1032, [1920, 1080], { width: 1834, height: 1032 + CONTROLS_STRIP_PX }],
  ])('in %d×%d for a %j picture: %j', (width, maxHeight, frame, size) => {
    expect(playerSize(width, maxHeight, frame[0], frame[1])).toEqual(size);
  });
});
