// Edits typed into the subtitle editor reach the application in bursts: each change restarts a
// timer, and when it fires (or the editor closes first) one call per group carries every field
// changed since the last save.
export type FieldChanges = Record<string, unknown>;

export interface SaverTimers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: SaverTimers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export const SAVE_DELAY_MS = 1000;

export class DelayedSaver {
  private pending = new Map<string, FieldChanges>();
  private timer: unknown = null;

  constructor(
    // Called once per group with the merged fields of that group.
    private readonly save: (group: string, changes: FieldChanges) => void,
    private readonly delayMs = SAVE_DELAY_MS,
    private readonly timers: SaverTimers = realTimers,
  ) {}

  change(group: string, field: string, value: unknown): void {
    const fields = this.pending.get(group) ?? {};
    fields[field] = value;
    this.pending.set(group, fields);
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = this.timers.set(() => {
      this.timer = null;
      this.flush();
    }, this.delayMs);
  }

  // Takes a field out of the waiting changes (it is being saved by other means).
  take(group: string, field: string): void {
    const fields = this.pending.get(group);
    if (!fields || !(field in fields)) return;
    delete fields[field];
    if (Object.keys(fields).length === 0) this.pending.delete(group);
  }

  hasPending(): boolean {
    return this.pending.size > 0;
  }

  flush(): void {
    if (this.timer !== null) {
      this.timers.clear(this.timer);
      this.timer = null;
    }
    const groups = [...this.pending.entries()];
    this.pending.clear();
    for (const [group, fields] of groups) this.save(group, fields);
  }
}
