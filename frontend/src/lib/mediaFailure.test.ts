import { describe, expect, it } from 'vitest';
import { MEDIA_FAILURE_ADVICE, describeMediaFailure, mediaUnreadable } from './mediaFailure';

describe('describeMediaFailure', () => {
  it.each([
    [
      'a tool dump gets the plain sentence and keeps the dump as detail',
      'failed to get video duration: exit status 1 ffprobe=[mov,mp4,m4a @ 0x558e12] moov atom not found /tmp/broken.mp4',
      MEDIA_FAILURE_ADVICE,
      true,
    ],
    [
      'a plain Chinese message is the sentence, its technical tail the detail',
      '所选文件不是视频（没有画面）: ffprobe found no video stream in /tmp/a.wav',
      '所选文件不是视频（没有画面）。',
      true,
    ],
    [
      'a plain Chinese message alone has no detail',
      '所选文件不是视频，请选择视频文件。',
      '所选文件不是视频，请选择视频文件。',
      false,
    ],
    ['Chinese with a path is not plain', '无法打开 /tmp/x.mp4', MEDIA_FAILURE_ADVICE, true],
    ['no error at all', undefined, MEDIA_FAILURE_ADVICE, false],
  ])('%s', (_name, error, sentence, hasDetail) => {
    const text = describeMediaFailure(error);
    expect(text.sentence).toBe(sentence);
    expect(text.sentence).not.toMatch(/ffprobe|0x|moov/);
    expect(text.detail !== '').toBe(hasDetail);
    if (hasDetail) expect(text.detail).toBe(error);
  });
});

describe('mediaUnreadable', () => {
  it.each([
    [{ status: 'failed', duration: 0 }, undefined, true],
    [{ status: 'media_ready', duration: 0 }, 'failed', true],
    [{ status: 'failed', duration: 20 }, undefined, false],
    [{ status: 'analyzed', duration: 20 }, 'completed', false],
  ])('%j with preparation %s', (project, prep, want) => {
    expect(mediaUnreadable(project, prep)).toBe(want);
  });
});
