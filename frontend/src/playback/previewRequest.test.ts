import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Project, SubtitleItem } from '../types/models';
import type { PlaybackPreviewStatus } from './api';
import {
  nextHandedPaths,
  PREVIEW_FALLBACK_WARNING,
  PREVIEW_STATUS_EVENT,
  previewKey,
  PreviewRequestController,
  type PreviewState,
} from './previewRequest';

function project(id: string, lines: Partial<SubtitleItem>[], extra: Partial<Project> = {}): Project {
  return {
    id,
    serviceMode: 'local',
    name: 'n',
    status: 'dubbed',
    duration: 10,
    videoPath: '/m/v.mp4',
    proxyVideoPath: '',
    oriAudioPath: '',
    vocalAudioPath: '',
    bgmAudioPath: '',
    srcLang: 'zh',
    tgtLang: 'en',
    createdAt: '',
    tracks: [],
    subtitles: lines.map((l, i) => ({ id: `s${i}`, startTime: i, endTime: i + 1, textTranslated: '', ...l }) as SubtitleItem),
    ...extra,
  };
}

const fitted = (p = '/m/a.mp4') => ({ segAdjustVideoPath: p });

function status(projectId: string, revision: string, extra: Partial<PlaybackPreviewStatus> = {}): PlaybackPreviewStatus {
  return { projectId, revision, status: 'building', progress: 0, ...extra };
}

interface Harness {
  c: PreviewRequestController;
  calls: Project[];
  answers: { resolve(s: PlaybackPreviewStatus): void; reject(e: unknown): void }[];
  emit(payload: unknown): void;
  states: PreviewState[];
  notices: string[];
  warnings: string[];
  subscriptions(): number;
}

function harness(): Harness {
  const listeners = new Set<(p: unknown) => void>();
  const h: Harness = {
    calls: [],
    answers: [],
    states: [],
    notices: [],
    warnings: [],
    emit: (p) => [...listeners].forEach((cb) => cb(p)),
    subscriptions: () => listeners.size,
    c: null as unknown as PreviewRequestController,
  };
  h.c = new PreviewRequestController({
    api: {
      PreparePlaybackPreview: (p) =>
        new Promise((resolve, reject) => {
          h.calls.push(p);
          h.answers.push({ resolve, reject });
        }),
    },
    subscribe: (name, cb) => {
      expect(name).toBe(PREVIEW_STATUS_EVENT);
      listeners.add(cb);
      return () => listeners.delete(cb);
    },
    notifyError: (m) => h.notices.push(m),
    warn: (m) => h.warnings.push(m),
    onChange: (s) => h.states.push(s),
  });
  return h;
}

const settle = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('preview key', () => {
  it('is empty without an id or without any fitted segment video', () => {
    expect(previewKey(project('', [fitted()]))).toBe('');
    expect(previewKey(project('p', [{ segAdjustVideoPath: '  ' }, { segVideoPath: '/m/x.mp4' }]))).toBe('');
    expect(previewKey(project('p', [fitted()]))).not.toBe('');
  });

  it('changes with what the picture is made of and not with texts', () => {
    const p = project('p', [fitted()]);
    const k = previewKey(p);
    expect(previewKey({ ...p, name: 'other' })).toBe(k);
    expect(previewKey(project('p', [{ ...fitted(), textTranslated: 'hello' }]))).toBe(k);
    expect(previewKey(project('p', [fitted('/m/b.mp4')]))).not.toBe(k);
    expect(previewKey({ ...p, analysisSteps: { lipsync: { status: 'processing' } } })).not.toBe(k);
    expect(previewKey(project('p', [{ ...fitted(), segVideoDuration: 2 }]))).not.toBe(k);
  });
});

