import { describe, expect, it } from 'vitest';
import type { Clip, Project, SubtitleItem, Track } from '../types/models';
import {
  buildComparisonPlan,
  buildMainPlan,
  fnv1a32,
  nextBoundary,
  normalizeProject,
  sourceTimeAt,
  timelineTimeAt,
  uncoveredRanges,
  videoSegmentAt,
} from './plan';
import type { PlaybackSegment } from './types';

function sub(id: string, start: number, end: number, extra: Partial<SubtitleItem> = {}): SubtitleItem {
  return {
    id,
    startTime: start,
    endTime: end,
    textOriginal: '',
    textTranslated: '',
    subtitleSlicesStart: 0,
    subtitleSlicesEnd: 0,
    audioUrl: '',
    speakerId: '',
    speakerName: '',
    originAudioPath: '',
    cloneAudioPath: '',
    isBgm: false,
    style: { fontFamily: '', fontSize: 0, color: '', backgroundColor: '', position: '', alignment: '' },
    locked: false,
    needsRedub: false,
    originalTextOriginal: '',
    originalTextTranslated: '',
    originalStartTime: start,
    originalEndTime: end,
    originalSpeakerId: '',
    ...extra,
  };
}

function clip(id: string, start: number, duration: number, extra: Partial<Clip> = {}): Clip {
  return { id, trackId: '', startTime: start, duration, offset: 0, sourceId: '', sourceUrl: '', type: 'video', ...extra };
}

function track(id: string, type: string, clips: Clip[], extra: Partial<Track> = {}): Track {
  return { id, type, name: id, clips, muted: false, locked: false, hidden: false, ...extra };
}

function project(extra: Partial<Project> = {}): Project {
  return {
    serviceMode: 'local',
    id: 'p1',
    name: 'test',
    status: 'dubbed',
    duration: 10,
    videoPath: '/m/source.mp4',
    proxyVideoPath: '/m/proxy.mp4',
    oriAudioPath: '',
    vocalAudioPath: '',
    bgmAudioPath: '',
    srcLang: 'zh',
    tgtLang: 'en',
    subtitles: [],
    tracks: [],
    createdAt: '',
    ...extra,
  };
}

const dubbedLine = (id: string, start: number, end: number, extra: Partial<SubtitleItem> = {}) =>
  sub(id, start, end, { cloneAudioPath: `/m/${id}.wav`, segAdjustVideoPath: `/m/${id}-adj.mp4`, ...extra });

const ids = (segs: PlaybackSegment[]) => segs.map((s) => s.id);
const none = new Set<string>();

