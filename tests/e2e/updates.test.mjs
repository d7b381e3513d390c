// Updates as a user meets them, against the backend stand-in: a forced release of the application
// brings up the update dialog by itself, shows the download without any button and hands over to
// the installer, which runs on after the application has quit; from the versions panel the local
// AI server is checked and upgraded in place; a slow download is cancelled and later resumed.
// Screenshots in both themes go to the artifacts folder.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { callBound, JOURNEY_LIMIT, launchBrowser, routeWechatWidget, scaled, screenshotsInBothThemes, signInWithWechat, standinExecutable, startApp, startBackendStandin, waitFor as waitUntil, watchConsole } from './support.mjs';

// A machine the hardware gate accepts, whatever this one is.
const CAPABLE = JSON.stringify({ ramGB: 32, gpus: [{ name: 'NVIDIA GeForce RTX 4090', vramGB: 24 }] });

const waitFor = (what, fn, timeoutMs = 20_000) => waitUntil(what, fn, timeoutMs, 100);

describe('updates', { timeout: JOURNEY_LIMIT }, () => {
  let backend;
  let browser;
  const apps = [];

  before(async () => {
    backend = await startBackendStandin();
    browser = await launchBrowser();
    // With a backend configured the sign-in screen comes first; its WeChat widget is the stand-in.
    await routeWechatWidget(browser.context);
  });

  after(async () => {
    await browser?.close();
    for (const app of apps) await app.stop();
    await backend?.stop();
  });

  test('a forced application release is downloaded with no button and handed to the installer', async () => {
    const app = await startApp(
      { TARVIO_BACKEND_URL: backend.url, TARVIO_SELFTEST_HARDWARE: CAPABLE },
      { standins: true, program: standinExecutable() },
    );
    apps.push(app);
    // The installer "installs" only once the application has ended.
    const marker = join(app.root, 'installed-after-quit');
    const installer = join(backend.dir, 'tarvio-setup.run');
    writeFileSync(
      installer,
      `#!/bin/sh\nwhile kill -0 ${app.child.pid} 2>/dev/null; do sleep 0.05; done\necho done > '${marker}'\n` +
        `# ${'padding '.repeat(80000)}\n`,
    );
    chmodSync(installer, 0o644);
    await backend.package('tarvio-setup.run', installer, { throttle: { chunk: 16384, delayMs: 120 } });
    await backend.release('app', {
      hasUpdate: true,
      mustUpdate: true,
      latest: {
        version: '9.0.0',
        buildNumber: 900,
        fileName: 'tarvio-setup.run',
        fileFormat: 'run',
        forced: true,
        releaseNotes: '重要安全更新：请立即升级。',
        package: 'tarvio-setup.run',
      },
    });

    const page = await browser.context.newPage();
    // The application quits by itself in this journey: its event stream is cut and the page's
    // later calls find nobody.
    const gone = /net::(ERR_INCOMPLETE_CHUNKED_ENCODING|ERR_CONNECTION_REFUSED)/;
    const watch = watchConsole(page, (m) => m.location().url.includes('/__tarvio/') && gone.test(m.text()));
    await page.setViewportSize({ width: 1280, height: 860 });
    await page.goto(app.url);
    const dialog = page.getByRole('dialog', { name: '软件升级' });
    await dialog.waitFor();
    await dialog.getByText('本次更新为强制升级，旧版本将无法继续使用。').waitFor();
    await dialog.getByTestId('update-progress').waitFor();
    assert.equal(await dialog.getByTestId('update-latest-version').textContent(), '9.0.0 (build 900)');
    // Nothing to choose while it works: no action, no close.
    assert.equal(await dialog.getByRole('button').count(), 0);
    await page.keyboard.press('Escape');
    assert.equal(await dialog.isVisible(), true);
    await screenshotsInBothThemes(page, 'update-forced-downloading');

    // Once the installer is running, the application quits by itself and the installer finishes.
    const exit = await app.exited;
    assert.equal(exit.code, 0);
    watch.assertClean();
    await waitFor('the installer to run after the quit', () => existsSync(marker));
    await page.close();
  });

  test('the local AI server is checked and upgraded from the versions panel, and a cancelled download resumes', async () => {
    await backend.release('app', { hasUpdate: false, latest: null });
    await backend.release('ai-server', { hasUpdate: false, latest: null });
    const app = await startApp(
      { TARVIO_BACKEND_URL: backend.url, TARVIO_SELFTEST_HARDWARE: CAPABLE },
      { standins: true, program: standinExecutable() },
    );
    apps.push(app);
    const page = await browser.context.newPage();
    const watch = watchConsole(page);
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.goto(app.url);
    await signInWithWechat(page);
    await page.getByTestId('hub').waitFor();
    // The start-up pass has looked at both components before the releases appear.
    const checks = (component) =>
      backend.requests().filter((r) => r.path === '/api/v1/release/check' && r.query.component === component);
    await waitFor('the start-up check of the AI server', () => checks('ai-server').length >= 1);

    // A release of the AI server: its launcher, as the installed one, in a TAR.GZ.
    const launcher = readFileSync(join(app.install.appDir, 'ai-server'), 'utf8');
    const makeRelease = async (version, build, extra = {}) => {
      const src = mkdtempSync(join(tmpdir(), 'tarvio-release-'));
      writeFileSync(join(src, 'ai-server'), launcher);
      chmodSync(join(src, 'ai-server'), 0o755);
      // Random bytes, so the archive stays as large as its content.
      writeFileSync(join(src, 'weights.bin'), randomBytes(extra.size ?? 1024));
      const archive = join(backend.dir, `ai-server-${version}.tar.gz`);
      await new Promise((ok, fail) =>
        spawn('tar', ['-czf', archive, '-C', src, 'ai-server', 'weights.bin']).on('exit', (c) => (c === 0 ? ok() : fail(new Error(`tar ${c}`)))),
      );
      rmSync(src, { recursive: true, force: true });
      await backend.package(`ai-server-${version}.tar.gz`, archive, extra.packageOptions ?? {});
      await backend.release('ai-server', {
        hasUpdate: true,
        latest: { version, buildNumber: build, fileName: `ai-server-${version}.tar.gz`, fileFormat: 'tar.gz', package: `ai-server-${version}.tar.gz` },
      });
      return archive;
    };
    await makeRelease('2.0.0', 200);
    // The server runs (the upgrade stops it before it replaces its files).
    assert.equal(await callBound(app, 'LaunchAIServer'), true);

    await page.getByRole('button', { name: '全局设置' }).click();
    const settings = page.getByRole('dialog', { name: '全局设置' });
    await settings.waitFor();
    const row = settings.getByTestId('ai-server-row');
    await row.scrollIntoViewIfNeeded();
    await row.getByTestId('running-version').filter({ hasText: '9.9.9-standin (build 42)' }).waitFor();
    await row.getByRole('button', { name: '检查' }).click();
    const dialog = page.getByRole('dialog', { name: '软件升级' });
    await dialog.waitFor();
    await dialog.getByRole('tab', { name: /AI 本地服务/, selected: true }).waitFor();
    await dialog.getByText('发现新版本 2.0.0').waitFor();
    // Installed beside the application, the server has no install record: the dialog says so and
    // shows the version that runs, as the settings do.
    await dialog.getByText('当前版本（安装记录）').waitFor();
    await dialog.getByTestId('update-running-version').filter({ hasText: '运行中版本：9.9.9-standin (build 42)' }).waitFor();
    await screenshotsInBothThemes(page, 'update-ai-server-available');
    await dialog.getByRole('button', { name: '立即升级' }).click();
    await dialog.getByText('升级成功').or(dialog.getByText('ai-server 已升级到 2.0.0')).first().waitFor({ timeout: scaled(60_000) });
    await screenshotsInBothThemes(page, 'update-ai-server-installed');
    await dialog.getByRole('button', { name: '完成' }).click();
    await dialog.waitFor({ state: 'detached' });
    await row.getByTestId('ai-server-installed').filter({ hasText: '2.0.0 (build 200)' }).waitFor();
    assert.ok(existsSync(join(app.install.appDir, 'weights.bin')));

    // A release whose download holds half-way until the package is registered again below: it is
    // cancelled while it downloads, then resumed from the bytes on disk, however slow the machine.
    await makeRelease('2.1.0', 210, {
      size: 3 << 20,
      packageOptions: { throttle: { chunk: 16384, delayMs: 20, holdAfter: 1 << 20 } },
    });
    await row.getByRole('button', { name: '检查' }).click();
    await dialog.waitFor();
    await dialog.getByRole('button', { name: '立即升级' }).click();
    await dialog.getByRole('button', { name: '取消下载' }).waitFor();
    await waitFor('some bytes', async () => /[1-9][\d.]* (KB|MB) \//.test((await dialog.getByTestId('update-progress').textContent()) ?? ''));
    await screenshotsInBothThemes(page, 'update-ai-server-downloading');
    await dialog.getByRole('button', { name: '取消下载' }).click();
    await dialog.getByText('已保留下载断点').waitFor();
    await screenshotsInBothThemes(page, 'update-ai-server-canceled');
    const archive = join(backend.dir, 'ai-server-2.1.0.tar.gz');
    await backend.package('ai-server-2.1.0.tar.gz', archive);
    await dialog.getByRole('button', { name: '立即升级' }).click();
    await dialog.getByText('ai-server 已升级到 2.1.0').waitFor({ timeout: scaled(60_000) });
    const downloads = backend.requests().filter((r) => r.path === '/packages/ai-server-2.1.0.tar.gz');
    assert.equal(downloads.length, 2);
    assert.match(downloads[1].headers.Range, /^bytes=[1-9]\d*-$/);
    await dialog.getByRole('button', { name: '完成' }).click();
    await row.getByTestId('ai-server-installed').filter({ hasText: '2.1.0 (build 210)' }).waitFor();
    watch.assertClean();
    await page.close();
  });
});
