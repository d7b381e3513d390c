import { describe, expect, it } from 'vitest';
import { NO_BACKEND_UPDATE_TEXT, statusLine } from './format';

describe('update status line', () => {
  it.each([
    ['checking', '正在检查更新...', '', '正在检查更新...', ''],
    // A check refused for want of a backend neither claims to be checking nor shows the raw key.
    ['failed', '正在检查更新...', 'remoteServiceUrl 未配置', NO_BACKEND_UPDATE_TEXT, ''],
    ['failed', '正在检查更新...', '请求云端失败: timeout', '检查更新失败', '请求云端失败: timeout'],
    ['failed', '', 'HTTP 500: x', '检查更新失败', 'HTTP 500: x'],
    ['failed', '下载中（支持断点续传）...', 'sha mismatch', '升级失败', 'sha mismatch'],
    ['up-to-date', '', '', '已是最新版本', ''],
  ])('%s with message %j and error %j', (status, message, error, text, detail) => {
    expect(statusLine({ status, message, error })).toEqual({ text, detail });
  });
});