describe('dubbed plan', () => {
  it('plays a segment video per line, the dubbed audio per line and the project video where lines leave gaps', () => {
    const p = project({
      subtitles: [
        dubbedLine('a', 1, 3),
        dubbedLine('b', 4, 6, { segAdjustVideoPath: '', segVideoPath: '/m/b-src.mp4', cloneAudioAdjustPath: '/m/b-fit.wav' }),
        dubbedLine('c', 7, 8, { segAdjustVideoPath: '' }),
        sub('m', 0, 10, { isBgm: true, bgmPath: '/m/bgm.wav', bgmAdjustPath: '/m/bgm-fit.wav' }),
      ],
    });
    const plan = buildMainPlan(p);
    expect(plan.mode).toBe('dubbed');
    expect(plan.fallbackVideoPath).toBe('/m/proxy.mp4');
    expect(ids(plan.videoSegments)).toEqual(['subtitle-video:a', 'subtitle-video:b', 'project-video-fallback']);
    expect(plan.videoSegments[1]).toMatchObject({ sourcePath: '/m/b-src.mp4', fallbackKind: 'segment-original', muted: true });
    expect(plan.videoSegments[2]).toMatchObject({ timeline: { start: 0, end: 10 }, muted: true, fallbackKind: 'project-video' });
    expect(plan.warnings.map((w) => [w.code, w.segmentId])).toEqual([
      ['MISSING_MEDIA', 'subtitle-video:c'],
      ['MISSING_MEDIA', 'subtitle-video:m'],
    ]);
    expect(plan.audioSegments.map((s) => [s.id, s.sourcePath])).toEqual([
      ['subtitle-audio:a', '/m/a.wav'],
      ['subtitle-audio:b', '/m/b-fit.wav'],
      ['subtitle-audio:c', '/m/c.wav'],
      ['subtitle-bgm:m', '/m/bgm-fit.wav'],
    ]);
    // Gaps and lines without a picture show the project video; lines show their own.
    const at = (t: number) => videoSegmentAt(plan, t, none)?.id;
    expect([at(0.5), at(1), at(2.99), at(3), at(5), at(7.5)]).toEqual([
      'project-video-fallback',
      'subtitle-video:a',
      'subtitle-video:a',
      'project-video-fallback',
      'subtitle-video:b',
      'project-video-fallback',
    ]);
  });

  it('lets the first of overlapping lines win and the next one show when it fails', () => {
    const plan = buildMainPlan(project({ subtitles: [dubbedLine('a', 1, 4), dubbedLine('b', 3, 6)] }));
    expect(videoSegmentAt(plan, 3.5, none)?.id).toBe('subtitle-video:a');
    expect(videoSegmentAt(plan, 3.5, new Set(['subtitle-video:a']))?.id).toBe('subtitle-video:b');
    expect(videoSegmentAt(plan, 3.5, new Set(['subtitle-video:a', 'subtitle-video:b']))?.id).toBe('project-video-fallback');
    // The next change of picture after 2 s is where b takes over, at a's end.
    const a = plan.videoSegments[0];
    expect(nextBoundary(plan, 2, a, none)).toMatchObject({ at: 4, segment: { id: 'subtitle-video:b' } });
  });

  it('extends the timeline to lines past the project end, without the project video beyond the source', () => {
    const p = project({ duration: 5, sourceDuration: 5, subtitles: [dubbedLine('a', 1, 3), dubbedLine('late', 6, 8)] });
    const plan = buildMainPlan(p);
    expect(plan.duration).toBe(8);
    const fallback = plan.videoSegments.find((s) => s.id === 'project-video-fallback')!;
    expect(fallback.timeline).toEqual({ start: 0, end: 5 });
    expect(videoSegmentAt(plan, 5.5, none)).toBeNull();
    expect(videoSegmentAt(plan, 7, none)?.id).toBe('subtitle-video:late');
  });

  it('plays the continuous preview as one segment and keeps the per-line audio', () => {
    const p = project({ subtitles: [dubbedLine('a', 1, 3), dubbedLine('b', 4, 6)] });
    const plan = buildMainPlan(p, { continuousDubbedPreviewPath: '/m/preview/dubbed.mp4' });
    expect(ids(plan.videoSegments)).toEqual(['continuous-dubbed-preview', 'project-video-fallback']);
    expect(plan.videoSegments[0]).toMatchObject({ timeline: { start: 0, end: 10 }, sourcePath: '/m/preview/dubbed.mp4', playbackRate: 1 });
    expect(ids(plan.audioSegments)).toEqual(['subtitle-audio:a', 'subtitle-audio:b']);
    expect(plan.id).not.toBe(buildMainPlan(p).id);
  });

  it('does not add a line audio that a dubbing track already plays', () => {
    const p = project({
      subtitles: [dubbedLine('a', 1, 3), dubbedLine('b', 4, 6)],
      tracks: [track('track_dub', 'audio', [clip('d1', 1, 2, { sourceId: 'a', sourceUrl: '/m/a.wav' })], { name: '配音轨' })],
    });
    expect(ids(buildMainPlan(p).audioSegments)).toEqual(['track_dub:d1', 'subtitle-audio:b']);
  });

  it('counts a dubbing track with media as dubbed even without line audio', () => {
    const p = project({ tracks: [track('t', 'audio', [clip('d', 0, 2, { sourceUrl: '/m/d.wav' })], { name: '配音 1' })] });
    expect(buildMainPlan(p).mode).toBe('dubbed');
  });
});

