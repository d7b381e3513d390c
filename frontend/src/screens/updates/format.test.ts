import { describe, expect, it } from 'vitest';
import { HARDWARE_BLOCKED_CHECK_TEXT, NO_BACKEND_UPDATE_TEXT, installRecordText, statusLine } from './format';

const GATE = '本地运行环境安装已阻止：未检测到可用的 NVIDIA CUDA 显卡，请检查显卡及驱动';

describe('update status line', () => {
  it.each([
    ['checking', '正在检查更新...', '', '正在检查更新...', ''],
    // A check refused for want of a backend neither claims to be checking nor shows the raw key.
    ['failed', '正在检查更新...', 'remoteServiceUrl 未配置', NO_BACKEND_UPDATE_TEXT, ''],
    ['failed', '正在检查更新...', '请求云端失败: timeout', '检查更新失败', '请求云端失败: timeout'],
    ['failed', '', 'HTTP 500: x', '检查更新失败', 'HTTP 500: x'],
    ['failed', '下载中（支持断点续传）...', 'sha mismatch', '升级失败', 'sha mismatch'],
    ['up-to-date', '', '', '已是最新版本', ''],
    // The hardware refusal of a check is no failed installation; of a download it is one.
    [
      'failed',
      '正在检查更新...',
      GATE,
      HARDWARE_BLOCKED_CHECK_TEXT,
      '未检测到可用的 NVIDIA CUDA 显卡，请检查显卡及驱动',
    ],
    ['failed', '下载中（支持断点续传）...', GATE, '升级失败', GATE],
  ])('%s with message %j and error %j', (status, message, error, text, detail) => {
    expect(statusLine({ status, message, error })).toEqual({ text, detail });
  });

  it('says before any check, or after a check, that the hardware gate refuses one; a failed download stays one', () => {
    const reason = '未检测到可用的 NVIDIA CUDA 显卡，请检查显卡及驱动';
    const blocked = { text: HARDWARE_BLOCKED_CHECK_TEXT, detail: reason };
    expect(statusLine({ status: 'idle', message: '', error: '' }, true, reason)).toEqual(blocked);
    expect(statusLine({ status: 'failed', message: '正在检查更新...', error: 'timeout' }, true, reason)).toEqual(
      blocked,
    );
    expect(statusLine({ status: 'failed', message: '下载中（支持断点续传）...', error: 'x' }, true, reason)).toEqual({
      text: '升级失败',
      detail: 'x',
    });
    expect(statusLine({ status: 'up-to-date', message: '', error: '' }, true, reason).text).toBe('已是最新版本');
    // Without a backend that is what stops it first.
    expect(statusLine({ status: 'idle', message: '', error: '' }, false, reason).text).toBe(NO_BACKEND_UPDATE_TEXT);
  });

  it('says before any check that none can be made without a backend', () => {
    const idle = { status: 'idle', message: '', error: '' };
    expect(statusLine(idle, false)).toEqual({ text: NO_BACKEND_UPDATE_TEXT, detail: '' });
    expect(statusLine(idle, null)).toEqual({ text: '尚未检查更新', detail: '' });
    expect(statusLine(idle, true)).toEqual({ text: '尚未检查更新', detail: '' });
  });
});

describe('install record of the local AI server', () => {
  it.each([
    [null, false, '未安装'],
    [{ version: '0.0.0', buildNumber: 0 }, false, '未安装'],
    [{ version: '0.0.0', buildNumber: 0 }, true, '无安装记录'],
    [{ version: '2.0.0', buildNumber: 200 }, false, '2.0.0 (build 200)'],
  ])('%j, running %s: %s', (record, running, text) => {
    expect(installRecordText(record, running)).toBe(text);
  });
});
