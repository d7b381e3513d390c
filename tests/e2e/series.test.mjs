// A series as a newcomer runs it, against the real application and the local AI stand-in: a folder
// of three generated videos is imported as a series (the folder dialog answered over the shell),
// processed into one language with dubbing, paused and resumed, exported by language, and every
// export row finishes. Every screen is photographed in both themes at 1600×1000 and 1024×700.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { answerDialog, callBound, JOURNEY_LIMIT, openTranslationHome, scaled, standinControl, startEditorJourney, testVideo, themeShots, waitFor, WINDOW_SIZES } from './support.mjs';

describe('series: import, run, pause, resume and export', { timeout: JOURNEY_LIMIT }, () => {
  let app;
  let browser;
  let page;
  let consoleWatch;
  let seriesId;

  const call = (name, ...args) => callBound(app, name, ...args);

  const knobs = (body) => standinControl(app.install.aiPort, '/_standin/dubbing', body);

  const shots = (name) => themeShots(page, `series-${name}`, { sizes: WINDOW_SIZES });

  const confirm = async () => {
    const dialog = page.getByTestId('shared-dialog');
    await dialog.waitFor();
    await dialog.getByRole('button', { name: '确定' }).click();
    await dialog.waitFor({ state: 'detached' });
  };

  const status = async () => call('GetSeriesAutoStatus', seriesId);

  before(async () => {
    ({ app, browser, page, consoleWatch } = await startEditorJourney({ aiArgs: ['--slow', '1'] }));
    await waitFor('the local AI server', async () => (await call('CheckAIServerReady').catch(() => false)) === true, 30_000);
    await call('ValidateProviderConfig', 'translation_llm', 'deepseek', { api_key: 'sk-test', model_name: 'deepseek-chat' });
    // Translation is slow enough to pause in; dubbed lines are real tones.
    await knobs({ translate: { delay: 2 }, clone: { audio: 'ffmpeg', delay: 0.5 } });
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('a folder of videos becomes a series', async () => {
    const folder = join(app.root, '短剧一');
    mkdirSync(folder, { recursive: true });
    for (const n of [1, 2, 10]) {
      testVideo(join(folder, `ep${n}.mp4`), { seconds: 2, size: '320x240', frequency: 300 + n * 40 });
    }
    await openTranslationHome(page, app);
    await answerDialog(app, { path: folder, dialog: 'folder' });
    await page.getByTestId('new-series').click();
    await Promise.race([page.getByTestId('series-page').waitFor(), page.getByTestId('shared-dialog').waitFor()]);
    if (await page.getByTestId('shared-dialog').isVisible()) {
      assert.fail(`import refused: ${await page.getByTestId('shared-dialog-message').textContent()}`);
    }
    assert.equal(await page.getByTestId('series-name').textContent(), '短剧一');
    await page.getByTestId('series-media-dialog').waitFor({ state: 'detached', timeout: scaled(120_000) });
    const rows = page.getByTestId('series-episode');
    await waitFor('three episodes', async () => (await rows.count()) === 3);
    // Natural order: 2 comes before 10.
    assert.deepEqual(
      (await rows.allTextContents()).map((t) => t.match(/ep\d+/)?.[0]),
      ['ep1', 'ep2', 'ep10'],
    );
    seriesId = (await call('ListSeries'))[0].id;
    await shots('view-new');

    // The home lists it.
    await page.getByRole('button', { name: '返回项目列表' }).click();
    const row = page.getByTestId('series-row');
    await row.waitFor();
    assert.match(await row.textContent(), /3 集/);
    assert.equal(await row.getByTestId('series-row-status').textContent(), '待处理');
    await shots('home');
    // The delete question names the series it would delete; a refusal keeps it.
    await row.getByRole('button', { name: '删除剧集' }).click();
    const question = page.getByTestId('shared-dialog');
    await question.waitFor();
    assert.equal(await page.getByTestId('shared-dialog-message').textContent(), '确定要删除系列“短剧一”及其所有分集吗？此操作不可恢复。');
    // The question starts on the refusing button: Enter alone deletes nothing.
    await waitFor('the focus on 取消', () => page.evaluate(() => document.activeElement?.textContent === '取消'));
    await shots('delete-question');
    await question.getByRole('button', { name: '取消' }).click();
    await question.waitFor({ state: 'detached' });
    assert.equal((await call('ListSeries')).length, 1);
    await row.getByTestId('series-manage').click();
    await page.getByTestId('series-page').waitFor();
  });

  test('the run starts from the batch settings, pauses and resumes', async () => {
    await page.getByTestId('series-batch').click();
    const settings = page.getByTestId('series-settings');
    await settings.waitFor();
    // Nothing chosen yet is a reminder, not an error; taking the only choice back is one.
    const required = settings.getByTestId('series-targets-required');
    await required.waitFor();
    assert.equal(await required.getAttribute('data-invalid'), 'false');
    await shots('settings-untouched');
    await settings.getByTestId('series-targets').getByText('英语').click();
    await required.waitFor({ state: 'detached' });
    await settings.getByTestId('series-targets').getByText('英语').click();
    assert.equal(await required.getAttribute('data-invalid'), 'true');
    await settings.getByTestId('series-targets').getByText('英语').click();
    await waitFor('a start allowed', async () => !(await settings.getByTestId('series-settings-start').isDisabled()), 30_000);
    await shots('settings');
    await settings.getByTestId('series-settings-start').click();
    await settings.waitFor({ state: 'detached' });

    const pause = page.getByTestId('series-pause');
    await pause.waitFor({ timeout: scaled(60_000) });
    await page.getByTestId('series-progress').waitFor();
    await shots('running');
    await pause.click();
    await confirm();
    await page.getByTestId('series-resume').waitFor({ timeout: scaled(120_000) });
    const paused = await status();
    assert.equal(paused.autoModeStatus, 'stopped');
    assert.match(await page.getByTestId('series-progress').textContent(), /已暂停/);
    await shots('paused');

    await page.getByTestId('series-resume').click();
    await confirm();
    await waitFor('the run to finish', async () => (await status()).autoModeStatus === 'completed', 300_000);
    await page.getByTestId('series-finished').waitFor({ timeout: scaled(60_000) });
    const labels = page.getByTestId('series-episode-status');
    await waitFor('every episode dubbed', async () =>
      (await labels.allTextContents()).every((t) => t.startsWith('配音完成')),
    );
    assert.match(await page.getByTestId('series-counts').textContent(), /3 集 · 3 已完成/);
    await shots('finished');
  });

  test('an episode opens in the editor with the episode bar', async () => {
    await page.getByTestId('series-episode').nth(1).getByRole('button', { name: '打开' }).click();
    const bar = page.getByTestId('episode-bar');
    await bar.waitFor();
    assert.equal(await bar.getByTestId('episode-position').textContent(), '2 / 3');
    await shots('editor');
    // A dubbed line edited: the episode no longer reads as 配音完成, in the bar and on the series page.
    const row = page.getByTestId('subtitle-row').first();
    await row.hover();
    await row.getByRole('button', { name: '编辑译文' }).click();
    await row.getByRole('textbox', { name: '编辑译文' }).fill('Edited after the dubbing');
    await row.getByRole('button', { name: '保存' }).click();
    await page.getByTestId('redub-banner').getByText('1 条字幕已修改，需要重新配音').waitFor();
    await bar.getByText('1 条字幕需要重新配音').waitFor({ timeout: scaled(30_000) });
    await shots('editor-redub');
    await bar.getByTestId('episode-back').click();
    await page.getByTestId('series-page').waitFor();
    const labels = await page.getByTestId('series-episode-status').allTextContents();
    assert.deepEqual(labels.map((t) => t.startsWith('配音完成')), [true, false, true], labels.join(' / '));
    assert.equal(labels[1], '1 条字幕需要重新配音');
  });

  test('the series exports by language and every row finishes', async () => {
    const out = join(app.root, 'exports');
    mkdirSync(out, { recursive: true });
    await answerDialog(app, { path: out, dialog: 'folder' });
    await page.getByTestId('series-export').click();
    await page.getByRole('menuitem', { name: '配音视频 + 视频字幕' }).click();
    // The edited line would speak its old sentence: asked first.
    const question = page.getByTestId('shared-dialog');
    await question.getByText(/^1 集中有 1 条字幕已修改，需要重新配音（.+ 1 条）。现在导出，视频中这些字幕仍是修改前的配音，是否继续导出？$/).waitFor();
    await shots('export-redub-question');
    await confirm();
    const result = page.getByTestId('series-export-result');
    await result.waitFor({ timeout: scaled(300_000) });
    assert.equal(await result.getByTestId('series-export-counts').textContent(), '3 成功 · 0 失败 · 共 3 个视频');
    const items = result.getByTestId('series-export-item');
    assert.equal(await items.count(), 3);
    for (const s of await items.evaluateAll((els) => els.map((e) => e.getAttribute('data-status')))) assert.equal(s, 'completed');
    for (const n of [1, 2, 10]) {
      const file = join(out, '英语', `ep${n}.mp4`);
      assert.ok(existsSync(file) && statSync(file).size > 0, `${file} written`);
      const seconds = Number(
        execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file]).toString(),
      );
      assert.ok(Math.abs(seconds - 2) < 0.3, `${file} lasts ${seconds} s`);
      assert.ok(existsSync(join(out, '英语', '字幕文件', `ep${n}.srt`)), 'subtitle file beside it');
    }
    await shots('exported');
    await result.getByRole('button', { name: '关闭' }).first().click();
    await result.waitFor({ state: 'detached' });
    consoleWatch.assertClean();
  });
});
