// The rule that hides secrets in texts the page shows or keeps (toasts, the agent's task record and
// the model's context). The application's log writer, its error texts and its events follow the
// same rule (src/util/secret_scrub.cpp, whose header lists the forms); both are held to
// tests/fixtures/secret_scrub/cases.json and to expectations.json beside it, so keep them in step.
//
// A name is secret when one of its words (split at "-", "_", "." and lower-to-upper case changes),
// or two of them run together, is token, key, secret, signature, sig, credential(s), password,
// passwd, pwd, auth, authorization, cookie(s) or sessionid, alone or after api, access, auth,
// client, refresh, session, private or secret run together ("apikey", "accesstoken"). Hidden,
// each value becoming "***":
// - the password of URL userinfo (up to the authority's last "@"), and a user part that is a
//   token by itself;
// - a quoted JSON or Python pair with a secret name, also inside another pair's string value and
//   in escaped JSON (\"api_key\": \"…\");
// - the value of a Cookie or Set-Cookie header (to the end of the line or a double quote);
// - the credentials of Authorization and Proxy-Authorization (the scheme word stays);
// - the value of "name: value" where the name ends in a secret word and is more than one plain
//   word (X-Api-Key: …, api_key: …, apiKey: '…'; not KeyError: …): quoted, or its first word with
//   the words a comma joins to it;
// - the word after "bearer";
// - the value of --name value on a command line where the name ends in a secret word;
// - the value of name=value (blanks around "=" allowed), name%3Dvalue and name%253Dvalue;
// - the key after "API key provided:" (a provider's refusal);
// - key-shaped words wherever they stand (sk-, ghp_, github_pat_, glpat-, xoxb-, hf_, AKIA, …
//   and 8 or more key characters with a digit among them).
// Values are ASCII; a name counts only where it does not continue a longer one. Names that merely
// contain the letters of a word ("keys", "monkey", "keyframe", "tokenizer") stay, as do
// single-word headers ("Key: …", "Password: …"), which ordinary text writes too.
//
// Each form is one left-to-right pass, in the application's order; letter case is ASCII only.
// Every loop moves forward on each turn, so any text, cut anywhere, ends.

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
const isQuote = (c: string) => c === '"' || c === "'";
const isNameChar = (c: string) => isAlnum(c) || c === '_' || c === '.' || c === '-';
const isPrintable = (c: string) => c >= '!' && c <= '~';
// A credential word: printable ASCII up to a quote, comma, semicolon or closing bracket.
const isTokenChar = (c: string) => isPrintable(c) && !'"\',;)]}>'.includes(c);
// A parameter's value: printable ASCII up to a quote, "&" or "#".
const isValueChar = (c: string) => isPrintable(c) && !'"\'&#'.includes(c);
const isKeyChar = (c: string) => isAlnum(c) || c === '_' || c === '-';
const isSchemeChar = (c: string) => isAlnum(c) || c === '+' || c === '.' || c === '-';
const isAuthSchemeChar = (c: string) => isAlnum(c) || '._~+/-'.includes(c);
// Where the authority of an address ends (an "@" does not end it: a password may hold one).
const endsAuthority = (c: string) => isSpace(c) || '/?#"\'\\<>'.includes(c);

// Characters past the end read as NUL, which no class accepts (an empty string would: every
// string includes '').
const END = '\0';
const at = (s: string, i: number) => (i >= 0 && i < s.length ? s[i] : END);

const nameStarts = (s: string, i: number) => i === 0 || !isNameChar(s[i - 1]);

function startsWithFold(s: string, i: number, word: string): boolean {
  if (i > s.length || s.length - i < word.length) return false;
  for (let k = 0; k < word.length; k++) if (lower(s[i + k]) !== word[k]) return false;
  return true;
}

const equalsFold = (a: string, b: string) => a.length === b.length && startsWithFold(a, 0, b);

const PREFIXES = ['', 'api', 'access', 'auth', 'client', 'refresh', 'session', 'private', 'secret'];
const WORDS = [
  'token',
  'key',
  'secret',
  'signature',
  'sig',
  'credential',
  'credentials',
  'password',
  'authorization',
  'passwd',
  'pwd',
  'auth',
];
const WORD_SET = new Set(WORDS);

