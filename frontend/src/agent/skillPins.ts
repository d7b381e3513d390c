// The commit a skill installation's confirmation showed, per prompt and repository address: the
// installation takes that commit, so what is installed is what the user agreed to, and further
// skills of the same address in the prompt are listed at it without asking GitHub again. Kept per
// prompt (by its abort signal), so the next prompt sees what the repository holds by then.
const pins = new WeakMap<AbortSignal, Map<string, string>>();

export function pinnedCommit(signal: AbortSignal | undefined, sourceUrl: string): string {
  return (signal && pins.get(signal)?.get(sourceUrl.trim())) || '';
}

export function pinCommit(signal: AbortSignal, sourceUrl: string, commit: string): void {
  if (!commit) return;
  let forPrompt = pins.get(signal);
  if (!forPrompt) pins.set(signal, (forPrompt = new Map()));
  forPrompt.set(sourceUrl.trim(), commit);
}
