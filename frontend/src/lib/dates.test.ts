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

  it('follows the locale, to the minute, 24-hour', () => {
    const iso = '2026-03-04T15:06:07';
    expect(formatListDate(iso, '-', 'zh-CN')).toBe('2026/03/04 15:06');
    expect(formatListDate(iso, '-', 'en-GB')).toBe('04/03/2026, 15:06');
    expect(formatListDate('', '-')).toBe('-');
    expect(formatListDate('nonsense', '')).toBe('');
    // What WebKit reports under LANG=C is no language tag; the list still shows its dates.
    expect(formatListDate(iso, '-', 'c')).toBe(formatListDate(iso, '-', undefined));
  });
});
