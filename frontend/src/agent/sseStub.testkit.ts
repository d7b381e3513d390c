// A fetch stand-in for the chat client: each request gets the next scripted answer, as server-sent
// events cut at arbitrary byte boundaries, or an error status with a JSON body. Requests are kept.
export interface ScriptedTurn {
  text?: string[];
  toolCalls?: { id: string; name: string; arguments: string[] }[];
  status?: number;
  errorMessage?: string;
}

export function sseEvents(turn: ScriptedTurn): string {
  const chunk = (delta: object, finish: string | null = null) =>
    `data: ${JSON.stringify({ id: 'c', object: 'chat.completion.chunk', created: 1, model: 'm', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
  let out = '';
  (turn.text ?? []).forEach(
    (piece, i) => (out += chunk(i === 0 ? { role: 'assistant', content: piece } : { content: piece })),
  );
  (turn.toolCalls ?? []).forEach((c, index) => {
    out += chunk({ tool_calls: [{ index, id: c.id, type: 'function', function: { name: c.name, arguments: '' } }] });
    for (const piece of c.arguments) out += chunk({ tool_calls: [{ index, function: { arguments: piece } }] });
  });
  out += chunk({}, turn.toolCalls?.length ? 'tool_calls' : 'stop');
  return out + 'data: [DONE]\n\n';
}

export interface RecordedRequest {
  url: string;
  headers: Record<string, string>;
  body: any;
}

export function scriptedFetch(turns: ScriptedTurn[], cut = 7) {
  const requests: RecordedRequest[] = [];
  let n = 0;
  const fetchStub = (async (input: RequestInfo | URL, init?: RequestInit) => {
    const headers: Record<string, string> = {};
    new Headers(init?.headers).forEach((v, k) => (headers[k] = v));
    requests.push({ url: String(input), headers, body: JSON.parse(String(init?.body ?? 'null')) });
    const turn = turns[Math.min(n++, turns.length - 1)];
    if (turn.status) {
      return new Response(JSON.stringify({ error: { message: turn.errorMessage ?? 'failed' } }), {
        status: turn.status,
        headers: { 'content-type': 'application/json' },
      });
    }
    const bytes = new TextEncoder().encode(sseEvents(turn));
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        for (let i = 0; i < bytes.length; i += cut) c.enqueue(bytes.slice(i, i + cut));
        c.close();
      },
    });
    return new Response(body, { status: 200, headers: { 'content-type': 'text/event-stream' } });
  }) as typeof fetch;
  return { fetch: fetchStub, requests };
}
