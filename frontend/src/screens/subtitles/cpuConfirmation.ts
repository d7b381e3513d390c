// The question of the local AI server before it runs OCR on the CPU: asked at once and every 1.5 s
// while the server is ready (never two queries at a time). A confirmation not answered before is
// shown; an empty answer hides it; while queries fail, a shown one stays until it expires.
import type { SubtitleCPUConfirmation } from '../../bridge/subtitleMethods';

export const CPU_POLL_MS = 1500;

export interface CpuConfirmationState {
  shown: SubtitleCPUConfirmation | null;
  answered: ReadonlySet<string>;
}

export function afterQuery(
  state: CpuConfirmationState,
  result: { ok: true; value: SubtitleCPUConfirmation | null } | { ok: false },
  nowSeconds: number,
): SubtitleCPUConfirmation | null {
  if (result.ok) {
    const c = result.value;
    if (!c || !c.id || state.answered.has(c.id)) return null;
    return c;
  }
  const shown = state.shown;
  if (shown && Number(shown.expires_at) > nowSeconds) return shown;
  return null;
}
