import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MAX_TIMER_DELAY_MS, scheduleRenewal } from './sessionTimers';

const MIN = 60_000;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2026-03-01T08:00:00Z') });
});

afterEach(() => {
  vi.useRealTimers();
});

describe('token renewal timer', () => {
  // [case, expiry from now (null: unknown), when the renewal is due]
  const cases: [string, number | null, number][] = [
    ['a token expiring in 20 minutes is renewed after 30 s', 20 * MIN, 30_000],
    ['one expiring in three hours after two hours', 3 * HOUR, 2 * HOUR],
    ['one without a known expiry after 6 days', null, 6 * DAY],
    // Longer than a browser timer holds: a plain timer would fire at once, renew, and loop.
    ['one expiring in 40 days one hour before it, not at once', 40 * DAY, 40 * DAY - HOUR],
  ];

  it.each(cases)('%s', (_name, expiresIn, dueIn) => {
    const renew = vi.fn();
    scheduleRenewal(expiresIn === null ? null : Date.now() + expiresIn, renew);
    vi.advanceTimersByTime(1);
    expect(renew).not.toHaveBeenCalled();
    vi.advanceTimersByTime(dueIn - 2);
    expect(renew).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(renew).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(60 * DAY);
    expect(renew).toHaveBeenCalledTimes(1);
  });

  it('never hands a browser timer a delay it cannot hold', () => {
    const spy = vi.spyOn(globalThis, 'setTimeout');
    scheduleRenewal(Date.now() + 400 * DAY, () => {});
    vi.advanceTimersByTime(399 * DAY);
    const delays = spy.mock.calls.map((c) => Number(c[1]));
    expect(delays.length).toBeGreaterThan(10);
    expect(Math.max(...delays)).toBeLessThanOrEqual(MAX_TIMER_DELAY_MS);
    spy.mockRestore();
  });

  it('a cancelled timer never renews', () => {
    const renew = vi.fn();
    const cancel = scheduleRenewal(Date.now() + 40 * DAY, renew);
    vi.advanceTimersByTime(30 * DAY);
    cancel();
    vi.advanceTimersByTime(20 * DAY);
    expect(renew).not.toHaveBeenCalled();
  });
});
