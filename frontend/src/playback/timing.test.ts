import { describe, expect, it } from 'vitest';
import { audioHorizon, audioNeedsSeek, clampRate, mirrorCorrection } from './timing';

describe('engine timing rules', () => {
  it('prepares audio 1.5 s of timeline per unit of rate ahead', () => {
    expect(audioHorizon(10, 1)).toBe(11.5);
    expect(audioHorizon(10, 2)).toBe(13);
  });

  it.each([
    [0.005, true, 0, false],
    [0.02, true, 0, true],
    [0.1, false, 10_000, false],
    [0.2, false, 499, false],
    [0.2, false, 500, true],
  ])('audio %f s away (exact %s, %i ms after a seek) seeks: %s', (d, exact, ms, want) => {
    expect(audioNeedsSeek(d, exact, ms)).toBe(want);
  });

  it('speeds a mirror 0.1 s behind by 3.5 % and re-seeks one 0.3 s behind', () => {
    expect(mirrorCorrection(0.1, true, 10_000)).toEqual({ seek: false, factor: 1.035 });
    expect(mirrorCorrection(-0.1, true, 10_000).factor).toBeCloseTo(0.965);
    expect(mirrorCorrection(0.3, true, 10_000)).toEqual({ seek: true, factor: 1 });
    // Seeks at most every 500 ms while playing; in between the rate does what it can.
    expect(mirrorCorrection(0.3, true, 100)).toEqual({ seek: false, factor: 1.08 });
    expect(mirrorCorrection(0.03, true, 10_000)).toEqual({ seek: false, factor: 1 });
    expect(mirrorCorrection(0.03, false, 0).seek).toBe(true);
  });

  it('clamps the playback rate', () => {
    expect([clampRate(0.1), clampRate(2), clampRate(9), clampRate(NaN)]).toEqual([0.25, 2, 4, 0.25]);
  });
});
