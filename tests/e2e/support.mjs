// Starts the real application with the HTTP shell and a headless Chromium for the end-to-end tests.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, linkSync, readFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import http from 'node:http';
import assert from 'node:assert/strict';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

// How many times longer than written a journey may wait before a wait counts as failed:
// TARVIO_TEST_TIME_SCALE (default 1), the same scale the C++ suites and ctest's limits use. Every
// budget is a failure bound only; a passing journey goes on as soon as what it waits for is there.
export const TIME_SCALE = (() => {
  const v = Number(process.env.TARVIO_TEST_TIME_SCALE || 1);
  return Number.isFinite(v) && v >= 1 && v <= 100 ? v : 1;
})();
export const scaled = (ms) => Math.round(ms * TIME_SCALE);

// What one journey file may take in all before node's runner calls it failed: far above what any
// takes on a crowded machine, and below ctest's own limit (cmake/FrontendTests.cmake), so a stuck
// journey still reports which step it was in.
export const JOURNEY_LIMIT = scaled(900_000);

const START_TIMEOUT_MS = scaled(60_000);
const live = new Set();
let started = 0;

// Whatever happens to the test run, no application is left behind.
process.on('exit', () => {
  for (const app of live) app.kill();
});

export function executable() {
  const exe = process.env.TARVIO_EXE;
  if (!exe) throw new Error('TARVIO_EXE is not set (the path of the built tarvio-ai)');
  return exe;
}

// The same program built with the backend stand-in's public key (see tests/standins/backend_server.py).
export function standinExecutable() {
  const exe = process.env.TARVIO_STANDIN_EXE;
  if (!exe) throw new Error('TARVIO_STANDIN_EXE is not set (the path of the built tarvio-ai-standin)');
  return exe;
}

const STANDINS = resolve(dirname(fileURLToPath(import.meta.url)), '../standins');

// A loopback port that nothing listened on a moment ago.
export function freePort() {
  return new Promise((resolvePort, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolvePort(port));
    });
  });
}

// True while something accepts connections on 127.0.0.1:port.
export function listening(port) {
  return new Promise((resolveOpen) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    sock.once('connect', () => {
      sock.destroy();
      resolveOpen(true);
    });
    sock.once('error', () => resolveOpen(false));
  });
}

const quoted = (s) => `'${String(s).replace(/'/g, `'\\''`)}'`;

function writeScript(path, text) {
  writeFileSync(path, text);
  chmodSync(path, 0o755);
}

// Installs the application the way it is shipped with its two local servers beside it: a
// hard link of the executable in its own folder (the servers are looked for beside the running
// executable), the stand-ins of the local AI server ("ai-server") and of the digital-human service
// ("digital-human") on free ports, and a config.json in the working directory with those ports.
// Returns what startApp needs to run it. `aiArgs` are extra options of the local AI stand-in
// (its --slow, say); `program` is the build to install (standinExecutable(), say).
export async function installWithStandins(root, work, aiArgs = [], program = executable()) {
  const appDir = join(root, 'app');
  mkdirSync(appDir, { recursive: true });
  const exe = join(appDir, 'tarvio-ai');
  linkSync(program, exe);
  const aiPort = await freePort();
  let dhPort = await freePort();
  while (dhPort === aiPort) dhPort = await freePort();
  const profile = join(appDir, '.profile');
  writeScript(
    join(appDir, 'ai-server'),
    `#!/bin/sh\necho $$ >> ${quoted(join(appDir, 'standin.pids'))}\nexec python3 ${quoted(join(STANDINS, 'local_ai_server.py'))} --port ${aiPort} --dir ${quoted(appDir)} --record ${quoted(join(appDir, 'ai_requests.jsonl'))}${aiArgs.map((a) => ` ${quoted(a)}`).join('')}\n`,
  );
  writeScript(
    join(appDir, 'digital-human'),
    `#!/bin/sh\necho $$ >> ${quoted(join(appDir, 'standin.pids'))}\nexec python3 ${quoted(join(STANDINS, 'digital_human_server.py'))} --port ${dhPort} --profile ${quoted(profile)} --record ${quoted(join(appDir, 'dh_requests.jsonl'))}\n`,
  );
  mkdirSync(work, { recursive: true });
  writeFileSync(join(work, 'config.json'), JSON.stringify({ serverPort: aiPort, digitalHumanPort: dhPort }, null, 2));
  return { exe, appDir, aiPort, dhPort, env: { SHARED_PROFILE_PATH: profile } };
}

