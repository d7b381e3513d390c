// Exporting from the editor as a newcomer does it, against the real application and the local AI
// stand-in: a generated video is analysed into English, translated and dubbed, then exported from
// the header's menu; the result dialog names the file, which exists, lasts as long as the source,
// and plays in the editor's player once imported. Screens are photographed in both themes at
// 1600×1000 and 1024×700.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { answerDialog, callBound, importVideo, JOURNEY_LIMIT, openTranslationHome, playBriefly, scaled, standinControl, startEditorJourney, testVideo, themeShots, waitFor, WINDOW_SIZES } from './support.mjs';

const SECONDS = 6;

function duration(path) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', path]);
  return Number(String(out).trim());
}

describe('export from the editor', { timeout: JOURNEY_LIMIT }, () => {
  let app;
  let browser;
  let page;
  let consoleWatch;
  let childId;
  let exported;

  const call = (name, ...args) => callBound(app, name, ...args);

  const shots = (name) => themeShots(page, `export-${name}`, { sizes: WINDOW_SIZES });

  before(async () => {
    ({ app, browser, page, consoleWatch } = await startEditorJourney());
    await standinControl(app.install.aiPort, '/_standin/dubbing', { clone: { audio: 'ffmpeg' } });
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('a video is analysed into English and Japanese, both translated, English dubbed', async () => {
    const video = testVideo(join(app.root, 'source.mp4'), { seconds: SECONDS });
    await openTranslationHome(page, app);
    await importVideo(page, app, video);
    const mainId = (await call('ListProjects'))[0].id;

    await page.getByTestId('extraction-start').click();
    const settings = page.getByTestId('analysis-settings');
    await settings.waitFor();
    const targets = settings.getByTestId('analysis-targets');
    await targets.getByRole('button', { name: /英语|English|en/ }).first().click();
    await targets.getByRole('button', { name: /日语|Japanese|ja/ }).first().click();
    await settings.getByTestId('analysis-start').click();
    await page.getByTestId('subtitle-progress').waitFor({ state: 'detached', timeout: scaled(120_000) });
    const tab = page.getByTestId('lang-tab-en');
    await waitFor('the English child open', async () => (await tab.count()) > 0 && (await tab.getAttribute('aria-selected')) === 'true');
    const children = (await call('GetProject', mainId)).langChildren;
    assert.deepEqual(children.map((c) => c.lang).sort(), ['en', 'ja']);
    childId = children.find((c) => c.lang === 'en').projectId;

    await page.getByRole('button', { name: '翻译全部语种' }).click();
    await waitFor('both translations', async () => {
      for (const c of children) if ((await call('GetProject', c.projectId)).translateStep !== 'completed') return false;
      return true;
    });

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
    await page.getByTestId('dubbing-progress').waitFor({ state: 'detached', timeout: scaled(120_000) });
  });

  test('the English version is exported from the header menu and the result dialog names it', async () => {
    // The dubbing's toasts would cover the menu in the pictures.
    await waitFor('the toasts gone', async () => (await page.locator('[data-sonner-toast]').count()) === 0, 30_000);
    await page.getByTestId('export-button').click();
    const menu = page.getByTestId('export-menu');
    await menu.getByText('导出模式 · 均附带 SRT 字幕文件').waitFor();
    await menu.getByText('配音视频 + 视频字幕 · 全部语种 (2)').waitFor();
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
    await dialog.getByText('视频导出成功！').waitFor({ timeout: scaled(180_000) });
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
    // The dubbed export keeps the source's picture to the frame.
    const frames = (path) =>
      Number(
        execFileSync('ffprobe', ['-v', 'error', '-count_frames', '-select_streams', 'v:0', '-show_entries',
          'stream=nb_read_frames', '-of', 'csv=p=0', path]).toString().trim(),
      );
    assert.equal(frames(exported), frames(join(app.root, 'source.mp4')));
    // The subtitle file written beside it.
    assert.ok(existsSync(join(dirname(exported), '字幕文件')), 'subtitle folder beside the video');
  });

  test('the dubbed English version is exported with the original voice at the source times', async () => {
    await page.getByTestId('export-button').click();
    const menu = page.getByTestId('export-menu');
    await menu.getByTestId('export-originalAudio-en').click();
    await menu.waitFor({ state: 'detached' });
    const dialog = page.getByTestId('export-result');
    await dialog.getByText('视频导出成功！').waitFor({ timeout: scaled(180_000) });
    const path = await dialog.getByTestId('export-result-path').textContent();
    await dialog.getByRole('button', { name: '关闭' }).last().click();
    await dialog.waitFor({ state: 'detached' });
    assert.ok(existsSync(path), path);
    assert.ok(Math.abs(duration(path) - SECONDS) < 0.5, `exported duration ${duration(path)}`);
  });

  test('all languages: one row per language, then all saved to a chosen folder', async () => {
    await page.getByTestId('export-button').click();
    await page.getByTestId('export-mode-normal').click();
    await page.getByText('有 1/2 个语种未生成配音，将使用原始音频导出').waitFor();
    const dialog = page.getByTestId('export-result');
    await page.getByRole('dialog').or(page.getByRole('alertdialog')).first().waitFor({ timeout: scaled(180_000) });
    assert.equal(await dialog.getByTestId('export-result-message').textContent(), '全部 2 个语种导出成功');
    const rows = dialog.getByTestId('export-result-row');
    assert.equal(await rows.count(), 2);
    assert.equal(await rows.getByText('成功', { exact: true }).count(), 2);
    await shots('batch-result');

    const chosen = join(app.root, 'chosen');
    mkdirSync(chosen);
    await answerDialog(app, { path: chosen, dialog: 'folder' });
    await dialog.getByTestId('export-save-all').click();
    await page.getByText('已保存 2 个视频，附带 SRT 保存在“字幕文件”子目录').waitFor({ timeout: scaled(60_000) });
    const videos = readdirSync(chosen).filter((f) => f.endsWith('.mp4'));
    assert.equal(videos.length, 2, readdirSync(chosen).join(', '));
    const srts = readdirSync(join(chosen, '字幕文件'));
    for (const v of videos) assert.ok(srts.includes(v.replace(/\.mp4$/, '.srt')), `${v}: ${srts.join(', ')}`);
    for (const v of videos) assert.ok(Math.abs(duration(join(chosen, v)) - SECONDS) < 0.5, v);
    await dialog.getByRole('button', { name: '关闭' }).last().click();
    await dialog.waitFor({ state: 'detached' });
  });

  test('the subtitle files are written and listed', async () => {
    await page.getByTestId('export-subtitles').click();
    const dialog = page.getByTestId('subtitle-export-result');
    await dialog.getByText(/共 2 个语种项目，已导出 \d+ 个 SRT 文件。/).waitFor({ timeout: scaled(60_000) });
    await shots('subtitles');
    await dialog.getByRole('button', { name: '关闭' }).last().click();
    await dialog.waitFor({ state: 'detached' });
  });

  test('the exported video plays in the editor', async () => {
    await page.getByRole('button', { name: '返回项目列表' }).click();
    await page.getByTestId('translation-home').waitFor();
    // The multi-language project stays "analyzed" itself; its card says how far its languages got.
    const card = page.getByTestId('project-card').filter({ hasText: 'source.mp4' });
    await card.getByTestId('project-card-status').filter({ hasText: '已配音 1/2 语种' }).waitFor();
    await shots('home');
    await importVideo(page, app, exported);
    await playBriefly(page, 1000, () => shots('playing'));
    consoleWatch.assertClean();
  });
});
