// The sign-in screen that stands in front of the whole application while a backend is configured
// and no user is signed in: WeChat QR login through WeChat's own widget.
import { useCallback, useEffect, useRef, useState } from 'react';
import { QrCode, RefreshCw, ShieldCheck } from 'lucide-react';
import logoUrl from '../../assets/logo.svg';
import { CreateWechatQR, LoginWithWechatCode } from '../../bridge';
import { errorText } from '../../bridge/runtime';
import LegalNoticeButton from '../../components/LegalNoticeButton';
import { Spinner } from '../../components/ui';
import { useAccountStore } from '../../stores/accountStore';
import {
  TEXT_LOGIN_FAILED,
  TEXT_STALE_STATE,
  TEXT_UNAVAILABLE,
  WIDGET_CONTAINER_ID,
  classifyWechatMessage,
  createWidget,
  loadWidgetScript,
  readQRSession,
  readWidgetParams,
  type QRSession,
} from './wechatLogin';

export default function SignInScreen() {
  const [session, setSession] = useState<QRSession | null>(null);
  const [error, setError] = useState('');
  const [requesting, setRequesting] = useState(false);
  const [signingIn, setSigningIn] = useState(false);
  const sessionRef = useRef<QRSession | null>(null);
  const signingInRef = useRef(false);
  // Each QR request gets a number; answers of an older one are dropped.
  const requestSeq = useRef(0);

  const requestQR = useCallback(async () => {
    const seq = ++requestSeq.current;
    setRequesting(true);
    setError('');
    setSession(null);
    sessionRef.current = null;
    // The old code is dead from here on: nobody should scan it.
    document.getElementById(WIDGET_CONTAINER_ID)?.replaceChildren();
    try {
      const qr = await CreateWechatQR();
      if (seq !== requestSeq.current) return;
      const read = readQRSession(qr.qrUrl, qr.state);
      if ('error' in read) {
        setError(read.error);
        return;
      }
      sessionRef.current = read;
      setSession(read);
    } catch (e) {
      if (seq === requestSeq.current) setError(errorText(e) || TEXT_UNAVAILABLE);
    } finally {
      if (seq === requestSeq.current) setRequesting(false);
    }
  }, []);

  useEffect(() => {
    void requestQR();
    return () => {
      requestSeq.current++;
    };
  }, [requestQR]);

  // Draws the widget for each new QR session.
  useEffect(() => {
    if (!session) return;
    const params = readWidgetParams(session.qrUrl);
    if ('error' in params) {
      setError(params.error);
      return;
    }
    let current = true;
    loadWidgetScript()
      .then(() => {
        if (current) createWidget(params, session.state);
      })
      .catch((e) => {
        if (current) setError(errorText(e));
      });
    return () => {
      current = false;
    };
  }, [session]);

  // The callback page's message, once the user confirmed on the phone.
  useEffect(() => {
    const onMessage = (event: MessageEvent) => {
      const verdict = classifyWechatMessage(event.origin, event.data, sessionRef.current);
      if (verdict.kind === 'ignore') return;
      if (verdict.kind === 'stale') {
        setError(TEXT_STALE_STATE);
        return;
      }
      if (signingInRef.current) return;
      signingInRef.current = true;
      setSigningIn(true);
      setError('');
      LoginWithWechatCode(verdict.code, verdict.state)
        .then((reply) => {
          useAccountStore
            .getState()
            .setAuth(reply.user, reply.tokens.accessToken, reply.tokens.refreshToken, reply.tokens.expiresIn);
        })
        .catch((e) => setError(errorText(e) || TEXT_LOGIN_FAILED))
        .finally(() => {
          signingInRef.current = false;
          setSigningIn(false);
        });
    };
    window.addEventListener('message', onMessage);
    return () => window.removeEventListener('message', onMessage);
  }, []);

  const busy = requesting || signingIn;

  return (
    <div
      data-testid="sign-in-screen"
      className="flex h-full min-h-0 overflow-auto bg-[#111a2b] text-slate-100 [color-scheme:dark]"
    >
      <div className="m-auto grid w-full max-w-5xl grid-cols-1 gap-6 p-8 md:grid-cols-[1.1fr_1fr]">
        <section className="flex flex-col justify-between gap-12 rounded-3xl border border-white/10 bg-gradient-to-br from-[#1b2a45] via-[#17233a] to-[#121c2f] p-10">
          <div className="flex items-center gap-3">
            <img src={logoUrl} alt="TarvioAI 标志" className="h-11 w-11" />
            <div className="leading-tight">
              <p className="text-lg font-bold tracking-wide text-white">TarvioAI</p>
              <p className="text-xs text-slate-400">AI 视频翻译与数字人工作台</p>
            </div>
          </div>
          <div>
            <h1 className="text-3xl font-bold tracking-tight text-white">欢迎回来</h1>
            <p className="mt-4 max-w-md text-sm leading-relaxed text-slate-300">
              使用微信扫码完成安全登录，登录后即可继续管理视频翻译、配音和数字人项目。
            </p>
          </div>
          <p className="flex items-center gap-2 text-xs text-slate-400">
            <ShieldCheck className="h-4 w-4 text-teal-400" /> 微信官方授权登录，不会读取或保存微信密码
          </p>
        </section>

        <section className="flex flex-col items-center rounded-3xl border border-white/10 bg-[#17223a] px-8 py-9 text-center">
          <h2 className="text-xl font-semibold text-white">微信扫码登录</h2>
          <p className="mt-2 text-sm text-slate-400">打开微信，扫描下方二维码</p>

          <div className="relative mt-6 h-[340px] w-[300px] overflow-hidden rounded-2xl bg-[#0f1828]">
            <div id={WIDGET_CONTAINER_ID} data-testid="wechat-login-container" className="flex h-full w-full justify-center" />
            {/* Until a code shows, while signing in, and once the code can no longer be used. */}
            {(!session || signingIn || (error && !busy)) && (
              <div className="absolute inset-0 flex flex-col items-center justify-center gap-3 bg-[#0f1828] text-sm text-slate-400">
                {busy ? <Spinner className="h-7 w-7 text-teal-400" /> : <QrCode className="h-12 w-12 text-slate-600" aria-hidden="true" />}
                {signingIn && <span>正在登录...</span>}
              </div>
            )}
          </div>

          {error && (
            <p
              role="alert"
              data-testid="sign-in-error"
              className="mt-4 w-full max-w-[300px] rounded-lg border border-red-400/30 bg-red-500/10 px-3 py-2 text-xs leading-relaxed text-red-300"
            >
              {error}
            </p>
          )}

          <button
            type="button"
            onClick={() => void requestQR()}
            disabled={busy}
            className="mt-5 inline-flex h-9 items-center gap-2 rounded-lg border border-white/15 bg-white/5 px-4 text-sm text-slate-100 transition-colors hover:bg-white/10 focus-visible:ring-2 focus-visible:ring-teal-400/60 focus-visible:outline-none disabled:cursor-not-allowed disabled:opacity-60"
          >
            <RefreshCw className={busy ? 'h-4 w-4 animate-spin' : 'h-4 w-4'} /> 刷新二维码
          </button>

          <div className="mt-auto space-y-1.5 pt-8 text-[11px] leading-relaxed text-slate-500">
            <p>登录即代表同意服务条款与隐私政策</p>
            <p>请仅处理合法、已获授权的内容，禁止违法及侵权用途。</p>
          </div>
          <LegalNoticeButton className="mt-3 text-slate-400 hover:bg-white/5 hover:text-slate-200" />
        </section>
      </div>
    </div>
  );
}
