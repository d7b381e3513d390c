// The editor's main road as a newcomer walks it, against the real application and the local AI
// stand-in: a generated video is imported, analysed into one language (the progress dialog covers
// the editor meanwhile), translated, dubbed (progress, then audio on every line), one line's
// translation is edited and re-dubbed, and the dubbed result plays. Every screen is photographed
// in both themes at 1600×1000 and 1024×700.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';

import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { callBound, importVideo, JOURNEY_LIMIT, openTranslationHome, playBriefly, request, scaled, standinControl, startEditorJourney, testVideo, editorWholeAtSmallest, themeShots, waitFor, WINDOW_SIZES } from './support.mjs';

describe('editor: analysis, translation and dubbing', { timeout: JOURNEY_LIMIT }, () => {
  let app;
  let browser;
  let page;
  let consoleWatch;
  let mainId;
  let childId;

  const call = (name, ...args) => callBound(app, name, ...args);

  // The stand-in's dubbing knobs (unsigned control path).
  const dubbingKnobs = (body) => standinControl(app.install.aiPort, '/_standin/dubbing', body);
  const dubbingCalls = async (path) => {
    const res = await request(app.install.aiPort, { path: '/_standin/dubbing' });
    assert.equal(res.status, 200, res.body);
    return JSON.parse(res.body).calls[path] ?? 0;
  };

  const shots = async (name) => {
    await themeShots(page, `dubbing-${name}`, { sizes: WINDOW_SIZES });
    await editorWholeAtSmallest(page);
  };

  const rows = () => page.getByTestId('subtitle-row');
  const toasts = () => page.locator('[data-sonner-toast]');

  // After long work the keyboard user is back on a control, not on <body>.
  const focusBack = (what) =>
    waitFor(`the focus back after ${what}`, () =>
      page.evaluate(() => !!document.activeElement && document.activeElement !== document.body),
    );
  const editorLength = async () => (await page.getByTestId('transport-time').textContent()).split('/')[1].trim();

  before(async () => {
    // Separation and recognition take 3 s each, long enough to see the progress dialog.
    ({ app, browser, page, consoleWatch } = await startEditorJourney({ aiArgs: ['--slow', '3'] }));
    // Dubbed lines are tones of the line's length; a run takes about two seconds.
    await dubbingKnobs({ clone: { audio: 'ffmpeg', delay: 2 } });
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('an imported video is analysed into one language', async () => {
    const video = testVideo(join(app.root, 'six-seconds.mp4'), { seconds: 6 });
    await openTranslationHome(page, app);
    await importVideo(page, app, video);
    mainId = (await call('ListProjects'))[0].id;

    // With the local AI server down the dialog says its lists failed and offers no start (that
    // would only answer "loading"); opened again once the server is back, it has them.
    await call('StopAIServerProcess');
    await waitFor('the server down', async () => (await call('CheckAIServiceReady').catch(() => false)) === false, 60_000);
    await page.getByTestId('extraction-start').click();
    const settings = page.getByTestId('analysis-settings');
    await settings.getByTestId('analysis-lists-failed').getByText('语种加载失败，请检查翻译服务后重试').waitFor();
    assert.equal(await settings.getByTestId('analysis-start').isDisabled(), true);
    assert.doesNotMatch(await settings.innerText(), /\.config|正在加载/);
    await shots('settings-server-down');
    await settings.getByRole('button', { name: '取消' }).click();
    await settings.waitFor({ state: 'detached' });
    assert.equal(await call('LaunchAIServer'), true);
    await waitFor('the server back', async () => (await call('CheckAIServiceReady').catch(() => false)) === true, 60_000);
    await dubbingKnobs({ clone: { audio: 'ffmpeg', delay: 2 } });

    await page.getByTestId('extraction-start').click();
    await settings.waitFor();
    const english = settings.getByTestId('analysis-targets').getByRole('button', { name: /英语|English|en/ }).first();
    await english.click();
    assert.equal(await english.getAttribute('aria-pressed'), 'true');
    await shots('settings');
    await settings.getByTestId('analysis-start').click();

    const progress = page.getByTestId('subtitle-progress');
    await progress.getByText('音源分离', { exact: true }).waitFor();
    await shots('analysing');
    await progress.waitFor({ state: 'detached', timeout: scaled(120_000) });

    // The language child opens in place of the main project.
    const tab = page.getByTestId('lang-tab-en');
    await tab.waitFor({ timeout: scaled(60_000) });
    await waitFor('the English child open', async () => (await tab.getAttribute('aria-selected')) === 'true');
    const main = await call('GetProject', mainId);
    assert.equal(main.langChildren.length, 1);
    childId = main.langChildren[0].projectId;
    await waitFor('the recognised lines', async () => (await rows().count()) > 0);
    await focusBack('the analysis');
    await shots('analysed');
  });

  test('the language is translated', async () => {
    // On the small window the start's toast stays clear of the language bar and its model picker.
    await page.setViewportSize({ width: 1024, height: 700 });
    await page.getByTestId('translate-current').click();
    const started = toasts().filter({ hasText: /开始翻译当前语种…|翻译完成/ }).first();
    await started.waitFor();
    // Once it has slid in.
    await page.waitForTimeout(600);
    const bar = await page.getByTestId('language-bar').boundingBox();
    const shown = await started.boundingBox();
    assert.ok(shown.y >= bar.y + bar.height, `toast at ${shown.y} covers the language bar ending at ${bar.y + bar.height}`);
    await page.setViewportSize({ width: WINDOW_SIZES[0][0], height: WINDOW_SIZES[0][1] });
    await waitFor('the translation', async () => (await call('GetProject', childId)).translateStep === 'completed');
    // The result takes the place of the start: one toast for the work, without a success mark
    // while it ran.
    await toasts().filter({ hasText: '翻译完成' }).waitFor();
    assert.equal(await toasts().filter({ hasText: '开始翻译当前语种…' }).count(), 0);
    assert.equal(await toasts().filter({ hasText: '翻译完成' }).count(), 1);
    await waitFor('translated rows', async () => {
      const texts = await page.getByTestId('row-translated').allTextContents();
      return texts.length > 0 && texts.every((t) => t && t !== '（空）');
    });
    await focusBack('the translation');
    await shots('translated');
  });

  test('all lines are dubbed with progress, then every line has audio', async () => {
    await waitFor('the whole length on the timeline', async () => (await editorLength()) === '00:06.00');
    await page.getByTestId('dub-all-lines').click();
    const config = page.getByTestId('dubbing-config');
    await config.waitFor();
    await waitFor('a model offered', async () => !(await config.getByTestId('dubbing-start').isDisabled()), 30_000);
    await shots('dubbing-config');
    await config.getByTestId('dubbing-start').click();
    await config.waitFor({ state: 'detached' });
    await page.getByTestId('dubbing-progress').waitFor();
    await shots('dubbing');
    await page.getByTestId('dubbing-progress').waitFor({ state: 'detached', timeout: scaled(120_000) });
    const child = await call('GetProject', childId);
    const spoken = child.subtitles.filter((s) => !s.isBgm);
    assert.ok(spoken.length > 0);
    for (const s of spoken) assert.ok(s.cloneAudioPath, `line ${s.id} has no dubbed audio`);
    await waitFor('every row dubbed', async () => (await page.getByRole('button', { name: '试听配音' }).count()) === spoken.length);
    await focusBack('the dubbing');
    // Dubbing the lines keeps the video's whole length, on the timeline and in the record, and the
    // background runs under all of it.
    assert.equal(await editorLength(), '00:06.00');
    const after = await call('GetProject', childId);
    assert.ok(Math.abs(after.duration - 6) < 0.001, `${after.duration}`);
    const background = after.tracks.find((t) => t.id === 'track_bgm_1')?.clips.at(-1);
    assert.ok(background && Math.abs(background.startTime + background.duration - 6) < 0.001, JSON.stringify(background));
  });

  test('all languages are dubbed; lip-sync stays off while its service is down', async () => {
    await page.getByTestId('dub-all-languages').click();
    const dialog = page.getByTestId('all-language-dubbing');
    await dialog.waitFor();
    // The language starts on the model its dubbing recorded; the automatic choice is named after
    // the model the application would pick.
    const choice = dialog.getByRole('combobox', { name: /英语/ });
    await choice.getByText('Tarvio·Orsen').waitFor({ timeout: scaled(60_000) });
    await choice.click();
    await page.getByRole('option', { name: /^自动推荐 · / }).click();
    await choice.getByText(/^自动推荐 · /).waitFor();
    await dialog.getByTestId('lipsync-box').click();
    const alert = page.getByRole('alertdialog');
    await alert.getByText('数字人对口型服务未启动或尚未就绪', { exact: false }).waitFor();
    await alert.getByRole('button', { name: '确定' }).click();
    assert.equal(await dialog.getByTestId('lipsync-box').isChecked(), false);
    await shots('all-languages');
    await dialog.getByTestId('all-language-start').click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByText('所有语种配音生成完成！').waitFor({ timeout: scaled(120_000) });
    assert.equal(await toasts().filter({ hasText: '开始为所有语种生成配音…' }).count(), 0);
    await page.getByTestId('covering-view').waitFor({ state: 'detached' });
    await page.getByTestId('lang-tab-en').getByLabel('配音完成').waitFor();
  });

  test('an edited translation is re-dubbed from the line editor', async () => {
    const first = rows().first();
    await first.hover();
    await first.getByRole('button', { name: '编辑译文' }).click();
    await first.getByRole('textbox', { name: '编辑译文' }).fill('A brand new line');
    await first.getByRole('button', { name: '保存' }).click();
    await first.getByTestId('needs-redub').waitFor();
    await page.getByTestId('redub-banner').waitFor();

    await first.getByTestId('row-original').click();
    const controls = page.getByTestId('redub-controls');
    await controls.waitFor();
    const button = controls.getByTestId('redub-button');
    await waitFor('the re-dub offered', async () => (await button.textContent()).includes('重新配音') && !(await button.isDisabled()), 30_000);
    // On the small window the line's re-dub and every timeline track are in view.
    await page.setViewportSize({ width: 1024, height: 700 });
    await page.waitForTimeout(250);
    const inView = async (locator) => {
      const box = await locator.boundingBox();
      return !!box && box.y >= 0 && box.y + box.height <= 700;
    };
    assert.ok(await inView(button), 're-dub button below the fold');
    const lastTrack = page.getByTestId('timeline').getByRole('button', { name: /^配音片段/ }).first();
    assert.ok(await inView(lastTrack), 'the dubbing track below the fold');
    await page.setViewportSize({ width: WINDOW_SIZES[0][0], height: WINDOW_SIZES[0][1] });
    await shots('redub');
    // The editor stays where it is while its own re-dub holds the GPU: no banner comes and goes
    // above it.
    const editorTop = async () => (await page.getByTestId('project-editor').boundingBox()).y;
    const top = await editorTop();
    await page.evaluate(() => {
      window.__editorMoved = [];
      const editor = document.querySelector('[data-testid="project-editor"]');
      const watch = () => {
        const y = editor.getBoundingClientRect().top;
        if (window.__editorMoved.at(-1) !== y) window.__editorMoved.push(y);
        if (!window.__stopWatch) requestAnimationFrame(watch);
      };
      window.__stopWatch = false;
      watch();
    });
    await button.click();
    await page.getByText('配音已重新生成').waitFor({ timeout: scaled(60_000) });
    // The status read after the re-dub has answered as well.
    await page.waitForTimeout(scaled(2500));
    const moved = await page.evaluate(() => {
      window.__stopWatch = true;
      return window.__editorMoved;
    });
    assert.deepEqual(moved, [top], `the editor moved: ${moved.join(' → ')}`);
    assert.equal(await editorTop(), top);
    await first.getByTestId('needs-redub').waitFor({ state: 'detached' });
    await focusBack('the re-dub');
    const line = (await call('GetProject', childId)).subtitles.find((s) => s.textTranslated === 'A brand new line');
    assert.ok(line?.cloneAudioPath, 'the re-dubbed line has audio');
    assert.equal(await page.getByTestId('redub-banner').count(), 0);
  });

  test('two edited lines are re-dubbed together; a speaker is dubbed with one voice', async () => {
    await page.getByTestId('right-panel').getByRole('button', { name: '关闭' }).click();
    for (let i = 0; i < 2; i++) {
      const row = rows().nth(i);
      await row.hover();
      await row.getByRole('button', { name: '编辑译文' }).click();
      await row.getByRole('textbox', { name: '编辑译文' }).fill(`Edited line ${i + 1}`);
      await row.getByRole('button', { name: '保存' }).click();
      await row.getByTestId('needs-redub').waitFor();
    }
    await page.getByTestId('redub-banner').getByText('2 条字幕已修改，需要重新配音').waitFor();
    await page.getByTestId('batch-redub').click();
    const confirm = page.getByRole('alertdialog');
    await confirm.getByText('确定要使用 本地服务 重新生成 2 条配音吗？').waitFor();
    await confirm.getByRole('button', { name: '确定' }).click();
    await page.getByText('已处理 2 条配音，结果已刷新').waitFor({ timeout: scaled(60_000) });
    await page.getByTestId('redub-banner').waitFor({ state: 'detached' });
    // Two lines in local mode go to the server in one clone request.
    assert.equal(await dubbingCalls('/api/process/clone-many'), 1);

    await page.getByTestId('editor-sidebar').getByRole('tab', { name: /说话人/ }).click();
    // The voice models of the language are loaded first.
    await page.getByTestId('unify-settings').getByText('Tarvio', { exact: false }).waitFor({ timeout: scaled(60_000) });
    await page.getByTestId('speaker-row').first().getByTestId('speaker-unify').click();
    await confirm.getByText('该操作可能耗时较久，确定继续？', { exact: false }).waitFor();
    await shots('speaker-dubbing');
    await confirm.getByRole('button', { name: '确定' }).click();
    await page.getByText('说话人统一配音完成').waitFor({ timeout: scaled(60_000) });
    assert.equal(await dubbingCalls('/api/process/clone-by-speaker'), 1);
    await page.getByTestId('editor-sidebar').getByRole('tab', { name: /^字幕/ }).click();
  });

  test('a line edited while a dubbing runs keeps the edit, is marked, and the export has the dubbing', async () => {
    // The server holds the dubbing until the line is edited.
    await dubbingKnobs({ clone: { audio: 'ffmpeg', hold: true } });
    await page.getByTestId('dub-all-lines').click();
    const config = page.getByTestId('dubbing-config');
    await waitFor('a model offered', async () => !(await config.getByTestId('dubbing-start').isDisabled()), 30_000);
    await config.getByTestId('dubbing-start').click();
    await config.waitFor({ state: 'detached' });
    await waitFor('the dubbing running', async () => (await call('GetProject', childId)).status === 'dubbing');

    // The editor is covered while the dubbing runs: the edit comes from another writer, as the
    // line editor of a second window or the agent would make it.
    const row = rows().nth(1);
    const lineId = await row.getAttribute('data-id');
    await call('UpdateSubtitle', childId, lineId, { textTranslated: 'Changed while dubbing' });
    assert.equal((await call('GetProject', childId)).status, 'dubbing', 'the edit was made while the dubbing ran');
    await dubbingKnobs({ clone: { audio: 'ffmpeg', hold: false } });

    await waitFor('the dubbing done', async () => (await call('GetProject', childId)).status === 'dubbed', 120_000);
    await page.getByTestId('dubbing-progress').waitFor({ state: 'detached', timeout: 120_000 });
    await row.getByTestId('needs-redub').waitFor();

    await waitFor('the toasts gone', async () => (await page.locator('[data-sonner-toast]').count()) === 0, 30_000);
    await page.getByTestId('export-button').click();
    const menu = page.getByTestId('export-menu');
    await menu.getByTestId('export-normal-en').click();
    // The marked line would speak its old sentence under the new text: asked first, on 取消.
    const question = page.getByRole('alertdialog');
    await question.getByText(/^有 1 条字幕已修改，需要重新配音（.+ 1 条）。现在导出，视频中这些字幕仍是修改前的配音，是否继续导出？$/).waitFor();
    await shots('export-redub-question');
    await question.getByRole('button', { name: '确定' }).click();
    const dialog = page.getByTestId('export-result');
    await dialog.getByText('视频导出成功！').waitFor({ timeout: 180_000 });
    const exported = await dialog.getByTestId('export-result-path').textContent();
    await dialog.getByRole('button', { name: '关闭' }).last().click();
    assert.ok(existsSync(exported), exported);
    const streams = String(
      execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type', '-of', 'csv=p=0', exported]),
    );
    assert.match(streams, /audio/);

    // The save before the export did not take the dubbing back, nor the edit.
    const child = await call('GetProject', childId);
    assert.equal(child.status, 'dubbed');
    const edited = child.subtitles.find((s) => s.textTranslated === 'Changed while dubbing');
    assert.ok(edited, 'the edited text is kept');
    assert.equal(edited.needsRedub, true);
    for (const s of child.subtitles.filter((x) => !x.isBgm)) assert.ok(s.cloneAudioPath, `line ${s.id} keeps its audio`);
  });

  test('the dubbed result plays in the editor', async () => {
    await playBriefly(page, 1200, () => shots('playing'));
    consoleWatch.assertClean();
  });
});
