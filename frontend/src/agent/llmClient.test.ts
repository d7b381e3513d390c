import { describe, expect, it, vi } from 'vitest';
import {
  llmErrorText,
  STREAM_CUT_TEXT,
  streamChat,
  StreamInterruptedError,
  streamSilentText,
  TurnAccumulator,
} from './llmClient';
import { modelDescriptor } from './model';
import { scriptedFetch, type ScriptedTurn } from './sseStub.testkit';

const model = modelDescriptor(
  { provider: 'deepseek', model: 'deepseek-flash', configured: true },
  'http://localhost:4567/agent/llm',
);

async function run(turn: ScriptedTurn, cut = 7) {
  const stub = scriptedFetch([turn], cut);
  const seen: string[] = [];
  const result = await streamChat({
    model,
    token: 'run-token-0123456789',
    messages: [{ role: 'user', content: 'hi' }],
    tools: [{ type: 'function', function: { name: 'list_projects', parameters: { type: 'object' } } }],
    reasoningEffort: 'medium',
    signal: new AbortController().signal,
    onText: (t) => seen.push(t),
    fetch: stub.fetch,
  });
  return { result, seen, requests: stub.requests };
}

// One plain question whose answer the stub plays as `turn`: what the call fails with, and the
// requests the stub saw.
async function failureOf(turn: ScriptedTurn, silenceMs?: number) {
  const stub = scriptedFetch([turn]);
  const failure = await streamChat({
    model,
    token: 't',
    messages: [{ role: 'user', content: 'hi' }],
    tools: [],
    signal: new AbortController().signal,
    fetch: stub.fetch,
    silenceMs,
  }).catch((e) => e);
  return { failure, requests: stub.requests };
}

describe('streamChat', () => {
  it('joins text pieces, reports the text as it grows, and sends the request the proxy expects', async () => {
    const { result, seen, requests } = await run({ text: ['你好，', '我是', '助手。'] }, 3);
    expect(result).toEqual({ text: '你好，我是助手。', toolCalls: [], finishReason: 'stop' });
    expect(seen.at(-1)).toBe('你好，我是助手。');
    expect(seen.length).toBeGreaterThanOrEqual(3);
    expect(requests[0].url).toBe('http://localhost:4567/agent/llm/chat/completions');
    expect(requests[0].headers.authorization).toBe('Bearer run-token-0123456789');
    expect(requests[0].body).toMatchObject({ model: 'deepseek-flash', stream: true });
    expect(requests[0].body.tools[0].function.name).toBe('list_projects');
    // The descriptor says the model does not reason, so no effort is sent to it.
    expect(requests[0].body).not.toHaveProperty('reasoning_effort');
  });

  it.each([1, 5, 64])('gathers tool calls split across deltas and byte cuts (%i-byte cuts)', async (cut) => {
    const { result } = await run(
      {
        text: ['先查看。'],
        toolCalls: [
          { id: 'call_a', name: 'get_project', arguments: ['{"proj', 'ectId":', '"p-1"}'] },
          { id: 'call_b', name: 'list_series', arguments: [] },
          { id: 'call_c', name: 'export_video', arguments: ['{"projectId":"p-2",', '"format":"mp4"}'] },
        ],
      },
      cut,
    );
    expect(result.finishReason).toBe('tool_calls');
    expect(result.text).toBe('先查看。');
    expect(result.toolCalls).toEqual([
      { id: 'call_a', name: 'get_project', arguments: '{"projectId":"p-1"}' },
      { id: 'call_b', name: 'list_series', arguments: '' },
      { id: 'call_c', name: 'export_video', arguments: '{"projectId":"p-2","format":"mp4"}' },
    ]);
  });

  it.each([1, 5, 64])(
    'an answer closed by [DONE] without any finish reason is complete (%i-byte cuts)',
    async (cut) => {
      const text = await run({ text: ['你好，', '我是助手。'], noFinishReason: true }, cut);
      expect(text.result).toEqual({ text: '你好，我是助手。', toolCalls: [], finishReason: 'stop' });
      const call = await run(
        {
          toolCalls: [{ id: 'call_a', name: 'get_project', arguments: ['{"projectId":', '"p-1"}'] }],
          noFinishReason: true,
        },
        cut,
      );
      expect(call.result).toMatchObject({
        toolCalls: [{ id: 'call_a', name: 'get_project', arguments: '{"projectId":"p-1"}' }],
        finishReason: 'tool_calls',
      });
    },
  );

  it.each([
    [401, 'Incorrect API key provided', '401 Incorrect API key provided'],
    [429, 'Rate limit reached', '429 Rate limit reached'],
  ])('a %i answer fails at once with its text', async (status, message, expected) => {
    const { failure, requests } = await failureOf({ status, errorMessage: message });
    expect(llmErrorText(failure)).toBe(expected);
    // No retry behind the user's back.
    expect(requests).toHaveLength(1);
  });
});

