// The real page in headless Chromium against the real application over the HTTP shell: calls,
// events, failures, token and host checks, the theme before the first paint, and quitting.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { JOURNEY_LIMIT, answerDialog, callBound, launchBrowser, request, startApp } from './support.mjs';

describe('HTTP shell and bridge', { timeout: JOURNEY_LIMIT }, () => {
  let app;
  let browser;

  before(async () => {
    app = await startApp();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  const selfTestUrl = () => `${app.url}&selftest=1`;

  test('prints one address line with a random token', () => {
    const lines = app.stdout.split('\n').filter((l) => l.startsWith('TARVIO_HTTP_URL='));
    assert.equal(lines.length, 1);
    assert.match(app.url, /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/);
  });

  // First, while no page has ever been ready: the shell must hold this event for the page.
  test('an event emitted before the page is ready reaches it once it is', async () => {
    const res = await request(app.port, {
      method: 'POST',
      path: '/__tarvio/call/SelfTestEmit',
      headers: { 'X-Tarvio-Token': app.token, 'Content-Type': 'application/json' },
      body: [{ early: true }],
    });
    assert.equal(res.status, 200);
    assert.deepEqual(JSON.parse(res.body), { ok: true, result: null });

    const page = await browser.context.newPage();
    try {
      await page.goto(selfTestUrl());
      await page.getByTestId('last-event').filter({ hasText: '{"early":true}' }).waitFor();
    } finally {
      await page.close();
    }
  });

  test('the page loads; a click calls a bound method, shows its answer, and an event arrives', async () => {
    const page = await browser.context.newPage();
    try {
      await page.goto(selfTestUrl());
      assert.equal(await page.title(), 'TarvioAI');
      const root = await page.evaluate(() => ({
        lang: document.documentElement.lang,
        dark: document.documentElement.classList.contains('dark'),
        icon: document.querySelector('link[rel=icon]')?.getAttribute('href'),
        bg: getComputedStyle(document.body).backgroundColor,
      }));
      assert.deepEqual(root, { lang: 'zh-CN', dark: true, icon: '/assets/logo.svg', bg: 'rgb(27, 38, 54)' });

      await page.getByTestId('selftest-echo').click();
      await page.getByTestId('echo-result').filter({ hasText: '["你好",42,{"nested":["a<b>&c"]}]' }).waitFor();

      await page.getByTestId('selftest-emit').click();
      await page.getByTestId('last-event').filter({ hasText: '{"seq":1,"text":"事件"}' }).waitFor();
      await page.getByTestId('selftest-emit').click();
      await page.getByTestId('last-event').filter({ hasText: '{"seq":2,"text":"事件"}' }).waitFor();
    } finally {
      await page.close();
    }
  });

  test('a failing call rejects with exactly its error text, as a string', async () => {
    const page = await browser.context.newPage();
    try {
      await page.goto(selfTestUrl());
      await page.getByTestId('selftest-fail').click();
      const result = page.getByTestId('fail-result');
      await result.filter({ hasText: /\S/ }).waitFor();
      assert.equal(await result.textContent(), 'string|自检失败：预期的错误');
    } finally {
      await page.close();
    }
  });

  test('a reload without the token in the address still works (cookie and session)', async () => {
    const page = await browser.context.newPage();
    try {
      await page.goto(selfTestUrl());
      await page.getByTestId('selftest').waitFor();
      await page.goto(`${app.origin}/?selftest=1`);
      await page.getByTestId('selftest-echo').click();
      await page.getByTestId('echo-result').filter({ hasText: '你好' }).waitFor();
    } finally {
      await page.close();
    }
  });

  test('the stored theme is applied before the first paint; only the JSON string "light" turns dark off', async () => {
    const cases = [
      { stored: '"light"', dark: false },
      { stored: 'light', dark: true },
      { stored: '"dark"', dark: true },
    ];
    for (const { stored, dark } of cases) {
      const page = await browser.context.newPage();
      try {
        // Read once the document is parsed (the head's theme script has run) and before the page's
        // module runs: later the stored configuration's theme takes over.
        await page.addInitScript((value) => {
          localStorage.setItem('mvk-theme', value);
          document.addEventListener('readystatechange', () => {
            if (document.readyState === 'interactive') {
              window.__darkAtFirstPaint = document.documentElement.classList.contains('dark');
            }
          });
        }, stored);
        await page.goto(app.url);
        const atFirstPaint = await page.evaluate(() => window.__darkAtFirstPaint);
        assert.equal(atFirstPaint, dark, `mvk-theme ${stored}`);
      } finally {
        await page.close();
      }
    }
  });

  test('requests without the right token, with a foreign Host or from a foreign origin are refused', async () => {
    const noToken = await request(app.port, { path: '/' });
    assert.equal(noToken.status, 403);
    const wrongToken = await request(app.port, { path: `/?token=${'0'.repeat(64)}` });
    assert.equal(wrongToken.status, 403);
    const callNoToken = await request(app.port, { method: 'POST', path: '/__tarvio/call/SelfTestEcho', body: [] });
    assert.equal(callNoToken.status, 403);
    const wrongHeader = await request(app.port, {
      method: 'POST',
      path: '/__tarvio/call/SelfTestEcho',
      headers: { 'X-Tarvio-Token': 'nope' },
      body: [],
    });
    assert.equal(wrongHeader.status, 403);
    const stream = await request(app.port, { path: '/__tarvio/events' });
    assert.equal(stream.status, 403);

    for (const host of ['evil.example', `evil.example:${app.port}`, '127.0.0.1', `127.0.0.1:${app.port + 1}`]) {
      const res = await request(app.port, { path: `/?token=${app.token}`, headers: { Host: host } });
      assert.equal(res.status, 403, `Host ${host}`);
    }
    const localhost = await request(app.port, { path: `/?token=${app.token}`, headers: { Host: `localhost:${app.port}` } });
    assert.equal(localhost.status, 200);

    const foreign = await request(app.port, {
      method: 'POST',
      path: '/__tarvio/call/SelfTestEcho',
      headers: { 'X-Tarvio-Token': app.token, Origin: 'http://evil.example' },
      body: [],
    });
    assert.equal(foreign.status, 403);
    const ours = await request(app.port, {
      method: 'POST',
      path: '/__tarvio/call/SelfTestEcho',
      headers: { 'X-Tarvio-Token': app.token, Origin: app.origin },
      body: ['x'],
    });
    assert.equal(ours.status, 200);
    assert.equal(ours.body, '{"ok":true,"result":["x"]}');

    const getCall = await request(app.port, {
      path: `/__tarvio/call/SelfTestEcho?token=${app.token}`,
    });
    assert.equal(getCall.status, 405);
  });

  test('a script in the page cannot answer a dialog; the dialog token the driver holds can', async () => {
    assert.match(app.dialogToken, /^[0-9a-f]{64}$/);
    assert.notEqual(app.dialogToken, app.token);
    const page = await browser.context.newPage();
    try {
      await page.goto(selfTestUrl());
      await page.getByTestId('selftest').waitFor();
      // Everything a script there has: the address's token, the cookie sent with its requests.
      const statuses = await page.evaluate(async () => {
        const token = new URLSearchParams(location.search).get('token');
        const body = JSON.stringify({ path: '/etc/hostname' });
        const post = (path, headers) => fetch(path, { method: 'POST', headers, body }).then((r) => r.status);
        return [
          await post('/__tarvio/dialog-answer', { 'Content-Type': 'application/json' }),
          await post('/__tarvio/dialog-answer', { 'X-Tarvio-Token': token }),
          await post(`/__tarvio/dialog-answer?token=${token}`, {}),
          await post('/__tarvio/dialog-answer', { 'X-Tarvio-Dialog-Token': token }),
        ];
      });
      assert.deepEqual(statuses, [403, 403, 403, 403]);
      assert.ok(!(await page.content()).includes(app.dialogToken), 'the page holds the dialog token');
    } finally {
      await page.close();
    }
    // Nothing was queued by the page: the next dialog is cancelled, and a driver's answer is taken.
    assert.equal(await callBound(app, 'SelectFile', '选择文件', '*.*'), '');
    const picked = join(app.root, 'picked.txt');
    writeFileSync(picked, 'picked');
    await answerDialog(app, { path: picked, dialog: 'file' });
    assert.equal(await callBound(app, 'SelectFile', '选择文件', '*.*'), picked);
  });

  test('a path that is not an embedded file gets 404 "404 page not found"', async () => {
    for (const path of ['/nope', '/assets/missing.js', '/assets/']) {
      const res = await request(app.port, { path, headers: { 'X-Tarvio-Token': app.token } });
      assert.equal(res.status, 404, path);
      assert.equal(res.body, '404 page not found', path);
    }
    const page = await browser.context.newPage();
    try {
      await page.goto(app.url);
      const res = await page.goto(`${app.origin}/missing/page`);
      assert.equal(res.status(), 404);
      assert.equal(await res.text(), '404 page not found');
    } finally {
      await page.close();
    }
  });

  // Last: a close request asks the page first; once confirmed the application quits, even with a
  // page still connected.
  test('a close request, once confirmed, ends the process', async () => {
    const page = await browser.context.newPage();
    await page.goto(selfTestUrl());
    await page.getByTestId('selftest').waitFor();
    const res = await request(app.port, {
      method: 'POST',
      path: '/__tarvio/close',
      headers: { 'X-Tarvio-Token': app.token, 'Content-Type': 'application/json' },
      body: {},
    });
    assert.equal(res.status, 200);
    await page.getByRole('button', { name: '确认关闭' }).click();
    // Below the 30 s keep-alive time the page's idle connections would otherwise hold it, with room
    // for a crowded machine's slower wind-down of the start-up tasks.
    const ended = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r('timeout'), 25_000))]);
    assert.deepEqual(ended, { code: 0, signal: null });
    await page.close().catch(() => {});
  });
});
