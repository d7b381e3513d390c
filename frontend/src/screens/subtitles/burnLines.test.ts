// libass's own wrap of the lines an export writes: only a line that reaches the frame's width less
// the margins is broken, at its last space before the character that reaches it, with no
// balancing; spaces at either end of a line are not drawn.
import { describe, expect, it } from 'vitest';
import { libassLines } from './burnLines';

// Ten pixels a character.
const measure = (s: string) => Array.from(s).length * 10;

describe('libass wrapping of the written lines', () => {
  it.each([
    ['a line narrower than the width stays whole', ['aaa bbb'], 100, ['aaa bbb']],
    ['a line exactly as wide as the width is broken', ['aaaa bbbbb'], 100, ['aaaa', 'bbbbb']],
    ['at the last space before the edge, not balanced', ['aa bb cc dd ee ff'], 120, ['aa bb cc dd', 'ee ff']],
    ['again for the rest', ['aa bb cc dd ee ff gg hh'], 60, ['aa bb', 'cc dd', 'ee ff', 'gg hh']],
    ['a word wider than the line runs on to the next space', ['aaaaaaaaaaaa bb cc'], 60, ['aaaaaaaaaaaa', 'bb cc']],
    ['without a space the line is never broken', ['字幕字幕字幕字幕字幕'], 50, ['字幕字幕字幕字幕字幕']],
    ['each written line by itself', ['aa bb', 'cc dd ee ff'], 90, ['aa bb', 'cc dd ee', 'ff']],
    ['spaces at the ends are not drawn', ['  aa bb  ', ' cc '], 200, ['aa bb', 'cc']],
    ['spaces at a break are not drawn', ['aa   bb cc'], 60, ['aa', 'bb cc']],
    ['an unknown width breaks nothing', ['aa bb cc dd'], 0, ['aa bb cc dd']],
  ])('%s', (_, written, width, drawn) => {
    expect(libassLines(written, measure, width)).toEqual(drawn);
  });
});