// Whether pid is still a stand-in server of the installation in appDir: its command line names a
// file in that folder (its request record).
function isStandinOf(pid, appDir) {
  let cmdline;
  try {
    cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
  } catch {
    return false;
  }
  return cmdline.split('\0').some((arg) => arg.startsWith(`${appDir}/`));
}

// Runs tarvio-ai in a fresh temporary working directory, with HOME and the XDG folders inside it.
// With { standins: true } the application is installed with the local-server stand-ins beside it
// (`aiArgs`: extra options of the local AI stand-in). { program } (or { exe }) runs another build of
// the program (standinExecutable()); { root } runs it again in the folders of an earlier run
// (stopped with { keepFiles: true }): the same working directory, home and configuration.
export async function startApp(
  extraEnv = {},
  { standins = false, aiArgs = [], exe = null, program = null, root: reuse = null } = {},
) {
  const build = program ?? exe ?? executable();
  const root = reuse ?? mkdtempSync(join(tmpdir(), 'tarvio-e2e-'));
  const work = join(root, 'work');
  const install = standins ? await installWithStandins(root, work, aiArgs, build) : null;
  if (!install && !reuse) {
    // Free ports for the two local servers, so a close (which stops whatever answers there) never
    // reaches a server of another run.
    mkdirSync(work, { recursive: true });
    writeFileSync(join(work, 'config.json'), JSON.stringify({ serverPort: await freePort(), digitalHumanPort: await freePort() }, null, 2));
  }
  const env = { ...process.env };
  delete env.TARVIO_HTTP_PORT;
  delete env.TARVIO_HTTP_TOKEN;
  // Runs as the local user unless a test points it at a backend.
  delete env.TARVIO_BACKEND_URL;
  Object.assign(env, {
    TARVIO_SHELL: 'http',
    TARVIO_SELFTEST: '1',
    // Its own single-instance lock, so copies started side by side (or a running one) do not meet.
    TARVIO_INSTANCE_SUFFIX: `e2e-${process.pid}-${++started}`,
    HOME: join(root, 'home'),
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_CACHE_HOME: join(root, 'cache'),
    XDG_DATA_HOME: join(root, 'data'),
    XDG_STATE_HOME: join(root, 'state'),
    XDG_RUNTIME_DIR: join(root, 'runtime'),
    ...(install ? install.env : {}),
    ...extraEnv,
  });
  for (const d of [work, env.HOME, env.XDG_CONFIG_HOME, env.XDG_CACHE_HOME, env.XDG_DATA_HOME, env.XDG_STATE_HOME]) {
    mkdirSync(d, { recursive: true });
  }
  mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });

  const child = spawn(install ? install.exe : build, [], { cwd: work, env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

  const app = {
    root,
    work,
    install,
    child,
    exited,
    get stdout() {
      return stdout;
    },
    get stderr() {
      return stderr;
    },
    kill() {
      if (child.exitCode === null && child.signalCode === null) {
        try {
          process.kill(-child.pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }
      // The local servers lead their own process groups; none outlives the test.
      if (install) {
        let pids = [];
        try {
          pids = readFileSync(join(install.appDir, 'standin.pids'), 'utf8').split(/\s+/).filter(Boolean).map(Number);
        } catch {
          pids = [];
        }
        for (const pid of pids) {
          // A server that ended long ago left its pid behind, and under load the system soon gives
          // that pid to another program (another journey's application, which leads its own
          // group): only a process that is still this installation's stand-in is killed.
          if (!isStandinOf(pid, install.appDir)) continue;
          for (const target of [-pid, pid]) {
            try {
              process.kill(target, 'SIGKILL');
            } catch {
              // already gone
            }
          }
        }
      }
    },
    async stop({ keepFiles = false } = {}) {
      this.kill();
      await exited;
      live.delete(this);
      if (!keepFiles) rmSync(root, { recursive: true, force: true });
    },
  };
  live.add(app);

  try {
    const url = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no address line within ${START_TIMEOUT_MS} ms`)), START_TIMEOUT_MS);
      child.stdout.on('data', (d) => {
        stdout += d;
        const m = /^TARVIO_HTTP_URL=(\S+)$/m.exec(stdout);
        if (m) {
          clearTimeout(timer);
          resolve(m[1]);
        }
      });
      exited.then(({ code, signal }) => {
        clearTimeout(timer);
        reject(new Error(`tarvio-ai ended early (code ${code}, signal ${signal}): ${stderr}`));
      });
    });
    const parsed = new URL(url);
    app.url = url;
    app.origin = parsed.origin;
    app.port = Number(parsed.port);
    app.token = parsed.searchParams.get('token');
  } catch (e) {
    await app.stop();
    throw e;
  }
  return app;
}

// `args`: further Chromium switches (the fake microphone's, say).
export async function launchBrowser({ args = [] } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'tarvio-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    timeout: scaled(60_000),
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...args,
    ],
  });
  context.setDefaultTimeout(scaled(60_000));
  context.setDefaultNavigationTimeout(scaled(60_000));
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A plain HTTP request with full control over the headers (including Host).
export function request(port, { method = 'GET', path = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port, method, path, headers: { Host: `127.0.0.1:${port}`, ...headers }, timeout: scaled(60_000) },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => (text += d));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
      },
    );
    req.on('timeout', () => req.destroy(new Error(`${method} ${path} timed out`)));
    req.on('error', reject);
    if (body !== undefined) req.end(typeof body === 'string' ? body : JSON.stringify(body));
    else req.end();
  });
}

// Where the screenshots of the screen tests go: TARVIO_E2E_ARTIFACTS (the build sets it to
// <build>/e2e-artifacts), else a folder under the system's temporary folder.
export function artifactsDir() {
  const dir = process.env.TARVIO_E2E_ARTIFACTS || join(tmpdir(), 'tarvio-e2e-artifacts');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Saves what the page shows now as <artifacts>/<name>.png and returns the path.
export async function screenshot(page, name) {
  const path = join(artifactsDir(), `${name}.png`);
  await page.screenshot({ path });
  return path;
}

// Collects the page's uncaught errors and console errors from now on. `allow(message)` may excuse
// an expected one (a refused request the test provoked, say). assertClean() fails listing them.
export function watchConsole(page, allow = () => false) {
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && !allow(m)) problems.push(`console error: ${m.text()} (${m.location().url})`);
  });
  return {
    problems,
    assertClean() {
      assert.deepEqual(problems, []);
    },
  };
}

// ---- the backend and a signed-in session ----

// Starts tests/standins/backend_server.py on a free loopback port. `post(path, body)` posts to its
// test control (`control(body)`, `canned(body)`, `package(name, path, extra)` and
// `release(component, body)` to its parts); `requests()` reads what it received; `dir` is a folder
// of its own for files it serves.
export async function startBackendStandin() {
  const dir = mkdtempSync(join(tmpdir(), 'tarvio-backend-'));
  const record = join(dir, 'requests.jsonl');
  const child = spawn('python3', [join(STANDINS, 'backend_server.py'), '--port', '0', '--record', record], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const port = await new Promise((resolvePort, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`backend stand-in did not start: ${err}`)), START_TIMEOUT_MS);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /LISTENING (\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolvePort(Number(m[1]));
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`backend stand-in ended (code ${code}): ${err}`));
    });
  });
  const post = async (path, body) => {
    const res = await request(port, { method: 'POST', path, headers: { 'Content-Type': 'application/json' }, body });
    assert.equal(res.status, 200, res.body);
    return JSON.parse(res.body);
  };
  const backend = {
    dir,
    port,
    url: `http://127.0.0.1:${port}/api/v1`,
    post,
    control: (body) => post('/_standin/control', body),
    canned: (body) => post('/_standin/canned', body),
    package: (name, path, extra = {}) => post('/_standin/package', { name, path, ...extra }),
    release: (component, body) => post('/_standin/release', { component, ...body }),
    requests() {
      return readRecord(record);
    },
    kill() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    },
    async stop() {
      this.kill();
      live.delete(this);
      rmSync(dir, { recursive: true, force: true });
    },
  };
  live.add(backend);
  return backend;
}

// WeChat's widget script, as the sign-in screen loads it, served from the stand-in beside the
// backend stand-in (tests/standins/wechat_widget.js).
export const WECHAT_WIDGET_URL = 'https://res.wx.qq.com/connect/zh_CN/htmledition/js/wxLogin.js';

export async function routeWechatWidget(context) {
  const script = readFileSync(join(STANDINS, 'wechat_widget.js'), 'utf8');
  await context.route(WECHAT_WIDGET_URL, (route) =>
    route.fulfill({ status: 200, contentType: 'application/javascript; charset=utf-8', body: script }),
  );
}

// Signs in from the sign-in screen the way a user does: the QR code shows, the phone confirms
// (the stand-in widget's button), and the main layout opens with the user's name in the account
// button; returns once the session is kept (a reload or restart finds it). The page's browser
// context must have the widget routed (routeWechatWidget).
export async function signInWithWechat(page, { name = '微信用户' } = {}) {
  await page.getByTestId('sign-in-screen').waitFor();
  const widget = page.frameLocator(`#wechat-login-container iframe`);
  await widget.getByRole('button', { name: '确认登录' }).click();
  await page.getByTestId('account-name').filter({ hasText: name }).waitFor({ timeout: scaled(60_000) });
  await page.waitForFunction(() => {
    try {
      return JSON.parse(localStorage.getItem('kestrivo-auth-prod') ?? '{}').state?.isAuthenticated === true;
    } catch {
      return false;
    }
  });
}

// The entries of a stand-in's JSON-lines request record (none before its first request).
export function readRecord(record) {
  let text = '';
  try {
    text = readFileSync(record, 'utf8');
  } catch {
    text = '';
  }
  return text
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l));
}

