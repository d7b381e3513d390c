import { describe, expect, it } from 'vitest';
import { readdirSync, readFileSync } from 'node:fs';
import { createContext, runInContext } from 'node:vm';
import cases from '../../../tests/fixtures/secret_scrub/cases.json';
import expectations from '../../../tests/fixtures/secret_scrub/expectations.json';
import { scrubSecretForms } from './secrets';
import { timeScale } from '../test/eventually';

// The application's scrubber (src/util/secret_scrub.cpp) is held to the same table and the same
// digests of answers (tests/unit/util/secret_scrub_test.cpp builds the same texts the same way
// and writes expectations.json), so the two cannot drift apart.

// The fuzz target's seeds, beside this file's checkout (Vite would rewrite a relative `new URL`).
const CORPUS = decodeURIComponent(new URL(import.meta.url).pathname).replace(
  /frontend\/src\/lib\/secrets\.test\.ts$/u,
  'tests/fuzz/corpus/secret_scrub/',
);

// Runs the scrubber over the texts with a bound, so a text it never finishes fails the test
// instead of hanging the run; the answers, in order.
function scrubAllBounded(texts: readonly string[], budgetMs = 5000): string[] {
  const box = createContext({ scrub: scrubSecretForms, texts, answers: [] as string[], at: -1 });
  try {
    runInContext('for (at = 0; at < texts.length; at++) answers.push(scrub(texts[at]));', box, {
      timeout: budgetMs * timeScale(),
    });
  } catch (e) {
    throw new Error(`the scrubber did not end on ${JSON.stringify(texts[box.at as number])}: ${String(e)}`);
  }
  return box.answers as string[];
}

const fnv1a = (h: number, bytes: Uint8Array) => {
  for (const b of bytes) h = Math.imul(h ^ b, 16777619) >>> 0;
  return h;
};
const utf8 = new TextEncoder();

// What the scrubber answers for each text, as one digest (FNV-1a over the answers' UTF-8, each
// closed by a NUL byte), as the application's test computes it.
function digestOfAnswers(texts: readonly string[]): string {
  let h = 2166136261;
  for (const answer of scrubAllBounded(texts)) h = fnv1a(fnv1a(h, utf8.encode(answer)), new Uint8Array(1));
  return h.toString(16).padStart(8, '0');
}

const prefixesOf = (cps: string[]) => cps.map((_, n) => cps.slice(0, n).join('')).concat(cps.join(''));

const PIECES = [':', '=', '"', "'", '\\', ' ', '@', '%', ',', '-', '_', '/', '{', '}', '\n', '%25', '%3D', '\\"', '--']
  .concat(['sk-', 'Bearer ', 'api_key', ': ', '://'])
  .map((p) => Array.from(p));

// Every prefix of a corpus seed, then 64 edits of it chosen by xorshift32 seeded by the file name:
// the same texts the application's test builds.
function generatedTexts(name: string, seed: string[]): string[] {
  let x = (fnv1a(2166136261, utf8.encode(name)) | 1) >>> 0;
  const rnd = (m: number) => {
    x = (x ^ (x << 13)) >>> 0;
    x = (x ^ (x >>> 17)) >>> 0;
    x = (x ^ (x << 5)) >>> 0;
    return x % m;
  };
  const out = prefixesOf(seed);
  for (let k = 0; k < 64; k++) {
    let a = seed.slice();
    const ops = 1 + rnd(4);
    for (let o = 0; o < ops; o++) {
      const op = rnd(4);
      const p = rnd(a.length + 1);
      if (op === 0) a.splice(p, 0, ...PIECES[rnd(PIECES.length)]);
      else if (op === 1) a.splice(p, Math.min(1 + rnd(3), a.length - p));
      else if (op === 2) {
        const q = rnd(seed.length + 1);
        const n = rnd(16);
        a.splice(p, 0, ...seed.slice(q, q + n));
      } else a = a.slice(0, p);
    }
    out.push(a.join(''));
  }
  return out;
}

describe('scrubSecretForms', () => {
  it.each(['Authorization: Bearer', 'authorization: token', 'Proxy-Authorization: Basic', 'Authorization: Bearer  '])(
    'ends on %j, a text that stops after the scheme word',
    (text) => {
      expect(scrubAllBounded([text], 2000)[0]).toMatch(/^[\w-]+: \*\*\*/u);
    },
  );

  it.each(cases.map((c) => [c.text, c.scrubbed ?? c.text]))('the shared table: %j', (text, expected) => {
    const [once, twice] = scrubAllBounded([text, expected]);
    expect(once).toBe(expected);
    expect(twice).toBe(expected);
  });

  it('answers every prefix of every case as the application does', () => {
    const expected: Record<string, string> = expectations.prefixes;
    expect(Object.keys(expected).sort()).toEqual(cases.map((c) => c.text).sort());
    for (const { text } of cases) {
      expect({ text, digest: digestOfAnswers(prefixesOf(Array.from(text))) }).toEqual({ text, digest: expected[text] });
    }
  });

  it('answers the texts generated from the fuzz corpus as the application does', () => {
    const decoder = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
    const got: Record<string, string> = {};
    for (const name of readdirSync(CORPUS).sort()) {
      let seed: string;
      try {
        seed = decoder.decode(readFileSync(CORPUS + name));
      } catch {
        continue; // not UTF-8: read differently by the two languages
      }
      got[name] = digestOfAnswers(generatedTexts(name, Array.from(seed)));
    }
    expect(got).toEqual(expectations.corpus);
  });
});
