// Runtimes and models as a new user meets them, against the backend stand-in: signed in on a
// machine reported capable, the setup dialog opens by itself and cannot be closed while required
// packages are missing; the cloud-drive mode leaves the packages alone; in the client the local AI
// server program comes first, then 7-Zip, then the other packages, through download and extraction
// until the dialog closes itself. An outside install script's lock brings up the guard. A download
// cut off by killing the application resumes after the restart, and a paused one comes back paused.
// Without a hardware override the dialog shows the hardware face. Screenshots in both themes.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import {
  chmodSync,
  copyFileSync,
  existsSync,
  linkSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { freePort, JOURNEY_LIMIT, launchBrowser, request, routeWechatWidget, scaled, screenshot, screenshotsInBothThemes, signInWithWechat, standinExecutable, startApp, startBackendStandin, waitFor as waitUntil, watchConsole } from './support.mjs';

const CAPABLE = JSON.stringify({
  ramGB: 32,
  gpus: [{ name: 'NVIDIA GeForce RTX 4090', vramGB: 24 }],
});
const SLOW = { chunk: 32768, delayMs: 60 };

const waitFor = (what, fn, timeoutMs = 30_000) => waitUntil(what, fn, timeoutMs, 100);

// The application's own folder with the program linked in, so everything it installs stays there.
async function prepareRoot() {
  const root = mkdtempSync(join(tmpdir(), 'tarvio-e2e-resources-'));
  const appDir = join(root, 'app');
  mkdirSync(appDir, { recursive: true });
  const exe = join(appDir, 'tarvio-ai');
  try {
    linkSync(standinExecutable(), exe);
  } catch {
    copyFileSync(standinExecutable(), exe);
    chmodSync(exe, 0o755);
  }
  const work = join(root, 'work');
  mkdirSync(work, { recursive: true });
  writeFileSync(
    join(work, 'config.json'),
    JSON.stringify({
      serverPort: await freePort(),
      digitalHumanPort: await freePort(),
    }),
  );
  return { root, appDir, exe };
}

// Packages built on disk with the tools a user's install would meet.
function buildPackages(dir) {
  const tree = (name, files) => {
    const base = join(dir, name);
    for (const [path, data, mode] of files) {
      const full = join(base, path);
      mkdirSync(join(full, '..'), { recursive: true });
      writeFileSync(full, data);
      if (mode) chmodSync(full, mode);
    }
    return base;
  };
  const out = {};
  const ff = tree('ffmpeg-tree', [['ffmpeg/bin/ffmpeg', '#!/bin/sh\n', 0o755]]);
  execFileSync('bsdtar', ['--format', 'zip', '-cf', join(dir, 'ffmpeg.zip'), 'ffmpeg'], { cwd: ff });
  out.ffmpeg = join(dir, 'ffmpeg.zip');
  const ai = tree('ai-tree', [
    ['ai-runtime/bin/python', '#!/bin/sh\n', 0o755],
    ['ai-runtime/lib/site.py', 'x = 1\n'],
  ]);
  execFileSync('tar', ['-czf', join(dir, 'ai-runtime.tar.gz'), '-C', ai, 'ai-runtime']);
  out.ai = join(dir, 'ai-runtime.tar.gz');
  const mini = tree('mini-tree', [
    ['asr/model.bin', randomBytes(2_400_000)],
    ['tts/voice.bin', randomBytes(200_000)],
  ]);
  execFileSync('7zz', ['a', '-bd', '-mx=0', join(dir, 'mini_models.7z'), '.'], {
    cwd: mini,
    stdio: 'ignore',
  });
  out.mini = join(dir, 'mini_models.7z');
  const voice = tree('voice-tree', [['voices/a.bin', randomBytes(100_000)]]);
  execFileSync(
    'bsdtar',
    ['--format', 'zip', '--options', 'zip:compression=store', '-cf', join(dir, 'voices.zip'), 'voices'],
    { cwd: voice },
  );
  out.voices = join(dir, 'voices.zip');
  const tone = tree('tone-tree', [['tone/female.wav', 'RIFF']]);
  execFileSync('bsdtar', ['--format', 'zip', '-cf', join(dir, 'tone.zip'), 'tone'], { cwd: tone });
  out.tone = join(dir, 'tone.zip');
  const dh = tree('dh-tree', [
    ['digital-human', '#!/bin/sh\n', 0o755],
    ['dlenv/digital_human_env/python', '#!/bin/sh\n', 0o755],
  ]);
  execFileSync('bsdtar', ['--format', 'zip', '-cf', join(dir, 'dh.zip'), 'digital-human', 'dlenv'], { cwd: dh });
  out.dh = join(dir, 'dh.zip');
  const server = tree('server-tree', [['ai-server', '#!/bin/sh\nexit 0\n', 0o755]]);
  execFileSync('tar', ['-czf', join(dir, 'ai-server-1.0.0.tar.gz'), '-C', server, 'ai-server']);
  out.server = join(dir, 'ai-server-1.0.0.tar.gz');
  for (const name of ['big', 'later']) {
    const t = tree(`${name}-tree`, [[`${name}/data.bin`, randomBytes(1_500_000)]]);
    execFileSync(
      'bsdtar',
      ['--format', 'zip', '--options', 'zip:compression=store', '-cf', join(dir, `${name}.zip`), name],
      { cwd: t },
    );
    out[name] = join(dir, `${name}.zip`);
  }
  return out;
}

