// Sizes, speeds and remaining times as the setup dialog shows them.
export { formatBytes, formatSpeed } from '../updates/format';

// The time left for `remaining` bytes at `speed` bytes per second, in whole seconds rounded up.
export function formatRemaining(remaining: number, speed: number): string {
  if (!(remaining > 0) || !(speed > 0)) return '计算中…';
  const secs = Math.ceil(remaining / speed);
  if (secs < 60) return `约 ${secs} 秒`;
  if (secs < 3600) {
    const m = Math.floor(secs / 60);
    const s = secs % 60;
    return s === 0 ? `约 ${m} 分钟` : `约 ${m} 分 ${s} 秒`;
  }
  const h = Math.floor(secs / 3600);
  const m = Math.floor((secs % 3600) / 60);
  return m === 0 ? `约 ${h} 小时` : `约 ${h} 小时 ${m} 分`;
}

export const formatPercent1 = (percent: number) => `${(Number.isFinite(percent) ? percent : 0).toFixed(1)}%`;
