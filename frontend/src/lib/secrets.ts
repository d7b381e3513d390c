// The rule that hides secrets in texts the page shows or keeps (toasts, the agent's task record and
// the model's context). The application's log writer and its error texts follow the same rule
// (src/util/secret_scrub.cpp); both read their cases from tests/fixtures/secret_scrub/cases.json,
// so keep them in step.
//
// A name is secret when one of its words (split at "-", "_", "." and lower-to-upper case changes)
// is token, key, secret, signature, sig, credential(s), password, authorization or cookie(s),
// alone or after api, access, auth, client, refresh, session, private or secret run together
// ("apikey", "accesstoken"). Hidden, each value becoming "***":
// - the password of URL userinfo (scheme://user:password@host);
// - a quoted JSON or Python pair with a secret name ("password": "…", 'api_key': '…');
// - the value of a Cookie or Set-Cookie header (to the end of the line or a double quote);
// - the credentials of Authorization and Proxy-Authorization (the scheme word stays);
// - the first word of a hyphenated header with a secret name (X-Api-Key: …);
// - the word after "bearer";
// - the value of name=value and name%3Dvalue with a secret name (an encoded value ends at %26 or
//   %23).
// Values are ASCII; a name counts only where it does not continue a longer one. Names that merely
// contain the letters of a word ("keys", "monkey", "keyframe", "tokenizer") stay, as do
// single-word headers ("Key: …"), which ordinary text writes too.
//
// Each form is one left-to-right pass, in the application's order; letter case is ASCII only.

const HIDDEN = '***';

