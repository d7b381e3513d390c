// The project editor as a newcomer meets it, against the real application and the local AI
// stand-in: a generated video imported from the translation home lands in the editor and plays;
// lines given to the project are edited, split and merged; a subtitle area is drawn and the burnt-in
// subtitles are erased with progress and completion. Every screen is photographed in both themes at
// 1600×1000 and 1024×700.
import assert from 'node:assert/strict';

import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { answerDialog, callBound, ffmpeg, importVideo, JOURNEY_LIMIT, openTranslationHome, readRecord, scaled, startEditorJourney, testVideo, editorWholeAtSmallest, themeShots, waitFor, WINDOW_SIZES } from './support.mjs';

// The table a real burn of each line is checked against (ASSBurn.LinesBreakWhereTheSharedTableSays).
const BURN_LINES = resolve(dirname(fileURLToPath(import.meta.url)), '../fixtures/subtitles/burn_lines.json');

// Five spoken lines over the ten seconds, two speakers.
const LINES = [
  ['l1', 0.5, 2.0, 'SPEAKER_00', '大家好欢迎收看', 'Hello and welcome'],
  ['l2', 2.2, 3.8, 'SPEAKER_01', '今天天气很好', 'The weather is fine today'],
  ['l3', 4.0, 5.5, 'SPEAKER_00', '我们去公园散步', 'We walk in the park'],
  ['l4', 6.0, 7.6, 'SPEAKER_01', '公园里有很多花', 'There are many flowers'],
  ['l5', 8.0, 9.6, 'SPEAKER_00', '下次再见', 'See you next time'],
];

