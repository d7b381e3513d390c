// The digital-human (lip-sync) screens as a new user meets them, against the real application over
// the HTTP shell with the stand-ins of both local servers installed beside it: the hub card starts
// the digital-human service, a project is made for a generated face video, its script is extracted
// and rewritten, its reference voice taken from the face video and the narration cloned, the
// lip-synced video rendered, subtitles generated, edited and placed, and the result exported with
// and without them. Then the edges: a recording from the fake microphone used directly and a
// silent one, a second render refused, a script changed while cloning, eleven projects in the
// list, the service stopped. Last, the agent tool's order of calls once through the bridge. Every
// screen is photographed in both themes.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { answerDialog as answerShellDialog, callBound, chooseFile, ffmpeg, JOURNEY_LIMIT, launchBrowser, request, scaled, screenshot, startApp, testVideo, themeShots, waitFor, watchConsole, WINDOW_SIZES } from './support.mjs';

function probe(path, entries) {
  return execFileSync('ffprobe', ['-v', 'error', '-show_entries', entries, '-of', 'default=noprint_wrappers=1:nokey=1', path], {
    encoding: 'utf8',
  }).trim();
}

// The fake microphone plays its tone; with window.__silentMic set the page gets a silent stream.
const SILENT_MIC = () => {
  const original = navigator.mediaDevices?.getUserMedia?.bind(navigator.mediaDevices);
  if (!original) return;
  navigator.mediaDevices.getUserMedia = async (constraints) => {
    if (!window.__silentMic) return original(constraints);
    const ctx = new AudioContext();
    const dest = ctx.createMediaStreamDestination();
    const source = ctx.createConstantSource();
    source.offset.value = 0;
    source.connect(dest);
    source.start();
    return dest.stream;
  };
};

// The first subtitle line as the user rewrites it: longer than the subtitle box is wide at the
// largest size, so that it is burnt in two lines.
const EDITED_LINE = '改过的第一行，这行字幕比字幕框更长，所以导出时会分成两行显示';

