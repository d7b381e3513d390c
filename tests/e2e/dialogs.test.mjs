// The dialogs of the interface frame against the real application over the HTTP shell: each one
// keeps the keyboard focus inside while open, closes on Escape and gives the focus back to where
// it was; the tutorial link shows the address when no browser can be opened; the versions panel
// shows the build's version; toasts leave the banners readable. Screenshots of the hub, the
// settings and every dialog in both themes at two window sizes go to the artifacts folder.
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { callBound, JOURNEY_LIMIT, launchBrowser, request, scaled, screenshot, startApp, themeShots, waitFor as waitUntil, watchConsole, WINDOW_SIZES } from './support.mjs';

const VERSION = JSON.parse(readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), '../../resources/version.json'), 'utf8'));

const waitFor = (what, fn, timeoutMs = 10_000) => waitUntil(what, fn, timeoutMs, 100);

describe('dialogs of the frame', { timeout: JOURNEY_LIMIT }, () => {
  let app;
  let browser;
  let page;
  let consoleWatch;
  let opener;

  const hub = async () => {
    if (await page.getByTestId('hub').isVisible()) return;
    // The generation screen's header leads back as "返回工作台", the other views' as "返回导航大厅".
    await page.getByRole('button', { name: /^(返回导航大厅|返回工作台)$/ }).first().click();
    await page.getByTestId('hub').waitFor();
  };
  const openSettings = async () => {
    await hub();
    await page.getByRole('button', { name: '全局设置' }).click();
    await page.getByRole('dialog', { name: '全局设置' }).waitFor();
  };
  // Closes the top dialog and waits until the focus is back on the page (a dialog hands it back a
  // moment after it closes), so the next step's focus is not taken away again.
  const closeTop = async () => {
    const before = await page.locator('[role=dialog],[role=alertdialog]').count();
    await page.keyboard.press('Escape');
    await waitFor('the dialog to close', async () => (await page.locator('[role=dialog],[role=alertdialog]').count()) < before);
    await waitFor('the focus back', () => page.evaluate(() => document.activeElement && document.activeElement !== document.body));
  };

  // Each dialog: how to get to its opener, the opener, the dialog's role and accessible name, and
  // how to leave afterwards.
  const DIALOGS = [
    { id: 'contact', name: '联系客服', to: hub, opener: () => page.getByRole('button', { name: '联系客服' }) },
    { id: 'hardware', name: '系统硬件信息', to: hub, opener: () => page.getByRole('button', { name: '系统硬件信息' }) },
    { id: 'settings', name: '全局设置', to: hub, opener: () => page.getByRole('button', { name: '全局设置' }) },
    {
      id: 'legal',
      name: 'TarvioAI · 合法使用与免责声明',
      to: openSettings,
      opener: () => page.getByRole('dialog', { name: '全局设置' }).getByRole('button', { name: '合法使用与免责声明' }),
      leave: closeTop,
    },
    {
      id: 'confirm',
      role: 'alertdialog',
      name: '确认',
      to: openSettings,
      opener: () => page.getByRole('dialog', { name: '全局设置' }).getByRole('button', { name: '修改' }).first(),
      leave: closeTop,
    },
    {
      id: 'providers',
      name: 'AI 服务商配置',
      to: hub,
      opener: () => page.getByTestId('provider-setup-banner').getByRole('button', { name: '去配置' }),
    },
    {
      id: 'log-viewer',
      name: '实时日志',
      to: async () => {
        await hub();
        await page.getByTestId('hub-card-video-generation').click();
        await page.getByTestId('video-generation').waitFor();
      },
      opener: () => page.getByRole('button', { name: '查看实时日志' }),
      leave: hub,
    },
  ];

  const focusInside = (dialog) => dialog.evaluate((box) => box.contains(document.activeElement));

  before(async () => {
    // An xdg-open that finds no browser, as on a machine without a desktop.
    const bin = mkdtempSync(join(tmpdir(), 'tarvio-opener-'));
    opener = { bin, record: join(bin, 'opened') };
    writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\necho "$1" >> '${opener.record}'\necho 'xdg-open: no method available for opening' >&2\nexit 3\n`);
    chmodSync(join(bin, 'xdg-open'), 0o755);
    app = await startApp({ PATH: `${bin}:${process.env.PATH}` }, { standins: true });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    // The refused opening of the tutorial is reported by the shell as 502, which the browser logs.
    consoleWatch = watchConsole(page, (m) => m.location().url.endsWith('/__tarvio/open-url'));
    await page.setViewportSize({ width: 1600, height: 1000 });
    await page.goto(app.url);
    await page.getByTestId('hub').waitFor();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    if (opener) rmSync(opener.bin, { recursive: true, force: true });
  });

  test('the local AI server starts; its toast leaves the setup banner readable', async () => {
    await page.getByTestId('ai-service-button').click();
    await page.getByTestId('ai-status-badge').filter({ hasText: '在线' }).waitFor({ timeout: scaled(60_000) });
    const banner = page.getByTestId('provider-setup-banner');
    await banner.waitFor({ timeout: scaled(60_000) });
    const toast = page.locator('[data-sonner-toast]').filter({ hasText: 'AI 服务已启动' });
    await toast.waitFor();
    const b = await banner.boundingBox();
    const t = await toast.boundingBox();
    assert.ok(t.y >= b.y + b.height, `toast at ${t.y} covers the banner ending at ${b.y + b.height}`);
    await screenshot(page, 'toast-below-banner');
  });

  test('every dialog keeps the focus inside, closes on Escape and gives the focus back', async () => {
    for (const d of DIALOGS) {
      await d.to();
      const button = d.opener();
      await button.focus();
      await page.keyboard.press('Enter');
      const dialog = page.getByRole(d.role ?? 'dialog', { name: d.name });
      await dialog.waitFor();
      assert.ok(await focusInside(dialog), `${d.id}: the focus moves into the dialog`);
      for (let i = 0; i < 30; i++) {
        await page.keyboard.press(i % 7 === 6 ? 'Shift+Tab' : 'Tab');
        assert.ok(await focusInside(dialog), `${d.id}: Tab ${i + 1} left the dialog`);
      }
      // The page behind takes no clicks while the dialog is open.
      await page.mouse.click(5, 5);
      assert.ok(await dialog.isVisible(), `${d.id}: a click outside closed the dialog`);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      const handle = await button.elementHandle();
      await waitFor(`${d.id}: the focus back on its opener`, () => page.evaluate((el) => document.activeElement === el, handle));
      if (d.leave) await d.leave();
      assert.equal(await page.locator('[role=dialog],[role=alertdialog]').count(), 0, `${d.id}: a dialog is left open`);
    }
  });

  test('the tutorial link shows the address when no browser can be opened', async () => {
    await openSettings();
    const settings = page.getByRole('dialog', { name: '全局设置' });
    await settings.getByRole('button', { name: '不会配置？点我查看配置教程' }).click();
    const fallback = settings.getByText(/^无法打开浏览器，请复制链接查看配置教程：https:\/\//);
    await fallback.waitFor();
    const address = (await fallback.textContent()).split('：')[1];
    assert.deepEqual(readFileSync(opener.record, 'utf8').split('\n').filter(Boolean), [address]);

    await screenshot(page, 'settings-tutorial-fallback');

    // The versions panel shows the version this build carries.
    const expected = `已安装版本：${VERSION.version} (build ${VERSION.buildNumber})`;
    const version = settings.getByTestId('desktop-version');
    assert.equal(await version.textContent(), expected);
    // With the local AI server stopped the row says so in words and offers to start it; the
    // transport's own text waits behind "详情". Started from there, the running version shows.
    await callBound(app, 'StopAIServerProcess');
    const running = settings.getByTestId('running-version');
    await running
      .getByText('翻译服务没有在运行，启动后这里会显示运行中的版本。')
      .waitFor({ timeout: scaled(60_000) });
    const details = running.getByTestId('running-version-details');
    assert.equal(await details.locator('pre').isVisible(), false);
    assert.doesNotMatch(await running.innerText(), /http|Get |localhost/);
    await details.getByText('详情').click();
    assert.match(await details.locator('pre').innerText(), /\S/);
    await running.scrollIntoViewIfNeeded();
    await themeShots(page, 'settings-versions-not-running', { sizes: WINDOW_SIZES });
    // Nothing installed by the updater and nothing running reads as not installed, here and in
    // the update dialog; without a backend the dialog offers no check on either tab and says why.
    const record = settings.getByTestId('ai-server-installed');
    assert.equal(await record.textContent(), '已安装版本（安装记录）：未安装');
    await settings.getByTestId('desktop-row').getByRole('button', { name: '检查' }).click();
    const update = page.getByTestId('update-dialog');
    for (const tab of ['桌面端应用', 'AI 本地服务']) {
      await update.getByRole('tab', { name: tab }).click();
      await waitFor(`the ${tab} tab`, async () => (await update.getByRole('tab', { name: tab }).getAttribute('aria-selected')) === 'true');
      assert.equal(await update.getByTestId('update-status').innerText(), '无法检查更新：检查更新需要已配置的后端服务，当前没有配置后端服务地址。');
      assert.equal(await update.getByTestId('update-check').isDisabled(), true, tab);
    }
    assert.equal(await update.getByTestId('update-current-version').textContent(), '未安装');
    await themeShots(page, 'update-no-backend-ai-server');
    await page.keyboard.press('Escape');
    await update.waitFor({ state: 'detached' });
    await running.scrollIntoViewIfNeeded();
    await running.getByRole('button', { name: '启动翻译服务' }).click();
    await running.getByText(/^运行中版本：/).waitFor({ timeout: scaled(60_000) });
    await version.scrollIntoViewIfNeeded();
    await screenshot(page, 'settings-versions');
    await closeTop();
  });

  test('screenshots of the hub, the settings and every dialog in both themes at two sizes', async () => {
    const shell = (path) =>
      request(app.port, { method: 'POST', path, headers: { 'X-Tarvio-Token': app.token, 'Content-Type': 'application/json' }, body: {} });
    for (const theme of ['dark', 'light']) {
      await hub();
      const isDark = await page.evaluate(() => document.documentElement.classList.contains('dark'));
      if (isDark !== (theme === 'dark')) await page.getByTestId('theme-toggle').click();
      await waitFor(`the ${theme} theme`, async () =>
        (await page.evaluate(() => document.documentElement.classList.contains('dark'))) === (theme === 'dark'),
      );
      for (const [width, height] of [
        [1600, 1000],
        [1024, 700],
      ]) {
        await page.setViewportSize({ width, height });
        const tag = `${theme}-${width}x${height}`;
        await hub();
        await page.mouse.move(0, height - 1);
        await page.evaluate(() => document.activeElement?.blur());
        await page.waitForTimeout(150);
        await screenshot(page, `hub-${tag}`);
        for (const d of DIALOGS) {
          await d.to();
          await d.opener().click();
          const dialog = page.getByRole(d.role ?? 'dialog', { name: d.name });
          await dialog.waitFor();
          if (d.id === 'hardware') {
            // A machine that fails the check is not told, two lines further down, that the local
            // models will run on its CPU.
            await dialog.getByText(/满足本地运行最低配置|未通过本地运行配置检查/).waitFor();
            const said = await dialog.textContent();
            if (said.includes('未通过本地运行配置检查')) assert.doesNotMatch(said, /CPU 运行/);
          }
          await page.mouse.move(0, height - 1);
          await page.waitForTimeout(150);
          await screenshot(page, `${d.id}-${tag}`);
          await page.keyboard.press('Escape');
          await dialog.waitFor({ state: 'detached' });
          if (d.leave) await d.leave();
        }
        // The close question, answered "cancel".
        await hub();
        assert.equal((await shell('/__tarvio/close')).status, 200);
        const close = page.getByRole('alertdialog', { name: '确认关闭TarvioAI' });
        await close.waitFor();
        await screenshot(page, `close-confirm-${tag}`);
        await page.keyboard.press('Escape');
        await close.waitFor({ state: 'detached' });
      }
    }
    consoleWatch.assertClean();
  });
});