function secretWord(word: string): boolean {
  if (word === 'cookie' || word === 'cookies' || word === 'sessionid') return true;
  return PREFIXES.some((p) => word.startsWith(p) && WORD_SET.has(word.slice(p.length)));
}

// A name that is one plain secret word ("Key", "Password", "Token"): ordinary text writes
// "Password: …" too, so only a longer name makes a "name: value" line a secret one.
const isPlainWord = (name: string) =>
  WORDS.some((w) => equalsFold(name, w)) || equalsFold(name, 'cookie') || equalsFold(name, 'cookies');

const isAuthorizationName = (name: string) =>
  equalsFold(name, 'authorization') || equalsFold(name, 'proxy-authorization');

// The words of a name: split at "-", "_", "." and lower-to-upper case changes, in lower case.
function wordsOf(name: string): string[] {
  const words = [''];
  for (let i = 0; i < name.length; i++) {
    const c = name[i];
    if (c === '-' || c === '_' || c === '.') {
      words.push('');
      continue;
    }
    if (i > 0 && isUpper(c) && (isLower(name[i - 1]) || isDigit(name[i - 1]))) words.push('');
    words[words.length - 1] += lower(c);
  }
  return words;
}

// Whether word k is secret, alone or run together with the word before it ("session_id").
const secretAt = (words: string[], k: number) =>
  secretWord(words[k]) || (k > 0 && words[k] !== '' && words[k - 1] !== '' && secretWord(words[k - 1] + words[k]));

export function isSecretName(name: string): boolean {
  const words = wordsOf(name);
  return words.some((_, k) => secretAt(words, k));
}

// A "name: value" line names a secret by its last word ("X-Api-Key", "apiKey"); "KeyError: …"
// does not.
function endsInSecretWord(name: string): boolean {
  const words = wordsOf(name);
  return secretAt(words, words.length - 1);
}

// Skips [ \t]* ":" [ \t]* from `i`; the position after it, or -1 when there is no colon.
function headerSeparator(s: string, i: number): number {
  while (isBlank(at(s, i))) i++;
  if (at(s, i) !== ':') return -1;
  i++;
  while (isBlank(at(s, i))) i++;
  return i;
}

// The end of a credential word; the backslashes that escape a quote right after it stay.
function tokenEnd(s: string, i: number): number {
  let end = i;
  while (isTokenChar(at(s, end))) end++;
  if (isQuote(at(s, end))) while (end > i && s[end - 1] === '\\') end--;
  return end;
}

// One character of a text written `level` times as the content of a JSON string (level 0: as it
// stands): the character, and how many characters it takes (0 past the end or on a cut escape).
interface Unit {
  c: string;
  len: number;
}

function unitAt(s: string, i: number, level: number): Unit {
  if (i >= s.length) return { c: END, len: 0 };
  if (level === 0) return { c: s[i], len: 1 };
  const u = unitAt(s, i, level - 1);
  if (u.len === 0 || u.c !== '\\') return u;
  const next = unitAt(s, i + u.len, level - 1);
  if (next.len === 0) return { c: END, len: 0 };
  return { c: next.c, len: u.len + next.len };
}

// The quote that opens at `i`: a quote character after 0, 1, 3 or 7 backslashes; its level and
// length, or length 0.
interface Quote {
  c: string;
  level: number;
  len: number;
}

const NO_QUOTE: Quote = { c: END, level: 0, len: 0 };

function quoteAt(s: string, i: number): Quote {
  if (i >= s.length) return NO_QUOTE;
  if (isQuote(s[i])) return { c: s[i], level: 0, len: 1 };
  if (s[i] !== '\\' || (i > 0 && s[i - 1] === '\\')) return NO_QUOTE;
  let run = 0;
  while (at(s, i + run) === '\\') run++;
  const level = run === 1 ? 1 : run === 3 ? 2 : run === 7 ? 3 : 0;
  if (level === 0 || !isQuote(at(s, i + run))) return NO_QUOTE;
  return { c: s[i + run], level, len: run + 1 };
}

