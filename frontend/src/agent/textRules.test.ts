import { describe, expect, it } from 'vitest';
import { isContinuationPhrase } from './continuation';
import cases from '../../../tests/fixtures/secret_scrub/cases.json';
import { redactPaths, scrubSecrets } from './redact';

describe('isContinuationPhrase', () => {
  it.each([
    ['继续', true],
    ['  请直接继续当前任务！ ', true],
    ['重试一下。', true],
    ['请再试一次!', true],
    ['直接重试上次任务', true],
    ['继续看看', true],
    ['RESUME', true],
    ['继续上次未完成的视频处理任务', true],
    ['继续上次未完成视频生成任务', true],
    ['继续上次未完成任务', true],
    // Anything more goes to the model.
    ['继续，但是换成日语', false],
    ['继续当前任务吧', false],
    ['请请继续', false],
    ['resume now', false],
    ['继续。。', false],
    ['', false],
  ])('%j → %s', (text, expected) => {
    expect(isContinuationPhrase(text)).toBe(expected);
  });
});

describe('redactPaths', () => {
  it.each([
    ['已附加视频文件路径：C:\\Users\\王\\Videos\\第1集.mp4', '已附加视频文件路径：[file:第1集.mp4]'],
    ['处理 D:/剧集/S01 里的视频', '处理 [file:S01] 里的视频'],
    ['/home/user/a b.mp4', '[file:a] b.mp4'],
    ['look at /srv/media/\nnext', 'look at [file:media]\nnext'],
    ['root is /', 'root is [file]'],
    ['drive C:\\ only', 'drive [file] only'],
    // Not absolute paths: relative paths, fractions, addresses.
    ['a/b and 1/2 and https://example.com/x', 'a/b and 1/2 and https://example.com/x'],
  ])('%j', (text, expected) => {
    expect(redactPaths(text)).toBe(expected);
  });
});

describe('scrubSecrets', () => {
  it('hides a known token by its value besides the forms of the rule', () => {
    const token = 'f00dfeedf00dfeedf00d';
    expect(
      scrubSecrets(`401 token ${token} refused; Authorization: Bearer sk-live-123 at http://h/x?key=abc&x=1`, [token]),
    ).toBe('401 token *** refused; Authorization: Bearer *** at http://h/x?key=***&x=1');
  });

  // The application's log writer and error texts follow the same table (secret_scrub_test.cpp).
  it.each(cases.map((c) => [c.text, c.scrubbed ?? c.text]))('%j', (text, expected) => {
    expect(scrubSecrets(text)).toBe(expected);
    expect(scrubSecrets(expected)).toBe(expected);
  });
});
