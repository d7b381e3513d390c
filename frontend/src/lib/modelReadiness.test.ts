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

  it('keeps the reply for the details, cut to 120 characters', () => {
    expect(cloneStatusDetail({ installed: true, model_name: 'qk-v01' })).toBe(
      '{"installed":true,"model_name":"qk-v01"}',
    );
    expect(cloneStatusDetail({ note: 'x'.repeat(300) })).toHaveLength(120);
  });
});
