// The backend account as a new user meets it, against the application built with the backend
// stand-in's key (tarvio-ai-standin) and the backend stand-in, over the HTTP shell: the sign-in
// screen and WeChat QR login (through the stand-in widget), staying signed in across a restart
// with only protected tokens kept, the network overlay while the backend cannot be reached, the
// forced-logout dialog, signing out, and a disabled account. Without a configured backend the
// application opens straight on the hub as the local user.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { freePort, JOURNEY_LIMIT, launchBrowser, routeWechatWidget, scaled, screenshot, signInWithWechat, standinExecutable, startApp, startBackendStandin, waitFor as waitUntil, watchConsole } from './support.mjs';

const STORE_KEY = 'kestrivo-auth-prod';
// The stand-in's tokens: "at-" or "rt-" and 24 URL-safe characters.
const TOKEN = /\b(?:at|rt)-[A-Za-z0-9_-]{20,}/;

const waitFor = (what, fn, timeoutMs = 30_000) => waitUntil(what, fn, timeoutMs);

const setTheme = (page, theme) => page.evaluate((t) => document.documentElement.classList.toggle('dark', t === 'dark'), theme);

async function shots(page, name) {
  for (const theme of ['dark', 'light']) {
    await setTheme(page, theme);
    await page.waitForTimeout(150);
    await screenshot(page, `account-${name}-${theme}`);
  }
  await setTheme(page, 'dark');
}

const count = (text, needle) => text.split(needle).length - 1;

