import { describe, expect, it } from 'vitest';
import { modifiedText } from '../screens/video-generation/generationLogic';
import { createdDate } from '../screens/lipsync/LipSyncProjectList';
import { formatLocalTime } from '../screens/series/seriesLogic';
import { formatListDate } from './dates';

describe('list dates', () => {
  it('the series, lip-sync and generation lists show a moment the same way', () => {
    const iso = '2026-03-04T05:06:07Z';
    const one = formatListDate(iso);
    expect(formatLocalTime(iso)).toBe(one);
    expect(createdDate(iso)).toBe(one);
    expect(modifiedText(iso)).toBe(`修改于 ${one}`);
  });

  it('is written in the order of the interface, whatever language the browser reports', () => {
    const iso = '2026-12-16T21:40:07';
    // jsdom, like the headless browser, reports English (US).
    expect(navigator.language).toBe('en-US');
    expect(formatListDate(iso)).toBe('2026/12/16 21:40');
    expect(formatListDate('2026-03-04T00:06:07')).toBe('2026/03/04 00:06');
    expect(formatListDate('', '-')).toBe('-');
    expect(formatListDate('nonsense', '')).toBe('');
  });
});
