// The interface frame against the real application over the HTTP shell, with the stand-ins of the
// two local servers installed beside it: the hub, starting and stopping the local AI server from
// its card, saving a provider in the settings, importing a video from the translation home, the
// live log dialog, and the close flow that stops both servers and ends the process.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, unlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { answerDialog, callBound, chooseFile, JOURNEY_LIMIT, launchBrowser, listening, scaled, screenshot, shellPost, startApp, testVideo, waitFor, watchConsole } from './support.mjs';

describe('interface frame', { timeout: JOURNEY_LIMIT }, () => {
  let app;
  let browser;
  let page;
  let consoleWatch;

  const call = (name, ...args) => callBound(app, name, ...args);

  before(async () => {
    app = await startApp({}, { standins: true });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    consoleWatch = watchConsole(page);
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('the hub loads with its four cards and both services offline', async () => {
    await page.goto(app.url);
    await page.getByTestId('hub').waitFor();
    assert.equal(await page.title(), 'TarvioAI');
    for (const card of ['translation', 'lipsync', 'video-generation', 'agent']) {
      await page.getByTestId(`hub-card-${card}`).waitFor();
    }
    assert.equal(await page.getByRole('heading', { name: '释放创意，让创作更简单' }).count(), 1);
    assert.ok(await page.getByRole('button', { name: '系统硬件信息' }).isVisible());
    assert.ok(await page.getByRole('button', { name: '全局设置' }).isVisible());
    await page.getByTestId('ai-status-badge').filter({ hasText: '离线' }).waitFor();
    await page.getByTestId('dh-status-badge').filter({ hasText: '离线' }).waitFor();
  });

  test('starting the AI service from its card turns the badge to 在线; stopping turns it back', async () => {
    const button = page.getByTestId('ai-service-button');
    await button.click();
    await page.getByTestId('ai-status-badge').filter({ hasText: '在线' }).waitFor({ timeout: scaled(60_000) });
    await page.getByText('AI 服务已启动').waitFor();
    assert.equal(await button.textContent(), '已启动');
    // The pointer is still where it clicked: it leaves and comes back, as a user's would.
    await page.mouse.move(0, 0);
    await button.hover();
    await page.getByRole('tooltip', { name: '点击关闭翻译服务' }).waitFor();
    assert.ok(await listening(app.install.aiPort));
    // The click did not leave the hub.
    assert.ok(await page.getByTestId('hub').isVisible());

    await button.click();
    await page.getByTestId('ai-status-badge').filter({ hasText: '离线' }).waitFor({ timeout: scaled(60_000) });
    await waitFor('the AI stand-in to stop', async () => !(await listening(app.install.aiPort)), 30_000);
    assert.equal(await button.textContent(), '启动服务');
  });

  test('the settings dialog saves a provider through the local AI server', async () => {
    await page.getByTestId('ai-service-button').click();
    await page.getByTestId('ai-status-badge').filter({ hasText: '在线' }).waitFor({ timeout: scaled(60_000) });

    await page.getByRole('button', { name: '全局设置' }).click();
    const dialog = page.getByTestId('settings-dialog');
    await dialog.waitFor();
    const translation = dialog.getByTestId('provider-kind-translation');
    await translation.getByText('已配置 0 / 可配置 3').waitFor({ timeout: scaled(60_000) });
    await translation.getByTestId('provider-select-translation').click();
    await page.getByRole('option', { name: /^DeepSeek · / }).click();
    await translation.locator('#translation-key').fill('sk-e2e-translation-key');
    await translation.getByRole('button', { name: '校验并保存' }).click();
    await translation.getByTestId('provider-status-translation').filter({ hasText: '校验通过，配置已保存' }).waitFor();
    await translation.getByText('已配置 1 / 可配置 3').waitFor();

    const validated = readFileSync(join(app.install.appDir, 'ai_requests.jsonl'), 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((l) => JSON.parse(l))
      .filter((r) => r.path === '/api/config/validate');
    assert.equal(validated.length, 1);
    assert.equal(validated[0].body.category, 'translation_llm');
    assert.equal(validated[0].body.provider, 'deepseek');
    assert.equal(validated[0].body.config.api_key, 'sk-e2e-translation-key');

    // The whole save: both ports stay as they are, the translation provider becomes the default.
    await page.getByTestId('settings-save').click();
    await dialog.waitFor({ state: 'detached' });
    const config = JSON.parse(readFileSync(join(app.work, 'config.json'), 'utf8'));
    assert.equal(config.defaultTranslationProvider, 'deepseek');
    assert.equal(config.serverPort, app.install.aiPort);
    assert.equal(config.digitalHumanPort, app.install.dhPort);

    // Read back masked from the server.
    await page.getByRole('button', { name: '全局设置' }).click();
    await waitFor('the masked key', async () => (await translation.locator('#translation-key').inputValue()) === '***-key', 30_000);
    await translation.getByText('已配置 1 / 可配置 3').waitFor();
    await page.getByRole('dialog', { name: '全局设置' }).getByRole('button', { name: '取消' }).click();
    await dialog.waitFor({ state: 'detached' });
  });

  test('importing a video from the translation home shows its preparation progress', async () => {
    const video = testVideo(join(app.root, 'generated.mp4'), { seconds: 40, size: '1280x720', frequency: 330 });
    await page.getByTestId('hub-card-translation').click();
    await page.getByTestId('translation-home').waitFor();

    // The HTTP shell has no file dialog: the next one is answered with the generated video.
    await answerDialog(app, { path: video });

    // Every percent the preparation panel shows is collected as it appears.
    await page.evaluate(() => {
      window.__seen = [];
      new MutationObserver(() => {
        const el = document.querySelector('[data-testid="media-preparation-percent"]');
        if (el && window.__seen[window.__seen.length - 1] !== el.textContent) window.__seen.push(el.textContent);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.getByTestId('new-project').click();
    await page.getByTestId('project-editor').waitFor();
    assert.equal(await page.getByTestId('editor-project-name').textContent(), 'generated.mp4');
    await page.getByTestId('media-preparation').getByText('正在加载视频', { exact: true }).waitFor();
    // The whole preparation's percent is labelled, apart from the step's own in its message.
    const labels = await page.evaluate(() => [
      document.querySelector('[data-testid="media-preparation-total"]')?.textContent ?? '',
      document.querySelector('[data-testid="media-preparation-message"]')?.textContent ?? '',
    ]);
    assert.match(labels[0], /^总进度\d+%$/, labels.join(' | '));
    if (labels[1]) assert.match(labels[1], /^当前步骤：/, labels.join(' | '));
    await page.getByTestId('media-preparation').waitFor({ state: 'detached', timeout: scaled(120_000) });

    const seen = await page.evaluate(() => window.__seen);
    const percents = seen.map((t) => Number(t.replace('%', '')));
    assert.ok(percents.length >= 3, `percents shown: ${seen.join(' ')}`);
    assert.ok(percents.some((p) => p > 6 && p < 100), `a percent while the proxy was written: ${seen.join(' ')}`);
    for (let i = 1; i < percents.length; i++) assert.ok(percents[i] >= percents[i - 1], seen.join(' '));

    const projects = await call('ListProjects');
    const imported = projects.find((p) => p.name === 'generated.mp4');
    assert.equal(imported.status, 'media_ready');
    assert.ok(existsSync(imported.proxyVideoPath));
    await page.getByRole('button', { name: '返回项目列表' }).click();
    await page.getByTestId('translation-home').waitFor();
    // The card shows the video's first frame.
    const card = page.getByTestId('project-card').filter({ hasText: 'generated.mp4' });
    const picture = card.getByTestId('project-thumbnail');
    await picture.waitFor();
    await waitFor('the first frame to load', () => picture.evaluate((img) => img.complete && img.naturalWidth === 320), 30_000);
  });

  test('a project whose video failed to load can be deleted from 最近项目 like any other', async () => {
    // A file that is no video is refused at import; one that goes away while it is being prepared
    // leaves a failed project.
    const notAVideo = join(app.root, 'not-a-video.mp4');
    writeFileSync(notAVideo, 'not a video');
    await chooseFile(app, notAVideo);
    await assert.rejects(call('CreateProjectFromPath', '', notAVideo), /不是有效的视频文件/);
    const vanishing = testVideo(join(app.root, 'broken.mp4'), { seconds: 40, size: '1280x720', frequency: 330 });
    await chooseFile(app, vanishing);
    const created = await call('CreateProjectFromPath', '', vanishing);
    unlinkSync(vanishing);
    await waitFor('the failed preparation', async () => (await call('GetProject', created.id)).status === 'failed', 60_000);
    // The list is read again when the screen is shown.
    await page.getByRole('button', { name: '返回导航大厅' }).click();
    await page.getByTestId('hub-card-translation').click();
    const card = page.getByTestId('project-card').filter({ hasText: 'broken.mp4' });
    await card.getByText('失败').waitFor();
    await card.hover();
    await screenshot(page, 'translation-home-recent-projects');
    await card.getByRole('button', { name: '删除项目' }).click();
    const confirm = page.getByRole('alertdialog', { name: '确认' });
    // The project is named, so there is no doubt which card goes.
    await confirm.getByText('确定要删除项目“broken.mp4”吗？此操作不可恢复。').waitFor();
    await confirm.getByRole('button', { name: '确定' }).click();
    await card.waitFor({ state: 'detached' });
    assert.equal((await call('ListProjects')).some((p) => p.id === created.id), false);
    assert.equal(await page.getByTestId('project-card').filter({ hasText: 'generated.mp4' }).count(), 1);
    await page.getByRole('button', { name: '返回导航大厅' }).click();
    await page.getByTestId('hub').waitFor();
  });

  test('the live log dialog, opened from a host page, shows lines the application wrote', async () => {
    const host = await browser.context.newPage();
    try {
      await host.goto(`${app.origin}/?host=log-viewer&source=client`);
      await host.getByRole('button', { name: '查看实时日志' }).click();
      const dialog = host.getByTestId('log-viewer');
      await dialog.waitFor();
      assert.equal(await dialog.getByTestId('log-source').textContent(), '客户端');
      // "回到最新" scrolls; it does not wear the download arrow.
      const latest = dialog.getByRole('button', { name: '回到最新' });
      assert.equal(await latest.locator('svg.lucide-chevrons-down').count(), 1);
      assert.equal(await latest.locator('svg.lucide-arrow-down-to-line').count(), 0);
      const text = dialog.getByTestId('log-text');
      // Whichever client file is newest is shown; pick the application's own log by hand. Every line
      // carries its logger's prefix.
      await text.locator('pre').filter({ hasText: /^\[[A-Z_]+\] \d{4}\/\d{2}\/\d{2} / }).waitFor();
      const files = dialog.getByTestId('log-file');
      const appLog = await waitFor('the application log in the file list', async () => {
        await files.click();
        const names = await host.getByRole('option').allTextContents();
        const found = names.find((n) => n.startsWith('app_'));
        if (!found) await host.keyboard.press('Escape');
        return found;
      });
      await host.getByRole('option', { name: appLog }).click();
      await text.locator('pre').filter({ hasText: /^\[APP\] / }).waitFor();
      assert.equal(await dialog.getByTestId('log-footer').textContent(), appLog);
      // Followed live: a line the application writes now shows up without any action in the dialog.
      await call('LaunchDigitalHumanServer');
      await text.getByText('[DHServer] Manual launch requested from frontend', { exact: false }).waitFor();

      // The server's own log is one choice away.
      await dialog.getByTestId('log-source').click();
      await host.getByRole('option', { name: '全部日志' }).click();
      await files.click();
      await host.getByRole('option').nth(1).waitFor();
      // Escape closes the open list first, then the dialog.
      await host.keyboard.press('Escape');
      await host.getByRole('listbox').waitFor({ state: 'detached' });
      await host.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
    } finally {
      await host.close();
    }
  });

  test('a close request shows the dialog; Enter right after it opens cancels', async () => {
    await page.getByTestId('hub').waitFor();
    consoleWatch.assertClean();
    assert.equal((await shellPost(app, '/__tarvio/close')).status, 200);
    const dialog = page.getByTestId('close-dialog');
    await dialog.getByText('确认关闭TarvioAI').waitFor();
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(app.child.exitCode, null);
    assert.ok(await listening(app.install.aiPort));
  });

  test('SIGTERM asks again; confirming stops both local servers and ends the process', async () => {
    // Started by the log test above; the card follows it.
    await page.getByTestId('dh-status-badge').filter({ hasText: '在线' }).waitFor({ timeout: scaled(60_000) });
    assert.ok(await listening(app.install.dhPort));

    process.kill(app.child.pid, 'SIGTERM');
    const dialog = page.getByTestId('close-dialog');
    await dialog.getByText('确认关闭TarvioAI').waitFor();
    await dialog.getByRole('button', { name: '确认关闭' }).click();
    await dialog.getByText('正在关闭服务中').waitFor();

    let timer;
    const ended = await Promise.race([app.exited, new Promise((r) => (timer = setTimeout(() => r('timeout'), 90_000)))]);
    clearTimeout(timer);
    assert.deepEqual(ended, { code: 0, signal: null });
    assert.equal(await listening(app.install.aiPort), false);
    assert.equal(await listening(app.install.dhPort), false);

    // The page outlives the application: it says so and stops asking it anything.
    await page.getByTestId('app-exited').getByText('已退出').waitFor({ timeout: scaled(60_000) });
    await screenshot(page, 'app-exited');
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    await new Promise((r) => setTimeout(r, 10_000));
    assert.deepEqual(requests, []);
    assert.equal(await page.getByTestId('close-dialog').count(), 0);
  });
});
