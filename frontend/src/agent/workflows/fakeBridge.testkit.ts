// A recording stand-in for the bound methods the workflows call, for the workflow tests: every call
// is recorded with its arguments, and each method answers from a handler the test sets (a missing
// handler fails the call with "unexpected call <name>", so a workflow calling something it should
// not fails the test). Used with vi.mock of the bridge module.
import { vi } from 'vitest';

export type Handler = (...args: any[]) => unknown;

export interface FakeBridge {
  calls: { name: string; args: unknown[] }[];
  handlers: Record<string, Handler>;
  names(): string[];
  callsOf(name: string): unknown[][];
  reset(): void;
  module: Record<string, unknown>;
}

export const BRIDGE_METHODS = [
  'GetProject',
  'CheckAIServiceReady',
  'GetAIProgress',
  'GetModels',
  'CreateProjectFromPath',
  'AnalyzeVideoMultiLang',
  'TranslateProject',
  'GenerateDubbingWithMode',
  'CancelDubbing',
  'ExportVideo',
  'GetExportStatus',
  'ScanVideoDirectory',
  'CreateSeries',
  'GetSeriesProjectSummaries',
  'GetSeriesAutoStatus',
  'StartSeriesAIProcess',
  'StopSeriesAutoMode',
  'CheckLipSyncReady',
  'GetLipSyncProject',
  'CreateLipSyncProject',
  'SaveLipSyncProject',
  'ImportLipSyncAudio',
  'ExtractContentScript',
  'GenerateDigitalHumanScript',
  'CloneDigitalHumanVoice',
  'GetLipSyncProjectProgress',
  'StartLipSync',
  'GetDigitalHumanScriptModels',
  'GetVideoGenerationProject',
  'CreateVideoGenerationProject',
  'StartVideoGeneration',
  'ContinueVideoGeneration',
  'CancelVideoGeneration',
] as const;

export function createFakeBridge(): FakeBridge {
  const fake: FakeBridge = {
    calls: [],
    handlers: {},
    names: () => fake.calls.map((c) => c.name),
    callsOf: (name) => fake.calls.filter((c) => c.name === name).map((c) => c.args),
    reset() {
      fake.calls.length = 0;
      for (const k of Object.keys(fake.handlers)) delete fake.handlers[k];
    },
    module: {},
  };
  for (const name of BRIDGE_METHODS) {
    fake.module[name] = (...args: unknown[]) => {
      fake.calls.push({ name, args });
      const h = fake.handlers[name];
      if (!h) return Promise.reject(`unexpected call ${name}`);
      try {
        return Promise.resolve(h(...args));
      } catch (e) {
        return Promise.reject(e);
      }
    };
  }
  fake.module.logInfo = vi.fn();
  fake.module.logError = vi.fn();
  return fake;
}

// Runs a workflow under fake timers: advances the clock until the promise settles.
export async function drive<T>(promise: Promise<T>, stepMs = 1000, maxSteps = 100_000): Promise<T> {
  let settled = false;
  const watched = promise.then(
    (v) => {
      settled = true;
      return v;
    },
    (e) => {
      settled = true;
      throw e;
    },
  );
  watched.catch(() => undefined);
  for (let i = 0; i < maxSteps && !settled; i++) await vi.advanceTimersByTimeAsync(stepMs);
  return watched;
}