// A quoted value opening at `open`: where its content ends, or -1 when a line ends first. A value
// the text ends inside runs to the end (`cut`).
function quotedEnd(s: string, q: Quote, open: number): { end: number; cut: boolean } {
  let v = open + q.len;
  for (;;) {
    if (v >= s.length) return { end: s.length, cut: true };
    if (s[v] === '\r' || s[v] === '\n') return { end: -1, cut: false };
    const u = unitAt(s, v, q.level);
    if (u.len === 0) return { end: s.length, cut: true };
    if (u.c === '\\') {
      const after = at(s, v + u.len);
      if (after === '\r' || after === '\n') return { end: -1, cut: false };
      const next = unitAt(s, v + u.len, q.level);
      if (next.len === 0) return { end: s.length, cut: true };
      v += u.len + next.len;
      continue;
    }
    if (u.c === q.c) return { end: u.len === q.len ? v : -1, cut: false };
    v += u.len;
  }
}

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

// A value after a name and its separator: quoted (the content, even when the text ends inside
// it), or a credential word and the words a comma joins to it ("sk-a,sk-b"). The span to hide;
// empty when there is none. `next` is where scanning goes on.
interface Span {
  from: number;
  to: number;
  next: number;
}

function valueSpan(s: string, start: number): Span {
  const q = quoteAt(s, start);
  if (q.len > 0) {
    const { end, cut } = quotedEnd(s, q, start);
    if (end < 0) return { from: start, to: start, next: start + 1 };
    return { from: start + q.len, to: end, next: cut ? end : end + q.len };
  }
  let end = tokenEnd(s, start);
  while (end > start && at(s, end) === ',' && isTokenChar(at(s, end + 1))) end = tokenEnd(s, end + 1);
  return { from: start, to: end, next: end };
}

function tokenShaped(word: string): boolean {
  if (word.length < 20) return false;
  let letter = false;
  let digit = false;
  for (const c of word) {
    if (!isKeyChar(c) && c !== '.' && c !== '~') return false;
    letter ||= isAlpha(c);
    digit ||= isDigit(c);
  }
  return letter && digit;
}

// scheme://user:password@ — the password, up to the last "@" of the authority; a user part that
// is a token by itself (scheme://<token>@host) is hidden whole.
function userinfoPass(s: string): string {
  const w = new Rewriter(s);
  let from = 0;
  for (let k = s.indexOf('://', from); k >= 0; k = s.indexOf('://', from)) {
    from = k + 3;
    let start = k;
    while (start > 0 && isSchemeChar(s[start - 1])) start--;
    if (start === k || !isAlpha(s[start])) continue;
    let end = k + 3;
    while (end < s.length && !endsAuthority(s[end])) end++;
    const found = s.slice(k + 3, end).lastIndexOf('@');
    if (found < 0) continue;
    const atSign = k + 3 + found;
    const userinfo = s.slice(k + 3, atSign);
    const colon = userinfo.indexOf(':');
    if (colon >= 0) {
      if (colon + 1 < userinfo.length) w.hide(k + 3 + colon + 1, atSign);
    } else if (tokenShaped(userinfo)) {
      w.hide(k + 3, atSign);
    }
    from = end;
  }
  return w.finish();
}

