import { describe, expect, it } from 'vitest';
import type { SubtitleItem } from '../types/models';
import cases from '../../../tests/fixtures/redub/cases.json';
import { linesToRedub, modifiedFlags, needsRedub } from './redub';

const base = {
  textOriginal: '你好',
  textTranslated: 'Hello',
  startTime: 1,
  endTime: 2,
  speakerId: 'S0',
  originalTextOriginal: '你好',
  originalTextTranslated: 'Hello',
  originalStartTime: 1,
  originalEndTime: 2,
  originalSpeakerId: 'S0',
  cloneAudioPath: '/p/clone.wav',
  needsRedub: false,
} as SubtitleItem;

describe('needs re-dubbing', () => {
  it.each<[string, Partial<SubtitleItem>, boolean]>([
    ['unchanged dubbed line', {}, false],
    ['marked line', { needsRedub: true, cloneAudioPath: '' }, true],
    ['edited translation', { textTranslated: 'Hi' }, true],
    ['moved start', { startTime: 1.2 }, true],
    ['other speaker', { speakerId: 'S1' }, true],
    ['edited but never dubbed', { textTranslated: 'Hi', cloneAudioPath: '' }, false],
    // A missing snapshot counts only against a value that is set.
    ['no snapshot, start at zero', { startTime: 0, originalStartTime: 0 }, false],
    ['no snapshot, start set', { originalStartTime: 0 }, true],
    ['no snapshot, empty speaker', { speakerId: '', originalSpeakerId: '' }, false],
  ])('%s', (_name, change, want) => {
    expect(needsRedub({ ...base, ...change })).toBe(want);
  });

  it('fills the five modified flags from the same comparison', () => {
    expect(modifiedFlags({ ...base, textOriginal: '您好', endTime: 2.5, originalSpeakerId: '' })).toEqual({
      textOriginalModified: true,
      textTranslatedModified: false,
      startTimeModified: false,
      endTimeModified: true,
      speakerModified: true,
    });
  });

  // The application reads the same table (tests/unit/subtitles/redub_rule_test.cpp) for the series
  // views: both must agree on every line.
  it.each(cases)('shared table: $name', ({ item, awaits }) => {
    expect(needsRedub(item as unknown as SubtitleItem)).toBe(awaits);
  });

  it('counts the spoken lines that need it, background music left out', () => {
    const lines = [base, { ...base, textTranslated: 'Hi' }, { ...base, needsRedub: true, isBgm: true }];
    expect(linesToRedub(lines)).toBe(1);
    expect(linesToRedub(null)).toBe(0);
  });
});
