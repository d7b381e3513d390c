import { afterEach, describe, expect, it, vi } from 'vitest';
import { DIAGNOSTICS_KEY, DiagnosticsQueue, DiagnosticsRecorder, isNotableEvent, serializeEntry } from './diagnostics';
import type { DiagnosticEntry } from './types';

afterEach(() => {
  vi.useRealTimers();
  localStorage.clear();
});

describe('which events are recorded', () => {
  it.each([
    ['video-error', true],
    ['plan-load-failed', true],
    ['media-play-rejected', true],
    ['media-readiness-delayed', true],
    ['media-duration-mismatch', true],
    ['audio-source-range-exhausted', true],
    ['plan-warning', true],
    ['timeline-buffering-start', true],
    ['Segment-Transition-FAILED', true],
    ['engine-created', false],
    ['plan-load', false],
    ['playback-state', false],
    ['audio-stalled', false],
    ['segment-transition', false],
  ])('%s: %s', (event, notable) => {
    expect(isNotableEvent(event)).toBe(notable);
  });

  it('records everything with the verbose switch, read when the engine is made', () => {
    const sent: string[][] = [];
    const queue = new DiagnosticsQueue(async (t) => sent.push(t));
    localStorage.setItem(DIAGNOSTICS_KEY, 'verbose');
    const verbose = new DiagnosticsRecorder({ label: 'main-preview', queue });
    localStorage.setItem(DIAGNOSTICS_KEY, 'on');
    const quiet = new DiagnosticsRecorder({ label: 'main-preview', queue });
    verbose.record('playback-state');
    quiet.record('playback-state');
    quiet.record('video-error', { code: 4 });
    queue.flush();
    const events = sent.flat().map((t) => JSON.parse(t));
    expect(events.map((e) => [e.engineId, e.event])).toEqual([
      [verbose.engineId, 'playback-state'],
      [quiet.engineId, 'video-error'],
    ]);
    expect(events[1]).toMatchObject({ label: 'main-preview', sequence: 1, details: { code: 4 } });
    expect(verbose.engineId).not.toBe(quiet.engineId);
  });

  it('hands every entry to a sink instead of the log', () => {
    const entries: DiagnosticEntry[] = [];
    const rec = new DiagnosticsRecorder({ label: 'comparison-original', sink: (e) => entries.push(e), verbose: false });
    rec.record('engine-created');
    rec.record('video-error');
    expect(entries.map((e) => [e.event, e.sequence])).toEqual([
      ['engine-created', 1],
      ['video-error', 2],
    ]);
  });
});

describe('sending', () => {
  it('sends 200 ms after the first entry, or at once when 100 wait', async () => {
    vi.useFakeTimers();
    const sent: string[][] = [];
    const q = new DiagnosticsQueue(async (t) => sent.push(t));
    q.push('a');
    vi.advanceTimersByTime(150);
    q.push('b');
    expect(sent).toEqual([]);
    vi.advanceTimersByTime(50);
    expect(sent).toEqual([['a', 'b']]);
    for (let i = 0; i < 100; i++) q.push(String(i));
    expect(sent.length).toBe(2);
    expect(sent[1].length).toBe(100);
    vi.advanceTimersByTime(1000);
    expect(sent.length).toBe(2);
  });

  it('ignores a failed send and keeps sending later entries', async () => {
    vi.useFakeTimers();
    let calls = 0;
    const q = new DiagnosticsQueue(() => {
      calls += 1;
      return Promise.reject('offline');
    });
    q.push('a');
    vi.advanceTimersByTime(200);
    await Promise.resolve();
    q.push('b');
    vi.advanceTimersByTime(200);
    expect(calls).toBe(2);
    expect(q.pending).toBe(0);
  });

  it('replaces an entry that has no JSON form', () => {
    const details: Record<string, unknown> = {};
    details.self = details;
    const text = serializeEntry({ timestamp: 't', elapsedMs: 1, engineId: 'engine-9', label: 'x', sequence: 3, event: 'video-error', details });
    expect(JSON.parse(text)).toMatchObject({ engineId: 'engine-9', sequence: 3, event: 'diagnostic-serialization-failed', details: { originalEvent: 'video-error' } });
  });
});
