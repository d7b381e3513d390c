// Waits until an assertion holds, for what a test cannot advance itself (real timers, promise
// chains of the code under test). The bound is a failure limit only and grows with
// TARVIO_TEST_TIME_SCALE, like every wait of the test suites.
import { vi } from 'vitest';

declare const process: { env: Record<string, string | undefined> };

export function timeScale(): number {
  const v = Number(process.env.TARVIO_TEST_TIME_SCALE || 1);
  return Number.isFinite(v) && v >= 1 && v <= 100 ? v : 1;
}

export function eventually<T>(assertion: () => T | Promise<T>, timeoutMs = 10_000): Promise<T> {
  return vi.waitFor(assertion, { timeout: timeoutMs * timeScale(), interval: 10 });
}