// Starts the OpenAI-compatible chat stand-in on a free port, accepting `key`, recording every
// request in `record`; resolves with { child, port } once it listens.
export function startChatStandin(record, key) {
  const child = spawn('python3', [join(STANDINS, 'chat_server.py'), '--port', '0', '--key', key, '--record', record], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((ok, fail) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/LISTENING (\d+)/);
      if (m) ok({ child, port: Number(m[1]) });
    });
    child.on('exit', (code) => fail(new Error(`chat stand-in ended (${code})`)));
  });
}

// Runs FFmpeg quietly, overwriting its output; its errors end the test with FFmpeg's message.
export function ffmpeg(...args) {
  execFileSync('ffmpeg', ['-v', 'error', ...args, '-y'], { stdio: ['ignore', 'ignore', 'pipe'] });
}

// Asks fn every `everyMs` until it answers something truthy, and returns that answer. The bound
// is a failure limit only: never under the minute that a step of a crowded machine may need.
export async function waitFor(what, fn, timeoutMs = 60_000, everyMs = 200) {
  const end = Date.now() + scaled(Math.max(timeoutMs, 60_000));
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

// POSTs a JSON body to the HTTP shell of a running application with its token.
export function shellPost(app, path, body = {}) {
  return request(app.port, {
    method: 'POST',
    path,
    headers: { 'X-Tarvio-Token': app.token, 'Content-Type': 'application/json' },
    body,
  });
}

// Calls a bound method of a running application as the page would, over the HTTP shell; a
// refused call throws its error text.
export async function callBound(app, name, ...args) {
  const res = await shellPost(app, `/__tarvio/call/${name}`, args);
  assert.equal(res.status, 200, res.body);
  const answer = JSON.parse(res.body);
  if (!answer.ok) throw new Error(`${name}: ${answer.error}`);
  return answer.result;
}

// The HTTP shell has no file or folder dialogs: the next one the page opens is answered with
// `body` ({ path, dialog: 'file' | 'folder' | 'save' }).
export async function answerDialog(app, body) {
  const res = await shellPost(app, '/__tarvio/dialog-answer', body);
  assert.equal(res.status, 200, res.body);
}

// A file picked through the open-file dialog, as the page's pickers do: the bound methods that copy
// a file into the application take only what a dialog of this run returned.
export async function chooseFile(app, path) {
  await answerDialog(app, { path, dialog: 'file' });
  assert.equal(await callBound(app, 'SelectFile', '选择文件', '*.*'), path);
}

// POSTs a JSON body to a stand-in's test control on `port` (no token).
export async function standinControl(port, path, body) {
  const res = await request(port, { method: 'POST', path, headers: { 'Content-Type': 'application/json' }, body });
  assert.equal(res.status, 200, res.body);
  return res;
}

// ---- journeys through the editor ----

// The window sizes the editor journeys photograph every screen at: the working size first.
export const WINDOW_SIZES = [
  [1600, 1000],
  [1024, 700],
];

const setTheme = (page, dark) => page.evaluate((d) => document.documentElement.classList.toggle('dark', d), dark);

// The colours cross-fade when the theme changes; on a crowded machine the settle time is not the
// whole fade, and a half-faded control reads as a style fault in the picture. Waits for every
// running transition to end (spinners, which never end, left out), for two seconds at most: a
// progress bar moving on its own may start a new one at any time.
async function fadesEnded(page) {
  await page.evaluate(() =>
    Promise.race([
      Promise.all(
        document
          .getAnimations()
          .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
          .map((a) => a.finished.catch(() => {})),
      ),
      new Promise((r) => setTimeout(r, 2000)),
    ]),
  );
}

// Photographs the page in both themes as <name>-<theme>, or at each of `sizes` as
// <name>-<theme>-<w>x<h>, waiting `settleMs` after each switch; the page gets its theme (and the
// first size) back.
export async function themeShots(page, name, { sizes = null, settleMs = 200 } = {}) {
  const dark = await page.evaluate(() => document.documentElement.classList.contains('dark'));
  for (const size of sizes ?? [null]) {
    if (size) await page.setViewportSize({ width: size[0], height: size[1] });
    for (const theme of ['dark', 'light']) {
      await setTheme(page, theme === 'dark');
      await new Promise((r) => setTimeout(r, settleMs));
      await fadesEnded(page);
      await screenshot(page, size ? `${name}-${theme}-${size[0]}x${size[1]}` : `${name}-${theme}`);
    }
  }
  if (sizes) await page.setViewportSize({ width: sizes[0][0], height: sizes[0][1] });
  await setTheme(page, dark);
}

// What the smallest window (the last of WINDOW_SIZES) cuts of the editor: a timeline track below the
// window's edge, a speaker's name in a subtitle row cut short. Fails naming them; the page gets its
// size back.
export async function editorWholeAtSmallest(page) {
  const before = page.viewportSize();
  const [width, height] = WINDOW_SIZES[WINDOW_SIZES.length - 1];
  await page.setViewportSize({ width, height });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const cut = await page.evaluate(() => {
    const out = [];
    const timeline = document.querySelector('[data-testid="timeline"]');
    if (timeline) {
      const bottom = timeline.getBoundingClientRect().bottom;
      if (bottom > window.innerHeight + 1) out.push(`the timeline ends ${Math.round(bottom - window.innerHeight)} px below the window`);
    }
    for (const button of document.querySelectorAll('[data-testid="subtitle-row"] button[aria-label^="说话人："]')) {
      const name = button.querySelector('span');
      if (name && name.scrollWidth > name.clientWidth + 1) out.push(`the speaker "${name.textContent}" is cut`);
    }
    return out;
  });
  if (before) await page.setViewportSize(before);
  assert.deepEqual(cut, [], `cut at ${width}×${height}`);
}

// Both themes of what the page shows now as <name>-<theme>, the pointer moved out of the way;
// the page is left light.
export async function screenshotsInBothThemes(page, name) {
  for (const theme of ['dark', 'light']) {
    await setTheme(page, theme === 'dark');
    await page.mouse.move(0, 0);
    await page.waitForTimeout(150);
    await fadesEnded(page);
    await screenshot(page, `${name}-${theme}`);
  }
}

// A generated clip with picture and sound: FFmpeg's test pattern and a tone, H.264 and AAC.
export function testVideo(path, { seconds, size = '640x360', frequency = 440 }) {
  ffmpeg(
    '-f', 'lavfi', '-i', `testsrc2=s=${size}:r=25:d=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=${frequency}:sample_rate=44100:duration=${seconds}`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-ac', '2', path,
  );
  return path;
}

// Starts the application with the local-server stand-ins (`aiArgs` for the local AI one) and a
// page on it at the first window size, once the media server answers and the local AI server is
// launched; returns { app, browser, page, consoleWatch }.
export async function startEditorJourney({ aiArgs = [] } = {}) {
  const app = await startApp({}, { standins: true, aiArgs });
  const browser = await launchBrowser();
  const page = await browser.context.newPage();
  const consoleWatch = watchConsole(page);
  await page.setViewportSize({ width: WINDOW_SIZES[0][0], height: WINDOW_SIZES[0][1] });
  await waitFor('the media server', async () => (await callBound(app, 'GetVideoServerPort')) > 0, 30_000);
  assert.equal(await callBound(app, 'LaunchAIServer'), true);
  return { app, browser, page, consoleWatch };
}

// Opens the translation home from the hub.
export async function openTranslationHome(page, app) {
  await page.goto(app.url);
  await page.getByTestId('hub-card-translation').click();
  await page.getByTestId('translation-home').waitFor();
}

// Imports a video as a new project from the translation home; returns once the editor is open
// and the media preparation is over.
export async function importVideo(page, app, video) {
  await answerDialog(app, { path: video });
  await page.getByTestId('new-project').click();
  await page.getByTestId('project-editor').waitFor();
  await page.getByTestId('media-preparation').waitFor({ state: 'detached', timeout: scaled(120_000) });
}

// Plays the editor's main player, lets it run `ms`, hands over while it plays (`whilePlaying`, a
// screenshot say) and pauses it again (or lets it end).
export async function playBriefly(page, ms, whilePlaying) {
  const player = page.getByTestId('main-player');
  try {
    await page.getByTestId('play-toggle').click();
  } catch (e) {
    // The install guard covers everything when the lock's state cannot be read: say what it said.
    const guard = page.getByTestId('resource-install-guard');
    if (await guard.isVisible().catch(() => false)) e.message += `\ninstall guard shown: ${await guard.textContent()}`;
    throw e;
  }
  await waitFor('playback', async () => (await player.getAttribute('data-status')) === 'playing', 30_000);
  await new Promise((r) => setTimeout(r, ms));
  await whilePlaying();
  // On a crowded machine whilePlaying can outlast the media: a player that has ended is stopped
  // already, and a click would start it again.
  const stopped = async () => ['paused', 'ended'].includes(await player.getAttribute('data-status'));
  if (!(await stopped())) await page.getByTestId('play-toggle').click();
  await waitFor('the pause', stopped);
}