describe('preview request', () => {
  it('asks 200 ms after the last change, with the newest record', async () => {
    const h = harness();
    h.c.update(project('p', [fitted()]));
    expect(h.subscriptions()).toBe(1);
    vi.advanceTimersByTime(150);
    h.c.update(project('p', [fitted('/m/b.mp4')]));
    vi.advanceTimersByTime(150);
    const newest = project('p', [fitted('/m/b.mp4')], { name: 'renamed' });
    h.c.update(newest);
    vi.advanceTimersByTime(199);
    expect(h.calls).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(h.calls).toEqual([newest]);
    // An unchanged preview asks nothing more.
    h.c.update({ ...newest });
    vi.advanceTimersByTime(1000);
    expect(h.calls.length).toBe(1);
  });

  it('asks nothing and uses no preview for a project without fitted segment videos', () => {
    const h = harness();
    h.c.update(project('p', [{ segVideoPath: '/m/x.mp4' }]));
    vi.advanceTimersByTime(1000);
    expect(h.calls).toEqual([]);
    expect(h.subscriptions()).toBe(0);
    expect(h.c.getState()).toMatchObject({ status: null, dubbedPath: '', originalPath: '' });
  });

  it('holds events back until the answer, then applies only those of its revision', async () => {
    const h = harness();
    h.c.update(project('p', [fitted()]));
    vi.advanceTimersByTime(200);
    h.emit(status('p', 'rev1', { progress: 10 }));
    h.emit(status('p', 'rev1', { progress: 50, dubbedVideoPath: '/c/dubbed.mp4' }));
    expect(h.c.getState().status).toBeNull();
    h.answers[0].resolve(status('p', 'rev1', { progress: 0 }));
    await settle();
    // The answer, then the newest held event.
    expect(h.states.slice(-2).map((s) => s.status?.progress)).toEqual([0, 50]);
    expect(h.c.getState()).toMatchObject({ revision: 'rev1', dubbedPath: '/c/dubbed.mp4', originalPath: '' });
    h.emit(status('p', 'old-rev', { status: 'ready', dubbedVideoPath: '/old/d.mp4', originalVideoPath: '/old/o.mp4' }));
    h.emit(status('other', 'rev1', { status: 'ready', dubbedVideoPath: '/x/d.mp4' }));
    h.emit({ nonsense: true });
    expect(h.c.getState().dubbedPath).toBe('/c/dubbed.mp4');
    h.emit(status('p', 'rev1', { status: 'ready', progress: 100, dubbedVideoPath: '/c/dubbed.mp4', originalVideoPath: '/c/original.mp4' }));
    expect(h.c.getState()).toMatchObject({ dubbedPath: '/c/dubbed.mp4', originalPath: '/c/original.mp4' });
  });

  it('drops the answer and the events of a preview that changed meanwhile', async () => {
    const h = harness();
    h.c.update(project('p', [fitted()]));
    vi.advanceTimersByTime(200);
    h.c.update(project('p', [fitted('/m/b.mp4')]));
    h.answers[0].resolve(status('p', 'rev1', { status: 'ready', dubbedVideoPath: '/c/d.mp4' }));
    await settle();
    expect(h.c.getState().dubbedPath).toBe('');
    expect(h.subscriptions()).toBe(1);
    vi.advanceTimersByTime(200);
    h.answers[1].resolve(status('p', 'rev2'));
    await settle();
    h.emit(status('p', 'rev2', { dubbedVideoPath: '/c/d2.mp4' }));
    expect(h.c.getState()).toMatchObject({ revision: 'rev2', dubbedPath: '/c/d2.mp4' });
  });

  it('shows a lip-sync failure once per key and logs a failed call', async () => {
    const h = harness();
    const p = project('p', [fitted()]);
    h.c.update(p);
    vi.advanceTimersByTime(200);
    const msg = '精准对口型结果已过期，请重新生成';
    h.answers[0].resolve(status('p', 'r', { status: 'unavailable', message: msg }));
    await settle();
    h.emit(status('p', 'r', { status: 'failed', message: msg }));
    h.emit(status('p', 'r', { status: 'failed', message: 'ffmpeg exited' }));
    expect(h.notices).toEqual([msg]);

    h.c.update(project('p', [fitted('/m/c.mp4')]));
    vi.advanceTimersByTime(200);
    h.answers[1].reject('bridge down');
    await settle();
    expect(h.warnings).toEqual([PREVIEW_FALLBACK_WARNING]);
    expect(h.c.getState().dubbedPath).toBe('');
  });
});

describe('paths handed to the players', () => {
  const ready: PreviewState = { key: 'k', projectId: 'p', revision: 'r', status: null, dubbedPath: '/d.mp4', originalPath: '/o.mp4' };
  const empty = { projectId: 'p', dubbedPath: '', originalPath: '' };

  it('takes new paths only while paused', () => {
    expect(nextHandedPaths(empty, ready, 'p', 'k', true)).toBe(empty);
    expect(nextHandedPaths(empty, ready, 'p', 'k', false)).toEqual({ projectId: 'p', dubbedPath: '/d.mp4', originalPath: '/o.mp4' });
  });

  it('never uses paths of another key or project and clears them on a project switch', () => {
    expect(nextHandedPaths(empty, ready, 'p', 'other-key', false)).toBe(empty);
    const held = { projectId: 'p', dubbedPath: '/d.mp4', originalPath: '/o.mp4' };
    expect(nextHandedPaths(held, { ...ready, projectId: 'p' }, 'q', 'k', true)).toEqual({ projectId: 'q', dubbedPath: '', originalPath: '' });
  });
});
