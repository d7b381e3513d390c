// Media and projects for the playback end-to-end tests and the gap benchmark: tiny clips made with
// FFmpeg's lavfi sources, and project records saved through the application's bound methods.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { request } from './support.mjs';

const COLORS = ['red', 'green', 'blue', 'yellow', 'magenta', 'cyan', 'orange', 'purple'];

function ffmpeg(args) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
}

// H.264 in MP4 with a key frame every 5 frames, so seeks land quickly; optional AAC sound.
export function makeVideo(path, { seconds, color = null, tone = 0, size = '320x180' }) {
  const picture = color ? `color=c=${color}:s=${size}:r=25:d=${seconds}` : `testsrc2=s=${size}:r=25:d=${seconds}`;
  const args = ['-f', 'lavfi', '-i', picture];
  if (tone) args.push('-f', 'lavfi', '-i', `sine=frequency=${tone}:sample_rate=44100:duration=${seconds}`);
  args.push('-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '5', '-movflags', '+faststart');
  if (tone) args.push('-c:a', 'aac', '-shortest');
  args.push(path);
  ffmpeg(args);
  return path;
}

// The working WAV form: 16-bit PCM, 44,100 Hz, two channels.
export function makeTone(path, { seconds, frequency }) {
  ffmpeg(['-f', 'lavfi', '-i', `sine=frequency=${frequency}:sample_rate=44100:duration=${seconds}`, '-ac', '2', '-c:a', 'pcm_s16le', path]);
  return path;
}

export async function callMethod(app, name, ...args) {
  const res = await request(app.port, {
    method: 'POST',
    path: `/__tarvio/call/${encodeURIComponent(name)}`,
    // A fresh connection each time: the media is made synchronously between calls, long enough for
    // the application to drop an idle kept-alive connection that Node would otherwise reuse.
    headers: { 'X-Tarvio-Token': app.token, 'Content-Type': 'application/json', Connection: 'close' },
    body: args,
  });
  if (res.status !== 200) throw new Error(`${name}: HTTP ${res.status}: ${res.body}`);
  const answer = JSON.parse(res.body);
  if (!answer.ok) throw new Error(`${name}: ${answer.error}`);
  return answer.result;
}

function line(id, start, end, extra = {}) {
  return {
    id,
    startTime: start,
    endTime: end,
    textOriginal: `原文 ${id}`,
    textTranslated: `line ${id}`,
    subtitleSlicesStart: 0,
    subtitleSlicesEnd: 0,
    audioUrl: '',
    speakerId: 'spk1',
    speakerName: '说话人1',
    originAudioPath: '',
    cloneAudioPath: '',
    isBgm: false,
    style: { fontFamily: 'sans-serif', fontSize: 24, color: '#ffffff', backgroundColor: 'transparent', position: 'bottom', alignment: 'center' },
    locked: false,
    needsRedub: false,
    originalTextOriginal: '',
    originalTextTranslated: '',
    originalStartTime: start,
    originalEndTime: end,
    originalSpeakerId: 'spk1',
    ...extra,
  };
}

function baseProject(id, dir, duration, extra = {}) {
  const proxy = join(dir, 'proxy.mp4');
  return {
    id,
    name: id,
    serviceMode: 'local',
    status: 'dubbed',
    duration,
    sourceDuration: duration,
    videoPath: proxy,
    proxyVideoPath: proxy,
    oriAudioPath: '',
    vocalAudioPath: '',
    bgmAudioPath: '',
    srcLang: 'zh',
    tgtLang: 'en',
    subtitles: [],
    tracks: [],
    createdAt: new Date().toISOString(),
    ...extra,
  };
}

// A dubbed project: `lines` lines of `lineSeconds` each from 0, each with its fitted segment video
// (a plain colour), its source segment video, its dubbed and its source audio; after the last line
// `tail` seconds of the project video. `missing` names lines whose fitted video file is absent.
export function dubbedProject(dir, id, { lines = 3, lineSeconds = 2, tail = 1, missing = [] } = {}) {
  mkdirSync(dir, { recursive: true });
  const duration = lines * lineSeconds + tail;
  makeVideo(join(dir, 'proxy.mp4'), { seconds: duration, tone: 220 });
  const subtitles = [];
  for (let i = 0; i < lines; i++) {
    const sid = `s${i + 1}`;
    const adjusted = join(dir, `${sid}-adjusted.mp4`);
    if (!missing.includes(sid)) makeVideo(adjusted, { seconds: lineSeconds, color: COLORS[i % COLORS.length] });
    subtitles.push(
      line(sid, i * lineSeconds, (i + 1) * lineSeconds, {
        segAdjustVideoPath: adjusted,
        segAdjustVideoDuration: lineSeconds,
        segVideoPath: makeVideo(join(dir, `${sid}-source.mp4`), { seconds: lineSeconds }),
        segVideoDuration: lineSeconds,
        cloneAudioPath: makeTone(join(dir, `${sid}-dubbed.wav`), { seconds: lineSeconds, frequency: 440 + 110 * i }),
        cloneAudioDuration: lineSeconds,
        originAudioPath: makeTone(join(dir, `${sid}-origin.wav`), { seconds: lineSeconds, frequency: 300 + 50 * i }),
        originAudioDuration: lineSeconds,
      }),
    );
  }
  return baseProject(id, dir, duration, { subtitles });
}

// An undubbed project whose main video track holds one clip per file; `missing` names clips whose
// file is absent.
export function sourceProject(dir, id, { clips = 3, clipSeconds = 2, missing = [] } = {}) {
  mkdirSync(dir, { recursive: true });
  const duration = clips * clipSeconds;
  makeVideo(join(dir, 'proxy.mp4'), { seconds: duration, tone: 220 });
  const list = [];
  for (let i = 0; i < clips; i++) {
    const cid = `c${i + 1}`;
    const file = join(dir, `${cid}.mp4`);
    if (!missing.includes(cid)) makeVideo(file, { seconds: clipSeconds, color: COLORS[i % COLORS.length], tone: 330 + 110 * i });
    list.push({ id: cid, trackId: 'track_video_1', startTime: i * clipSeconds, duration: clipSeconds, offset: 0, sourceId: cid, sourceUrl: file, type: 'video' });
  }
  return baseProject(id, dir, duration, {
    status: 'media_ready',
    tracks: [{ id: 'track_video_1', type: 'video', name: '主视频', clips: list, muted: false, locked: false, hidden: false }],
  });
}

export function hostUrl(app, projectId, { preview = false } = {}) {
  const q = new URLSearchParams({ token: app.token, project: projectId, preview: preview ? '1' : '0' });
  return `${app.origin}/playback-host.html?${q}`;
}