describe('source plan', () => {
  it('maps clips with their offset and speed, muting the video where audio tracks play', () => {
    const p = project({
      status: 'media_ready',
      tracks: [
        track('track_video_1', 'video', [
          clip('main', 0, 4, { sourceUrl: '/m/source.mp4' }),
          clip('fast', 4, 2, { sourceUrl: '/m/other.mp4', offset: 3, speed: 2 }),
          clip('bad', 6, 0, { sourceUrl: '/m/x.mp4' }),
        ]),
        track('hidden', 'video', [clip('h', 0, 10, { sourceUrl: '/m/h.mp4' })], { hidden: true }),
        track('music', 'audio', [clip('bgm', 0, 12, { sourceUrl: '/m/bgm.wav' })]),
        track('muted', 'audio', [clip('voc', 0, 10, { sourceUrl: '/m/voc.wav' })], { muted: true }),
      ],
    });
    const plan = buildMainPlan(p);
    expect(plan.mode).toBe('source');
    expect(plan.videoSegments.map((s) => [s.id, s.sourcePath, s.sourceOffset, s.playbackRate])).toEqual([
      ['track_video_1:main', '/m/proxy.mp4', 0, 1],
      ['track_video_1:fast', '/m/other.mp4', 3, 2],
    ]);
    expect(plan.warnings).toEqual([{ code: 'INVALID_RANGE', message: '片段时长无效', segmentId: 'track_video_1:bad' }]);
    expect(ids(plan.audioSegments)).toEqual(['music:bgm']);
    // A clip past the project's end makes the plan longer.
    expect(plan.duration).toBe(12);
    const fast = plan.videoSegments[1];
    expect(sourceTimeAt(fast, 5)).toBe(5);
    expect(timelineTimeAt(fast, 5)).toBe(5);
  });

  it('falls back to the whole project video, muted only when audio segments play', () => {
    const bare = buildMainPlan(project({ status: 'media_ready', duration: 8 }));
    expect(bare.videoSegments).toMatchObject([{ id: 'project-video', timeline: { start: 0, end: 8 }, muted: false }]);
    const withMusic = buildMainPlan(
      project({ status: 'media_ready', duration: 8, tracks: [track('music', 'audio', [clip('m', 0, 8, { sourceUrl: '/m/m.wav' })])] }),
    );
    expect(withMusic.videoSegments[0].muted).toBe(true);
    const noMedia = buildMainPlan(
      project({ videoPath: '', proxyVideoPath: '', tracks: [track('v', 'video', [clip('c', 0, 2)], { name: '主视频' })] }),
    );
    expect(noMedia.videoSegments).toEqual([]);
    expect(noMedia.warnings[0]).toMatchObject({ code: 'MISSING_MEDIA', message: '片段没有媒体源', segmentId: 'v:c' });
  });

  it('shows subtitle-free segment videos over lines and the earlier video only between them', () => {
    const p = project({
      status: 'analyzed',
      analysisSteps: { subtitle_remove: { status: 'completed' } },
      subtitles: [sub('a', 2, 4, { segVideoPath: '/m/a-clean.mp4' }), sub('b', 6, 7)],
      tracks: [track('track_video_1', 'video', [clip('main', 0, 10, { sourceUrl: '/m/source.mp4', offset: 1 })])],
    });
    const plan = buildMainPlan(p);
    expect(plan.fallbackVideoPath).toBe('');
    expect(plan.videoSegments.map((s) => [s.id, s.timeline.start, s.timeline.end, s.sourceOffset, s.muted])).toEqual([
      ['subtitle-video:a', 2, 4, 0, true],
      ['track_video_1:main:gap:0', 0, 2, 1, true],
      ['track_video_1:main:gap:4', 4, 10, 5, true],
    ]);
    expect(plan.audioSegments).toMatchObject([{ id: 'source-audio:track_video_1:main', kind: 'audio', sourceOffset: 1 }]);
  });
});

describe('normalisation', () => {
  const managed = (extra: Partial<Clip> = {}) =>
    track('track_video_1', 'video', [
      clip('clip_video_1', 0, 10, { sourceId: 'video_source_1', sourceUrl: '/m/source.mp4', autoDuration: 10, ...extra }),
    ]);

  it('stretches the managed main clip to the last dubbed line', () => {
    const p = project({ subtitles: [dubbedLine('a', 1, 12.5)], tracks: [managed()] });
    const n = normalizeProject(p);
    expect(n.tracks![0].clips![0]).toMatchObject({ duration: 12.5, autoDuration: 12.5 });
    expect(n.duration).toBe(12.5);
    expect(p.tracks![0].clips![0].duration).toBe(10);
  });

  it.each([
    ['an edited length', { duration: 9 }],
    ['an own source', { sourceUrl: '/m/elsewhere.mp4' }],
    ['a speed', { speed: 1.5 }],
    ['an offset', { offset: 1 }],
  ])('leaves a main clip with %s alone', (_name, extra) => {
    const p = project({ subtitles: [dubbedLine('a', 1, 12.5)], tracks: [managed(extra)] });
    expect(normalizeProject(p)).toBe(p);
  });
});

