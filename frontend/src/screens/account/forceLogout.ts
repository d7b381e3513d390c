// What the forced-logout dialog says for each reason the connection monitor reports.

export type ForceLogoutTone = 'network' | 'disabled' | 'expired' | 'other';

export interface ForceLogoutView {
  tone: ForceLogoutTone;
  title: string;
  description: string;
  button: string;
  // The backend's own message, shown in a box of its own when it says something else.
  detail: string;
}

export function forceLogoutView(reason: unknown, message: unknown): ForceLogoutView {
  const msg = typeof message === 'string' ? message : '';
  let view: Omit<ForceLogoutView, 'detail'>;
  switch (reason) {
    case 'NETWORK_ERROR':
      view = { tone: 'network', title: '网络连接中断', description: '无法连接到服务器，请检查您的网络连接', button: '重新登录' };
      break;
    case 'ACCOUNT_DISABLED':
      view = { tone: 'disabled', title: '账号已被禁用', description: '您的账号已被禁用，如有疑问请联系客服', button: '确定' };
      break;
    case 'TOKEN_EXPIRED':
    case 'TOKEN_INVALID':
      view = { tone: 'expired', title: '登录已过期', description: '您的登录状态已过期，请重新登录', button: '重新登录' };
      break;
    default:
      view = { tone: 'other', title: '连接已断开', description: msg || '请重新登录后继续使用', button: '确定' };
  }
  return { ...view, detail: msg && msg !== view.description ? msg : '' };
}
