import { describe, expect, it } from 'vitest';
import { cloneStatusDetail, cloneStatusText } from './modelReadiness';

describe('clone engine status', () => {
  it.each([
    [{ installed: true, model_name: 'qk-v01' }, '已安装，可以使用'],
    [{ installed: false, model_name: 'qk-v02' }, '未安装，可在「运行环境安装」中安装'],
    [{ ready: true }, '已安装，可以使用'],
    [{ model_name: 'qk-v03' }, '状态未知'],
    [null, '状态未知'],
  ])('%j reads as words', (status, text) => {
    expect(cloneStatusText(status)).toBe(text);
    expect(cloneStatusText(status)).not.toMatch(/[{}"]/);
  });

  it.each([
    ['the known fields in words', { installed: true, model_name: 'qk-v01' }, ['已安装：是', '模型：qk-v01']],
    ['an unknown field keeps its name', { installed: false, gpu: 'A10' }, ['已安装：否', 'gpu：A10']],
    [
      'a nested value is written out, cut',
      { extra: { note: 'x'.repeat(300) } },
      [`extra：{"note":"${'x'.repeat(111)}…`],
    ],
    ['nothing to show', {}, ['服务没有返回状态信息']],
    ['no record at all', 'oops', ['服务没有返回状态信息']],
  ])('the details: %s', (_name, status, lines) => {
    const detail = cloneStatusDetail(status);
    expect(detail).toEqual(lines);
  });

  it('shows no JSON of a flat reply', () => {
    expect(cloneStatusDetail({ installed: true, model_name: 'qk-v01', tgt_lang: '' }).join('\n')).not.toMatch(/[{}"]/);
  });
});