describe('comparison plan', () => {
  it('stretches source segment videos onto the dubbed slots and carries the source audio', () => {
    const p = project({
      subtitles: [
        dubbedLine('a', 1, 4, { segVideoPath: '/m/a-src.mp4', segVideoDuration: 4, originAudioPath: '/m/a-orig.wav' }),
        sub('m', 0, 10, { isBgm: true, bgmPath: '/m/bgm.wav', originAudioPath: '/m/ignored.wav' }),
      ],
    });
    const plan = buildComparisonPlan(p);
    expect(plan.mode).toBe('source');
    expect(plan.id.endsWith(':comparison-origin')).toBe(true);
    expect(plan.videoSegments.map((s) => [s.id, s.playbackRate])).toEqual([
      ['comparison-origin:a', 4 / 3],
      ['comparison-origin-project', 1],
    ]);
    const a = plan.videoSegments[0];
    expect(sourceTimeAt(a, 4)).toBeCloseTo(4);
    expect(timelineTimeAt(a, 2)).toBeCloseTo(2.5);
    expect(ids(plan.audioSegments)).toEqual(['comparison-origin-audio:a', 'comparison-origin-bgm:m']);
    const continuous = buildComparisonPlan(p, { continuousOriginalPreviewPath: '/m/original.mp4' });
    expect(ids(continuous.videoSegments)).toEqual(['continuous-original-preview', 'comparison-origin-project']);
  });
});

describe('time mapping and plan id', () => {
  const seg: PlaybackSegment = {
    id: 's',
    trackId: 't',
    kind: 'video',
    timeline: { start: 10, end: 14 },
    sourcePath: '/m/s.mp4',
    sourceOffset: 2,
    playbackRate: 1.5,
    muted: false,
  };

  it.each([
    [10, 2],
    [12, 5],
    [14, 8],
  ])('timeline %f is source %f and back', (t, s) => {
    expect(sourceTimeAt(seg, t)).toBeCloseTo(s);
    expect(timelineTimeAt(seg, s)).toBeCloseTo(t);
  });

  it('never divides by a rate below 0.01', () => {
    expect(timelineTimeAt({ ...seg, playbackRate: 0 }, 3)).toBeCloseTo(10 + 1 / 0.01);
  });

  it('hashes with 32-bit FNV-1a over UTF-16 code units', () => {
    expect(fnv1a32('')).toBe(2166136261);
    expect(fnv1a32('a').toString(16)).toBe('e40c292c');
    expect(fnv1a32('配音')).toBe(fnv1a32('配音'));
    expect(fnv1a32('配音')).not.toBe(fnv1a32('配乐'));
  });

  it('changes only when what is played changes', () => {
    const p = project({ subtitles: [dubbedLine('a', 1, 3)] });
    const base = buildMainPlan(p).id;
    expect(base).toMatch(/^p1:dubbed:[0-9a-f]{1,8}$/);
    expect(buildMainPlan({ ...p, name: 'renamed' }).id).toBe(base);
    expect(buildMainPlan({ ...p, subtitles: [dubbedLine('a', 1, 3.5)] }).id).not.toBe(base);
    expect(buildMainPlan({ ...p, subtitles: [dubbedLine('a', 1, 3, { textTranslated: 'x' })] }).id).toBe(base);
  });

  it('finds the parts of a range nothing covers', () => {
    expect(uncoveredRanges(0, 10, [{ start: 2, end: 4 }, { start: 3, end: 5 }, { start: 9, end: 12 }])).toEqual([
      [0, 2],
      [5, 9],
    ]);
    expect(uncoveredRanges(0, 4, [{ start: 0, end: 4 }])).toEqual([]);
  });
});