describe('resources', { timeout: JOURNEY_LIMIT }, () => {
  let backend;
  let browser;
  let files;
  let setup;
  let app;
  let page;
  const work = mkdtempSync(join(tmpdir(), 'tarvio-packages-'));
  const opened = [];
  // One address for both runs of the application, so the page's stored session carries over.
  let shellPort;

  const post = (path, body) => backend.post(path, body);
  const call = async (method, ...args) => {
    const r = await request(app.port, {
      method: 'POST',
      path: `/__tarvio/call/${method}`,
      headers: {
        'X-Tarvio-Token': app.token,
        'Content-Type': 'application/json',
      },
      body: args,
    });
    const body = JSON.parse(r.body);
    if (!body.ok) throw new Error(body.error);
    return body.result;
  };
  const catalogue = (items) => post('/_standin/resources', { form: 'envelope', items });
  const serve = (name, path, extra = {}) => post('/_standin/package', { name, path, ...extra });
  const item = (pkg, fields) => ({
    package: pkg,
    version: '1.0',
    buildNumber: 1,
    required: true,
    ...fields,
  });
  const sevenZip = () => item('7zz', { id: '7zip', component: 'runtime-7zip', name: '7zz', fileFormat: 'exe' });

  const openPage = async () => {
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 860 });
    // The cloud-drive links go to a recorder instead of the desktop's browser.
    await page.route('**/__tarvio/open-url', async (route) => {
      opened.push(JSON.parse(route.request().postData() ?? '{}').url);
      await route.fulfill({
        status: 200,
        contentType: 'application/json',
        body: '{"ok":true}',
      });
    });
    return watchConsole(page);
  };

  // The prepared installation against the backend on a capable machine, at the one shell address,
  // with a page open on it.
  const startPrepared = async () => {
    app = await startApp(
      {
        TARVIO_BACKEND_URL: backend.url,
        TARVIO_SELFTEST_HARDWARE: CAPABLE,
        TARVIO_HTTP_PORT: String(shellPort),
      },
      { exe: setup.exe, root: setup.root },
    );
    const consoleWatch = await openPage();
    await page.goto(app.url);
    return consoleWatch;
  };

  before(async () => {
    backend = await startBackendStandin();
    browser = await launchBrowser();
    await routeWechatWidget(browser.context);
    files = buildPackages(work);
    await serve('7zz', '/usr/bin/7zz', {
      throttle: { chunk: 65536, delayMs: 80 },
    });
    await serve('ffmpeg.zip', files.ffmpeg);
    await serve('ai-runtime.tar.gz', files.ai);
    // The slow model waits a third of the way in until the journey has paused and resumed it,
    // however long the steps before take.
    await serve('mini_models.7z', files.mini, { throttle: { ...SLOW, holdAfter: 1_000_000 } });
    await serve('voices.zip', files.voices);
    await serve('tone.zip', files.tone);
    await serve('dh.zip', files.dh);
    await serve('ai-server-1.0.0.tar.gz', files.server);
    await serve('big.zip', files.big, { throttle: SLOW });
    await serve('later.zip', files.later, { throttle: SLOW });
    await catalogue([
      sevenZip(),
      item('ffmpeg.zip', {
        id: 'ffmpeg',
        component: 'runtime-ffmpeg',
        name: 'ffmpeg',
        fileFormat: 'zip',
      }),
      item('ai-runtime.tar.gz', {
        id: 'ai-runtime',
        component: 'runtime-ai-server',
        name: 'ai-runtime',
        fileFormat: 'tar.gz',
      }),
      item('dh.zip', {
        id: 'dh',
        component: 'runtime-digital-human',
        name: 'digital-human',
        fileFormat: 'zip',
        extractTo: '.',
        required: false,
      }),
      item('mini_models.7z', {
        id: 'mini',
        component: 'model',
        name: 'mini_models.7z',
        fileFormat: '7z',
      }),
      item('voices.zip', {
        id: 'voices',
        component: 'model',
        name: 'voices.zip',
        fileFormat: 'zip',
      }),
      item('tone.zip', {
        id: 'tone',
        component: 'tone',
        name: 'tone',
        fileFormat: 'zip',
      }),
    ]);
    // The AI server program is offered, but not as an update the start-up pass would install.
    await post('/_standin/release', {
      component: 'ai-server',
      hasUpdate: false,
      latest: {
        version: '1.0.0',
        buildNumber: 100,
        fileName: 'ai-server-1.0.0.tar.gz',
        fileFormat: 'tar.gz',
        package: 'ai-server-1.0.0.tar.gz',
      },
    });
    setup = await prepareRoot();
    shellPort = await freePort();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    await backend?.stop();
    rmSync(work, { recursive: true, force: true });
  });

  test('a new user installs every required package through the setup dialog', async () => {
    const consoleWatch = await startPrepared();
    await signInWithWechat(page);

    const dialog = page.getByTestId('runtime-setup-dialog');
    await dialog.getByRole('heading', { name: '运行环境安装' }).waitFor({ timeout: scaled(60_000) });
    await dialog.getByTestId('resource-row-mini').waitFor();
    const close = dialog.getByRole('button', {
      name: '请等待必需组件下载完成',
    });
    assert.equal(await close.isDisabled(), true);
    await page.keyboard.press('Escape');
    await dialog.waitFor();
    assert.equal(await dialog.getByTestId('resource-row-7zip').count(), 0, 'the 7-Zip package is never a row');
    await dialog.getByText('AI 翻译服务').waitFor();
    // On Linux the cloud-drive steps name this program's folder and a shell script.
    const steps = await dialog.getByTestId('setup-cloud-steps').innerText();
    assert.ok(steps.includes(`程序 tarvio-ai 所在文件夹（${setup.appDir}）`), steps);
    assert.match(steps, /sh install_resources\.sh/);
    assert.doesNotMatch(steps, /\.exe|\.bat|双击/);
    await screenshotsInBothThemes(page, 'resources-setup-cloud-drive');

    // The cloud-drive mode only shows the packages; its links open in the browser.
    assert.equal(await dialog.getByTestId('setup-packages').getAttribute('aria-disabled'), 'true');
    assert.equal(await dialog.getByRole('button', { name: '开始下载' }).count(), 0);
    await dialog.getByRole('button', { name: '前往百度网盘下载' }).click();
    await waitFor('the share link', () => opened.length === 1);
    assert.match(opened[0], /^https:\/\/pan\.baidu\.com\/s\/.+\?pwd=\w{4}$/);
    await dialog.getByText('网盘解压完成后，请点击“重新检测”').waitFor();

    await dialog.getByRole('tab', { name: /在客户端下载/ }).click();
    assert.equal(await dialog.getByTestId('setup-packages').getAttribute('aria-disabled'), 'false');
    await dialog.getByText('确认后点击“开始下载”安装必需组件').waitFor();
    // Watch the rows' states as the install goes through them.
    await page.evaluate(() => {
      const seen = (window.__resourceStates = new Set());
      const note = () => {
        for (const el of document.querySelectorAll('[data-testid="resource-row-status"]')) seen.add(el.textContent);
        if (document.querySelector('[data-testid="setup-7zip"]')) seen.add('7zip-line');
      };
      new MutationObserver(note).observe(document.body, {
        subtree: true,
        childList: true,
        characterData: true,
      });
    });
    await dialog.getByRole('button', { name: '开始下载' }).click();
    // The local AI server program comes first, through the update service and its dialog.
    const update = page.getByTestId('update-dialog');
    await update.waitFor({ timeout: scaled(60_000) });
    const done = update.locator('button', { hasText: /^(完成|关闭)$/ });
    try {
      await done.click({ timeout: scaled(45_000) });
    } catch (e) {
      await screenshot(page, 'resources-update-dialog-stuck');
      throw e;
    }
    await update.waitFor({ state: 'detached' });
    assert.ok(existsSync(join(setup.appDir, 'ai-server')), 'the AI server program comes first');
    if (await dialog.getByText('正在准备解压组件：').isVisible())
      await screenshotsInBothThemes(page, 'resources-setup-preparing');

    // The slow model: pause everything, resume everything.
    const mini = dialog.getByTestId('resource-row-mini');
    await mini.getByText('下载中').waitFor({ timeout: scaled(60_000) });
    await dialog.getByRole('button', { name: '全部暂停' }).click();
    await mini.getByText('已暂停').waitFor();
    await dialog.getByRole('button', { name: '安装已暂停' }).waitFor();
    await screenshotsInBothThemes(page, 'resources-setup-paused');
    await dialog.getByRole('button', { name: '全部恢复' }).click();
    await mini.getByText('下载中').waitFor();
    await screenshotsInBothThemes(page, 'resources-setup-downloading');
    await serve('mini_models.7z', files.mini, { throttle: SLOW });

    // Done: the dialog closes itself.
    await dialog.waitFor({ state: 'detached', timeout: scaled(120_000) });
    const seen = await page.evaluate(() => [...window.__resourceStates]);
    for (const state of ['7zip-line', '等待中', '下载中', '已暂停', '解压中'])
      assert.ok(seen.includes(state), `${state} in ${seen}`);
    for (const path of [
      '7zz',
      'dlenv/ffmpeg/bin/ffmpeg',
      'dlenv/ai-runtime/bin/python',
      'encrypted_models/asr/model.bin',
      'encrypted_models/voices/a.bin',
      'tone/female.wav',
    ]) {
      assert.ok(existsSync(join(setup.appDir, path)), path);
    }
    assert.ok(existsSync(join(setup.appDir, 'encrypted_models/.resource-metadata/model%3Amini_models.7z.json')));
    const mini7z = backend.requests().filter((r) => r.path === '/packages/mini_models.7z');
    assert.ok(
      mini7z.some((r) => (r.headers?.Range ?? '').startsWith('bytes=')),
      'the resumed model continued with Range',
    );
    const lists = backend.requests().filter((r) => r.path === '/api/v1/resource/list');
    assert.ok(
      lists.length > 0 && lists.every((r) => r.sealed && r.query.platform === 'linux' && r.query.arch === 'x64'),
    );
    consoleWatch.assertClean();
  });

  test('the install guard covers the interface while an outside script holds the lock', async () => {
    // The outside script holds the lock until the guard has been seen, however slow the machine.
    // --no-fork: the sleep itself holds the lock, so ending it releases the lock.
    const script = spawn('flock', ['--no-fork', '-x', join(setup.appDir, '.resource-install.lock'), 'sleep', '600'], {
      stdio: 'ignore',
    });
    const ended = new Promise((r) => script.once('exit', r));
    try {
      const guard = page.getByTestId('resource-install-guard');
      await guard.waitFor({ timeout: scaled(60_000) });
      await guard.getByText('环境和模型正在安装').waitFor();
      await guard.getByText(/正在通过安装脚本安装环境和模型/).waitFor();
      await screenshotsInBothThemes(page, 'resources-install-guard');
      script.kill();
      await ended;
      await guard.waitFor({ state: 'detached', timeout: scaled(60_000) });
    } finally {
      script.kill();
      await ended;
    }
  });

  test('a download cut off by a kill resumes after the restart; a paused one comes back paused', async () => {
    await catalogue([
      sevenZip(),
      item('big.zip', {
        id: 'big',
        component: 'model',
        name: 'big.zip',
        fileFormat: 'zip',
      }),
      item('later.zip', {
        id: 'later',
        component: 'model',
        name: 'later.zip',
        fileFormat: 'zip',
      }),
    ]);
    await call('StartResourceDownload', 'big');
    await call('StartResourceDownload', 'later');
    const row = async (id) => ((await call('GetResourceDownloadProgress')) ?? []).find((r) => r.packageId === id);
    await waitFor(
      'both downloading',
      async () => (await row('big'))?.downloaded > 0 && (await row('later'))?.status === 'downloading',
    );
    await call('PauseResourceDownload', 'later');
    await waitFor('a part of the big package', async () => (await row('big'))?.downloaded > 200_000);
    await page.close();
    app.kill();
    await app.exited;
    const cut = backend.requests().filter((r) => r.path === '/packages/big.zip').length;

    const consoleWatch = await startPrepared();
    const dialog = page.getByTestId('runtime-setup-dialog');
    await dialog.getByRole('heading', { name: '运行环境安装' }).waitFor({ timeout: scaled(60_000) });
    const later = dialog.getByTestId('resource-row-later');
    await later.getByText('已暂停').waitFor({ timeout: scaled(60_000) });
    await later.getByText('已恢复暂停状态，点击继续下载').waitFor();
    await screenshotsInBothThemes(page, 'resources-recovered');
    await waitFor(
      'the big package installed',
      () => existsSync(join(setup.appDir, 'encrypted_models/big/data.bin')),
      60_000,
    );
    const resumed = backend
      .requests()
      .filter((r) => r.path === '/packages/big.zip')
      .slice(cut);
    assert.ok(
      resumed.length >= 1 && (resumed[0].headers?.Range ?? '').startsWith('bytes='),
      JSON.stringify(resumed[0]),
    );
    assert.notEqual(resumed[0].headers.Range, 'bytes=0-');

    await later.getByRole('button', { name: '恢复' }).click();
    await waitFor(
      'the paused package installed',
      () => existsSync(join(setup.appDir, 'encrypted_models/later/data.bin')),
      60_000,
    );
    // Work done in the client counts as the user's choice: with everything installed it closes itself.
    await dialog.waitFor({ state: 'detached', timeout: scaled(60_000) });
    consoleWatch.assertClean();
  });

  test('without a hardware override the dialog shows the hardware face', async () => {
    const other = await prepareRoot();
    const second = await startApp({ TARVIO_BACKEND_URL: backend.url }, { exe: other.exe, root: other.root });
    try {
      const p = await browser.context.newPage();
      await p.setViewportSize({ width: 1280, height: 860 });
      await p.goto(second.url);
      const dialog = p.getByTestId('runtime-setup-dialog');
      await dialog
        .getByText('最低配置：NVIDIA 显卡，单卡显存 8GB 及以上，系统内存 16GB 及以上。')
        .waitFor({ timeout: scaled(60_000) });
      await dialog.getByRole('button', { name: '重新检测' }).waitFor();
      await screenshotsInBothThemes(p, 'resources-hardware-face');
      await p.close();
    } finally {
      await second.stop();
    }
  });
});
