import { scrubSecretForms } from '../lib/secrets';

// Absolute paths in text that goes to the model as remembered context become [file:<name>]: the
// model gets what it needs to recognise the file, not the user's folder layout.
// A path starts with a drive letter or a slash that does not continue a word, a number or an address
// (a/b, 1/2 and http:// stay), and runs to the next white space.
const ABSOLUTE_PATH = /(?<![\p{L}\p{N}_.:/\\-])(?:[A-Za-z]:[\\/]|\/)\S*/gu;

export function redactPaths(text: string): string {
  return text.replace(ABSOLUTE_PATH, (path) => {
    const name =
      path
        .split(/[\\/]+/u)
        .filter(Boolean)
        .pop() ?? '';
    const bare = /^[A-Za-z]:$/u.test(name) ? '' : name;
    return bare ? `[file:${bare}]` : '[file]';
  });
}

// Secrets that must never reach storage, the model or the screen: a known token by value, and
// every form of the shared rule (lib/secrets.ts).
export function scrubSecrets(text: string, secrets: readonly string[] = []): string {
  let out = text;
  for (const s of secrets) if (s && s.length >= 8) out = out.split(s).join('***');
  return scrubSecretForms(out);
}