describe('lip-sync screens', { timeout: JOURNEY_LIMIT }, () => {
  let app;
  let browser;
  let page;
  let consoleWatch;
  let face;
  let hevc;

  const call = (name, ...args) => callBound(app, name, ...args);

  const answerDialog = (path, dialog = 'file') => answerShellDialog(app, { path, dialog });

  const dhControl = (body) =>
    request(app.install.dhPort, { method: 'POST', path: '/_standin/lipsync', headers: { 'Content-Type': 'application/json' }, body });

  const toast = (text) => page.locator('[data-sonner-toast]').filter({ hasText: text }).first();

  const shots = (name) => themeShots(page, `lipsync-${name}`, { sizes: WINDOW_SIZES });

  // After each piece of work the keyboard user is back on a control, not on <body>.
  const focusBack = (what) =>
    waitFor(`the focus back after ${what}`, () =>
      page.evaluate(() => !!document.activeElement && document.activeElement !== document.body),
    );

  // One toast per piece of work: its progress is gone once its result shows.
  const noToast = async (text) => assert.equal(await page.locator('[data-sonner-toast]').filter({ hasText: text }).count(), 0, text);

  // A <video> that decoded a frame and can play.
  const playable = async (testId) => {
    await page.waitForFunction(
      (id) => {
        const v = document.querySelector(`[data-testid="${id}"]`);
        return !!v && v.readyState >= 2 && v.videoWidth > 0;
      },
      testId,
      { timeout: scaled(60_000) },
    );
    const advanced = await page.evaluate(async (id) => {
      const v = document.querySelector(`[data-testid="${id}"]`);
      v.muted = true;
      await v.play();
      await new Promise((r) => setTimeout(r, 600));
      v.pause();
      return v.currentTime;
    }, testId);
    assert.ok(advanced > 0, `${testId} did not play`);
  };

  const projects = () => call('ListLipSyncProjects');

  // One frame as grey pixels (640 × 360), and the largest mean difference of a row in a band of rows.
  const frame = (path, at) =>
    execFileSync('ffmpeg', ['-v', 'error', '-ss', String(at), '-i', path, '-frames:v', '1', '-vf', 'format=gray', '-f', 'rawvideo', '-'], {
      maxBuffer: 1 << 22,
    });
  const bandDiff = (a, b, fromRow, toRow) => {
    let worst = 0;
    for (let y = Math.max(0, fromRow); y < Math.min(360, toRow); y++) {
      let sum = 0;
      for (let x = 0; x < 640; x++) sum += Math.abs(a[y * 640 + x] - b[y * 640 + x]);
      worst = Math.max(worst, sum / 640);
    }
    return worst;
  };

  // The text burnt into b over a (grey frames of the 640 × 360 result): its lines (runs of rows with
  // changed pixels) and its width (from the first to the last column with changed pixels in them).
  const burntText = (a, b) => {
    const changed = (x, y) => Math.abs(a[y * 640 + x] - b[y * 640 + x]) > 80;
    const rows = [];
    for (let y = 0; y < 360; y++) {
      let n = 0;
      for (let x = 0; x < 640; x++) if (changed(x, y)) n++;
      if (n >= 3) rows.push(y);
    }
    let lines = 0;
    rows.forEach((y, i) => {
      if (i === 0 || y > rows[i - 1] + 1) lines++;
    });
    let left = 640;
    let right = -1;
    for (let x = 0; x < 640; x++) {
      if (rows.filter((y) => changed(x, y)).length < 2) continue;
      left = Math.min(left, x);
      right = Math.max(right, x);
    }
    return { lines, width: right - left + 1, top: rows[0], bottom: rows.at(-1) };
  };

  // The narration clone waits at the stand-in while <holdDir>/dh-clone.go is missing; the gate is
  // open except where a test needs the request to stay in flight.
  let holdDir;

  before(async () => {
    holdDir = mkdtempSync(join(tmpdir(), 'tarvio-lipsync-hold-'));
    writeFileSync(join(holdDir, 'dh-clone.go'), '');
    app = await startApp({}, { standins: true, aiArgs: ['--slow', '2', '--hold-dir', holdDir, '--hold', 'dh-clone'] });
    face = testVideo(join(app.root, 'face.mp4'), { seconds: 4 });
    hevc = join(app.root, 'face-hevc.mp4');
    ffmpeg(
      '-f', 'lavfi', '-i', 'testsrc2=s=320x180:r=25:d=1',
      '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100:duration=1',
      '-c:v', 'libx265', '-preset', 'ultrafast', '-tag:v', 'hvc1', '-x265-params', 'log-level=error', '-c:a', 'aac', hevc,
    );
    // The built-in voice catalogue names files relative to the working folder.
    const tone = join(app.work, 'tone', '中年-男声', '中年男叫卖试听.wav');
    mkdirSync(dirname(tone), { recursive: true });
    ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=220:sample_rate=44100:duration=1', tone);

    browser = await launchBrowser({
      args: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', '--autoplay-policy=no-user-gesture-required'],
    });
    page = await browser.context.newPage();
    await page.addInitScript(SILENT_MIC);
    consoleWatch = watchConsole(page, (m) => /Failed to load resource/.test(m.text()));
    await page.setViewportSize({ width: WINDOW_SIZES[0][0], height: WINDOW_SIZES[0][1] });
    await waitFor('the media server', async () => (await call('GetVideoServerPort')) > 0, 30_000);
    // A script model for the rewrite: a translation LLM the local AI stand-in accepts.
    await call('LaunchAIServer');
    await waitFor('the local AI server', async () => (await call('CheckAIServerReady').catch(() => false)) === true, 30_000);
    await call('ValidateProviderConfig', 'translation_llm', 'deepseek', { api_key: 'sk-test', model_name: 'deepseek-chat' });
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    if (holdDir) rmSync(holdDir, { recursive: true, force: true });
  });

  test('hub card starts the service; a project goes from face video to exported video', async () => {
    await page.goto(app.url);
    const badge = page.getByTestId('dh-status-badge');
    await badge.filter({ hasText: '离线' }).waitFor({ timeout: scaled(60_000) });
    await page.getByTestId('dh-service-button').click();
    await toast('数字人服务启动指令已发送，请稍候...').waitFor();
    // Waiting is no success yet.
    assert.equal(await toast('数字人服务启动指令已发送，请稍候...').getAttribute('data-type'), 'loading');
    await badge.filter({ hasText: '在线' }).waitFor({ timeout: scaled(60_000) });
    // Once the badge says 在线 the start's toast says so too, in the same place.
    await toast('数字人服务已成功启动！').waitFor();
    await noToast('请稍候');
    await screenshot(page, 'lipsync-hub-card');

    // The list.
    await page.getByTestId('hub-card-lipsync').click();
    await page.getByTestId('lipsync-list').waitFor();
    await shots('list-empty');

    // Step 1: a new project for the face video; its preview copy plays.
    await page.getByTestId('lipsync-new-project').click();
    await page.getByTestId('lipsync-editor').waitFor();
    await shots('step1-draft');
    await answerDialog(face);
    await page.getByTestId('lipsync-choose-face').click();
    await toast('原视频已载入').waitFor({ timeout: scaled(60_000) });
    await page.getByTestId('lipsync-face-name').filter({ hasText: 'face.mp4' }).waitFor();
    await focusBack('loading the face video');
    await playable('lipsync-face-preview');
    await shots('step1-video');

    // Step 2: the script from the face video, then rewritten in one style.
    await page.getByTestId('lipsync-step-2').click();
    await page.getByTestId('lipsync-script-tab-extract').click();
    await page.getByTestId('lipsync-content-use-face').click();
    // On the small window the toasts keep clear of the steps.
    await page.setViewportSize({ width: 1024, height: 700 });
    await page.getByTestId('lipsync-extract-script').click();
    const extracting = page.locator('[data-sonner-toast]').filter({ hasText: /正在提取视频音频并识别文案|文案提取完成/ }).first();
    await extracting.waitFor();
    await page.waitForTimeout(600);
    const steps = await page.getByRole('navigation', { name: '步骤' }).boundingBox();
    const over = await extracting.boundingBox();
    assert.ok(over.y >= steps.y + steps.height, `toast at ${over.y} covers the steps ending at ${steps.y + steps.height}`);
    await page.setViewportSize({ width: WINDOW_SIZES[0][0], height: WINDOW_SIZES[0][1] });
    await toast('文案提取完成，识别到 3 个段落').waitFor({ timeout: scaled(60_000) });
    await noToast('正在提取视频音频并识别文案');
    await focusBack('the script extraction');
    assert.match(await page.getByTestId('lipsync-script').inputValue(), /第一段参考文案/);
    await page.getByTestId('lipsync-ai-open').click();
    await page.getByRole('button', { name: '更口语化' }).click();
    await shots('step2-ai');
    await page.getByTestId('lipsync-ai-generate').click();
    await toast('AI 文案生成完成').waitFor({ timeout: scaled(60_000) });
    await focusBack('the AI rewrite');
    assert.match(await page.getByTestId('lipsync-script').inputValue(), /rewrite_casual/);
    // One way on from the script step, not two buttons of the same name.
    assert.equal(await page.getByRole('button', { name: '下一步' }).count(), 1);
    await shots('step2-script');

    // Step 3: the reference from the face video, language and model, the cloned narration.
    await page.getByTestId('lipsync-step-3').click();
    await page.getByTestId('lipsync-source-face').click();
    await toast('参考音色提取成功，文案保持不变').waitFor({ timeout: scaled(60_000) });
    await noToast('正在从视频提取参考音色');
    await focusBack('the reference extraction');
    await page.getByTestId('lipsync-current-reference').waitFor();
    await page.getByTestId('lipsync-clone-model').waitFor({ timeout: scaled(60_000) });
    await page.getByTestId('lipsync-clone').click();
    await page.getByTestId('lipsync-clone-progress').waitFor();
    await shots('step3-cloning');
    await toast('配音音频生成成功').waitFor({ timeout: scaled(60_000) });
    await focusBack('the narration');
    await page.getByTestId('lipsync-narration-player').waitFor();
    await page.waitForFunction(() => {
      const a = document.querySelector('[data-testid="lipsync-narration-player"]');
      return !!a && a.readyState >= 1 && a.duration > 0;
    });

    // The reference goes to the library.
    await page.getByTestId('lipsync-voice-name').fill('我的原声');
    await page.getByTestId('lipsync-save-voice').click();
    await toast('已保存到音色库').waitFor();
    assert.ok((await call('ListCustomVoices')).some((v) => v.name === '我的原声' && v.sourceTag === 'face'));
    await shots('step3-narration');

    // Step 4: the render with its progress and stage texts; the result plays.
    await dhControl({ steps: 4, progress_values: [5, 15, 50, 95], task_seconds: 0 });
    await page.getByTestId('lipsync-step-4').click();
    // The last step leads nowhere further.
    assert.equal(await page.getByTestId('lipsync-next').count(), 0);
    // Every message the render shows, as it shows it.
    await page.evaluate(() => {
      window.__renderMessages = [];
      new MutationObserver(() => {
        const el = document.querySelector('[data-testid="lipsync-render-message"]');
        if (el && window.__renderMessages.at(-1) !== el.textContent) window.__renderMessages.push(el.textContent);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.getByTestId('lipsync-render').click({ timeout: scaled(60_000) });
    await page.getByTestId('lipsync-render-progress').waitFor();
    await page.getByTestId('lipsync-render-stage').filter({ hasText: /音频特征提取及人脸检测中|逐帧表情渲染口型驱动中|面部超分辨率精细高清化/ }).waitFor({ timeout: scaled(60_000) });
    await shots('step4-rendering');
    await toast('数字人对口型视频制作完成！').waitFor({ timeout: scaled(60_000) });
    await focusBack('the render');
    // The service's task id is no message for the user.
    const renderMessages = await page.evaluate(() => window.__renderMessages);
    assert.ok(renderMessages.length > 0 && renderMessages.every((m) => !/ID/.test(m)), renderMessages.join(' | '));
    await playable('lipsync-result-video');
    const [done] = await projects();
    assert.equal(done.status, 'completed');
    const result = done.resultVideoPath;
    assert.ok(existsSync(result));
    // Rendering again would replace the result: asked first, and 取消 keeps it.
    await page.getByTestId('lipsync-render').click({ timeout: scaled(60_000) });
    const again = page.getByTestId('shared-dialog');
    await again.getByText('重新生成对口型视频将替换当前的生成结果，是否继续？').waitFor();
    await shots('step4-rerender-question');
    await again.getByRole('button', { name: '取消' }).click();
    await again.waitFor({ state: 'detached' });
    const finishedState = async () => (({ status, resultVideoPath }) => ({ status, resultVideoPath }))((await projects())[0]);
    assert.deepEqual(await finishedState(), { status: 'completed', resultVideoPath: result });
    // A re-render that fails leaves the project finished with its result, the failure beside it.
    await dhControl({ final_status: 'failed', final_message: '显存不足' });
    await page.getByTestId('lipsync-render').click({ timeout: scaled(60_000) });
    await again.getByRole('button', { name: '确定' }).click();
    await page.getByTestId('lipsync-rerender-failed').getByText('重新生成失败：显存不足；已保留上一次的生成结果').waitFor({ timeout: scaled(60_000) });
    await dhControl({ reset: true });
    await waitFor('the project finished again', async () => (await finishedState()).status === 'completed');
    assert.deepEqual(await finishedState(), { status: 'completed', resultVideoPath: result });
    assert.ok(existsSync(result));
    await shots('step4-rerender-failed');

    // Subtitles: generated, one line edited, the box dragged up.
    await page.getByTestId('lipsync-generate-subtitles').click();
    await toast(/字幕生成完成，共 \d+ 条/).waitFor({ timeout: scaled(60_000) });
    const lines = page.getByTestId('lipsync-subtitle-line');
    const count = await lines.count();
    assert.ok(count >= 1, `${count} lines`);
    await lines.first().getByTestId('lipsync-line-text').fill(EDITED_LINE);
    await lines.first().getByTestId('lipsync-line-text').blur();
    await waitFor('the edited line stored', async () => (await projects())[0].subtitles?.[0]?.text === EDITED_LINE);
    assert.equal((await projects())[0].srtPath, '');
    await lines.first().click();
    const boxEl = page.getByTestId('lipsync-subtitle-box');
    await boxEl.waitFor();
    // The box keeps its lines inside, clear of its handles, and stays clear of the player's control
    // bar (at least 40 pixels at the bottom of the video element), at every size of its text.
    const boxClear = async (what) => {
      const r = await page.evaluate(() => {
        const rect = (id) => document.querySelector(`[data-testid="${id}"]`).getBoundingClientRect();
        const [box, text, video] = [rect('lipsync-subtitle-box'), rect('lipsync-subtitle-box-text'), rect('lipsync-result-video')];
        return { box: [box.top, box.bottom], text: [text.top, text.bottom], controls: video.bottom - 40 };
      });
      assert.ok(r.box[1] <= r.controls + 0.5, `${what}: the box reaches the controls: ${JSON.stringify(r)}`);
      assert.ok(r.text[0] >= r.box[0] + 5 && r.text[1] <= r.box[1] - 5, `${what}: the text leaves the box: ${JSON.stringify(r)}`);
    };
    await boxClear('default size');
    // The largest size (72 for a 1080-line frame, 24 pixels of this one), for the burn below to be
    // measured against the box.
    for (let i = 0; i < 12; i++) await page.getByTestId('lipsync-font-larger').click();
    await waitFor('the largest size', async () => (await page.getByTestId('lipsync-subtitle-box-text').getAttribute('data-burnt-size')) === '24');
    await waitFor('the box grown to its lines', async () => {
      try {
        await boxClear('largest size');
        return true;
      } catch {
        return false;
      }
    }, 10_000).catch(() => boxClear('largest size'));
    const before = await boxEl.boundingBox();
    await page.mouse.move(before.x + before.width / 2, before.y + before.height / 2);
    await page.mouse.down();
    await page.mouse.move(before.x + before.width / 2, before.y + before.height / 2 - 60, { steps: 5 });
    await page.mouse.up();
    const afterDrag = await boxEl.boundingBox();
    assert.ok(afterDrag.y < before.y - 40, `box moved from ${before.y} to ${afterDrag.y}`);
    // The line as the box shows it, in pixels of the 640 × 360 result: its width and its lines.
    const boxText = await page.getByTestId('lipsync-subtitle-box-text').evaluate((el) => {
      // The overlay's frame is the picture itself (the player's control strip lies below it).
      const picture = el.closest('[data-testid="lipsync-subtitle-box"]').parentElement.getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(el);
      const rows = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
      return { width: (el.getBoundingClientRect().width / picture.width) * 640, rows: rows.size };
    });
    await shots('step4-subtitles');

    // Export with subtitles: as long as the result (one frame either way), the band burnt in.
    const withSubs = join(app.root, 'with-subtitles.mp4');
    await answerDialog(withSubs, 'save');
    await page.getByTestId('lipsync-export-with').click();
    await toast('导出成功！').waitFor({ timeout: scaled(60_000) });
    const first = (await projects())[0].subtitles[0];
    const frameDur = 1 / 25;
    assert.ok(Math.abs(Number(probe(withSubs, 'format=duration')) - Number(probe(result, 'format=duration'))) <= frameDur + 1e-3);
    const at = (first.start + first.end) / 2;
    const a = frame(result, at);
    const b = frame(withSubs, at);
    const shown = await boxEl.locator('..').boundingBox();
    const top = Math.floor(((afterDrag.y - shown.y) / shown.height) * 360);
    const bottom = Math.ceil(((afterDrag.y + afterDrag.height - shown.y) / shown.height) * 360);
    const band = bandDiff(a, b, top, bottom);
    const control = bandDiff(a, b, 40, Math.min(top, 120));
    assert.ok(band > control + 8, `band ${band} (rows ${top}-${bottom}) vs control ${control}`);
    // The burnt line is as wide as the box showed it (its outline and the face's side bearings
    // aside) and has as many lines.
    const burnt = burntText(a, b);
    assert.ok(boxText.rows === 2 && burnt.lines === boxText.rows, `box ${JSON.stringify(boxText)} vs burnt ${JSON.stringify(burnt)}`);
    assert.ok(Math.abs(burnt.width - boxText.width) <= burnt.width * 0.1, `box ${JSON.stringify(boxText)} vs burnt ${JSON.stringify(burnt)}`);

    // Export without subtitles: the result itself, byte for byte.
    const plain = join(app.root, 'plain.mp4');
    await answerDialog(plain, 'save');
    await page.getByTestId('lipsync-export-without').click();
    await toast('导出成功！').nth(0).waitFor();
    await waitFor('the plain export', async () => existsSync(plain) && readFileSync(plain).equals(readFileSync(result)), 30_000);

    // After a reload the project is listed as done and reopens with its subtitles.
    await page.reload();
    await page.getByTestId('hub-card-lipsync').click();
    const card = page.getByTestId('lipsync-project-card').first();
    await card.getByTestId('lipsync-project-status').filter({ hasText: '已完成' }).waitFor();
    // Dates in the order of the interface's language.
    assert.match(await card.getByTestId('lipsync-project-date').textContent(), /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}$/);
    await shots('list-completed');
    await card.click();
    await page.getByTestId('lipsync-editor').waitFor();
    await page.getByTestId('lipsync-step-4').click();
    await page.getByTestId('lipsync-subtitle-line').nth(count - 1).waitFor();
    assert.equal(await page.getByTestId('lipsync-subtitle-line').first().getByTestId('lipsync-line-text').inputValue(), EDITED_LINE);

    // Extracting the reference again and voicing the script again over the finished result ask
    // first, starting on 取消: Enter alone keeps the status, the result and the edited lines.
    await page.getByTestId('lipsync-step-3').click();
    const question = page.getByTestId('shared-dialog');
    for (const [control, text] of [
      ['lipsync-extract-face', '更换参考音色将清除已生成的配音和对口型结果，是否继续？'],
      ['lipsync-clone', '重新生成配音将清除已生成的配音和对口型结果，是否继续？'],
    ]) {
      await page.getByTestId(control).click({ timeout: scaled(60_000) });
      await question.waitFor();
      assert.equal(await page.getByTestId('shared-dialog-message').textContent(), text);
      await waitFor('the focus on 取消', () => page.evaluate(() => document.activeElement?.textContent === '取消'));
      if (control === 'lipsync-clone') await shots('step3-clone-question');
      await page.keyboard.press('Enter');
      await question.waitFor({ state: 'detached' });
    }
    const [untouched] = await projects();
    assert.deepEqual([untouched.status, untouched.resultVideoPath, untouched.dubAudioPath], ['completed', result, done.dubAudioPath]);
    assert.equal(untouched.subtitles[0].text, EDITED_LINE);
    await page.getByTestId('lipsync-step-4').click();
    assert.equal(await page.getByTestId('lipsync-subtitle-line').first().getByTestId('lipsync-line-text').inputValue(), EDITED_LINE);
    await playable('lipsync-result-video');

    // Another voice source over the finished result asks first: a refusal keeps the narration, the
    // result and the status; a yes starts the narration over.
    await page.getByTestId('lipsync-step-3').click();
    await page.getByTestId('lipsync-source-library').click();
    await question.waitFor();
    assert.equal(await page.getByTestId('shared-dialog-message').textContent(), '更换配音来源将清除已生成的配音和对口型结果，是否继续？');
    await shots('step3-source-question');
    await question.getByRole('button', { name: '取消' }).click();
    await question.waitFor({ state: 'detached' });
    await page.getByTestId('lipsync-narration-player').waitFor();
    assert.equal(await page.getByTestId('lipsync-source-face').getAttribute('aria-pressed'), 'true');
    const [kept] = await projects();
    assert.deepEqual([kept.status, kept.resultVideoPath, kept.dubAudioPath], ['completed', result, done.dubAudioPath]);
    assert.ok(kept.dubAudioPath);
    await page.getByTestId('lipsync-source-library').click();
    await question.waitFor();
    await question.getByRole('button', { name: '确定' }).click();
    await question.waitFor({ state: 'detached' });
    await waitFor('the narration started over', async () => {
      const [p] = await projects();
      return p.status === 'draft' && !p.resultVideoPath && !p.dubAudioPath && p.voiceRefMode === 'library';
    });

    // The voices not installed lead to the setup; when it closes the keyboard user is back on the picker.
    // (Before any voicing: the focus a finished clone gives back is not what is looked at here.)
    await page.getByTestId('lipsync-voice-picker-trigger').click();
    await page.getByTestId('lipsync-voice-picker-category').filter({ hasText: '中年-男声' }).click();
    await page.getByTestId('lipsync-voice-picker-not-installed').getByRole('button', { name: '去安装' }).click();
    const setup = page.getByTestId('runtime-setup-dialog');
    await setup.waitFor();
    await page.keyboard.press('Escape');
    await setup.waitFor({ state: 'detached' });
    await waitFor('the focus back on the picker', () =>
      page.evaluate(() => document.activeElement?.getAttribute('data-testid') === 'lipsync-voice-picker-trigger'),
    );

    // The voice saved to the library above is a voice like any other: chosen, and voiced.
    await page.getByTestId('lipsync-voice-picker-trigger').click();
    await page.getByTestId('lipsync-voice-picker-category').filter({ hasText: '我的音色库' }).click();
    await page.getByTestId('lipsync-voice-picker-voice').filter({ hasText: '我的原声' }).getByRole('button').first().click();
    await page.getByTestId('lipsync-voice-picker-trigger').filter({ hasText: '我的原声' }).waitFor();
    const saved = (await call('ListCustomVoices')).find((v) => v.name === '我的原声');
    await waitFor('the library voice as the reference', async () => (await projects())[0].voiceRefPath === saved.path);
    await page.getByTestId('lipsync-clone').click();
    await toast('配音音频生成成功').nth(0).waitFor({ timeout: scaled(60_000) });
    await waitFor('the narration from the library voice', async () => (await projects())[0].dubAudioSource === 'cloned');
    await noToast('音频文件不存在');
    await shots('step3-library-voice');

    // The library: a built-in voice starred, then unstarred by the same button.
    await page.getByTestId('lipsync-voice-picker-trigger').click();
    await page.getByTestId('lipsync-voice-picker-category').filter({ hasText: '中年-男声' }).click();
    const star = page.getByTestId('lipsync-voice-picker-star').first();
    await star.click();
    await toast('已收藏到我的音色库').waitFor();
    assert.ok((await call('ListCustomVoices')).some((v) => v.sourceTag === 'favorite:t1'));
    await shots('step3-library');
    await star.click();
    await toast('已取消收藏').waitFor();
    assert.ok(!(await call('ListCustomVoices')).some((v) => v.sourceTag === 'favorite:t1'));

    // Back to the face video: a narration alone is asked about too, and a yes clears it.
    await page.getByTestId('lipsync-source-face').click();
    await question.waitFor();
    await question.getByRole('button', { name: '确定' }).click();
    await toast('参考音色提取成功，文案保持不变').nth(0).waitFor({ timeout: scaled(60_000) });
    await waitFor('the narration cleared', async () => {
      const [p] = await projects();
      return p.status === 'draft' && !p.dubAudioPath && p.voiceRefMode === 'face';
    });
    consoleWatch.assertClean();
  });

  test('edges: recordings, a refused second render, a clone outdated by an edit, a long list, the service stopped', async () => {
    // A project made the way a user does, whose script is skipped: narration comes from the microphone.
    await page.getByRole('button', { name: '返回项目列表' }).click();
    await page.getByTestId('lipsync-new-project').click();
    await answerDialog(face);
    await page.getByTestId('lipsync-choose-face').click();
    await toast('原视频已载入').waitFor({ timeout: scaled(60_000) });
    await page.getByTestId('lipsync-step-2').click();
    await page.getByTestId('lipsync-skip-script').click();
    await page.getByTestId('lipsync-source-direct').waitFor();
    assert.equal(await page.getByTestId('lipsync-source-direct').getAttribute('aria-pressed'), 'true');
    const recorder = page.getByTestId('voice-recorder');
    await recorder.getByTestId('voice-recorder-toggle').click();
    await recorder.getByTestId('voice-recorder-level').waitFor();
    await new Promise((r) => setTimeout(r, 1500));
    await recorder.getByTestId('voice-recorder-toggle').click();
    await recorder.getByTestId('voice-recorder-player').waitFor();
    assert.equal(await recorder.getByTestId('voice-recorder-warning').count(), 0);
    await shots('step3-recorded');
    await recorder.getByTestId('voice-recorder-save').click();
    await toast('录音已保存，可试听确认').waitFor({ timeout: scaled(60_000) });
    const recorded = (await projects())[0];
    assert.equal(recorded.dubAudioSource, 'recorded');
    assert.equal(recorded.voiceRefName, '录制声音');
    assert.equal(recorded.status, 'audio_ready');
    assert.ok(Number(probe(recorded.dubAudioPath, 'format=duration')) > 0.5);

    // A silent microphone: the recording stays and can be used, with the warning.
    await page.evaluate(() => {
      window.__silentMic = true;
    });
    await recorder.getByTestId('voice-recorder-toggle').click();
    await recorder.getByTestId('voice-recorder-level').waitFor();
    await new Promise((r) => setTimeout(r, 1000));
    await recorder.getByTestId('voice-recorder-toggle').click();
    await recorder.getByTestId('voice-recorder-warning').filter({ hasText: '未检测到明显声音' }).waitFor();
    assert.equal(await recorder.getByTestId('voice-recorder-save').isEnabled(), true);
    await shots('step3-silent');
    await page.evaluate(() => {
      window.__silentMic = false;
    });

    // Another project's render holds the service: this one's start is refused and it stays as it was.
    const all = await projects();
    const other = all.find((p) => p.id !== recorded.id);
    await dhControl({ stall: true });
    await page.getByTestId('lipsync-step-4').click();
    await page.getByTestId('lipsync-render').waitFor();
    // The other render starts the moment before the click, as when two windows race; once the GPU
    // status catches up the button is disabled anyway.
    const started = await page.evaluate(
      async ({ token, args }) => {
        const res = await fetch('/__tarvio/call/StartLipSync', {
          method: 'POST',
          headers: { 'X-Tarvio-Token': token, 'Content-Type': 'application/json' },
          body: JSON.stringify(args),
        });
        const answer = await res.json();
        document.querySelector('[data-testid="lipsync-render"]').click();
        return answer.result;
      },
      { token: app.token, args: [recorded.dubAudioPath, other.faceVideoPath, false, 0, 'local', other.id] },
    );
    assert.equal(started, true);
    await toast(/^启动失败: /).waitFor({ timeout: scaled(60_000) });
    await page.getByTestId('lipsync-render-failed').waitFor();
    await waitFor('the refused project keeps its status', async () => (await call('GetLipSyncProject', recorded.id)).status === 'audio_ready');
    await shots('step4-refused');
    await dhControl({ stall: false });
    await waitFor('the other render to end', async () => (await call('GetLipSyncProjectProgress', other.id)).isRunning === false, 60_000);

    // A script changed while the narration is cloned: the answer is discarded with the notice.
    await page.getByRole('button', { name: '返回项目列表' }).click();
    const cloneProject = await call('CreateLipSyncProject', face);
    const reference = await call('ExtractFaceVideoAudio', face, cloneProject.id);
    await call('SaveLipSyncProject', {
      ...cloneProject,
      scriptText: '第一版文案。',
      voiceRefMode: 'face',
      voiceRefPath: reference,
      voiceRefName: '原视频人声',
      cloneModel: 'qk-v01',
    });
    await page.getByRole('button', { name: '刷新列表' }).click();
    // The new project heads the list once the reloaded list is drawn.
    const total = (await projects()).length;
    await waitFor('the reloaded list', async () => (await page.getByTestId('lipsync-project-card').count()) === total);
    await page.getByTestId('lipsync-project-card').first().click();
    await page.getByTestId('lipsync-project-name').filter({ hasText: 'face.mp4' }).waitFor();
    await page.getByTestId('lipsync-step-3').click();
    assert.equal(await page.getByTestId('lipsync-clone-script').inputValue(), '第一版文案。');
    // The other render's hold on the GPU ends a moment after the render itself.
    await waitFor('the GPU free again', async () => {
      const gpu = await call('GetLocalGPUStatus');
      return !gpu.localAIBlocked && !gpu.digitalHumanBlocked;
    });
    rmSync(join(holdDir, 'dh-clone.go'));
    await page.getByTestId('lipsync-clone').click({ timeout: scaled(60_000) });
    await page.getByTestId('lipsync-clone-progress').waitFor();
    await waitFor('the clone request at the service', async () => existsSync(join(holdDir, 'dh-clone.waiting')), 60_000, 100);
    await page.getByTestId('lipsync-step-2').click();
    await page.getByTestId('lipsync-script').fill('第二版文案。');
    await page.getByTestId('lipsync-script').blur();
    writeFileSync(join(holdDir, 'dh-clone.go'), '');
    await toast('配音期间文案或音色配置已变化，请按最新配置重新生成').waitFor({ timeout: scaled(60_000) });
    assert.equal((await call('GetLipSyncProject', cloneProject.id)).dubAudioPath, '');

    // The service stopped: the banner shows, and the render offers to start it again.
    await page.getByRole('button', { name: '返回项目列表' }).click();
    await call('StopDigitalHumanServer');
    await page.getByTestId('lipsync-dh-banner').waitFor({ timeout: scaled(60_000) });
    // The recorded project is the one whose narration is ready.
    assert.equal((await projects()).filter((p) => p.status === 'audio_ready').length, 1);
    await page.getByTestId('lipsync-project-card').filter({ hasText: '配音就绪' }).first().click();
    await page.getByTestId('lipsync-dh-banner').waitFor({ timeout: scaled(60_000) });
    await page.getByTestId('lipsync-step-4').click();
    await page.getByTestId('lipsync-render').click();
    await page.getByText('数字人服务尚未就绪，是否立即尝试启动数字人服务？').waitFor();
    await shots('step4-launch-offer');
    await page.getByRole('button', { name: '确定' }).click();
    await toast('数字人服务已成功启动！').waitFor({ timeout: scaled(40_000) });
    // A face video whose picture the page cannot decode, without a preview copy: the preview says so.
    await chooseFile(app, hevc);
    const hevcProject = await call('CreateLipSyncProject', hevc);
    await page.getByRole('button', { name: '返回项目列表' }).click();
    await page.getByRole('button', { name: '刷新列表' }).click();
    assert.equal(hevcProject.name, 'face-hevc.mp4');
    await page.getByTestId('lipsync-project-card').filter({ hasText: 'face-hevc.mp4' }).click();
    await page.getByTestId('lipsync-face-name').filter({ hasText: 'face-hevc.mp4' }).waitFor();
    await page.locator('[data-testid="lipsync-face-preview-hevc"], [data-testid="lipsync-face-preview-error"]').first().waitFor({ timeout: scaled(60_000) });
    const hevcText = await page.locator('[data-testid="lipsync-face-preview-hevc"], [data-testid="lipsync-face-preview-error"]').first().textContent();
    assert.match(hevcText, /视频编码不支持 — 该文件可能使用 H.265\/HEVC 编码|视频无法播放/);
    await shots('step1-hevc');

    // Eleven projects: ten cards and the tile with the count.
    await page.getByRole('button', { name: '返回项目列表' }).click();
    while ((await projects()).length < 11) await call('CreateLipSyncProject', face);
    await page.getByRole('button', { name: '刷新列表' }).click();
    await page.getByTestId('lipsync-more-projects').filter({ hasText: '查看全部 11 个历史项目' }).waitFor();
    assert.equal(await page.getByTestId('lipsync-project-card').count(), 10);
    await shots('list-long');
    await page.getByTestId('lipsync-more-projects').click();
    await page.getByRole('dialog', { name: '全部对口型项目' }).waitFor();
    assert.equal(await page.getByRole('dialog').getByTestId('lipsync-project-card').count(), 11);
    await shots('list-all');
    await page.keyboard.press('Escape');

    consoleWatch.assertClean();
  });

  // The order of calls the agent's lip-sync tool makes, once through the bridge.
  test("the agent tool's road through the bridge: check, create, extract, translate, clone, render, poll", async () => {
    assert.equal(await call('CheckLipSyncReady'), true);
    // The agent's attachment comes through the file dialog.
    await chooseFile(app, face);
    const created = await call('CreateLipSyncProject', face);
    const reference = await call('ExtractFaceVideoAudio', face, created.id);
    let p = {
      ...created,
      serviceMode: 'local',
      contentVideoPath: face,
      contentSrcLang: 'zh',
      contentASRProvider: 'qk-a01',
      scriptLLMProvider: 'deepseek',
      cloneLang: 'en',
      cloneModel: 'qk-v01',
      voiceRefMode: 'upload',
      voiceRefPath: reference,
      skipScript: false,
      fineTune: false,
      faceId: 0,
    };
    await call('SaveLipSyncProject', p);
    assert.equal(await call('CheckAIServiceReady'), true);
    assert.ok((await call('GetModels', 'en')).some((m) => m.id === p.cloneModel), 'the clone model is offered');
    const extracted = await call('ExtractContentScript', face, 'local', 'zh', 'qk-a01', p.id);
    p = { ...p, scriptText: extracted.text };
    await call('SaveLipSyncProject', p);
    const translated = await call(
      'GenerateDigitalHumanScript',
      '请将以下中文口播文案忠实翻译为英语，只返回要说出的文字。',
      '忠实翻译',
      p.scriptText,
      'deepseek',
    );
    assert.ok(translated);
    p = { ...p, scriptText: translated, contentSrcLang: 'en' };
    await call('SaveLipSyncProject', p);
    const narration = await call('CloneDigitalHumanVoice', p.scriptText, reference, p.cloneModel, 'en', 'local', p.id);
    p = { ...p, dubAudioPath: narration, dubAudioSource: 'generated', status: 'audio_ready' };
    await call('SaveLipSyncProject', p);
    assert.equal((await call('GetLipSyncProjectProgress', p.id)).isRunning, false);
    await waitFor('the GPU free', async () => !(await call('GetLocalGPUStatus')).digitalHumanBlocked);
    assert.equal(await call('StartLipSync', p.dubAudioPath, p.faceVideoPath, false, 0, 'local', p.id), true);
    let state;
    for (const end = Date.now() + scaled(60_000); ; await new Promise((r) => setTimeout(r, 800))) {
      state = await call('GetLipSyncProjectProgress', p.id);
      if (['success', 'failed', 'idle'].includes(state.status) || Date.now() > end) break;
    }
    assert.equal(state.status, 'success', JSON.stringify(state));
    const done = await call('GetLipSyncProject', p.id);
    assert.equal(done.status, 'completed');
    assert.ok(existsSync(done.resultVideoPath));
  });
});