// "name": "value" and 'name': 'value' — the value; also where the pair stands inside a string
// value or in escaped JSON, whose content is read the same way.
function quotedPairPass(s: string): string {
  const w = new Rewriter(s);
  let i = 0;
  while (i < s.length) {
    const q = quoteAt(s, i);
    if (q.len === 0) {
      i++;
      continue;
    }
    const nameStart = i + q.len;
    let nameEnd = nameStart;
    while (isNameChar(at(s, nameEnd))) nameEnd++;
    const close = unitAt(s, nameEnd, q.level);
    let matched = nameEnd > nameStart && close.len === q.len && close.c === q.c;
    let p = nameEnd + q.len;
    if (matched) {
      while (isSpace(at(s, p))) p++;
      matched = at(s, p) === ':';
    }
    let vq = NO_QUOTE;
    if (matched) {
      p++;
      while (isSpace(at(s, p))) p++;
      vq = quoteAt(s, p);
      matched = vq.len > 0 && vq.level === q.level;
    }
    if (!matched) {
      i++;
      continue;
    }
    if (!isSecretName(s.slice(nameStart, nameEnd))) {
      i = p + vq.len; // the value may hold pairs of its own
      continue;
    }
    // Only a secret name's value is read to its end, so no stretch of text is read twice over.
    const value = quotedEnd(s, vq, p);
    if (value.end < 0 || value.end === p + vq.len) {
      i++;
      continue;
    }
    w.hide(p + vq.len, value.end);
    i = value.cut ? value.end : value.end + vq.len;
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
    if (at(s, end) === '"') while (end > start && s[end - 1] === '\\') end--;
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

// name: value with a name that ends in a secret word and is more than one plain word
// (X-Api-Key: …, api_key: …, apiKey: '…') — the value: quoted, or its first word and the words a
// comma joins to it.
function keyHeaderPass(s: string): string {
  const w = new Rewriter(s);
  let i = 0;
  while (i < s.length) {
    if (!isAlnum(s[i]) || !nameStarts(s, i)) {
      i++;
      continue;
    }
    let nameEnd = i;
    while (isNameChar(at(s, nameEnd))) nameEnd++;
    const start = headerSeparator(s, nameEnd);
    if (start < 0) {
      i = nameEnd;
      continue;
    }
    const name = s.slice(i, nameEnd);
    const secret = !isAuthorizationName(name) && !isPlainWord(name) && endsInSecretWord(name);
    const v = secret ? valueSpan(s, start) : { from: 0, to: 0, next: 0 };
    if (v.to > v.from) {
      w.hide(v.from, v.to);
      i = v.next;
    } else {
      i = start; // the value may hold a pair of its own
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

// --name value on a command line, the name ending in a secret word — the value (--name=value is a parameter).
function flagPass(s: string): string {
  const w = new Rewriter(s);
  let i = 0;
  while (i < s.length) {
    if (s[i] !== '-' || (i > 0 && !isSpace(s[i - 1]) && !isQuote(s[i - 1])) || at(s, i + 1) !== '-') {
      i++;
      continue;
    }
    let nameEnd = i + 2;
    while (isNameChar(at(s, nameEnd))) nameEnd++;
    let start = nameEnd;
    while (isBlank(at(s, start))) start++;
    if (
      nameEnd === i + 2 ||
      !isAlnum(s[i + 2]) ||
      start === nameEnd ||
      start >= s.length ||
      s[start] === '-' ||
      !endsInSecretWord(s.slice(i + 2, nameEnd))
    ) {
      i = nameEnd;
      continue;
    }
    const v = valueSpan(s, start);
    if (v.to > v.from) {
      w.hide(v.from, v.to);
      i = v.next;
    } else {
      i = start;
    }
  }
  return w.finish();
}

// A parameter's name may also start right after a percent escape ("%26password%3D…"), or after
// one encoded twice ("%2526password%253D…").
function parameterStarts(s: string, i: number): boolean {
  if (i === 0) return true;
  if (!isNameChar(s[i - 1]) && s[i - 1] !== '%') return true;
  if (i >= 5 && s[i - 5] === '%' && s[i - 4] === '2' && s[i - 3] === '5' && isHex(s[i - 2]) && isHex(s[i - 1]))
    return true;
  if (i < 3 || s[i - 3] !== '%' || !isHex(s[i - 2]) || !isHex(s[i - 1])) return false;
  // "%25" before two hex digits is the first half of a twice-encoded escape.
  return !(s[i - 2] === '2' && s[i - 1] === '5' && isHex(at(s, i)) && isHex(at(s, i + 1)));
}

// Whether an encoded query goes on at `i`: "&" or "#" encoded once, or twice (`twice`).
const encodedQueryGoesOn = (s: string, i: number, twice: boolean) =>
  startsWithFold(s, i, '%26') ||
  startsWithFold(s, i, '%23') ||
  (twice && (startsWithFold(s, i, '%2526') || startsWithFold(s, i, '%2523')));

// name=value, name = value, name%3Dvalue and name%253Dvalue — the value.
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
    let separator = nameEnd;
    while (isBlank(at(s, separator))) separator++;
    let start = -1;
    let encoded = 0;
    if (at(s, separator) === '=') {
      start = separator + 1;
      while (isBlank(at(s, start))) start++;
    } else if (startsWithFold(s, nameEnd, '%3d')) {
      start = nameEnd + 3;
      encoded = 1;
    } else if (startsWithFold(s, nameEnd, '%253d')) {
      start = nameEnd + 5;
      encoded = 2;
    }
    if (start < 0) {
      i = nameEnd;
      continue;
    }
    if (!isSecretName(s.slice(i, nameEnd))) {
      i = start; // the value may hold a parameter of its own
      continue;
    }
    // Only a secret name's value is read to its end, so no stretch of text is read twice over.
    let v: Span = { from: start, to: start, next: start };
    if (encoded === 0 && quoteAt(s, start).len > 0) {
      v = valueSpan(s, start);
    } else if (start < s.length && s[start] !== '=') {
      let end = start;
      // An encoded value ends where the encoded query goes on.
      while (isValueChar(at(s, end)) && !(encoded && encodedQueryGoesOn(s, end, encoded === 2))) end++;
      if (isQuote(at(s, end))) while (end > start && s[end - 1] === '\\') end--;
      v = { from: start, to: end, next: end };
    }
    if (v.to > v.from) {
      w.hide(v.from, v.to);
      i = v.next;
    } else {
      i = start;
    }
  }
  return w.finish();
}

// "… API key provided: <key>" — a provider's refusal quoting the key it was given.
function providedKeyPass(s: string): string {
  const w = new Rewriter(s);
  const phrase = 'api key provided:';
  let i = 0;
  while (i < s.length) {
    if (!startsWithFold(s, i, phrase)) {
      i++;
      continue;
    }
    let start = i + phrase.length;
    while (isBlank(at(s, start))) start++;
    const v = valueSpan(s, start);
    let end = v.to;
    // The sentence's full stop is not part of the key.
    while (end > v.from && s[end - 1] === '.') end--;
    if (end > v.from) {
      w.hide(v.from, end);
      i = end;
    } else {
      i = start > i + phrase.length ? start : i + phrase.length;
    }
  }
  return w.finish();
}

// Key-shaped words, wherever they stand: the prefixes providers give their keys and tokens,
// followed by at least 8 key characters with a digit among them.
const KEY_PREFIXES = [
  'sk-',
  'sk_live_',
  'sk_test_',
  'rk_live_',
  'ghp_',
  'gho_',
  'ghu_',
  'ghs_',
  'ghr_',
  'github_pat_',
  'glpat-',
  'xoxb-',
  'xoxp-',
  'hf_',
  'AKIA',
  'AIza',
];

function keyShapedEnd(s: string, i: number): number {
  for (const prefix of KEY_PREFIXES) {
    if (!s.startsWith(prefix, i)) continue;
    let end = i + prefix.length;
    let digit = false;
    while (isKeyChar(at(s, end))) digit = isDigit(s[end++]) || digit;
    if (end - i - prefix.length >= 8 && digit) return end;
  }
  return -1;
}

function keyShapePass(s: string): string {
  const w = new Rewriter(s);
  let i = 0;
  while (i < s.length) {
    if (i > 0 && isKeyChar(s[i - 1])) {
      i++;
      continue;
    }
    const end = keyShapedEnd(s, i);
    if (end < 0) {
      i++;
      continue;
    }
    w.hide(i, end);
    i = end;
  }
  return w.finish();
}

const mayHoldKeyShape = (s: string) =>
  ['sk', 'gh', 'glpat', 'xox', 'hf_', 'AKIA', 'AIza', 'rk_'].some((p) => s.includes(p));

// The text with every form of the rule hidden.
export function scrubSecretForms(text: string): string {
  // Most texts hold nothing any form starts with; they are returned as they are.
  const colon = text.includes(':');
  const quote = text.includes('"') || text.includes("'");
  const parameter = text.includes('=') || text.includes('%');
  const flag = text.includes('--');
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
  if (flag) s = flagPass(s);
  if (parameter) s = parameterPass(s);
  if (colon) s = providedKeyPass(s);
  if (mayHoldKeyShape(s)) s = keyShapePass(s);
  return s;
}
