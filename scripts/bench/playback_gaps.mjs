// See playback_gaps. Every presented frame of both stacked video elements is recorded with
// requestVideoFrameCallback; a cut's gap is the time between the last frame of the old segment and
// the first frame of the new one, against the 40 ms a 25 fps picture takes anyway.
import { join } from 'node:path';
import { callMethod, dubbedProject, hostUrl } from '../../tests/e2e/playback_media.mjs';
import { launchBrowser, startApp } from '../../tests/e2e/support.mjs';

const lines = Number(process.argv[2] ?? 12);
const lineSeconds = Number(process.argv[3] ?? 1.5);
const runs = Number(process.argv[4] ?? 3);

function stats(values) {
  if (values.length === 0) return { n: 0, median: 0, p95: 0, max: 0 };
  const v = [...values].sort((a, b) => a - b);
  const at = (q) => v[Math.min(v.length - 1, Math.floor(q * v.length))];
  return { n: v.length, median: at(0.5), p95: at(0.95), max: v[v.length - 1] };
}

const fmt = (ms) => `${ms.toFixed(1)} ms`;

const app = await startApp();
const browser = await launchBrowser();
try {
  for (let i = 0; (await callMethod(app, 'GetVideoServerPort')) <= 0; i++) {
    if (i > 200) throw new Error('media server did not start');
    await new Promise((r) => setTimeout(r, 100));
  }
  const project = dubbedProject(join(app.work, 'projects', 'bench-gaps'), 'bench-gaps', { lines, lineSeconds, tail: 1 });
  await callMethod(app, 'SaveProject', project);
  console.log(`playback gaps: ${lines} lines of ${lineSeconds} s (+1 s project video), ${runs} runs`);
  const cutGaps = [];
  const frameGaps = [];
  const overruns = [];
  let buffering = 0;
  let cuts = 0;
  for (let run = 1; run <= runs; run++) {
    const page = await browser.context.newPage();
    await page.goto(hostUrl(app, 'bench-gaps'));
    await page.waitForFunction(() => window.__playbackHost?.engines.main?.getSnapshot().status === 'paused', null, { timeout: 30_000 });
    await page.evaluate(() => {
      const frames = [];
      window.__benchFrames = frames;
      document.querySelectorAll('[data-testid=main-player] video').forEach((el, slot) => {
        const onFrame = (now, meta) => {
          if (el.style.opacity === '1') frames.push({ t: now, slot, src: el.currentSrc, mediaTime: meta.mediaTime });
          el.requestVideoFrameCallback(onFrame);
        };
        el.requestVideoFrameCallback(onFrame);
      });
    });
    const started = Date.now();
    await page.getByTestId('play-toggle').click();
    await page.waitForFunction(() => window.__playbackHost.engines.main.getSnapshot().status === 'ended', null, { timeout: 120_000 });
    const wall = Date.now() - started;
    const result = await page.evaluate(() => ({
      frames: window.__benchFrames,
      duration: window.__playbackHost.plans.main.duration,
      statuses: window.__playbackHost.snapshots.map((r) => r.snapshot.status),
    }));
    overruns.push(wall - result.duration * 1000);
    buffering += result.statuses.filter((s, i, a) => s === 'buffering' && a[i - 1] !== 'buffering').length;
    const f = result.frames;
    for (let i = 1; i < f.length; i++) {
      const gap = f[i].t - f[i - 1].t;
      frameGaps.push(gap);
      if (f[i].src !== f[i - 1].src) {
        cutGaps.push(gap);
        cuts += 1;
      }
    }
    await page.close();
  }
  const c = stats(cutGaps);
  const g = stats(frameGaps);
  const o = stats(overruns);
  console.log(`cuts measured:          ${cuts}`);
  console.log(`picture gap at a cut:   median ${fmt(c.median)}, p95 ${fmt(c.p95)}, max ${fmt(c.max)} (a 25 fps frame lasts 40 ms)`);
  console.log(`any frame interval:     median ${fmt(g.median)}, p95 ${fmt(g.p95)}, max ${fmt(g.max)}`);
  console.log(`behind the wall clock:  median ${fmt(o.median)}, max ${fmt(o.max)} per run (includes the click's round trip)`);
  console.log(`buffering episodes:     ${buffering}`);
} finally {
  await browser.close();
  await app.stop();
}