describe('an answer that does not end', () => {
  const call = { id: 'call_a', name: 'delete_project', arguments: ['{"projectId":', '"p-1"}'] };
  // No test waits for this bound on the clock: the stalled answers below never resume.
  const SILENCE_MS = 25;

  it.each([
    ['a text cut before its final chunk', { text: ['你好，', '我是'], cut: true }, STREAM_CUT_TEXT, '你好，我是'],
    [
      'a tool call cut before its final chunk',
      { text: ['删除。'], toolCalls: [call], cut: true },
      STREAM_CUT_TEXT,
      '删除。',
    ],
    ['a text that stalls', { text: ['你好，'], stall: true }, streamSilentText(SILENCE_MS), '你好，'],
    ['a request whose answer never starts', { hang: true }, streamSilentText(SILENCE_MS), ''],
  ])('%s is a model error that keeps the text received', async (_name, turn, message, partial) => {
    const { failure, requests } = await failureOf(turn, SILENCE_MS);
    expect(failure).toBeInstanceOf(StreamInterruptedError);
    expect(failure).toMatchObject({ message, partial });
    expect(requests).toHaveLength(1);
  });

  it('a pause while the answer stalls is a pause, not a model error', async () => {
    const controller = new AbortController();
    const seen: string[] = [];
    const sent = streamChat({
      model,
      token: 't',
      messages: [{ role: 'user', content: 'hi' }],
      tools: [],
      signal: controller.signal,
      fetch: scriptedFetch([{ text: ['你好'], stall: true }]).fetch,
      onText: (t) => seen.push(t),
    }).catch((e) => e);
    await vi.waitFor(() => expect(seen).toEqual(['你好']));
    controller.abort();
    const failure = await sent;
    expect(failure).not.toBeInstanceOf(StreamInterruptedError);
    expect(controller.signal.aborted).toBe(true);
  });

  it('every part of the answer restarts the silence bound, so a slow but steady answer completes', async () => {
    vi.useFakeTimers();
    try {
      const pieces = ['一', '二', '三', '四', '五', '六'];
      const sent = streamChat({
        model,
        token: 't',
        messages: [{ role: 'user', content: 'hi' }],
        tools: [],
        signal: new AbortController().signal,
        fetch: scriptedFetch([{ text: pieces, pieceDelayMs: SILENCE_MS - 5 }]).fetch,
        silenceMs: SILENCE_MS,
      });
      let outcome: unknown;
      sent.then(
        (turn) => (outcome = turn),
        (e) => (outcome = e),
      );
      // Six pieces, the final chunk and the end: far longer than the bound in all.
      for (let i = 0; i < 20 && outcome === undefined; i++) await vi.advanceTimersByTimeAsync(SILENCE_MS - 5);
      expect(outcome).toMatchObject({ text: pieces.join(''), finishReason: 'stop' });
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('TurnAccumulator', () => {
  const chunk = (tool_calls: object[]) =>
    ({ choices: [{ index: 0, delta: { tool_calls }, finish_reason: null }] }) as never;
  it.each([
    [
      'names repeated whole in every delta',
      [
        [{ index: 0, id: 'a', function: { name: 'get_project', arguments: '{"projectId"' } }],
        [{ index: 0, function: { name: 'get_project', arguments: ':"p"}' } }],
      ],
      [{ id: 'a', name: 'get_project', arguments: '{"projectId":"p"}' }],
    ],
    [
      'a name in pieces',
      [[{ index: 0, id: 'a', function: { name: 'get_' } }], [{ index: 0, function: { name: 'project' } }]],
      [{ id: 'a', name: 'get_project', arguments: '' }],
    ],
    [
      'deltas without an index',
      [
        [{ id: 'a', function: { name: 'list_projects', arguments: '{' } }],
        [{ function: { arguments: '}' } }],
        [{ id: 'b', function: { name: 'list_series', arguments: '{}' } }],
      ],
      [
        { id: 'a', name: 'list_projects', arguments: '{}' },
        { id: 'b', name: 'list_series', arguments: '{}' },
      ],
    ],
  ])('%s', (_name, deltas, expected) => {
    const acc = new TurnAccumulator();
    for (const d of deltas) acc.add(chunk(d));
    expect(acc.turn().toolCalls).toEqual(expected);
  });
});
