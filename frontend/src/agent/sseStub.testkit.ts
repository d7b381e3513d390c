// A fetch stand-in for the chat client: each request gets the next scripted answer, as server-sent
// events cut at arbitrary byte boundaries, or an error status with a JSON body. Requests are kept.
export interface ScriptedTurn {
  text?: string[];
  toolCalls?: { id: string; name: string; arguments: string[] }[];
  status?: number;
  errorMessage?: string;
  // The body ends after the pieces, without the final chunk: a connection dropped mid-answer.
  cut?: boolean;
  // No chunk carries a finish reason, as some compatible servers do; the answer still closes with
  // the `[DONE]` marker.
  noFinishReason?: boolean;
  // After the pieces nothing more comes until the request is aborted: a stalled provider.
  stall?: boolean;
  // Not even the response's headers come until the request is aborted.
  hang?: boolean;
  // Each event comes this long after the one before (on the test's timers).
  pieceDelayMs?: number;
  // After the pieces the provider sends an error event with this message instead of the end.
  errorEvent?: string;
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
  if (turn.errorEvent) return out + `data: ${JSON.stringify({ error: { message: turn.errorEvent } })}\n\n`;
  if (turn.cut || turn.stall) return out;
  if (!turn.noFinishReason) out += chunk({}, turn.toolCalls?.length ? 'tool_calls' : 'stop');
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
    const signal = init?.signal;
    const aborted = () => signal?.reason ?? new DOMException('The operation was aborted.', 'AbortError');
    if (turn.hang) {
      return new Promise<Response>((_, reject) => {
        if (signal?.aborted) reject(aborted());
        signal?.addEventListener('abort', () => reject(aborted()), { once: true });
      });
    }
    const bytes = new TextEncoder().encode(sseEvents(turn));
    let closed = false;
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        // As a real fetch does, an abort breaks the body being read.
        const close = () => {
          closed = true;
          c.close();
        };
        signal?.addEventListener(
          'abort',
          () => {
            if (closed) return;
            closed = true;
            c.error(aborted());
          },
          { once: true },
        );
        if (turn.pieceDelayMs) {
          const events = sseEvents(turn).split(/(?<=\n\n)/u);
          const next = () => {
            const event = events.shift();
            if (closed) return;
            if (event === undefined) return close();
            c.enqueue(new TextEncoder().encode(event));
            setTimeout(next, turn.pieceDelayMs);
          };
          setTimeout(next, turn.pieceDelayMs);
          return;
        }
        for (let i = 0; i < bytes.length; i += cut) c.enqueue(bytes.slice(i, i + cut));
        if (!turn.stall) close();
      },
      cancel() {
        closed = true;
      },
    });
    return new Response(body, { status: 200, headers: { 'content-type': 'text/event-stream' } });
  }) as typeof fetch;
  return { fetch: fetchStub, requests };
}
