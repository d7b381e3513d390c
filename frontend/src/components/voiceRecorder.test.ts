import { describe, expect, it } from 'vitest';
import { isSilent, levelPercent, pickRecorderMimeType, recordingExtension } from './voiceRecorder';
import { FAVORITE_PREFIX, MY_LIBRARY, buildCategories, favoriteEntry, filterVoices } from './voiceLibrary';
import { ToneCategory } from '../bridge/mirrors';

describe('recorder rules', () => {
  it('takes the first supported format in the fixed order, else the default', () => {
    const only =
      (...ok: string[]) =>
      (t: string) =>
        ok.includes(t);
    expect(pickRecorderMimeType(only('audio/mp4', 'audio/ogg;codecs=opus'))).toBe('audio/ogg;codecs=opus');
    expect(pickRecorderMimeType(only('audio/mp4'))).toBe('audio/mp4');
    expect(pickRecorderMimeType(only())).toBe('');
    expect(
      pickRecorderMimeType(() => {
        throw new Error('no');
      }),
    ).toBe('');
  });

  it.each([
    ['audio/ogg;codecs=opus', '.ogg'],
    ['audio/mp4', '.m4a'],
    ['audio/mp4;codecs=mp4a.40.2', '.m4a'],
    ['audio/webm;codecs=opus', '.webm'],
    ['', '.webm'],
  ])('a recording of type %j is handed on as %s', (type, ext) => {
    expect(recordingExtension(type)).toBe(ext);
  });

  it('scales the level bar by three and calls a peak of at most 0.001 silent', () => {
    expect(levelPercent(0.1)).toBeCloseTo(30);
    expect(levelPercent(0.5)).toBe(100);
    expect(levelPercent(Number.NaN)).toBe(0);
    expect(isSilent(0.001)).toBe(true);
    expect(isSilent(0.0011)).toBe(false);
  });
});

describe('picker voices', () => {
  const tones = [
    ToneCategory.createFrom({ category: '男声', voices: [{ id: 'm1', name: 'Deep Voice', path: 'tones/m1.wav' }] }),
    ToneCategory.createFrom({ category: '空', voices: [] }),
    ToneCategory.createFrom({ category: '女声', voices: [{ name: 'Bright', path: 'tones/f1.wav' }] }),
  ];
  const library = [
    { id: 'u1', name: 'my deep one', path: '/lib/u1.wav', sourceTag: 'upload', createdAt: '' },
    { id: 'u2', name: 'Deep Voice', path: '/lib/u2.wav', sourceTag: FAVORITE_PREFIX + 'm1', createdAt: '' },
  ];

  it('lists the library first and leaves out empty built-in categories', () => {
    const cats = buildCategories(library, tones);
    expect(cats.map((c) => c.name)).toEqual([MY_LIBRARY, '男声', '女声']);
    // A built-in voice without an id is known by its path.
    expect(cats[2].voices[0].id).toBe('tones/f1.wav');
  });

  it('filters every category by name ignoring case', () => {
    const cats = buildCategories(library, tones);
    expect(filterVoices(cats, 'DEEP').map((v) => `${v.category}/${v.id}`)).toEqual([
      `${MY_LIBRARY}/u1`,
      `${MY_LIBRARY}/u2`,
      '男声/m1',
    ]);
    expect(filterVoices(cats, '  ')).toEqual([]);
  });

  it('finds the marker that stars a built-in voice', () => {
    expect(favoriteEntry(library, 'm1')?.id).toBe('u2');
    expect(favoriteEntry(library, 'tones/f1.wav')).toBeUndefined();
    expect(favoriteEntry(library, '')).toBeUndefined();
  });
});
