// Small rules of the engine's timing, kept apart so they can be checked on their own.

export const MIN_RATE = 0.25;
export const MAX_RATE = 4;
// How far ahead (timeline seconds per unit of playback rate) audio channels are prepared.
export const AUDIO_LOOKAHEAD = 1.5;
export const AUDIO_EXACT_TOLERANCE = 0.01;
export const AUDIO_DRIFT_TOLERANCE = 0.12;
export const AUDIO_RESEEK_INTERVAL_MS = 500;
export const MIRROR_SEEK_DRIFT = 0.25;
export const MIRROR_RATE_DRIFT = 0.04;
export const MIRROR_SEEK_INTERVAL_MS = 500;
export const MIRROR_GAIN = 0.35;
export const MIRROR_MIN_FACTOR = 0.92;
export const MIRROR_MAX_FACTOR = 1.08;

export function clamp(v: number, lo: number, hi: number): number {
  if (!Number.isFinite(v)) return lo;
  return Math.min(hi, Math.max(lo, v));
}

export function clampRate(rate: number): number {
  return clamp(rate, MIN_RATE, MAX_RATE);
}

// Media elements accept rates in a narrower range than a product of segment and playback rates.
export function elementRate(rate: number): number {
  return clamp(rate, 0.0625, 16);
}

// The end of the window in which audio segments get a channel.
export function audioHorizon(position: number, rate: number): number {
  return position + AUDIO_LOOKAHEAD * rate;
}

// Whether an audio channel is far enough from where it should be to seek it.
export function audioNeedsSeek(distance: number, exact: boolean, msSinceLastSeek: number): boolean {
  if (exact) return distance > AUDIO_EXACT_TOLERANCE;
  return distance > AUDIO_DRIFT_TOLERANCE && msSinceLastSeek >= AUDIO_RESEEK_INTERVAL_MS;
}

export interface MirrorCorrection {
  seek: boolean;
  // Multiplies the video's normal rate.
  factor: number;
}

// How the mirror engine keeps its video on the followed position. drift > 0: the video is behind.
export function mirrorCorrection(drift: number, playing: boolean, msSinceLastSeek: number): MirrorCorrection {
  const size = Math.abs(drift);
  if (!playing) return { seek: size > 0.001, factor: 1 };
  if (size > MIRROR_SEEK_DRIFT && msSinceLastSeek >= MIRROR_SEEK_INTERVAL_MS) return { seek: true, factor: 1 };
  if (size > MIRROR_RATE_DRIFT) {
    return { seek: false, factor: clamp(1 + MIRROR_GAIN * drift, MIRROR_MIN_FACTOR, MIRROR_MAX_FACTOR) };
  }
  return { seek: false, factor: 1 };
}
