// Persist storage for a store that holds secrets: named fields are kept in local storage only in
// the protected form the application makes of them (sealed under a key of this user on this
// machine), never as plain text. A stored value whose secrets cannot be opened (its key is gone,
// it was copied from another machine, it was altered, or it holds plain text) reads as nothing
// stored at all, so the store starts from its initial state.
import type { PersistStorage, StorageValue } from 'zustand/middleware';
import { ProtectSessionSecret, UnprotectSessionSecret } from '../bridge';
import { errorText } from '../bridge/runtime';

export interface SecretBox {
  protect(field: string, value: string): Promise<string>;
  unprotect(field: string, sealed: string): Promise<string>;
}

export const applicationSecretBox: SecretBox = {
  protect: (field, value) => ProtectSessionSecret(field, value),
  unprotect: (field, sealed) => UnprotectSessionSecret(field, sealed),
};

export interface ProtectedStorageOptions<S> {
  // The fields of the persisted state that are secrets (texts; an empty text stays empty).
  secretFields: (keyof S & string)[];
  // What replaces the secrets (and whatever depends on them) when they cannot be protected.
  withoutSecrets: (state: S) => S;
  box?: SecretBox;
  backing?: () => Storage;
}

export interface ProtectedStorage<S> extends PersistStorage<S> {
  // Writes are dropped until the stored value has been read back, so nothing the store does
  // before then can overwrite a session that is still being opened.
  enableWrites(): void;
}

export function protectedStorage<S>(options: ProtectedStorageOptions<S>): ProtectedStorage<S> {
  const box = options.box ?? applicationSecretBox;
  const backing = options.backing ?? (() => window.localStorage);
  // The last protected form of each secret, so an unchanged token is not sealed again.
  const sealedCache = new Map<string, { plain: string; sealed: string }>();
  let writable = false;
  let chain: Promise<unknown> = Promise.resolve();

  const seal = async (field: string, plain: string): Promise<string> => {
    if (plain === '') return '';
    const hit = sealedCache.get(field);
    if (hit && hit.plain === plain) return hit.sealed;
    const sealed = await box.protect(field, plain);
    sealedCache.set(field, { plain, sealed });
    return sealed;
  };

  const write = async (name: string, value: StorageValue<S>): Promise<void> => {
    let state = { ...value.state } as Record<string, unknown>;
    try {
      for (const field of options.secretFields) {
        const plain = state[field];
        state[field] = await seal(field, typeof plain === 'string' ? plain : '');
      }
    } catch (e) {
      // Kept for this run only: nothing is stored that a later run could not open safely.
      console.error('[Auth] The session could not be protected for keeping; it ends with this run:', errorText(e));
      state = { ...(options.withoutSecrets(value.state) as Record<string, unknown>) };
      for (const field of options.secretFields) state[field] = '';
    }
    backing().setItem(name, JSON.stringify({ state, version: value.version }));
  };

  const forget = (name: string) => {
    try {
      backing().removeItem(name);
    } catch {
      // storage unavailable: nothing to forget
    }
  };

  return {
    enableWrites() {
      writable = true;
    },

    async getItem(name) {
      let raw: string | null;
      try {
        raw = backing().getItem(name);
      } catch {
        return null;
      }
      if (raw === null) return null;
      let parsed: { state?: unknown; version?: unknown };
      try {
        parsed = JSON.parse(raw);
      } catch {
        forget(name);
        return null;
      }
      if (!parsed || typeof parsed !== 'object' || !parsed.state || typeof parsed.state !== 'object') {
        forget(name);
        return null;
      }
      const state = { ...(parsed.state as Record<string, unknown>) };
      try {
        for (const field of options.secretFields) {
          const sealed = state[field];
          if (sealed === undefined || sealed === null || sealed === '') {
            state[field] = '';
            continue;
          }
          if (typeof sealed !== 'string') throw new Error('not a protected value');
          const plain = await box.unprotect(field, sealed);
          sealedCache.set(field, { plain, sealed });
          state[field] = plain;
        }
      } catch {
        // The reason names no secret; the session simply counts as signed out.
        console.warn('[Auth] The kept session cannot be opened on this machine; signing in again is needed');
        forget(name);
        return null;
      }
      return { state: state as S, version: typeof parsed.version === 'number' ? parsed.version : 0 };
    },

    setItem(name, value) {
      if (!writable) return;
      const job = chain.then(() => write(name, value));
      const settled = job.catch((e) => console.error('[Auth] The session could not be stored:', errorText(e)));
      chain = settled;
      return settled;
    },

    removeItem(name) {
      if (!writable) return;
      const job = chain.then(() => forget(name));
      chain = job;
      return job;
    },
  };
}
