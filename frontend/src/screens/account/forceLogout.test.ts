import { describe, expect, it } from 'vitest';
import { forceLogoutView } from './forceLogout';

describe('forced-logout dialog', () => {
  it.each([
    ['NETWORK_ERROR', '网络连接中断', '无法连接到服务器，请检查您的网络连接', '重新登录'],
    ['ACCOUNT_DISABLED', '账号已被禁用', '您的账号已被禁用，如有疑问请联系客服', '确定'],
    ['TOKEN_EXPIRED', '登录已过期', '您的登录状态已过期，请重新登录', '重新登录'],
    ['TOKEN_INVALID', '登录已过期', '您的登录状态已过期，请重新登录', '重新登录'],
    ['UNKNOWN', '连接已断开', '请重新登录后继续使用', '确定'],
    [undefined, '连接已断开', '请重新登录后继续使用', '确定'],
  ])('reason %s', (reason, title, description, button) => {
    expect(forceLogoutView(reason, '')).toEqual({ tone: expect.any(String), title, description, button, detail: '' });
  });

  it("shows the backend's message below the description when it says something else", () => {
    expect(forceLogoutView('ACCOUNT_DISABLED', '账号已被禁用，请联系客服').detail).toBe('账号已被禁用，请联系客服');
    expect(forceLogoutView('TOKEN_EXPIRED', '登录已失效，请重新登录').detail).toBe('登录已失效，请重新登录');
    expect(forceLogoutView('NETWORK_ERROR', '无法连接到服务器，请检查您的网络连接').detail).toBe('');
  });

  it("an unknown reason takes the event's message as its description, not twice", () => {
    const view = forceLogoutView('SESSION_REPLACED', '账号已在其他设备登录');
    expect(view.description).toBe('账号已在其他设备登录');
    expect(view.detail).toBe('');
  });
});
