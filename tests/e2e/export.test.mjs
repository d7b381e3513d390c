// Exporting from the editor as a newcomer does it, against the real application and the local AI
// stand-in: a generated video is analysed into English, translated and dubbed, then exported from
// the header's menu; the result dialog names the file, which exists, lasts as long as the source,
// and plays in the editor's player once imported. Screens are photographed in both themes at
// 1600×1000 and 1024×700.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, request, screenshot, startApp, watchConsole } from './support.mjs';

const SIZES = [
  [1600, 1000],
  [1024, 700],
];
const SECONDS = 6;

function ffmpeg(...args) {
  execFileSync('ffmpeg', ['-v', 'error', ...args, '-y'], { stdio: ['ignore', 'ignore', 'pipe'] });
}

function duration(path) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', path]);
  return Number(String(out).trim());
}

async function waitFor(what, fn, timeoutMs = 60_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

describe('export from the editor', { timeout: 600_000 }, () => {
  let app;
  let browser;
  let page;
  let consoleWatch;
  let childId;
  let exported;

  const call = async (name, ...args) => {
    const res = await request(app.port, {
      method: 'POST',
      path: `/__tarvio/call/${name}`,
      headers: { 'X-Tarvio-Token': app.token, 'Content-Type': 'application/json' },
      body: args,
    });
    assert.equal(res.status, 200, res.body);
    const answer = JSON.parse(res.body);
    if (!answer.ok) throw new Error(`${name}: ${answer.error}`);
    return answer.result;
  };

  const answerDialog = async (body) => {
    const res = await request(app.port, {
      method: 'POST',
      path: '/__tarvio/dialog-answer',
      headers: { 'X-Tarvio-Token': app.token, 'Content-Type': 'application/json' },
      body,
    });
    assert.equal(res.status, 200, res.body);
  };

  const shots = async (name) => {
    const dark = await page.evaluate(() => document.documentElement.classList.contains('dark'));
    for (const [w, h] of SIZES) {
      await page.setViewportSize({ width: w, height: h });
      for (const theme of ['dark', 'light']) {
        await page.evaluate((t) => document.documentElement.classList.toggle('dark', t === 'dark'), theme);
        await new Promise((r) => setTimeout(r, 200));
        await screenshot(page, `export-${name}-${theme}-${w}x${h}`);
      }
    }
    await page.setViewportSize({ width: SIZES[0][0], height: SIZES[0][1] });
    await page.evaluate((d) => document.documentElement.classList.toggle('dark', d), dark);
  };

  const importVideo = async (video) => {
    await answerDialog({ path: video });
    await page.getByTestId('new-project').click();
    await page.getByTestId('project-editor').waitFor();
    await page.getByTestId('media-preparation').waitFor({ state: 'detached', timeout: 120_000 });
  };

  before(async () => {
    app = await startApp({}, { standins: true });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    consoleWatch = watchConsole(page);
    await page.setViewportSize({ width: SIZES[0][0], height: SIZES[0][1] });
    await waitFor('the media server', async () => (await call('GetVideoServerPort')) > 0, 30_000);
    assert.equal(await call('LaunchAIServer'), true);
    const res = await request(app.install.aiPort, {
      method: 'POST',
      path: '/_standin/dubbing',
      headers: { 'Content-Type': 'application/json' },
      body: { clone: { audio: 'ffmpeg' } },
    });
    assert.equal(res.status, 200, res.body);
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('a video is analysed, translated and dubbed into English', async () => {
    const video = join(app.root, 'source.mp4');
    ffmpeg(
      '-f', 'lavfi', '-i', `testsrc2=s=640x360:r=25:d=${SECONDS}`,
      '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=44100:duration=${SECONDS}`,
      '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-ac', '2', video,
    );
    await page.goto(app.url);
    await page.getByTestId('hub-card-translation').click();
    await page.getByTestId('translation-home').waitFor();
    await importVideo(video);
    const mainId = (await call('ListProjects'))[0].id;

    await page.getByTestId('extraction-start').click();
    const settings = page.getByTestId('analysis-settings');
    await settings.waitFor();
    await settings.getByTestId('analysis-targets').getByRole('button', { name: /英语|English|en/ }).first().click();
    await settings.getByTestId('analysis-start').click();
    await page.getByTestId('subtitle-progress').waitFor({ state: 'detached', timeout: 120_000 });
    const tab = page.getByTestId('lang-tab-en');
    await waitFor('the English child open', async () => (await tab.count()) > 0 && (await tab.getAttribute('aria-selected')) === 'true');
    childId = (await call('GetProject', mainId)).langChildren[0].projectId;

    await page.getByTestId('translate-current').click();
    await waitFor('the translation', async () => (await call('GetProject', childId)).translateStep === 'completed');

    await page.getByTestId('dub-all-lines').click();
    const config = page.getByTestId('dubbing-config');
    await waitFor('a model offered', async () => !(await config.getByTestId('dubbing-start').isDisabled()), 30_000);
    await config.getByTestId('dubbing-start').click();
    await config.waitFor({ state: 'detached' });
    await waitFor('every line dubbed', async () => {
      const child = await call('GetProject', childId);
      const spoken = child.subtitles.filter((s) => !s.isBgm);
      return spoken.length > 0 && spoken.every((s) => s.cloneAudioPath);
    }, 120_000);
    await page.getByTestId('dubbing-progress').waitFor({ state: 'detached', timeout: 120_000 });
  });

  test('the English version is exported from the header menu and the result dialog names it', async () => {
    await page.getByTestId('export-button').click();
    const menu = page.getByTestId('export-menu');
    await menu.getByText('导出模式 · 均附带 SRT 字幕文件').waitFor();
    await menu.getByText('配音视频 + 视频字幕 · 全部语种 (1)').waitFor();
    await menu.getByText('按语种导出（原声 + 视频字幕（没有配音））').waitFor();
    await shots('menu');
    await menu.getByTestId('export-normal-en').click();
    await menu.waitFor({ state: 'detached' });

    const button = page.getByTestId('export-button');
    const dialog = page.getByTestId('export-result');
    // The button shows the progress while the worker runs (unless it finished in between).
    await waitFor('the progress or the result', async () =>
      (await button.isDisabled()) || (await dialog.count()) > 0,
    );
    if (await button.isDisabled()) await shots('exporting');
    await dialog.getByText('视频导出成功！').waitFor({ timeout: 180_000 });
    await dialog.getByRole('heading', { name: '导出完成' }).waitFor();
    exported = await dialog.getByTestId('export-result-path').textContent();
    await shots('result');
    await dialog.getByRole('button', { name: '关闭' }).last().click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await button.textContent(), '导出');

    assert.ok(existsSync(exported), exported);
    assert.ok(statSync(exported).size > 0);
    const seconds = duration(exported);
    assert.ok(Math.abs(seconds - SECONDS) < 0.5, `exported duration ${seconds}`);
    // The subtitle file written beside it.
    assert.ok(existsSync(join(dirname(exported), '字幕文件')), 'subtitle folder beside the video');
  });

  test('the subtitle files are written and listed', async () => {
    await page.getByTestId('export-subtitles').click();
    const dialog = page.getByTestId('subtitle-export-result');
    await dialog.getByText(/共 1 个语种项目，已导出 [12] 个 SRT 文件。/).waitFor({ timeout: 30_000 });
    await shots('subtitles');
    await dialog.getByRole('button', { name: '关闭' }).last().click();
    await dialog.waitFor({ state: 'detached' });
  });

  test('the exported video plays in the editor', async () => {
    await page.getByRole('button', { name: '返回项目列表' }).click();
    await page.getByTestId('translation-home').waitFor();
    await importVideo(exported);
    const player = page.getByTestId('main-player');
    await page.getByTestId('play-toggle').click();
    await waitFor('playback', async () => (await player.getAttribute('data-status')) === 'playing', 30_000);
    await new Promise((r) => setTimeout(r, 1000));
    await shots('playing');
    await page.getByTestId('play-toggle').click();
    await waitFor('the pause', async () => (await player.getAttribute('data-status')) === 'paused');
    consoleWatch.assertClean();
  });
});
