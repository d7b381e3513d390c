// The editor's preview draws a line as the export burns it: the export's one face for the line,
// bold, the black outline of the border width scaled to the picture, no shadow.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { domRoot } from '../../test/domRoot';

const bridge = vi.hoisted(() => ({ GetSubtitleFontFamily: vi.fn(), UpdateAllSubtitlesStyle: vi.fn() }));
vi.mock('../../bridge/exportMethods', () => bridge);
vi.mock('../../bridge/subtitleMethods', () => bridge);

import { SubtitleOverlay } from './SubtitleOverlay';
import { burnTextStyle, cssFontFamily } from './burnLook';
import { transportStore } from '../../playback/transportStore';
import type { Project, SubtitleItem } from '../../types/models';

const dom = domRoot();

const line = (id: string, text: string, style: Partial<SubtitleItem['style']>): SubtitleItem =>
  ({ id, startTime: 0, endTime: 5, textTranslated: text, isBgm: false, style }) as SubtitleItem;

beforeEach(() => {
  bridge.GetSubtitleFontFamily.mockReset();
  transportStore.setState({ currentTime: 1 });
  dom.mount();
});

afterEach(() => {
  dom.unmount();
});

async function draw(subtitles: SubtitleItem[]) {
  const project = { id: 'p1', subtitles } as Project;
  // A 1280 × 720 frame shown at half size.
  await act(async () =>
    dom.root.render(
      <SubtitleOverlay
        project={project}
        rect={{ left: 0, top: 0, width: 640, height: 360 }}
        frameWidth={1280}
        frameHeight={720}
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

  it('outlines at the border width in pixels of the frame, scaled to the picture', () => {
    // The export's default border (2 frame pixels) on a picture shown at half size: a 2 px stroke,
    // half of it under the letters.
    expect(burnTextStyle('Arial', 2, 0.5)).toMatchObject({
      fontFamily: '"Arial"',
      fontWeight: 700,
      WebkitTextStroke: '2px #000',
      paintOrder: 'stroke fill',
    });
    expect(burnTextStyle('Arial', 0, 0.5).WebkitTextStroke).toBeUndefined();
    expect(cssFontFamily('Evil" Face')).toBe('"Evil\\" Face"');
  });
});
