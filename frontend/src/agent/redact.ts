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

// A parameter whose name holds one of these words carries a secret. Names are read as words
// (split at "-", "_", "." and lower-to-upper case changes), so "X-Amz-Signature", "access_token"
// and "clientSecret" match while "design", "monkey" and "keys" do not; a word may also be one of
// the usual run-together forms ("apikey", "accesstoken").
const SECRET_WORD =
  /^(?:api|access|auth|client|refresh|session|private|secret)?(?:token|key|secret|signature|sig|credentials?|password|authorization)$/u;
const NAME_WORD_BREAK = /[-_.]+|(?<=[a-z0-9])(?=[A-Z])/u;
// A name=value pair whose whole name is taken: the name does not continue a longer one.
const PARAMETER = /(?<![A-Za-z0-9_.-])([A-Za-z0-9_.-]+=)([^&#\s"']+)/gu;

function isSecretName(name: string): boolean {
  return name.split(NAME_WORD_BREAK).some((word) => SECRET_WORD.test(word.toLowerCase()));
}

// Secrets that must never reach storage or a log line: a known token by value, and whatever follows
// "Bearer" or a secret-like parameter name.
export function scrubSecrets(text: string, secrets: readonly string[] = []): string {
  let out = text;
  for (const s of secrets) if (s && s.length >= 8) out = out.split(s).join('***');
  return out
    .replace(/(bearer\s+)[^\s"',;]+/giu, '$1***')
    .replace(PARAMETER, (pair, name: string) => (isSecretName(name.slice(0, -1)) ? `${name}***` : pair));
}
