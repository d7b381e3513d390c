// The media engine end to end: a real video imported through the bound method, its proxy played
// from the loopback media server in headless Chromium, and the continuous preview of a dubbed test
// project built, announced to the page and played to its end.
import assert from 'node:assert/strict';

import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { callBound, chooseFile, ffmpeg, JOURNEY_LIMIT, launchBrowser, scaled, startApp, waitFor as waitUntil } from './support.mjs';

function colourClip(path, seconds, colour, withAudio) {
  const d = String(seconds);
  const args = ['-f', 'lavfi', '-i', `color=c=${colour}:s=320x240:r=25:d=${d}`];
  if (withAudio) args.push('-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=44100:duration=${d}`);
  args.push('-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p');
  if (withAudio) args.push('-c:a', 'aac', '-ac', '2');
  ffmpeg(...args, path);
  return path;
}

const waitFor = (what, fn, timeoutMs = 120_000) => waitUntil(what, fn, timeoutMs);

describe('media server, import and playback preview', { timeout: JOURNEY_LIMIT }, () => {
  let app;
  let browser;
  let page;
  const call = (name, ...args) => callBound(app, name, ...args);

  before(async () => {
    app = await startApp();
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.goto(app.url);
    // The page listens to the application's events the way the bridge does.
    await page.evaluate(async (token) => {
      window.__events = [];
      const es = new EventSource(`/__tarvio/events?page=media-e2e&token=${token}`);
      es.onmessage = (e) => window.__events.push(JSON.parse(e.data));
      await new Promise((r) => (es.onopen = r));
      await fetch('/__tarvio/ready', {
        method: 'POST',
        headers: { 'X-Tarvio-Token': token, 'Content-Type': 'application/json' },
        body: JSON.stringify({ page: 'media-e2e' }),
      });
    }, app.token);
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  // Plays an address in a <video> of the page to its end; resolves with what the element saw.
  const playToEnd = (url) =>
    page.evaluate(
      (src) =>
        new Promise((resolve, reject) => {
          const v = document.createElement('video');
          v.muted = true;
          v.preload = 'auto';
          const timer = setTimeout(() => reject(new Error(`not ended: t=${v.currentTime} state=${v.readyState}`)), 60_000);
          v.onerror = () => reject(new Error(`media error ${v.error?.code}: ${v.error?.message}`));
          v.onended = () => {
            clearTimeout(timer);
            resolve({ duration: v.duration, currentTime: v.currentTime, width: v.videoWidth, height: v.videoHeight });
          };
          v.src = src;
          document.body.appendChild(v);
          v.play().catch(reject);
        }),
      url,
    );

  test('a real video imports and its proxy plays from the media server', async () => {
    const port = await waitFor('the media server', async () => (await call('GetVideoServerPort')) || 0, 30_000);
    assert.ok(port > 0);

    const media = join(app.root, 'media');
    mkdirSync(media, { recursive: true });
    const source = colourClip(join(media, 'source.mp4'), 4, '0x0000ff', true);
    await chooseFile(app, source);
    const created = await call('CreateProjectFromPath', '', source);
    assert.equal(created.name, 'source.mp4');
    const prepared = await waitFor('media_ready', async () => {
      const p = await call('GetProject', created.id);
      return p.status === 'media_ready' ? p : null;
    });
    assert.match(prepared.proxyVideoPath, /proxy\.mp4$/);

    // The page saw the preparation's events, completion before status.
    const names = await page.evaluate(() =>
      window.__events
        .filter((e) => e.payload?.projectId && e.name.startsWith('project:'))
        .map((e) => `${e.name}:${e.payload.status}`),
    );
    assert.ok(names.includes('project:mediaPreparationProgress:processing'), names.join());
    assert.ok(
      names.indexOf('project:mediaPreparationProgress:completed') < names.indexOf('project:status:media_ready'),
      names.join(),
    );

    const url = await call('GetMediaURL', prepared.proxyVideoPath);
    assert.match(url, new RegExp(`^http://127\\.0\\.0\\.1:${port}/media/[0-9a-f]{64}\\?v=\\d+-\\d+$`));
    const played = await playToEnd(url);
    assert.equal(played.height, 720);
    assert.ok(Math.abs(played.duration - 4) < 0.2, JSON.stringify(played));
  });

  test('the continuous preview of a dubbed project builds and plays to its end', async () => {
    const source = join(app.root, 'media', 'source.mp4');
    const projects = await call('ListProjects');
    const base = await call('GetProject', projects[0].id);
    // The lines' media where dubbing puts them, in the project's own folder: the preview renders
    // only files the page may name.
    const lines = join(app.work, 'projects', base.id, 'e2e-lines');
    mkdirSync(lines, { recursive: true });

    const line = (id, start, end, colour) => {
      const adjusted = colourClip(join(lines, `adj_${id}.mp4`), end - start, colour, false);
      const segment = colourClip(join(lines, `seg_${id}.mp4`), 1, '0xff0000', false);
      const voice = join(lines, `dub_${id}.wav`);
      ffmpeg('-f', 'lavfi', '-i', `sine=frequency=660:sample_rate=44100:duration=${end - start}`, '-c:a', 'pcm_s16le', '-ac', '2', voice);
      return {
        id,
        startTime: start,
        endTime: end,
        textOriginal: 'hello',
        textTranslated: '你好',
        segVideoPath: segment,
        segVideoDuration: 1,
        segAdjustVideoPath: adjusted,
        segAdjustVideoDuration: end - start,
        cloneAudioPath: voice,
        cloneAudioAdjustPath: voice,
      };
    };
    const dubbed = {
      ...base,
      status: 'dubbed',
      videoPath: source,
      subtitles: [line('a', 0.5, 1.5, '0x00ff00'), line('b', 2, 3.5, '0xffff00')],
    };

    const first = await call('PreparePlaybackPreview', dubbed);
    assert.equal(first.status, 'building');
    assert.match(first.revision, /^[0-9a-f]{24}$/);

    const ready = await page.waitForFunction(
      (revision) =>
        window.__events.find(
          (e) => e.name === 'playback-preview:status' && e.payload.revision === revision && e.payload.status === 'ready',
        )?.payload,
      first.revision,
      { timeout: scaled(180_000), polling: 200 },
    );
    const status = await ready.jsonValue();
    assert.equal(status.progress, 100);
    assert.ok(status.dubbedVideoPath.endsWith(`playback_preview/${first.revision}/dubbed.mp4`), status.dubbedVideoPath);
    assert.ok(status.originalVideoPath.endsWith(`playback_preview/${first.revision}/original.mp4`));

    // Asked again, the published files answer at once.
    const again = await call('PreparePlaybackPreview', dubbed);
    assert.deepEqual(again, status);

    for (const file of [status.dubbedVideoPath, status.originalVideoPath]) {
      const played = await playToEnd(await call('GetMediaURL', file));
      assert.ok(Math.abs(played.duration - 4) < 0.2, `${file}: ${JSON.stringify(played)}`);
      assert.ok(played.currentTime >= played.duration - 0.05, JSON.stringify(played));
    }
  });
});
