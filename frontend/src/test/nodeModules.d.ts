// The few Node.js modules the tests use (Vitest runs them in Node.js); the interface itself never
// imports them, so the project carries no Node.js types.
declare module 'node:vm' {
  export function createContext(sandbox: Record<string, unknown>): Record<string, unknown>;
  export function runInContext(code: string, context: Record<string, unknown>, options: { timeout: number }): unknown;
}

declare module 'node:fs' {
  export function readdirSync(path: string): string[];
  export function readFileSync(path: string): Uint8Array;
}
