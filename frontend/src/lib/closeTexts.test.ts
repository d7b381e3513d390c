import { describe, expect, it } from 'vitest';
import { describeStopFailure, describeStopFailures, waitingLine } from './closeTexts';

describe('close failures said in one language', () => {
  it.each([
    [
      '数字人对口型服务：等待服务退出超时或已取消，客户端未退出（context deadline exceeded；最近结果：关闭请求返回 HTTP 500）',
      '数字人对口型服务：等待服务退出超时，客户端未退出（最近结果：关闭请求返回 HTTP 500）',
    ],
    [
      '视频翻译服务：等待服务退出超时或已取消，客户端未退出（context deadline exceeded；最近结果：dial tcp 127.0.0.1:11223: i/o timeout）',
      '视频翻译服务：等待服务退出超时，客户端未退出（最近结果：连接超时）',
    ],
    [
      '视频翻译服务：等待服务退出超时或已取消，客户端未退出（context canceled；最近结果：<nil>）',
      '视频翻译服务：等待服务退出已取消，客户端未退出',
    ],
    [
      '视频翻译服务：无法确认服务进程是否已退出：waitid: no child processes',
      '视频翻译服务：无法确认服务进程是否已退出',
    ],
    [
      '数字人对口型服务：关闭请求鉴权失败（HTTP 403），请检查本地服务授权配置',
      '数字人对口型服务：关闭请求鉴权失败（HTTP 403），请检查本地服务授权配置',
    ],
    ['视频翻译服务：本地服务地址无效', '视频翻译服务：本地服务地址无效'],
    ['无法提交关闭请求，客户端未退出：Failed to fetch', '无法提交关闭请求，客户端未退出：网络异常'],
    ['客户端正在退出', '客户端正在退出'],
  ])('%s', (raw, said) => {
    expect(describeStopFailure(raw)).toBe(said);
  });

  it('keeps one line per service', () => {
    const joined =
      '视频翻译服务：等待服务退出超时或已取消，客户端未退出（context deadline exceeded；最近结果：connection refused）\n' +
      '数字人对口型服务：关闭请求鉴权失败（HTTP 401），请检查本地服务授权配置';
    const lines = describeStopFailures(joined).split('\n');
    expect(lines).toHaveLength(2);
    for (const line of lines) expect(line.replace(/HTTP/g, '')).not.toMatch(/[A-Za-z]{3,}/);
  });
});

describe('what the stop is waiting for', () => {
  it('names the services still open and the time', () => {
    const services = { 数字人对口型服务: '服务已关闭', 视频翻译服务: '正在检查并关闭服务…' };
    expect(waitingLine(services, 35_400, 120_000)).toBe('正在等待视频翻译服务关闭，已等待 35 秒（最长 2 分钟）');
    expect(waitingLine({ a: '等待关闭…', b: '已发送关闭指令，正在等待资源释放和服务退出…' }, 61_000, 0)).toBe(
      '正在等待a、b关闭，已等待 1 分 1 秒',
    );
    expect(waitingLine({ a: '服务已关闭', b: '关闭未完成，请检查服务日志' }, 5000, 120_000)).toBe('');
  });
});