describe('account and sign-in', { timeout: JOURNEY_LIMIT }, () => {
  let backend;
  let app;
  let browser;
  let page;
  let consoleWatch;
  let shellPort;
  const consoleLines = [];

  const runApp = async (root = null) => {
    app = await startApp(
      {
        TARVIO_BACKEND_URL: backend.url,
        TARVIO_HTTP_PORT: String(shellPort),
        // The connection monitor checks every 1.5 s instead of every minute.
        TARVIO_SELFTEST_CONNECTION_CHECK_MS: '1500',
        // A machine the hardware gate accepts, so its setup dialog does not cover the sign-in screen.
        TARVIO_SELFTEST_HARDWARE: JSON.stringify({ ramGB: 32, gpus: [{ name: 'NVIDIA GeForce RTX 4090', vramGB: 24 }] }),
      },
      { exe: standinExecutable(), root },
    );
  };

  const storedSession = () => page.evaluate((key) => localStorage.getItem(key), STORE_KEY);

  before(async () => {
    backend = await startBackendStandin();
    shellPort = await freePort();
    await runApp();
    browser = await launchBrowser();
    await routeWechatWidget(browser.context);
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    page.on('console', (m) => consoleLines.push(m.text()));
    // The restart cuts the page's event stream, and a periodic call that falls into the gap between
    // the two runs finds nobody, or the new run, which refuses the old run's token; the page then
    // reconnects to the new run.
    consoleWatch = watchConsole(
      page,
      (m) =>
        (m.text().includes('ERR_INCOMPLETE_CHUNKED_ENCODING') && m.location().url.includes('/__tarvio/events')) ||
        (/ERR_CONNECTION_REFUSED|status of 403/.test(m.text()) && m.location().url.includes('/__tarvio/')),
    );
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    await backend?.stop();
  });

  test('a new user meets the sign-in screen, scans the QR code and lands on the hub with their name', async () => {
    await page.goto(app.url);
    const screen = page.getByTestId('sign-in-screen');
    await screen.waitFor();
    await screen.getByRole('heading', { name: '欢迎回来' }).waitFor();
    await screen.getByRole('heading', { name: '微信扫码登录' }).waitFor();
    await screen.getByText('打开微信，扫描下方二维码').waitFor();
    await screen.getByRole('button', { name: '合法使用与免责声明' }).waitFor();
    const widget = page.frameLocator('#wechat-login-container iframe');
    await widget.getByTestId('standin-qr').waitFor();

    // The widget was created as WeChat expects: own-frame redirect, the dark style, the screen's
    // own style sheet and the QR session's parameters.
    const options = await page.evaluate(() => window.__wxLoginOptions);
    assert.equal(options.self_redirect, true);
    assert.equal(options.id, 'wechat-login-container');
    assert.equal(options.appid, 'wxstandin0001');
    assert.equal(options.scope, 'snsapi_login');
    assert.equal(options.style, 'black');
    assert.equal(decodeURIComponent(options.redirect_uri), `http://127.0.0.1:${backend.port}/wechat/callback`);
    assert.match(options.href, /^data:text\/css;base64,/);
    assert.ok(options.state.length > 8);
    await shots(page, 'sign-in');

    // A message from another sender, even one shaped like the callback's, changes nothing.
    await page.evaluate((state) => window.postMessage({ type: 'wechat-oauth', code: 'forged', state }, '*'), options.state);
    await page.waitForTimeout(300);
    assert.equal(await page.getByTestId('sign-in-error').count(), 0);
    assert.ok(!backend.requests().some((r) => r.path.endsWith('/auth/wechat/login')));

    // The callback of an older QR code (another state) is refused until the code is refreshed.
    const frame = page.frames().find((f) => f !== page.mainFrame() && f.parentFrame() === page.mainFrame());
    await frame.evaluate((url) => (location.href = url), `http://127.0.0.1:${backend.port}/wechat/callback?code=old&state=stale-state`);
    await screen.getByTestId('sign-in-error').filter({ hasText: '微信登录状态已失效，请刷新二维码' }).waitFor();
    assert.ok(!backend.requests().some((r) => r.path.endsWith('/auth/wechat/login')));
    await shots(page, 'sign-in-error');
    const refresh = screen.getByRole('button', { name: '刷新二维码' });
    await refresh.click();
    await widget.getByTestId('standin-qr').waitFor();
    assert.equal(await page.getByTestId('sign-in-error').count(), 0);
    assert.notEqual((await page.evaluate(() => window.__wxLoginOptions)).state, options.state);

    // A QR session whose address lacks the callback is reported, and no widget is drawn.
    await backend.canned({
      method: 'POST',
      path: '/api/v1/auth/wechat/qr',
      body: { success: true, data: { state: 'st-1', qrUrl: 'https://open.weixin.qq.com/connect/qrconnect?appid=wx1&state=st-1', expiresAt: '' } },
      times: 1,
    });
    await refresh.click();
    await screen.getByTestId('sign-in-error').filter({ hasText: '微信登录配置缺少回调地址' }).waitFor();
    assert.equal(await page.locator('#wechat-login-container iframe').count(), 0);
    await refresh.click();
    await widget.getByTestId('standin-qr').waitFor();

    await signInWithWechat(page);
    await page.getByTestId('hub').waitFor();
    const logins = backend.requests().filter((r) => r.path.endsWith('/auth/wechat/login'));
    assert.equal(logins.length, 1);
    assert.equal(logins[0].body.state, (await page.evaluate(() => window.__wxLoginOptions)).state);

    await page.getByTestId('account-button').click();
    const menu = page.getByTestId('account-menu');
    await menu.getByText('微信用户').waitFor();
    await menu.getByRole('menuitem', { name: '退出登录' }).waitFor();
    await shots(page, 'menu');
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
  });

  test('the session survives a restart on the same port and profile, restored once, with only protected tokens kept', async () => {
    const kept = await waitFor('the kept session', async () => {
      const raw = await storedSession();
      return raw && JSON.parse(raw).state.isAuthenticated ? raw : null;
    });
    assert.doesNotMatch(kept, TOKEN);
    const { state, version } = JSON.parse(kept);
    assert.equal(version, 0);
    assert.match(state.accessToken, /^v1:/);
    assert.match(state.refreshToken, /^v1:/);
    assert.equal(state.user.name, '微信用户');
    assert.ok(state.tokenExpiresAt > Date.now());

    const root = app.root;
    await app.stop({ keepFiles: true });
    await runApp(root);
    const before = consoleLines.length;
    await page.addInitScript(() => {
      // Remembers whether the sign-in screen ever showed while the page started.
      new MutationObserver(() => {
        if (document.querySelector('[data-testid="sign-in-screen"]')) window.__sawSignIn = true;
      }).observe(document, { childList: true, subtree: true });
    });
    await page.goto(app.url);
    await page.getByTestId('hub').waitFor();
    await page.getByTestId('account-name').filter({ hasText: '微信用户' }).waitFor();
    assert.equal(await page.evaluate(() => window.__sawSignIn === true), false);
    await waitFor('the restore', async () => consoleLines.slice(before).some((l) => l.includes('Restored cloud AI session')));
    await page.waitForTimeout(500);
    assert.equal(count(consoleLines.slice(before).join('\n'), '[App] Restored cloud AI session on startup'), 1);
    assert.equal(count(app.stdout, '[Auth] Cloud AI client initialized'), 1);
  });

  test('while the backend cannot be reached the overlay blocks the window; "刷新重试" lets the user in once it is back', async (t) => {
    t.after(() => backend.control({ set: { drop: false } }));
    await backend.control({ set: { drop: true } });
    await page.reload();
    const overlay = page.getByTestId('network-overlay');
    await page.getByRole('alertdialog', { name: '网络连接异常' }).waitFor({ timeout: scaled(60_000) });
    await overlay.getByText('无法连接到服务器，请检查您的网络连接').waitFor();
    // The user stays signed in: the session check only saw a network error.
    assert.equal(JSON.parse(await storedSession()).state.isAuthenticated, true);
    await shots(page, 'network-overlay');

    await backend.control({ set: { drop: false } });
    await overlay.getByRole('button', { name: '刷新重试' }).click();
    await overlay.waitFor({ state: 'detached' });
    await page.getByTestId('hub').waitFor();
  });

  test('a forced logout from the connection monitor explains itself and returns to the sign-in screen', async (t) => {
    t.after(() => backend.control({ clear: true }));
    await backend.control({ expire: '*', set: { refresh: 'fail' } });
    const dialog = page.getByTestId('force-logout-dialog');
    await dialog.getByRole('heading', { name: '登录已过期' }).waitFor({ timeout: scaled(60_000) });
    await dialog.getByText('您的登录状态已过期，请重新登录').waitFor();
    assert.equal(await dialog.getByTestId('force-logout-detail').textContent(), '登录已失效，请重新登录');
    await shots(page, 'force-logout');
    await dialog.getByRole('button', { name: '重新登录' }).click();
    await page.getByTestId('sign-in-screen').waitFor();
    await waitFor('the signed-out record', async () => JSON.parse((await storedSession()) ?? '{}').state?.isAuthenticated === false);
  });

  test('"退出登录" ends the cloud session and keeps no tokens', async () => {
    await signInWithWechat(page);
    await page.getByTestId('account-button').click();
    await page.getByRole('menuitem', { name: '退出登录' }).click();
    await page.getByTestId('sign-in-screen').waitFor();
    const kept = await waitFor('the signed-out record', async () => {
      const raw = await storedSession();
      return raw && JSON.parse(raw).state.isAuthenticated === false ? raw : null;
    });
    assert.deepEqual(JSON.parse(kept).state, {
      isAuthenticated: false,
      user: null,
      accessToken: '',
      refreshToken: '',
      tokenExpiresAt: null,
    });
    await waitFor('the switch back to local', async () => app.stdout.includes('[Auth] Cloud AI client cleared'));
  });

  test('a disabled account is told so and signed out', async () => {
    await signInWithWechat(page);
    await backend.control({ disable: 'u-wechat' });
    await page.reload();
    const alert = page.getByTestId('shared-dialog');
    await alert.getByText('账号已被禁用，请联系客服').waitFor({ timeout: scaled(60_000) });
    await page.getByTestId('sign-in-screen').waitFor();
    await shots(page, 'disabled');
    await alert.getByRole('button', { name: '确定' }).click();
    await alert.waitFor({ state: 'detached' });
    assert.equal(JSON.parse(await storedSession()).state.isAuthenticated, false);
  });

  test('no token reaches the console, the log or the stored session', async () => {
    for (const line of consoleLines) assert.doesNotMatch(line, TOKEN, line);
    assert.doesNotMatch(app.stdout, TOKEN);
    assert.doesNotMatch(app.stderr, TOKEN);
    assert.doesNotMatch((await storedSession()) ?? '', TOKEN);
    consoleWatch.assertClean();
  });
});

describe('without a backend', { timeout: JOURNEY_LIMIT }, () => {
  let app;
  let browser;

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('the application opens on the hub as the local user, with nothing that needs a backend', async () => {
    app = await startApp({ TARVIO_BACKEND_URL: '' });
    browser = await launchBrowser();
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    const watch = watchConsole(page);
    await page.goto(app.url);
    await page.getByTestId('hub').waitFor();
    const local = page.getByTestId('account-local').filter({ hasText: '本地用户' });
    await local.waitFor();
    // Plain text: not a control, not drawn like one, out of the Tab order.
    const look = await local.evaluate((el) => {
      const css = getComputedStyle(el);
      return { tag: el.tagName, role: el.getAttribute('role'), border: css.borderTopWidth, tab: el.tabIndex };
    });
    assert.deepEqual(look, { tag: 'P', role: null, border: '0px', tab: -1 });
    await shots(page, 'local-user');
    assert.equal(await page.getByRole('button', { name: '登录' }).count(), 0);
    assert.equal(await page.getByTestId('account-button').count(), 0);
    assert.equal(await page.getByTestId('network-overlay').count(), 0);
    assert.equal(await page.getByTestId('sign-in-screen').count(), 0);
    watch.assertClean();
  });
});
