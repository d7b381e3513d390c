// When the session's access token is renewed, and a timer that can wait that long.
//
// A browser timer holds at most 2^31-1 ms (about 24.8 days); a longer delay overflows and the
// timer fires at once. A backend that hands out a token valid for 40 days would then renew it
// straight away, get another 40-day token, and loop. Long waits are therefore cut into steps no
// longer than the limit, each re-armed until the due time is reached.

export const MAX_TIMER_DELAY_MS = 2 ** 31 - 1;
// Renew one hour before the token expires, never sooner than 30 s from now.
export const RENEW_BEFORE_EXPIRY_MS = 60 * 60 * 1000;
export const MIN_RENEW_DELAY_MS = 30 * 1000;
// A token whose expiry the backend did not give is renewed after 6 days.
export const UNKNOWN_EXPIRY_RENEW_MS = 6 * 24 * 60 * 60 * 1000;

export const SESSION_CHECK_INTERVAL_MS = 5 * 60 * 1000;

// Milliseconds from `now` until the token with the given expiry (ms since the epoch, or null when
// unknown) should be renewed.
export function renewalDelay(tokenExpiresAt: number | null | undefined, now: number): number {
  if (tokenExpiresAt == null || !Number.isFinite(tokenExpiresAt)) return UNKNOWN_EXPIRY_RENEW_MS;
  return Math.max(tokenExpiresAt - RENEW_BEFORE_EXPIRY_MS - now, MIN_RENEW_DELAY_MS);
}

// Calls `fire` once, `delayMs` from now, however long that is. Returns the cancel function.
export function startLongTimer(delayMs: number, fire: () => void, now: () => number = Date.now): () => void {
  const dueAt = now() + Math.max(0, delayMs);
  let handle: ReturnType<typeof setTimeout> | undefined;
  let cancelled = false;
  const arm = () => {
    const left = dueAt - now();
    handle = setTimeout(() => {
      if (cancelled) return;
      if (dueAt - now() > 0) arm();
      else fire();
    }, Math.min(Math.max(0, left), MAX_TIMER_DELAY_MS));
  };
  arm();
  return () => {
    cancelled = true;
    if (handle !== undefined) clearTimeout(handle);
  };
}

// The renewal timer of a token with the given expiry: calls `renew` once when it is due.
export function scheduleRenewal(tokenExpiresAt: number | null | undefined, renew: () => void): () => void {
  return startLongTimer(renewalDelay(tokenExpiresAt, Date.now()), renew);
}
