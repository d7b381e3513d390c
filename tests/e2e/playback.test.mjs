// The editor's playback engine in headless Chromium against the real application: projects made
// from generated media, every file served by the loopback media server, playback started by a click.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { callMethod, dubbedProject, hostUrl, sourceProject } from './playback_media.mjs';
import { JOURNEY_LIMIT, launchBrowser, scaled, startApp } from './support.mjs';

const PLAY_TIMEOUT = scaled(60_000);

async function openHost(browser, app, projectId, options) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(hostUrl(app, projectId, options));
  await page.waitForFunction(() => window.__playbackHost?.engines.main?.getSnapshot().status === 'paused', null, { timeout: PLAY_TIMEOUT });
  return { page, problems };
}

const mainState = (page) => page.evaluate(() => window.__playbackHost.engines.main.debugState());
const mainSnapshot = (page) => page.evaluate(() => window.__playbackHost.engines.main.getSnapshot());

// Consecutive repeats folded: the order in which segments became visible.
function shownOrder(ids) {
  return ids.filter((id, i) => i === 0 || ids[i - 1] !== id);
}

describe('editor playback', { timeout: JOURNEY_LIMIT }, () => {
  let app;
  let browser;
  let media;

  before(async () => {
    app = await startApp();
    browser = await launchBrowser();
    // Each project's media in its own folder of the application, where the application keeps it:
    // a record the page saves may name no file outside the application's folders that no dialog
    // returned.
    media = join(app.work, 'projects');
    // The media server starts once the application's start-up has opened its gate.
    const started = Date.now();
    while ((await callMethod(app, 'GetVideoServerPort')) <= 0) {
      if (Date.now() - started > scaled(60_000)) throw new Error('media server did not start');
      await new Promise((r) => setTimeout(r, 100));
    }
    await callMethod(app, 'SaveProject', dubbedProject(join(media, 'e2e-dub'), 'e2e-dub'));
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('plays a dubbed timeline across its clips in the plan order to the end', async () => {
    const { page, problems } = await openHost(browser, app, 'e2e-dub');
    try {
      const plan = await page.evaluate(() => window.__playbackHost.plans.main);
      assert.equal(plan.mode, 'dubbed');
      assert.deepEqual(
        plan.videoSegments.map((s) => s.id),
        ['subtitle-video:s1', 'subtitle-video:s2', 'subtitle-video:s3', 'project-video-fallback'],
      );
      const before = await page.evaluate(() => window.__playbackHost.snapshots.length);
      await page.getByTestId('play-toggle').click();
      await page.waitForFunction(() => window.__playbackHost.snapshots.at(-1)?.snapshot.status === 'ended', null, { timeout: PLAY_TIMEOUT });

      const { snapshots, segments } = await page.evaluate(() => ({
        snapshots: window.__playbackHost.snapshots.map((r) => r.snapshot),
        segments: window.__playbackHost.segments.main,
      }));
      // Segments became visible in the plan's order, the gap after the last line from the project video.
      assert.deepEqual(shownOrder(segments), ['subtitle-video:s1', 'subtitle-video:s2', 'subtitle-video:s3', 'project-video-fallback']);
      const run = snapshots.slice(before);
      assert.ok(run.some((s) => s.status === 'playing'), 'never played');
      for (let i = 1; i < run.length; i++) {
        assert.ok(run[i].position >= run[i - 1].position, `position went back from ${run[i - 1].position} to ${run[i].position}`);
      }
      assert.deepEqual(run.filter((s) => s.status === 'error' || s.error), []);
      const last = run[run.length - 1];
      assert.equal(last.status, 'ended');
      assert.equal(last.position, plan.duration);
      assert.equal(await page.evaluate(() => window.__playbackHost.store.getState().isPlaying), false);
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });

  test('a seek lands inside the clip that covers the position', async () => {
    const { page } = await openHost(browser, app, 'e2e-dub');
    try {
      for (const [target, segment, sourceTime] of [
        [3.1, 'subtitle-video:s2', 1.1],
        [0.5, 'subtitle-video:s1', 0.5],
        [6.4, 'project-video-fallback', 6.4],
        [4, 'subtitle-video:s3', 0],
      ]) {
        await page.getByTestId('seek-input').fill(String(target));
        await page.getByTestId('seek-button').click();
        await page.waitForFunction(
          ([t, id]) => {
            const e = window.__playbackHost.engines.main;
            const s = e.getSnapshot();
            return s.status === 'paused' && Math.abs(s.position - t) < 1e-6 && e.debugState().activeSegmentId === id;
          },
          [target, segment],
          { timeout: PLAY_TIMEOUT },
        );
        const state = await mainState(page);
        assert.ok(state.activeVisible, `${segment} not shown`);
        assert.ok(Math.abs(state.activeSourceTime - sourceTime) <= 0.05, `${segment} at ${state.activeSourceTime}, wanted ${sourceTime}`);
      }
      // Playing on from a seek runs from there.
      await page.getByTestId('play-toggle').click();
      await page.waitForFunction(() => window.__playbackHost.engines.main.getSnapshot().status === 'ended', null, { timeout: PLAY_TIMEOUT });
    } finally {
      await page.close();
    }
  });

  test('the comparison view shows the source picture and switches whose sound is heard', async () => {
    const { page } = await openHost(browser, app, 'e2e-dub');
    try {
      await page.getByTestId('compare-toggle').click();
      await page.getByTestId('comparison-player').waitFor();
      assert.equal(await page.getByTestId('compare-toggle').textContent(), '退出对比');
      await page.waitForFunction(() => window.__playbackHost.engines.comparison?.debugState().activeSegmentId === 'comparison-origin:s1', null, {
        timeout: PLAY_TIMEOUT,
      });
      // By default the dubbed sound plays and the source player is silent.
      let compare = await page.evaluate(() => window.__playbackHost.engines.comparison.debugState());
      assert.equal(compare.audioEnabled, false);
      assert.equal((await mainState(page)).audioEnabled, true);

      await page.getByTestId('compare-audio-original').click();
      await page.getByTestId('play-toggle').click();
      await page.waitForFunction(
        () => {
          const c = window.__playbackHost.engines.comparison.debugState();
          return c.activeSegmentId === 'comparison-origin:s2' && c.channels.some((ch) => ch.id === 'comparison-origin-audio:s2' && !ch.paused);
        },
        null,
        { timeout: PLAY_TIMEOUT },
      );
      const main = await mainState(page);
      assert.equal(main.audioEnabled, false);
      assert.deepEqual(main.channels, []);
      compare = await page.evaluate(() => window.__playbackHost.engines.comparison.debugState());
      assert.ok(compare.channels.every((ch) => ch.path.endsWith('-origin.wav')));

      await page.getByTestId('compare-audio-dubbed').click();
      await page.waitForFunction(
        () => {
          const m = window.__playbackHost.engines.main.debugState();
          return m.channels.some((ch) => ch.path.endsWith('-dubbed.wav') && !ch.paused);
        },
        null,
        { timeout: PLAY_TIMEOUT },
      );
      assert.deepEqual((await page.evaluate(() => window.__playbackHost.engines.comparison.debugState())).channels, []);
      await page.waitForFunction(() => window.__playbackHost.engines.main.getSnapshot().status === 'ended', null, { timeout: PLAY_TIMEOUT });
      // The mirror followed the main player through the source segments.
      const shown = shownOrder(await page.evaluate(() => window.__playbackHost.segments.comparison));
      assert.deepEqual(shown.slice(0, 3), ['comparison-origin:s1', 'comparison-origin:s2', 'comparison-origin:s3']);
    } finally {
      await page.close();
    }
  });

  test('a clip preview plays one line and returns to the paused timeline at its end', async () => {
    const { page } = await openHost(browser, app, 'e2e-dub');
    try {
      await page.evaluate(() => window.__playbackHost.store.getState().startClipPreview({ subtitleId: 's2', mode: 'dubbing' }));
      await page.waitForFunction(
        () => {
          const s = window.__playbackHost.engines.main.getSnapshot();
          return s.kind === 'timeline' && s.status === 'paused' && s.position === 4;
        },
        null,
        { timeout: PLAY_TIMEOUT },
      );
      const snaps = await page.evaluate(() => window.__playbackHost.snapshots.map((r) => r.snapshot));
      assert.ok(snaps.some((s) => s.kind === 'clip-preview' && s.status === 'playing' && s.position > 2 && s.position < 4));
      assert.deepEqual(snaps.filter((s) => s.error), []);
      // The line's own fitted video was shown with its sound.
      const shown = await page.evaluate(() => window.__playbackHost.segments.main);
      assert.ok(shown.some((id) => id.startsWith('clip-preview-video:dubbing:clip:s2:') && id.endsWith('s2-dubbed.wav')), shown.join());
      const store = await page.evaluate(() => {
        const { isPlaying, clipPreview, currentTime } = window.__playbackHost.store.getState();
        return { isPlaying, clipPreview, currentTime };
      });
      assert.deepEqual(store, { isPlaying: false, clipPreview: null, currentTime: 4 });
    } finally {
      await page.close();
    }
  });

  test('plays the continuous preview once the application has built it', async () => {
    const { page } = await openHost(browser, app, 'e2e-dub', { preview: true });
    try {
      await page.waitForFunction(() => window.__playbackHost.plans.main?.videoSegments[0]?.id === 'continuous-dubbed-preview', null, {
        timeout: scaled(120_000),
      });
      await page.waitForFunction(() => window.__playbackHost.engines.main.getSnapshot().status === 'paused', null, { timeout: PLAY_TIMEOUT });
      const path = await page.evaluate(() => window.__playbackHost.plans.main.videoSegments[0].sourcePath);
      assert.match(path, /\/playback_preview\/[0-9a-f]{24}\/dubbed\.mp4$/);
      await page.getByTestId('play-toggle').click();
      await page.waitForFunction(() => window.__playbackHost.engines.main.getSnapshot().status === 'ended', null, { timeout: PLAY_TIMEOUT });
      const shown = shownOrder(await page.evaluate(() => window.__playbackHost.segments.main));
      assert.equal(shown.at(-1), 'continuous-dubbed-preview');
      // The comparison view plays the continuous original the same build made.
      await page.getByTestId('compare-toggle').click();
      await page.waitForFunction(() => window.__playbackHost.plans.comparison?.videoSegments[0]?.id === 'continuous-original-preview', null, {
        timeout: scaled(120_000),
      });
      await page.waitForFunction(
        () => window.__playbackHost.engines.comparison?.debugState().activeSegmentId === 'continuous-original-preview',
        null,
        { timeout: PLAY_TIMEOUT },
      );
    } finally {
      await page.close();
    }
  });

  test('a missing clip file of a source timeline stops playback with the segment error', async () => {
    await callMethod(app, 'SaveProject', sourceProject(join(media, 'e2e-src-missing'), 'e2e-src-missing', { missing: ['c2'] }));
    const { page } = await openHost(browser, app, 'e2e-src-missing');
    try {
      await page.getByTestId('play-toggle').click();
      await page.getByTestId('main-player-error').filter({ hasText: '视频片段加载失败' }).waitFor({ timeout: PLAY_TIMEOUT });
      const snap = await mainSnapshot(page);
      assert.equal(snap.status, 'error');
      assert.deepEqual(
        { code: snap.error.code, recoverable: snap.error.recoverable, segmentId: snap.error.segmentId },
        { code: 'MEDIA_DECODE_FAILED', recoverable: false, segmentId: 'track_video_1:c2' },
      );
      assert.ok(snap.position >= 1.9 && snap.position <= 2.1, `stopped at ${snap.position}`);
      assert.equal(await page.evaluate(() => window.__playbackHost.store.getState().isPlaying), false);
    } finally {
      await page.close();
    }
  });

  test('a missing clip file of a dubbed timeline is skipped while the sound goes on, and logged', async () => {
    await callMethod(app, 'SaveProject', dubbedProject(join(media, 'e2e-dub-missing'), 'e2e-dub-missing', { missing: ['s2'] }));
    const { page } = await openHost(browser, app, 'e2e-dub-missing');
    try {
      await page.getByTestId('play-toggle').click();
      await page.getByTestId('main-player-error').filter({ hasText: '视频片段不可用，继续播放音频' }).waitFor({ timeout: PLAY_TIMEOUT });
      await page.waitForFunction(() => window.__playbackHost.engines.main.getSnapshot().status === 'ended', null, { timeout: PLAY_TIMEOUT });
      const shown = shownOrder(await page.evaluate(() => window.__playbackHost.segments.main));
      assert.deepEqual(shown, ['subtitle-video:s1', 'project-video-fallback', 'subtitle-video:s3', 'project-video-fallback']);
      // The failure reached the application log without the media token.
      const started = Date.now();
      while (!/\[PlaybackDiag\] .*segment-transition-failed/.test(app.stdout) && Date.now() - started < scaled(60_000)) {
        await new Promise((r) => setTimeout(r, 50));
      }
      const lines = app.stdout.split('\n').filter((l) => l.startsWith('[PlaybackDiag] '));
      assert.ok(lines.some((l) => l.includes('"event":"segment-transition-failed"') && l.includes('subtitle-video:s2')), lines.join('\n'));
      assert.ok(lines.every((l) => !/\/media\/[0-9a-f]{64}/.test(l)));
    } finally {
      await page.close();
    }
  });
});
