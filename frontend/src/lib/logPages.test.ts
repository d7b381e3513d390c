import { describe, expect, it } from 'vitest';
import { LogPage } from '../bridge/mirrors';
import { MAX_COVERED_BYTES, addPage, boundPages, currentLogFile } from './logPages';

const page = (start: number, end: number, text: string, extra: Partial<LogPage> = {}) =>
  LogPage.createFrom({ start, end, text, size: end, ...extra });
const lines = (n: number, tag = 'l') => Array.from({ length: n }, (_, i) => `${tag}${i}\n`).join('');

describe('adding pages', () => {
  it('a tail page or a reset replaces the list', () => {
    const list = [page(0, 10, 'a\n'), page(10, 20, 'b\n')];
    expect(addPage(list, page(50, 60, 'c\n'), 'tail')).toEqual([page(50, 60, 'c\n')]);
    const reset = page(0, 5, 'r\n', { reset: true });
    expect(addPage(list, reset, 'after')).toEqual([reset]);
  });

  it('an empty after page changes nothing', () => {
    const list = [page(0, 10, 'a\n')];
    expect(addPage(list, page(10, 10, ''), 'after')).toBe(list);
  });

  it('an adjacent after page merges into the last non-empty page within the bounds', () => {
    const list = [page(0, 4, 'a\nb\n'), page(4, 4, '')];
    const merged = addPage(list, page(4, 6, 'c\n'), 'after');
    expect(merged[0]).toMatchObject({ start: 0, end: 6, text: 'a\nb\nc\n' });
  });

  it.each([
    ['a gap', page(0, 4, 'a\n'), page(5, 7, 'b\n')],
    ['more than one window together', page(0, 200000, 'a\n'), page(200000, 262145, 'b\n')],
    ['more than 200 pieces', page(0, 1000, lines(150)), page(1000, 2000, lines(60, 'm'))],
  ])('%s appends instead', (_n, first, next) => {
    const out = addPage([first], next, 'after');
    expect(out).toHaveLength(2);
    expect(out[1]).toBe(next);
  });

  it('a before page goes in front and the far end is dropped', () => {
    const list = Array.from({ length: 10 }, (_, i) => page(1000 + i * 10, 1010 + i * 10, `p${i}\n`));
    const out = addPage(list, page(990, 1000, 'older\n'), 'before');
    expect(out).toHaveLength(10);
    expect(out[0].text).toBe('older\n');
    expect(out[9].text).toBe('p8\n');
  });

  it('after reads drop from the front; at least one page stays', () => {
    const list = Array.from({ length: 10 }, (_, i) => page(i * 300, i * 300 + 10, `p${i}\n`));
    const out = addPage(list, page(5000, 5010, 'new\n'), 'after');
    expect(out).toHaveLength(10);
    expect(out[0].text).toBe('p1\n');
    expect(out[9].text).toBe('new\n');

    const huge = page(0, MAX_COVERED_BYTES + 5, 'x');
    expect(boundPages([huge], 'after')).toEqual([huge]);
    const two = boundPages([page(0, 600000, 'a'), page(600000, 1200000, 'b')], 'before');
    expect(two).toHaveLength(1);
    expect(two[0].text).toBe('a');
  });
});

describe('the current file', () => {
  const files = [
    { name: 'caption_worker_1.log', source: 'server' },
    { name: 'app-2026.log', source: 'client' },
    { name: 'server_2026.log', source: 'server' },
  ];
  it('prefers the newest server_ file for the server source; all counts every file; a pick wins', () => {
    expect(currentLogFile(files, 'server', '')).toBe('server_2026.log');
    expect(currentLogFile(files, 'all', '')).toBe('caption_worker_1.log');
    expect(currentLogFile(files, 'client', '')).toBe('app-2026.log');
    expect(currentLogFile(files, 'digital-human', '')).toBe('');
    expect(currentLogFile(files, 'client', 'x.log')).toBe('x.log');
  });
});