describe('project editor', { timeout: JOURNEY_LIMIT }, () => {
  let app;
  let browser;
  let page;
  let consoleWatch;
  let projectId;

  const call = (name, ...args) => callBound(app, name, ...args);

  // Every screen in both themes and both window sizes; the page goes back to how it was.
  const shots = async (name) => {
    await themeShots(page, `editor-${name}`, { sizes: WINDOW_SIZES, settleMs: 250 });
    await editorWholeAtSmallest(page);
  };

  const rows = () => page.getByTestId('subtitle-row');

  // The main player shows a decoded frame and stands still.
  const pictureShown = async () => {
    try {
      await page.waitForFunction(() => {
        const player = document.querySelector('[data-testid="main-player"]');
        const v = [...(player?.querySelectorAll('video') ?? [])].find((x) => x.style.opacity !== '0');
        return player?.getAttribute('data-status') === 'paused' && !!v && v.readyState >= 2 && !v.seeking;
      }, null, { timeout: scaled(60_000) });
    } catch (e) {
      const state = await page.evaluate(() => {
        const player = document.querySelector('[data-testid="main-player"]');
        return {
          status: player?.getAttribute('data-status'),
          videos: [...(player?.querySelectorAll('video') ?? [])].map((v) => ({
            opacity: v.style.opacity, ready: v.readyState, seeking: v.seeking, src: v.src, t: v.currentTime, error: v.error?.message,
          })),
        };
      });
      throw new Error(`no picture: ${JSON.stringify(state)}: ${e.message}`);
    }
  };

  before(async () => {
    ({ app, browser, page, consoleWatch } = await startEditorJourney({ aiArgs: ['--slow', '5'] }));
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('an imported video lands in the editor and plays', async () => {
    const video = testVideo(join(app.root, 'ten-seconds.mp4'), { seconds: 10, size: '1280x720', frequency: 330 });
    await openTranslationHome(page, app);
    await importVideo(page, app, video);
    assert.equal(await page.getByTestId('not-available').count(), 0);
    const main = page.getByTestId('main-player');
    await pictureShown();
    await shots('imported');

    await page.getByTestId('play-toggle').click();
    await waitFor('playback', async () => (await main.getAttribute('data-status')) === 'playing', 30_000);
    await waitFor('the playhead to move', async () => {
      const t = await page.getByTestId('transport-time').textContent();
      return Number(t.slice(3, 8)) >= 1.5;
    });
    const state = await page.evaluate(() => {
      const v = [...document.querySelectorAll('[data-testid="main-player"] video')].find((x) => x.style.opacity !== '0');
      return v ? { time: v.currentTime, paused: v.paused, width: v.videoWidth } : null;
    });
    assert.ok(state && state.time > 1 && !state.paused && state.width > 0, JSON.stringify(state));
    await page.getByTestId('play-toggle').click();
    await waitFor('the pause', async () => (await main.getAttribute('data-status')) === 'paused');
    projectId = (await call('ListProjects'))[0].id;
  });

  test('lines given to the project show in the table and the picture', async () => {
    const project = await call('GetProject', projectId);
    const folder = join(app.work, 'projects', projectId);
    assert.ok(existsSync(folder), folder);
    const subtitles = [];
    const segments = [];
    for (const [id, start, end, speaker, text, translation] of LINES) {
      const wav = join(folder, `line_${id}.wav`);
      ffmpeg('-ss', String(start), '-t', String(end - start), '-i', project.videoPath, '-vn', '-ac', '1', '-ar', '16000', '-c:a', 'pcm_s16le', wav);
      subtitles.push({
        id, startTime: start, endTime: end, textOriginal: text, textTranslated: translation,
        speakerId: speaker, speakerName: speaker, originAudioPath: wav, isBgm: false, locked: false, needsRedub: false,
        style: { fontFamily: 'sans-serif', fontSize: 24, color: '#FFFFFF', backgroundColor: '#000000', position: 'bottom', alignment: 'center' },
        originalTextOriginal: text, originalTextTranslated: translation, originalStartTime: start, originalEndTime: end, originalSpeakerId: speaker,
      });
      segments.push({ id, start, end, text, speaker, translation, ori_audio_path: wav });
    }
    // The local AI server keeps its own copy of the lines, as after a recognition.
    writeFileSync(join(folder, 'translation.json'), JSON.stringify(segments, null, 2));
    await call('SaveProject', { ...project, srcLang: 'zh', tgtLang: 'en', status: 'analyzed', subtitles });

    await page.getByRole('button', { name: '返回项目列表' }).click();
    await page.getByTestId('project-card').filter({ hasText: 'ten-seconds.mp4' }).getByRole('button').first().click();
    await page.getByTestId('project-editor').waitFor();
    await waitFor('five rows', async () => (await rows().count()) === 5);
    // The playhead inside the second line shows its translation over the picture.
    await page.getByTestId('timeline-ruler').click({ position: { x: 10, y: 5 } });
    await rows().nth(1).click();
    const overlay = page.getByTestId('overlay-line').filter({ hasText: 'The weather is fine today' });
    await overlay.waitFor();
    // The line looks as the export burns it: the export's face for it, bold, a black outline.
    const face = await call('GetSubtitleFontFamily', 'sans-serif', 'The weather is fine today');
    await waitFor('the burnt face', async () => (await overlay.getByTestId('overlay-text').getAttribute('data-face')) === face);
    const look = await overlay.getByTestId('overlay-text').evaluate((el) => {
      const cs = getComputedStyle(el);
      return { family: cs.fontFamily, weight: cs.fontWeight, stroke: parseFloat(cs.webkitTextStrokeWidth), shadow: cs.textShadow };
    });
    assert.equal(look.family.replace(/"/g, ''), face, JSON.stringify(look));
    assert.equal(look.weight, '700', JSON.stringify(look));
    assert.ok(look.stroke > 0 && look.shadow === 'none', JSON.stringify(look));
    // At the size it is burnt at: 24 for a 1080-line frame is 16 pixels of this 720-line frame,
    // over which libass spreads the face's ascent and descent; the preview spreads them over those
    // 16 pixels scaled to the picture shown, as this browser measures the face.
    const size = await overlay.getByTestId('overlay-text').evaluate((el) => {
      const cs = getComputedStyle(el);
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
      const m = ctx.measureText('Hg');
      const shown = el.closest('[data-testid="subtitle-overlay"]').getBoundingClientRect().width;
      return { burnt: Number(el.dataset.burntSize), span: m.fontBoundingBoxAscent + m.fontBoundingBoxDescent, wanted: (16 * shown) / 1280, font: ctx.font };
    });
    assert.equal(size.burnt, 16, JSON.stringify(size));
    assert.ok(Math.abs(size.span - size.wanted) < 0.5, JSON.stringify(size));
    // The ruler writes every tick as minutes and two-digit seconds (0:00.5, never 0:0.5), also
    // zoomed in to half seconds.
    const zoomIn = page.getByRole('button', { name: '放大时间轴' });
    let ticks = [];
    for (let i = 0; i < 5 && !ticks.some((t) => t.endsWith('.5')); i++) {
      await zoomIn.click();
      ticks = await page.getByTestId('timeline-ruler').locator('span').allTextContents();
    }
    assert.ok(ticks.includes('0:00.5') && ticks.every((t) => /^\d+:\d{2}(\.\d)?$/.test(t)), ticks.join(' '));
    const zoomOut = page.getByRole('button', { name: '缩小时间轴' });
    while (!(await zoomOut.isDisabled())) await zoomOut.click();
    await page.getByTestId('right-panel').waitFor();
    await pictureShown();
    await shots('lines');
  });

  // The lines of the burn table made for this video's 1280 × 720 frame: one the export wraps, one
  // whose written line libass wraps again. The picture shows each in as many lines as the burn has,
  // broken where the application writes it; then the project goes back to its five lines.
  test('long lines break on the picture where the export breaks them', async () => {
    const cases = JSON.parse(readFileSync(BURN_LINES, 'utf8')).filter((c) => c.frame[0] === 1280 && c.frame[1] === 720);
    assert.ok(cases.length >= 2 && cases.some((c) => c.burnt > c.lines.length), JSON.stringify(cases));
    const original = await call('GetProject', projectId);
    const reopen = async () => {
      await page.getByRole('button', { name: '返回项目列表' }).click();
      await page.getByTestId('project-card').filter({ hasText: 'ten-seconds.mp4' }).getByRole('button').first().click();
      await page.getByTestId('project-editor').waitFor();
      await waitFor('five rows', async () => (await rows().count()) === 5);
      await rows().nth(1).click();
      await page.getByTestId('right-panel').waitFor();
    };
    for (const c of cases) {
      assert.deepEqual(await call('GetSubtitleBurnLines', c.text, c.fontSize, c.width, 1280, 720), c.lines, c.name);
      const style = { fontFamily: 'Arial', fontSize: c.fontSize, ...(c.width ? { width: c.width } : {}) };
      const subtitles = original.subtitles.map((s) => (s.id === 'l2' ? { ...s, textTranslated: c.text, style: { ...s.style, ...style } } : s));
      await call('SaveProject', { ...(await call('GetProject', projectId)), subtitles });
      await reopen();
      const text = page.getByTestId('overlay-line').filter({ hasText: c.text.split(' ')[0] }).getByTestId('overlay-text');
      await text.waitFor();
      const wanted = c.burnt ?? c.lines.length;
      // Lines as drawn: the distinct rows of the text's boxes on the page.
      const drawn = () =>
        text.evaluate((el) => {
          const range = document.createRange();
          range.selectNodeContents(el);
          const rows = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
          return { rows: rows.size, lines: el.textContent.split('\n') };
        });
      await waitFor(`${c.name} in ${wanted} lines`, async () => (await drawn()).rows === wanted, 10_000).catch(async (e) => {
        throw new Error(`${e.message}: ${JSON.stringify(await drawn())}`);
      });
      const shown = await drawn();
      assert.equal(shown.lines.length, wanted, JSON.stringify(shown));
      // libass's breaks only split the written lines further.
      assert.equal(shown.lines.join(' '), c.lines.join(' '), JSON.stringify(shown));
      await shots(`long-line-${c.burnt ? 'libass' : 'written'}`);
    }
    await call('SaveProject', { ...(await call('GetProject', projectId)), subtitles: original.subtitles });
    await reopen();
    await page.getByTestId('overlay-line').filter({ hasText: 'The weather is fine today' }).waitFor();
    await pictureShown();
  });

  test('a line is edited in its editor and in the table', async () => {
    await page.getByTestId('editor-start').fill('2.3');
    await page.getByTestId('editor-end').fill('3.9');
    await waitFor('the times saved', async () => {
      const l2 = (await call('GetProject', projectId)).subtitles.find((s) => s.id === 'l2');
      return l2.startTime === 2.3 && l2.endTime === 3.9;
    }, 10_000);

    const third = rows().nth(2);
    await third.hover();
    await third.getByRole('button', { name: '编辑译文' }).click();
    // Enter saves, as in the agent's composer; the line break it would have typed is not stored.
    await third.getByRole('textbox', { name: '编辑译文' }).fill('We stroll through the park');
    await third.getByRole('textbox', { name: '编辑译文' }).press('Enter');
    await third.getByRole('textbox', { name: '编辑译文' }).waitFor({ state: 'detached' });
    await third.getByTestId('row-translated').filter({ hasText: 'We stroll through the park' }).waitFor();
    await waitFor('the translation saved', async () => {
      const l3 = (await call('GetProject', projectId)).subtitles.find((s) => s.id === 'l3');
      return l3.textTranslated === 'We stroll through the park';
    }, 10_000);

    await page.getByTestId('right-panel').getByRole('button', { name: '关闭' }).click();
    await page.getByTestId('right-panel').waitFor({ state: 'detached' });
    await page.getByTestId('editor-sidebar').getByRole('tab', { name: /说话人/ }).click();
    await page.getByTestId('speaker-row').first().waitFor();
    await shots('speakers');
    await page.getByTestId('editor-sidebar').getByRole('tab', { name: /^字幕/ }).click();
  });

  test('a line is split at a character and two adjacent lines are merged', async () => {
    const first = rows().first();
    await first.hover();
    await first.getByRole('button', { name: '分割此片段' }).click();
    const dialog = page.getByTestId('split-dialog');
    await dialog.waitFor();
    // The waveform of the line's own audio.
    await waitFor('the waveform', async () => (await dialog.getByTestId('split-waveform').locator('span').count()) >= 300);
    await dialog.locator('[data-char="3"]').click({ position: { x: 1, y: 8 } });
    await waitFor('two pieces', async () => (await dialog.getByTestId('split-piece').count()) === 2);
    assert.deepEqual(await dialog.getByTestId('split-text').allTextContents(), ['大家好', '欢迎收看']);
    await shots('split');
    await dialog.getByTestId('split-confirm').click();
    await dialog.waitFor({ state: 'detached', timeout: scaled(60_000) });
    await waitFor('six rows', async () => (await rows().count()) === 6, 30_000);

    // Rows 3 and 5 are not neighbours: merging waits for adjacent rows.
    const tick = (i) => rows().nth(i).getByRole('checkbox', { name: '选择以合并' });
    await tick(2).check();
    await tick(4).check();
    await page.getByTestId('merge-bar').getByText('（需选择相邻行）').waitFor();
    assert.equal(await page.getByTestId('merge-button').isDisabled(), true);
    await tick(4).uncheck();
    await tick(3).check();
    await page.getByTestId('merge-button').click();
    await page.getByText('字幕合并完成，合并后的片段需要重新配音').waitFor({ timeout: scaled(60_000) });
    await waitFor('five rows again', async () => (await rows().count()) === 5, 30_000);
  });

  test('a subtitle area is drawn and the burnt-in subtitles are erased', async () => {
    await page.getByRole('radio', { name: '只擦除字幕' }).check();
    await page.getByText('温馨提示:请拖动视频预览中的字幕框，确保所有字幕都位于框内').waitFor();
    const editor = page.getByTestId('subtitle-area-editor');
    await editor.waitFor();
    // The default area is made and saved as soon as the editor is active.
    await page.getByTestId('subtitle-area').first().waitFor();
    await waitFor('the default area saved', async () => ((await call('GetProject', projectId)).subtitleAreas ?? []).length === 1);

    // The preview settles its size as the panels around it finish loading; drawing against a box
    // that moves afterwards would put the area elsewhere.
    let box = null;
    await waitFor('the preview to keep its place', async () => {
      const before = await editor.boundingBox();
      await new Promise((r) => setTimeout(r, 300));
      box = await editor.boundingBox();
      return before && box && ['x', 'y', 'width', 'height'].every((k) => Math.abs(before[k] - box[k]) < 0.5);
    });
    await page.mouse.move(box.x + box.width * 0.1, box.y + box.height * 0.8);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.85, { steps: 5 });
    await page.mouse.move(box.x + box.width * 0.9, box.y + box.height * 0.95, { steps: 5 });
    await page.mouse.up();
    const saved = await waitFor('the drawn area saved', async () => {
      const areas = (await call('GetProject', projectId)).subtitleAreas ?? [];
      return areas.length === 1 && areas[0].yMin > 560 ? areas[0] : null;
    });
    assert.ok(Math.abs(saved.xMin - 128) <= 2 && Math.abs(saved.xMax - 1152) <= 2, JSON.stringify(saved));
    assert.ok(Math.abs(saved.yMin - 576) <= 2 && Math.abs(saved.yMax - 684) <= 2, JSON.stringify(saved));

    const start = page.getByTestId('extraction-start');
    await waitFor('the start button', async () => !(await start.isDisabled()), 30_000);
    await page.getByTestId('language-button').click();
    await page.getByTestId('language-picker').waitFor();
    await shots('language-picker');
    await page.keyboard.press('Escape');
    await page.getByTestId('language-picker').waitFor({ state: 'detached' });
    await shots('area-editor');

    await start.click();
    const confirm = page.getByRole('alertdialog');
    await confirm.getByText('将擦除所选区域内的视频字幕，是否继续？').waitFor();
    await confirm.getByRole('button', { name: '确定' }).click();
    const progress = page.getByTestId('subtitle-progress');
    await progress.getByText('正在擦除字幕').waitFor();
    await progress.getByText('字幕擦除', { exact: true }).waitFor();
    await shots('progress');
    const done = page.getByTestId('subtitle-completion');
    await done.getByText('视频字幕擦除完成').waitFor({ timeout: scaled(120_000) });
    assert.equal(await progress.count(), 0);
    const path = await done.getByTestId('completion-path').textContent();
    assert.ok(path.endsWith('subtitle_removed.mp4') && existsSync(path), path);
    await shots('completion');
    await done.getByRole('button', { name: '关闭' }).click();
    await done.waitFor({ state: 'detached' });
    await page.getByTestId('extraction-panel').getByText('字幕已擦除').waitFor();
  });

  test('the burnt-in subtitles are read into lines', async () => {
    await page.getByRole('radio', { name: '只输出字幕' }).check();
    const start = page.getByTestId('extraction-start');
    await waitFor('the start button', async () => !(await start.isDisabled()), 30_000);
    assert.equal(await start.textContent(), '开始识别字幕');
    await start.click();
    const confirm = page.getByRole('alertdialog');
    await confirm.getByText('重新识别将替换当前字幕和轨道，是否继续？').waitFor();
    await confirm.getByRole('button', { name: '确定' }).click();
    await page.getByTestId('subtitle-progress').getByText('正在识别字幕').waitFor();
    const done = page.getByTestId('subtitle-completion');
    await done.getByText('字幕识别完成').waitFor({ timeout: scaled(120_000) });
    const path = await done.getByTestId('completion-path').textContent();
    assert.ok(/subtitle_ocr\.(srt|json)$/.test(path), path);
    await done.getByRole('button', { name: '关闭' }).click();
    await page.getByRole('radio', { name: '语音识别', exact: true }).check();
    await rows().filter({ hasText: '第一行字幕' }).first().waitFor();
    await shots('ocr-lines');
  });

  test('the export menu offers both modes', async () => {
    await page.getByRole('radio', { name: '语音识别', exact: true }).check();
    // Recognition by speech opens its settings; the dubbing panel offers the dubbing of all lines.
    await page.getByTestId('extraction-start').click();
    const settings = page.getByTestId('analysis-settings');
    await settings.getByText('配音模型将在进入编辑页面后选择。').waitFor();
    await settings.getByRole('button', { name: '取消' }).click();
    await settings.waitFor({ state: 'detached' });
    await page.getByTestId('dub-all-lines').waitFor();
    await page.getByTestId('export-button').click();
    const menu = page.getByTestId('export-menu');
    await menu.getByText('导出模式 · 均附带 SRT 字幕文件').waitFor();
    await menu.getByText('配音视频 + 视频字幕', { exact: true }).waitFor();
    await menu.getByText('原声 + 视频字幕（没有配音）', { exact: true }).waitFor();
    await shots('export-menu');
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    consoleWatch.assertClean();
  });

  test('a file that is no video is refused at once, in words', async () => {
    const broken = join(app.root, 'broken.mp4');
    writeFileSync(broken, Buffer.concat([Buffer.from('\0\0\0\x18ftypmp42'), Buffer.alloc(4096, 7)]));
    await page.getByRole('button', { name: '返回项目列表' }).click();
    await page.getByTestId('translation-home').waitFor();
    await answerDialog(app, { path: broken });
    await page.getByTestId('new-project').click();
    const dialog = page.getByTestId('shared-dialog');
    await dialog.waitFor();
    const shown = await page.getByTestId('shared-dialog-message').innerText();
    assert.match(shown, /视频上传失败\s+不是有效的视频文件/, shown);
    assert.doesNotMatch(shown, /ffprobe|ffmpeg|0x[0-9a-f]|moov|broken\.mp4/i, shown);
    await shots('import-refused');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    // The keyboard user is back on the button that started the import; the refusal, worded for
    // the user, is no error of the page.
    await waitFor('the focus back on 新项目', () =>
      page.evaluate(() => document.activeElement?.getAttribute('data-testid') === 'new-project'),
    );
    consoleWatch.assertClean();
  });

  test('a video without sound says so at import; speech analysis is held back, the rest works', async () => {
    // The refused file before logged its refusal; only what comes from here on counts.
    const logged = consoleWatch.problems.length;
    const silent = join(app.root, 'no-sound.mp4');
    ffmpeg('-f', 'lavfi', '-i', 'testsrc2=s=640x360:r=25:d=4', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', silent);
    const separations = () => readRecord(join(app.install.appDir, 'ai_requests.jsonl')).filter((r) => r.path === '/api/process/separate').length;
    const before = separations();
    await importVideo(page, app, silent);
    await page.locator('[data-sonner-toast]').filter({ hasText: '这个视频没有音轨' }).first().waitFor();
    const id = (await call('ListProjects')).find((p) => p.name === 'no-sound.mp4').id;
    assert.equal((await call('GetProject', id)).noAudioStream, true);
    await page.getByTestId('editor-project-status').filter({ hasText: '无音轨' }).waitFor();
    await pictureShown();

    await page.getByRole('radio', { name: '语音识别', exact: true }).check();
    const warning = page.getByTestId('extraction-warning');
    await warning.getByText(/这个视频没有音轨，无法进行语音识别/).waitFor();
    assert.equal(await page.getByTestId('extraction-start').isDisabled(), true);
    await shots('no-sound');

    // Reading the subtitles in the picture needs no sound.
    await page.getByRole('radio', { name: '只输出字幕' }).check();
    await waitFor('the no-sound line gone', async () => (await warning.filter({ hasText: '没有音轨' }).count()) === 0, 30_000);
    await page.getByRole('radio', { name: '语音识别', exact: true }).check();
    // Asked directly, the application refuses too, before anything reaches the AI server.
    await assert.rejects(call('AnalyzeVideoMultiLang', id, 'zh', ['en'], 'local', '', '', 0), /这个视频没有音轨/);
    assert.equal(separations(), before);
    assert.equal((await call('GetProject', id)).status, 'media_ready');
    assert.deepEqual(consoleWatch.problems.slice(logged), []);
  });

  test('the settings tell the states of the clone engines in words, their details too', async () => {
    const logged = consoleWatch.problems.length;
    await page.getByRole('button', { name: '返回项目列表' }).click();
    await page.getByTestId('translation-home').waitFor();
    await page.getByTestId('open-settings').click();
    const settings = page.getByRole('dialog', { name: '全局设置' });
    const engine = settings.getByTestId('clone-status-qk-v01');
    await engine.waitFor({ timeout: scaled(60_000) });
    await engine.getByText('详情').click();
    const details = engine.getByTestId('clone-status-details');
    await details.getByText('模型：qk-v01').waitFor();
    assert.doesNotMatch(await details.innerText(), /[{}"]/);
    await engine.scrollIntoViewIfNeeded();
    await shots('settings-models');
    await page.keyboard.press('Escape');
    await settings.waitFor({ state: 'detached' });
    assert.deepEqual(consoleWatch.problems.slice(logged), []);
  });
});
