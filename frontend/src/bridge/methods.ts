// One typed wrapper per bound method of the application object. Each returns the method's pending
// answer; a failure rejects with the error text as a plain string.
import { call } from './runtime';

// Self-test methods (present only when the application runs with TARVIO_SELFTEST=1).
export function SelfTestEcho<T extends unknown[]>(...args: T): Promise<T> {
  return call<T>('SelfTestEcho', ...args);
}

export function SelfTestEmit(payload: unknown): Promise<null> {
  return call<null>('SelfTestEmit', payload);
}

export function SelfTestFail(message: string): Promise<null> {
  return call<null>('SelfTestFail', message);
}

export function SelfTestReport(...values: unknown[]): Promise<null> {
  return call<null>('SelfTestReport', ...values);
}
