import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Runtime = typeof import('./runtime');

// A stand-in for the browser's EventSource: the test pushes server events into it.
class FakeEventSource {
  static instances: FakeEventSource[] = [];
  url: string;
  onmessage: ((e: MessageEvent) => void) | null = null;
  onerror: (() => void) | null = null;
  closed = false;
  constructor(url: string) {
    this.url = url;
    FakeEventSource.instances.push(this);
  }
  push(name: string, payload: unknown) {
    this.onmessage?.({ data: JSON.stringify({ name, payload }) } as MessageEvent);
  }
  close() {
    this.closed = true;
  }
}

interface Sent {
  path: string;
  headers: Record<string, string>;
  body: unknown;
}

let sent: Sent[];
let answer: (path: string, body: unknown) => Response;

function json(value: unknown, status = 200): Response {
  return new Response(JSON.stringify(value), { status, headers: { 'Content-Type': 'application/json' } });
}

async function load(url = '/?token=tok123'): Promise<Runtime> {
  window.history.replaceState(null, '', url);
  vi.resetModules();
  return import('./runtime');
}

beforeEach(() => {
  sent = [];
  FakeEventSource.instances = [];
  sessionStorage.clear();
  answer = () => json({ ok: true, result: null });
  vi.stubGlobal('EventSource', FakeEventSource);
  vi.stubGlobal('fetch', async (path: string, init: RequestInit) => {
    const body = init.body ? JSON.parse(String(init.body)) : undefined;
    sent.push({ path, headers: init.headers as Record<string, string>, body });
    return answer(path, body);
  });
  delete (window as Window).webkit;
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('calls over HTTP', () => {
  it('resolves with the result and sends the arguments as a JSON array', async () => {
    const rt = await load();
    answer = (_p, body) => json({ ok: true, result: { echoed: body } });
    await expect(rt.call('SelfTestEcho', 'a', 2, { k: [1] })).resolves.toEqual({ echoed: ['a', 2, { k: [1] }] });
    expect(sent[0].path).toBe('/__tarvio/call/SelfTestEcho');
  });

  it('rejects with the exact error text as a plain string', async () => {
    const rt = await load();
    answer = () => json({ ok: false, error: '项目不存在: abc' });
    const err = await rt.call('GetProject', 'abc').then(
      () => 'resolved',
      (e: unknown) => e,
    );
    expect(typeof err).toBe('string');
    expect(err).toBe('项目不存在: abc');
  });

  it('turns transport failures into plain strings too', async () => {
    const rt = await load();
    answer = () => new Response('forbidden: missing or wrong token', { status: 403 });
    const refused = await rt.call('X').catch((e: unknown) => e);
    expect(refused).toBe('HTTP 403: forbidden: missing or wrong token');

    vi.stubGlobal('fetch', async () => {
      throw new TypeError('Failed to fetch');
    });
    const offline = await rt.call('X').catch((e: unknown) => e);
    expect(offline).toBe('Failed to fetch');
  });
});

describe('token', () => {
  it('is read from the address once, kept for the session and sent with requests and the event stream', async () => {
    let rt = await load('/?token=tok123&selftest=1');
    await rt.call('A');
    expect(sent[0].headers['X-Tarvio-Token']).toBe('tok123');
    expect(sessionStorage.getItem('tarvio-token')).toBe('tok123');
    rt.subscribe('x', () => {});
    expect(new URL(FakeEventSource.instances[0].url, 'http://h').searchParams.get('token')).toBe('tok123');

    // A reload without the token in the address still has it.
    rt = await load('/');
    await rt.call('B');
    expect(sent[1].headers['X-Tarvio-Token']).toBe('tok123');
  });

  it('is left out when there is none, so the cookie decides', async () => {
    const rt = await load('/');
    await rt.call('A');
    expect(sent[0].headers).not.toHaveProperty('X-Tarvio-Token');
    rt.subscribe('x', () => {});
    expect(FakeEventSource.instances[0].url).not.toContain('token=');
  });
});

describe('events', () => {
  it('delivers each event to every subscription until it is removed', async () => {
    const rt = await load();
    const got: string[] = [];
    const offs = Array.from({ length: 20 }, (_, i) => rt.subscribe('project:updated', (p) => got.push(`${i}:${p}`)));
    const same = (p: unknown) => got.push(`same:${p}`);
    const offSame1 = rt.subscribe('project:updated', same);
    rt.subscribe('project:updated', same);
    rt.subscribe('other', () => got.push('other'));
    const es = FakeEventSource.instances[0];
    expect(FakeEventSource.instances).toHaveLength(1);

    es.push('project:updated', 'p1');
    expect(got.filter((g) => g.endsWith(':p1'))).toHaveLength(22);

    offs.forEach((off) => off());
    offSame1();
    offSame1(); // removing twice is harmless and removes nothing else
    got.length = 0;
    es.push('project:updated', 'p2');
    expect(got).toEqual(['same:p2']);
  });

  it('a throwing subscriber does not keep the others from the event', async () => {
    const rt = await load();
    const seen: unknown[] = [];
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    rt.subscribe('e', () => {
      throw new Error('bad');
    });
    rt.subscribe('e', (p) => seen.push(p));
    FakeEventSource.instances[0].push('e', { a: 1 });
    expect(seen).toEqual([{ a: 1 }]);
    spy.mockRestore();
  });

  it('signals ready once per page load, after the stream is open, naming the page the stream belongs to', async () => {
    const rt = await load();
    const got: unknown[] = [];
    rt.subscribe('selftest:event', (p) => got.push(p));
    rt.signalReady();
    rt.signalReady();
    const ready = sent.filter((s) => s.path === '/__tarvio/ready');
    expect(ready).toHaveLength(1);
    const page = new URL(FakeEventSource.instances[0].url, 'http://h').searchParams.get('page');
    expect(page).toBeTruthy();
    expect(ready[0].body).toEqual({ page });

    // What the shell held back until ready reaches the subscriptions made before it.
    FakeEventSource.instances[0].push('selftest:event', 'held');
    expect(got).toEqual(['held']);
  });

  it('an event that arrived before a subscription is not replayed to it', async () => {
    const rt = await load();
    rt.signalReady();
    const es = FakeEventSource.instances[0];
    es.push('late', 1);
    const got: unknown[] = [];
    rt.subscribe('late', (p) => got.push(p));
    es.push('late', 2);
    expect(got).toEqual([2]);
  });

  it('emits in order, each value one payload item, and reports a failed emit as a string', async () => {
    const rt = await load();
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const order: string[] = [];
    vi.stubGlobal('fetch', async (path: string, init: RequestInit) => {
      order.push(`start ${path}`);
      if (path.endsWith('first')) await gate;
      sent.push({ path, headers: init.headers as Record<string, string>, body: JSON.parse(String(init.body)) });
      order.push(`end ${path}`);
      return path.endsWith('bad') ? new Response('', { status: 500 }) : json({ ok: true });
    });
    const a = rt.emit('first');
    const b = rt.emit('app:close-response', 7, 'confirm');
    await Promise.resolve();
    release();
    await a;
    await b;
    expect(order).toEqual([
      'start /__tarvio/emit/first',
      'end /__tarvio/emit/first',
      'start /__tarvio/emit/app%3Aclose-response',
      'end /__tarvio/emit/app%3Aclose-response',
    ]);
    expect(sent[1].body).toEqual([7, 'confirm']);
    await expect(rt.emit('bad')).rejects.toBe('HTTP 500');
    await expect(rt.emit('next')).resolves.toBeUndefined();
  });
});

describe('native window', () => {
  let posted: Record<string, unknown>[];

  beforeEach(() => {
    posted = [];
    (window as Window).webkit = {
      messageHandlers: { tarvio: { postMessage: (text: string) => posted.push(JSON.parse(text)) } },
    };
  });

  it('posts calls and settles them from the shell, rejecting with the plain text', async () => {
    const rt = await load('/');
    const ok = rt.call('SelfTestEcho', 'x', 1);
    const bad = rt.call('SelfTestFail', 'boom');
    expect(posted[0]).toMatchObject({ type: 'call', name: 'SelfTestEcho', args: ['x', 1] });
    expect(posted[1]).toMatchObject({ type: 'call', name: 'SelfTestFail', args: ['boom'] });
    window.__tarvioNative!.resolve(posted[1].id as number, false, 'boom');
    window.__tarvioNative!.resolve(posted[0].id as number, true, '["x",1]');
    await expect(ok).resolves.toEqual(['x', 1]);
    await expect(bad).rejects.toBe('boom');
    expect(sent).toHaveLength(0);
    expect(FakeEventSource.instances).toHaveLength(0);
  });

  it('delivers events, emits, logs and ready as messages', async () => {
    const rt = await load('/');
    const got: unknown[] = [];
    rt.subscribe('aiserver:status', (p) => got.push(p));
    window.__tarvioNative!.event('aiserver:status', '{"status":"running","message":"\\u003cok\\u003e"}');
    expect(got).toEqual([{ status: 'running', message: '<ok>' }]);

    await rt.emit('app:close-sync');
    rt.logError('bad thing');
    const opened = rt.openURL('https://example.com/');
    rt.signalReady();
    rt.signalReady();
    expect(posted).toEqual([
      { type: 'emit', name: 'app:close-sync', args: [] },
      { type: 'log', level: 'error', message: 'bad thing' },
      { type: 'openURL', id: expect.any(Number), url: 'https://example.com/' },
      { type: 'ready' },
    ]);
    window.__tarvioNative!.resolve(posted[2].id as number, true, '');
    await expect(opened).resolves.toBeUndefined();
  });

  it('reports an address the shell could not open', async () => {
    const rt = await load('/');
    const opened = rt.openURL('https://example.com/');
    window.__tarvioNative!.resolve(posted[0].id as number, false, 'xdg-open exited with status 3');
    await expect(opened).rejects.toBe('xdg-open exited with status 3');
  });
});

describe('the end of the application', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const gone = () =>
    vi.stubGlobal('fetch', async (path: string) => {
      sent.push({ path, headers: {}, body: undefined });
      throw new TypeError('Failed to fetch');
    });

  it('after a close request, a failed stream and a shell that no longer answers end all talking', async () => {
    const rt = await load();
    const ended = vi.fn();
    rt.onApplicationExit(ended);
    rt.subscribe('x', () => {});
    const es = FakeEventSource.instances[0];
    rt.setCloseRequested(true);
    gone();
    es.onerror?.();
    await vi.advanceTimersByTimeAsync(5000);
    expect(ended).toHaveBeenCalledTimes(1);
    expect(rt.applicationExited()).toBe(true);
    expect(es.closed).toBe(true);

    // From now on nothing is sent and no stream is opened again.
    sent = [];
    await expect(rt.call('CheckAIServiceReady')).rejects.toBe(rt.EXITED_TEXT);
    await expect(rt.emit('app:close-sync')).rejects.toBe(rt.EXITED_TEXT);
    rt.logInfo('x');
    rt.subscribe('y', () => {});
    await vi.advanceTimersByTimeAsync(10_000);
    expect(sent).toEqual([]);
    expect(FakeEventSource.instances).toHaveLength(1);
  });

  it('failures without a close request, or a shell that still answers, end nothing', async () => {
    const rt = await load();
    const ended = vi.fn();
    rt.onApplicationExit(ended);
    rt.subscribe('x', () => {});
    gone();
    await rt.call('A').catch(() => {});
    FakeEventSource.instances[0].onerror?.();
    await vi.advanceTimersByTimeAsync(5000);
    expect(ended).not.toHaveBeenCalled();

    // A restart of the stream while the shell still answers the probe: not the end.
    rt.setCloseRequested(true);
    vi.stubGlobal('fetch', async (_path: string, init: RequestInit) => {
      if (init?.method === 'HEAD') return new Response(null, { status: 404 });
      throw new TypeError('Failed to fetch');
    });
    FakeEventSource.instances[0].onerror?.();
    await vi.advanceTimersByTimeAsync(5000);
    expect(ended).not.toHaveBeenCalled();
    expect(rt.applicationExited()).toBe(false);
  });
});
