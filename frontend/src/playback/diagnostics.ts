// Playback diagnostics: each engine records what went wrong (and, with the verbose switch, every
// event) and sends it in batches to the application log through LogPlaybackDiagnostics.
import type { DiagnosticEntry } from './types';

export const DIAGNOSTICS_KEY = 'tarvio:playback-diagnostics';
export const DIAGNOSTICS_BATCH = 100;
export const DIAGNOSTICS_DELAY_MS = 200;

const NOTABLE = ['error', 'fail', 'reject', 'delay', 'mismatch', 'exhaust', 'warning', 'buffering'];

// Events worth the log without the verbose switch: the ones that tell of trouble.
export function isNotableEvent(event: string): boolean {
  const name = event.toLowerCase();
  return NOTABLE.some((w) => name.includes(w));
}

export function shouldRecord(event: string, verbose: boolean): boolean {
  return verbose || isNotableEvent(event);
}

export function readVerboseSwitch(): boolean {
  try {
    return typeof localStorage !== 'undefined' && localStorage.getItem(DIAGNOSTICS_KEY) === 'verbose';
  } catch {
    return false;
  }
}

let engineCounter = 0;

export function nextEngineId(): string {
  engineCounter += 1;
  return `engine-${engineCounter}`;
}

export function serializeEntry(entry: DiagnosticEntry): string {
  try {
    const text = JSON.stringify(entry);
    if (typeof text !== 'string') throw new Error('entry has no JSON form');
    return text;
  } catch (e) {
    return JSON.stringify({
      timestamp: entry.timestamp,
      elapsedMs: entry.elapsedMs,
      engineId: entry.engineId,
      label: entry.label,
      sequence: entry.sequence,
      event: 'diagnostic-serialization-failed',
      details: { originalEvent: entry.event, error: e instanceof Error ? e.message : String(e) },
    });
  }
}

export type DiagnosticsSend = (texts: string[]) => Promise<unknown>;

interface TimerApi {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: TimerApi = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

// Queues serialised entries and sends them at once when a batch is full, else shortly after the first
// one was queued. A failed send is dropped: diagnostics never disturb playback.
export class DiagnosticsQueue {
  private queue: string[] = [];
  private timer: unknown = null;

  constructor(
    private readonly send: DiagnosticsSend,
    private readonly timers: TimerApi = realTimers,
  ) {}

  push(text: string): void {
    this.queue.push(text);
    if (this.queue.length >= DIAGNOSTICS_BATCH) {
      this.flush();
      return;
    }
    if (this.timer === null) {
      this.timer = this.timers.setTimeout(() => {
        this.timer = null;
        this.flush();
      }, DIAGNOSTICS_DELAY_MS);
    }
  }

  flush(): void {
    if (this.timer !== null) {
      this.timers.clearTimeout(this.timer);
      this.timer = null;
    }
    while (this.queue.length > 0) {
      const batch = this.queue.splice(0, DIAGNOSTICS_BATCH);
      try {
        this.send(batch).catch(() => undefined);
      } catch {
        // dropped
      }
    }
  }

  get pending(): number {
    return this.queue.length;
  }
}

export interface RecorderOptions {
  label: string;
  verbose?: boolean;
  sink?: (entry: DiagnosticEntry) => void;
  queue?: DiagnosticsQueue | null;
  now?: () => number;
}

// One engine's diagnostics: entries numbered per engine, timed from the engine's creation.
export class DiagnosticsRecorder {
  readonly engineId = nextEngineId();
  private sequence = 0;
  private readonly created: number;
  private readonly verbose: boolean;
  private readonly now: () => number;

  constructor(private readonly options: RecorderOptions) {
    this.now = options.now ?? (() => performance.now());
    this.created = this.now();
    this.verbose = options.verbose ?? readVerboseSwitch();
  }

  get label(): string {
    return this.options.label;
  }

  // Whether an event of this name would be recorded (callers skip building costly details).
  wants(event: string): boolean {
    return !!this.options.sink || shouldRecord(event, this.verbose);
  }

  record(event: string, details: Record<string, unknown> = {}): void {
    if (!this.wants(event)) return;
    this.sequence += 1;
    const entry: DiagnosticEntry = {
      timestamp: new Date().toISOString(),
      elapsedMs: Math.round((this.now() - this.created) * 10) / 10,
      engineId: this.engineId,
      label: this.options.label,
      sequence: this.sequence,
      event,
      details,
    };
    if (this.options.sink) {
      try {
        this.options.sink(entry);
      } catch {
        // a sink's failure is not playback's
      }
      return;
    }
    this.options.queue?.push(serializeEntry(entry));
  }

  flush(): void {
    this.options.queue?.flush();
  }
}
