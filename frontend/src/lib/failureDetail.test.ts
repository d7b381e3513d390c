import { describe, expect, it } from 'vitest';
import { splitFailureDetail } from './failureDetail';

describe('splitFailureDetail', () => {
  it.each([
    [
      'a sentence with its tool text',
      '运行时阶段，分镜 1：网页动画渲染环境尚未就绪。\n详情：hyperframes：download failed: 404 Not Found',
      {
        sentence: '运行时阶段，分镜 1：网页动画渲染环境尚未就绪。',
        detail: 'hyperframes：download failed: 404 Not Found',
      },
    ],
    ['a sentence alone', '视频生成失败', { sentence: '视频生成失败', detail: '' }],
    [
      'a tool text with a detail of its own keeps everything after the first mark',
      'a\n详情：b\n详情：c',
      { sentence: 'a', detail: 'b\n详情：c' },
    ],
    ['nothing', undefined, { sentence: '', detail: '' }],
  ])('%s', (_name, text, parts) => {
    expect(splitFailureDetail(text)).toEqual(parts);
  });
});
