import { describe, expect, it } from 'vitest';
import {
  TEXT_MISSING_CALLBACK,
  TEXT_MISSING_PARAMS,
  classifyWechatMessage,
  readQRSession,
  readWidgetParams,
} from './wechatLogin';

const CALLBACK = 'http://127.0.0.1:4100/wechat/callback';
const qrUrl = (query: string) => `https://open.weixin.qq.com/connect/qrconnect?${query}#wechat_redirect`;

describe('QR session', () => {
  it('keeps the callback page origin from redirect_uri', () => {
    const read = readQRSession(qrUrl(`appid=wx1&redirect_uri=${encodeURIComponent(CALLBACK)}&state=s1`), 's1');
    expect(read).toEqual({ qrUrl: expect.any(String), state: 's1', callbackOrigin: 'http://127.0.0.1:4100' });
  });

  it.each([
    ['no redirect_uri', qrUrl('appid=wx1&state=s1')],
    ['a redirect_uri that is no address', qrUrl('appid=wx1&redirect_uri=callback&state=s1')],
  ])('%s: the callback is missing', (_name, url) => {
    expect(readQRSession(url, 's1')).toEqual({ error: TEXT_MISSING_CALLBACK });
  });

  it('needs appid and redirect_uri for the widget; scope defaults to snsapi_login', () => {
    expect(readWidgetParams(qrUrl(`redirect_uri=${encodeURIComponent(CALLBACK)}`))).toEqual({ error: TEXT_MISSING_PARAMS });
    expect(readWidgetParams(qrUrl(`appid=wx1&redirect_uri=${encodeURIComponent(CALLBACK)}`))).toEqual({
      appid: 'wx1',
      redirectUri: CALLBACK,
      scope: 'snsapi_login',
    });
  });
});

describe('message filter', () => {
  const session = { state: 's1', callbackOrigin: 'http://127.0.0.1:4100' };
  const good = { type: 'wechat-oauth', code: 'c1', state: 's1' };

  it.each<[string, string, unknown, ReturnType<typeof classifyWechatMessage>['kind']]>([
    ['the callback page with the current state', session.callbackOrigin, good, 'login'],
    ['another origin', 'http://127.0.0.1:4101', good, 'ignore'],
    ['another origin that merely starts alike', 'http://127.0.0.1:41000', good, 'ignore'],
    ['the page itself', 'http://127.0.0.1:5000', good, 'ignore'],
    ['another type', session.callbackOrigin, { ...good, type: 'other' }, 'ignore'],
    ['no code', session.callbackOrigin, { ...good, code: '' }, 'ignore'],
    ['no state', session.callbackOrigin, { type: 'wechat-oauth', code: 'c1' }, 'ignore'],
    ['a text', session.callbackOrigin, JSON.stringify(good), 'ignore'],
    ['null', session.callbackOrigin, null, 'ignore'],
    ['a stale state', session.callbackOrigin, { ...good, state: 's0' }, 'stale'],
  ])('%s', (_name, origin, data, kind) => {
    expect(classifyWechatMessage(origin, data, session).kind).toBe(kind);
  });

  it('hands over code and state, and ignores everything while no QR session exists', () => {
    expect(classifyWechatMessage(session.callbackOrigin, good, session)).toEqual({ kind: 'login', code: 'c1', state: 's1' });
    expect(classifyWechatMessage(session.callbackOrigin, good, null).kind).toBe('ignore');
  });
});
