// The waveform of the split dialog: a fixed number of bars, each the mean absolute sample value of
// its stretch, scaled to the loudest bar.
export const WAVEFORM_BARS = 300;

export function waveformBars(samples: ArrayLike<number>, bars = WAVEFORM_BARS): number[] {
  const out = new Array<number>(bars).fill(0);
  const n = samples.length;
  if (n === 0 || bars <= 0) return out;
  for (let b = 0; b < bars; b++) {
    const from = Math.floor((b * n) / bars);
    const to = Math.max(from + 1, Math.floor(((b + 1) * n) / bars));
    let sum = 0;
    let count = 0;
    for (let i = from; i < to && i < n; i++) {
      const v = samples[i];
      if (Number.isFinite(v)) sum += Math.abs(v);
      count++;
    }
    out[b] = count > 0 ? sum / count : 0;
  }
  const loudest = Math.max(...out);
  // Silence (or nothing decodable) gives flat bars rather than a division by zero.
  if (!(loudest > 0)) return out.fill(0);
  return out.map((v) => v / loudest);
}

// The channels of a decoded clip folded into one.
export function mixDown(channels: ArrayLike<number>[]): Float32Array {
  if (channels.length === 0) return new Float32Array(0);
  const n = Math.min(...channels.map((c) => c.length));
  const out = new Float32Array(n);
  for (const c of channels) for (let i = 0; i < n; i++) out[i] += c[i] / channels.length;
  return out;
}