const isAlpha = (c: string) => (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
const isDigit = (c: string) => c >= '0' && c <= '9';
const isAlnum = (c: string) => isAlpha(c) || isDigit(c);
const isHex = (c: string) => isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
const isLower = (c: string) => c >= 'a' && c <= 'z';
const isUpper = (c: string) => c >= 'A' && c <= 'Z';
const lower = (c: string) => (isUpper(c) ? String.fromCharCode(c.charCodeAt(0) + 32) : c);
const isSpace = (c: string) => c === ' ' || c === '\t' || c === '\n' || c === '\v' || c === '\f' || c === '\r';
const isBlank = (c: string) => c === ' ' || c === '\t';
const isNameChar = (c: string) => isAlnum(c) || c === '_' || c === '.' || c === '-';
const isPrintable = (c: string) => c >= '!' && c <= '~';
// A credential word: printable ASCII up to a quote, comma, semicolon or closing bracket.
const isTokenChar = (c: string) => isPrintable(c) && !'"\',;)]}>'.includes(c);
// A parameter's value: printable ASCII up to a quote, "&" or "#".
const isValueChar = (c: string) => isPrintable(c) && !'"\'&#'.includes(c);
const isSchemeChar = (c: string) => isAlnum(c) || c === '+' || c === '.' || c === '-';
const isAuthSchemeChar = (c: string) => isAlnum(c) || '._~+/-'.includes(c);
const endsUserinfo = (c: string) => isSpace(c) || c === '/' || c === '?' || c === '#' || c === '@';

// Characters past the end read as '' (no class accepts it).
const at = (s: string, i: number) => (i >= 0 && i < s.length ? s[i] : '');

const nameStarts = (s: string, i: number) => i === 0 || !isNameChar(s[i - 1]);

function startsWithFold(s: string, i: number, word: string): boolean {
  if (s.length - i < word.length) return false;
  for (let k = 0; k < word.length; k++) if (lower(s[i + k]) !== word[k]) return false;
  return true;
}

const PREFIXES = ['', 'api', 'access', 'auth', 'client', 'refresh', 'session', 'private', 'secret'];
const WORDS = new Set([
  'token',
  'key',
  'secret',
  'signature',
  'sig',
  'credential',
  'credentials',
  'password',
  'authorization',
]);

function secretWord(word: string): boolean {
  if (word === 'cookie' || word === 'cookies') return true;
  return PREFIXES.some((p) => word.startsWith(p) && WORDS.has(word.slice(p.length)));
}

// The words of a name: split at "-", "_", "." and lower-to-upper case changes, in lower case.
function anyWord(name: string, test: (word: string) => boolean): boolean {
  let word = '';
  for (let i = 0; i < name.length; i++) {
    const c = name[i];
    if (c === '-' || c === '_' || c === '.') {
      if (test(word)) return true;
      word = '';
      continue;
    }
    if (i > 0 && isUpper(c) && (isLower(name[i - 1]) || isDigit(name[i - 1]))) {
      if (test(word)) return true;
      word = '';
    }
    word += lower(c);
  }
  return test(word);
}

export const isSecretName = (name: string) => anyWord(name, secretWord);

const isAuthorizationName = (name: string) =>
  name.length === 13
    ? startsWithFold(name, 0, 'authorization')
    : name.length === 19 && startsWithFold(name, 0, 'proxy-authorization');

// Copies the text, replacing chosen spans by HIDDEN.
class Rewriter {
  private out = '';
  private copied = 0;
  constructor(private readonly s: string) {}
  hide(from: number, to: number) {
    this.out += this.s.slice(this.copied, from) + HIDDEN;
    this.copied = to;
  }
  finish(): string {
    return this.out + this.s.slice(this.copied);
  }
}

// Skips [ \t]* ":" [ \t]* from `i`; the position after it, or -1 when there is no colon.
function headerSeparator(s: string, i: number): number {
  while (isBlank(at(s, i))) i++;
  if (at(s, i) !== ':') return -1;
  i++;
  while (isBlank(at(s, i))) i++;
  return i;
}

function tokenEnd(s: string, i: number): number {
  while (isTokenChar(at(s, i))) i++;
  return i;
}

// scheme://user:password@ — the password.
function userinfoPass(s: string): string {
  const w = new Rewriter(s);
  for (let k = s.indexOf('://'); k >= 0; k = s.indexOf('://', k + 1)) {
    let start = k;
    while (start > 0 && isSchemeChar(s[start - 1])) start--;
    if (start === k || !isAlpha(s[start])) continue;
    let colon = k + 3;
    while (colon < s.length && !endsUserinfo(s[colon]) && s[colon] !== ':') colon++;
    if (at(s, colon) !== ':') continue;
    let end = colon + 1;
    while (end < s.length && !endsUserinfo(s[end])) end++;
    if (end === colon + 1 || at(s, end) !== '@') continue;
    w.hide(colon + 1, end);
    k = end;
  }
  return w.finish();
}

// "name": "value" and 'name': 'value' — the value.
function quotedPairPass(s: string): string {
  const w = new Rewriter(s);
  let i = 0;
  while (i < s.length) {
    const q = s[i];
    if (q !== '"' && q !== "'") {
      i++;
      continue;
    }
    let nameEnd = i + 1;
    while (isNameChar(at(s, nameEnd))) nameEnd++;
    let p = nameEnd + 1;
    let matched = nameEnd > i + 1 && at(s, nameEnd) === q;
    if (matched) {
      while (isSpace(at(s, p))) p++;
      matched = at(s, p) === ':';
    }
    let open = 0;
    let close = 0;
    if (matched) {
      p++;
      while (isSpace(at(s, p))) p++;
      matched = at(s, p) === '"' || at(s, p) === "'";
      open = p;
    }
    if (matched) {
      const vq = s[open];
      let v = open + 1;
      matched = false;
      while (v < s.length) {
        const c = s[v];
        if (c === '\r' || c === '\n') break;
        if (c === '\\') {
          if (v + 1 >= s.length || s[v + 1] === '\r' || s[v + 1] === '\n') break;
          v += 2;
          continue;
        }
        if (c === vq) {
          matched = v > open + 1;
          break;
        }
        v++;
      }
      close = v;
    }
    if (!matched) {
      i++;
      continue;
    }
    if (isSecretName(s.slice(i + 1, nameEnd))) w.hide(open + 1, close);
    i = close + 1;
  }
  return w.finish();
}

// Cookie: … and Set-Cookie: … — the rest of the line, up to a double quote.
function cookieHeaderPass(s: string): string {
  const w = new Rewriter(s);
  let i = 0;
  while (i < s.length) {
    let nameLen = 0;
    if (nameStarts(s, i)) {
      if (startsWithFold(s, i, 'set-cookie')) nameLen = 10;
      else if (startsWithFold(s, i, 'cookie')) nameLen = 6;
    }
    const start = nameLen ? headerSeparator(s, i + nameLen) : -1;
    if (start < 0) {
      i++;
      continue;
    }
    let end = start;
    while (end < s.length && s[end] !== '\r' && s[end] !== '\n' && s[end] !== '"') end++;
    while (end > start && ' \t\v\f'.includes(s[end - 1])) end--;
    if (end === start) {
      i++;
      continue;
    }
    w.hide(start, end);
    i = end;
  }
  return w.finish();
}

// Authorization: <scheme> <credentials> — the credentials; a lone word is hidden whole.
function authorizationHeaderPass(s: string): string {
  const w = new Rewriter(s);
  let i = 0;
  while (i < s.length) {
    let nameLen = 0;
    if (nameStarts(s, i)) {
      if (startsWithFold(s, i, 'proxy-authorization')) nameLen = 19;
      else if (startsWithFold(s, i, 'authorization')) nameLen = 13;
    }
    let start = nameLen ? headerSeparator(s, i + nameLen) : -1;
    if (start < 0) {
      i++;
      continue;
    }
    if (isAlpha(at(s, start))) {
      let schemeEnd = start;
      while (isAuthSchemeChar(at(s, schemeEnd))) schemeEnd++;
      let credential = schemeEnd;
      while (isBlank(at(s, credential))) credential++;
      if (credential > schemeEnd && isTokenChar(at(s, credential))) start = credential;
    }
    const end = tokenEnd(s, start);
    if (end === start) {
      i++;
      continue;
    }
    w.hide(start, end);
    i = end;
  }
  return w.finish();
}

// X-Api-Key: … (a hyphenated name with a secret word) — the first word of the value.
function keyHeaderPass(s: string): string {
  const w = new Rewriter(s);
  let i = 0;
  while (i < s.length) {
    if (!isAlnum(s[i]) || !nameStarts(s, i)) {
      i++;
      continue;
    }
    let nameEnd = i;
    let wellFormed = true;
    let hyphenated = false;
    while (nameEnd < s.length && (isAlnum(s[nameEnd]) || s[nameEnd] === '-')) {
      if (s[nameEnd] === '-') {
        hyphenated = true;
        if (s[nameEnd - 1] === '-') wellFormed = false;
      }
      nameEnd++;
    }
    if (s[nameEnd - 1] === '-') wellFormed = false;
    const start = wellFormed && hyphenated ? headerSeparator(s, nameEnd) : -1;
    const end = start < 0 ? start : tokenEnd(s, start);
    if (start < 0 || end === start) {
      i++;
      continue;
    }
    const name = s.slice(i, nameEnd);
    if (!isAuthorizationName(name) && isSecretName(name)) {
      w.hide(start, end);
      i = end;
    } else {
      i = start; // the value may hold a header of its own
    }
  }
  return w.finish();
}

// bearer <credentials> — the credentials.
function bearerPass(s: string): string {
  const w = new Rewriter(s);
  let i = 0;
  while (i < s.length) {
    if (!nameStarts(s, i) || !startsWithFold(s, i, 'bearer')) {
      i++;
      continue;
    }
    let start = i + 6;
    while (isSpace(at(s, start))) start++;
    const end = start > i + 6 ? tokenEnd(s, start) : start;
    if (end === start) {
      i++;
      continue;
    }
    w.hide(start, end);
    i = end;
  }
  return w.finish();
}

// A parameter's name may also start right after a percent escape ("%26password%3D…").
function parameterStarts(s: string, i: number): boolean {
  if (i === 0) return true;
  if (!isNameChar(s[i - 1]) && s[i - 1] !== '%') return true;
  return i >= 3 && s[i - 3] === '%' && isHex(s[i - 2]) && isHex(s[i - 1]);
}

// name=value and name%3Dvalue — the value.
function parameterPass(s: string): string {
  const w = new Rewriter(s);
  let i = 0;
  while (i < s.length) {
    if (!isNameChar(s[i]) || !parameterStarts(s, i)) {
      i++;
      continue;
    }
    let nameEnd = i;
    while (isNameChar(at(s, nameEnd))) nameEnd++;
    let separator = 0;
    if (at(s, nameEnd) === '=') separator = 1;
    else if (startsWithFold(s, nameEnd, '%3d')) separator = 3;
    if (separator === 0) {
      i = nameEnd;
      continue;
    }
    const start = nameEnd + separator;
    let end = start;
    while (isValueChar(at(s, end))) {
      // An encoded value ends where the encoded query goes on.
      if (separator === 3 && (s.startsWith('%26', end) || s.startsWith('%23', end))) break;
      end++;
    }
    if (end > start && isSecretName(s.slice(i, nameEnd))) {
      w.hide(start, end);
      i = end;
    } else {
      i = start;
    }
  }
  return w.finish();
}

// The text with every form of the rule hidden.
export function scrubSecretForms(text: string): string {
  // Most texts hold nothing any form starts with; they are returned as they are.
  const colon = text.includes(':');
  const quote = text.includes('"') || text.includes("'");
  const parameter = text.includes('=') || text.includes('%');
  const bearer = /bearer/i.test(text);
  let s = text;
  if (colon) s = userinfoPass(s);
  if (quote && colon) s = quotedPairPass(s);
  if (colon) {
    s = cookieHeaderPass(s);
    s = authorizationHeaderPass(s);
    s = keyHeaderPass(s);
  }
  if (bearer) s = bearerPass(s);
  if (parameter) s = parameterPass(s);
  return s;
}
