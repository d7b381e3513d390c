// What the close dialog says beyond the application's own status texts: which services it still
// waits for and for how long, and the reasons a close failed, one language per line.

export const CLOSED_TEXT = '服务已关闭';
export const STOP_INCOMPLETE_TEXT = '关闭未完成，请检查服务日志';

// The services that have not reported their end yet, in the order of the view.
export function waitingServices(services: Record<string, string>): string[] {
  return Object.entries(services)
    .filter(([, status]) => status !== CLOSED_TEXT && status !== STOP_INCOMPLETE_TEXT)
    .map(([name]) => name);
}

export function secondsText(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return `${s} 秒`;
  const m = Math.floor(s / 60);
  const r = s % 60;
  return r === 0 ? `${m} 分钟` : `${m} 分 ${r} 秒`;
}

// "正在等待 X 关闭，已等待 N 秒（最长 M 秒）".
export function waitingLine(services: Record<string, string>, elapsedMs: number, limitMs: number): string {
  const names = waitingServices(services);
  if (names.length === 0) return '';
  const limit = limitMs > 0 ? `（最长 ${secondsText(limitMs)}）` : '';
  return `正在等待${names.join('、')}关闭，已等待 ${secondsText(elapsedMs)}${limit}`;
}

const HAN = /[\u3400-\u9fff]/;
const LATIN_WORD = /[A-Za-z]{2,}/;

// A transport failure or another outside text, said in words of the interface's language.
function plainCause(text: string): string {
  const t = text.trim();
  if (t === '' || t === '<nil>') return '';
  if (/^关闭请求返回 HTTP \d+$/.test(t)) return t;
  if (!LATIN_WORD.test(t.replace(/HTTP/g, ''))) return t;
  const lower = t.toLowerCase();
  if (lower.includes('deadline exceeded') || lower.includes('timed out') || lower.includes('timeout'))
    return '连接超时';
  if (lower.includes('refused')) return '连接被拒绝';
  if (lower.includes('canceled') || lower.includes('cancelled')) return '已取消';
  if (lower.includes('no such host') || lower.includes('resolve')) return '无法解析服务地址';
  if (lower.includes('reset') || lower.includes('broken pipe') || lower.includes('eof')) return '连接被中断';
  return '网络异常';
}

// One failure of the stop ("<service>：<cause>") said in one language. The causes the shutdown
// reports carry outside texts (the context's end, a dial error); those become short Chinese words,
// and the untranslated text stays in the service log.
export function describeStopFailure(line: string): string {
  const sep = line.indexOf('：');
  const name = sep > 0 ? line.slice(0, sep) : '';
  const cause = sep > 0 ? line.slice(sep + 1) : line;
  const prefix = name ? `${name}：` : '';

  const waited = /^等待服务退出超时或已取消，客户端未退出（(.*)；最近结果：(.*)）$/s.exec(cause);
  if (waited) {
    const [, ended, last] = waited;
    const head = /deadline/i.test(ended)
      ? '等待服务退出超时，客户端未退出'
      : /cancel/i.test(ended)
        ? '等待服务退出已取消，客户端未退出'
        : '等待服务退出超时或已取消，客户端未退出';
    const lastText = plainCause(last);
    return `${prefix}${head}${lastText ? `（最近结果：${lastText}）` : ''}`;
  }
  const unknownExit = /^无法确认服务进程是否已退出：/.exec(cause);
  if (unknownExit) return `${prefix}无法确认服务进程是否已退出`;
  if (HAN.test(cause) && !LATIN_WORD.test(cause.replace(/HTTP/g, ''))) return line;
  if (!HAN.test(cause)) return `${prefix}${plainCause(cause) || cause}`;
  // Chinese with an outside text after a colon: keep the Chinese part.
  const colon = cause.search(/[：:]\s*[A-Za-z]/);
  return colon > 0 ? `${prefix}${cause.slice(0, colon)}` : line;
}

export function describeStopFailures(error: string): string {
  return error
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map(describeStopFailure)
    .join('\n');
}
