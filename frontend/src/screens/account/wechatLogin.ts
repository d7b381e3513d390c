// The WeChat QR sign-in: reading the QR session the backend hands out, loading WeChat's widget
// into the page, and telling the callback page's message apart from every other message the
// window receives.

export const WIDGET_SCRIPT_URL = 'https://res.wx.qq.com/connect/zh_CN/htmledition/js/wxLogin.js';
export const WIDGET_CONTAINER_ID = 'wechat-login-container';

export const TEXT_MISSING_CALLBACK = '微信登录配置缺少回调地址';
export const TEXT_MISSING_PARAMS = '微信登录配置缺少授权参数';
export const TEXT_UNAVAILABLE = '微信登录暂不可用';
export const TEXT_WIDGET_LOAD_FAILED = '微信登录组件加载失败，请检查网络连接';
export const TEXT_WIDGET_INIT_FAILED = '微信登录组件初始化失败';
export const TEXT_STALE_STATE = '微信登录状态已失效，请刷新二维码';
export const TEXT_LOGIN_FAILED = '微信登录失败，请刷新二维码';

export interface QRSession {
  qrUrl: string;
  state: string;
  // Scheme, host and port of the backend's callback page: the only sender whose message counts.
  callbackOrigin: string;
}

function param(url: string, name: string): string {
  try {
    return new URL(url).searchParams.get(name) ?? '';
  } catch {
    return '';
  }
}

// The QR session kept by the screen, or the text to show when the address lacks its callback.
export function readQRSession(qrUrl: string, state: string): QRSession | { error: string } {
  const redirect = param(qrUrl, 'redirect_uri');
  if (!redirect) return { error: TEXT_MISSING_CALLBACK };
  let callbackOrigin: string;
  try {
    callbackOrigin = new URL(redirect).origin;
  } catch {
    return { error: TEXT_MISSING_CALLBACK };
  }
  if (!callbackOrigin || callbackOrigin === 'null') return { error: TEXT_MISSING_CALLBACK };
  return { qrUrl, state, callbackOrigin };
}

export interface WidgetParams {
  appid: string;
  redirectUri: string;
  scope: string;
}

export function readWidgetParams(qrUrl: string): WidgetParams | { error: string } {
  const appid = param(qrUrl, 'appid');
  const redirectUri = param(qrUrl, 'redirect_uri');
  if (!appid || !redirectUri) return { error: TEXT_MISSING_PARAMS };
  return { appid, redirectUri, scope: param(qrUrl, 'scope') || 'snsapi_login' };
}

export type WechatMessageVerdict = { kind: 'ignore' } | { kind: 'stale' } | { kind: 'login'; code: string; state: string };

// Only a message {type "wechat-oauth", code, state} from the callback page's origin counts; one
// that carries another QR session's state is stale.
export function classifyWechatMessage(
  origin: string,
  data: unknown,
  session: Pick<QRSession, 'state' | 'callbackOrigin'> | null,
): WechatMessageVerdict {
  if (!session || origin !== session.callbackOrigin) return { kind: 'ignore' };
  if (!data || typeof data !== 'object') return { kind: 'ignore' };
  const d = data as Record<string, unknown>;
  if (d.type !== 'wechat-oauth') return { kind: 'ignore' };
  if (typeof d.code !== 'string' || !d.code || typeof d.state !== 'string' || !d.state) return { kind: 'ignore' };
  if (d.state !== session.state) return { kind: 'stale' };
  return { kind: 'login', code: d.code, state: d.state };
}

// The widget's own style sheet: no title or status icon, the code at 210 by 210 pixels in a white
// 8-pixel frame with rounded corners, status texts light grey and teal.
export const WIDGET_CSS = [
  '.impowerBox .title, .impowerBox .status_icon, .impowerBox .icon38_msg { display: none !important; }',
  '.impowerBox .qrcode { width: 210px; height: 210px; margin: 0 auto; padding: 8px; background: #fff;',
  '  border: 0; border-radius: 12px; box-sizing: content-box; }',
  '.impowerBox .info { width: 100%; }',
  '.impowerBox .status { padding: 10px 0 0; text-align: center; }',
  '.impowerBox .status p, .impowerBox .status_txt p { color: #cbd5e1; font-size: 13px; }',
  '.impowerBox .status.status_succ p, .impowerBox .status.status_succ .status_txt h4 { color: #2dd4bf; }',
].join('\n');

export function widgetStyleHref(css: string = WIDGET_CSS): string {
  const bytes = new TextEncoder().encode(css);
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return `data:text/css;base64,${btoa(binary)}`;
}

interface WxLoginOptions {
  self_redirect: boolean;
  id: string;
  appid: string;
  scope: string;
  redirect_uri: string;
  state: string;
  style: string;
  href: string;
}

declare global {
  interface Window {
    WxLogin?: new (options: WxLoginOptions) => unknown;
  }
}

let scriptLoad: Promise<void> | null = null;

// Loads WeChat's widget script once; a script already in the page is reused.
export function loadWidgetScript(): Promise<void> {
  if (typeof window.WxLogin === 'function') return Promise.resolve();
  if (scriptLoad) return scriptLoad;
  scriptLoad = new Promise<void>((resolve, reject) => {
    const present = document.querySelector<HTMLScriptElement>(`script[src="${WIDGET_SCRIPT_URL}"]`);
    // A script that already finished loading fires no more events: reuse what it gave.
    if (present?.dataset.loadState === 'loaded') {
      resolve();
      return;
    }
    const script = present ?? document.createElement('script');
    script.addEventListener(
      'load',
      () => {
        script.dataset.loadState = 'loaded';
        resolve();
      },
      { once: true },
    );
    script.addEventListener(
      'error',
      () => {
        scriptLoad = null;
        script.remove();
        reject(new Error(TEXT_WIDGET_LOAD_FAILED));
      },
      { once: true },
    );
    if (!present) {
      script.src = WIDGET_SCRIPT_URL;
      script.async = true;
      document.head.appendChild(script);
    }
  });
  return scriptLoad;
}

// Draws the QR code into the container; throws the text to show when the widget is missing.
export function createWidget(params: WidgetParams, state: string): void {
  const WxLogin = window.WxLogin;
  if (typeof WxLogin !== 'function') throw new Error(TEXT_WIDGET_INIT_FAILED);
  const container = document.getElementById(WIDGET_CONTAINER_ID);
  if (container) container.innerHTML = '';
  new WxLogin({
    self_redirect: true,
    id: WIDGET_CONTAINER_ID,
    appid: params.appid,
    scope: params.scope,
    // The widget takes the address encoded, as WeChat documents it.
    redirect_uri: encodeURIComponent(params.redirectUri),
    state,
    style: 'black',
    href: widgetStyleHref(),
  });
}
