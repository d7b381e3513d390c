// The system the page runs on. The HTTP shell serves loopback only, so the browser runs on the
// application's own machine.
export function onWindows(): boolean {
  return typeof navigator !== 'undefined' && /Windows/i.test(navigator.userAgent);
}
