import { describe, expect, it } from 'vitest';
import { llmErrorText, streamChat, TurnAccumulator } from './llmClient';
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

  it.each([
    [401, 'Incorrect API key provided', '401 Incorrect API key provided'],
    [429, 'Rate limit reached', '429 Rate limit reached'],
  ])('a %i answer fails at once with its text', async (status, message, expected) => {
    const stub = scriptedFetch([{ status, errorMessage: message }]);
    const failure = await streamChat({
      model,
      token: 't',
      messages: [{ role: 'user', content: 'hi' }],
      tools: [],
      signal: new AbortController().signal,
      fetch: stub.fetch,
    }).catch((e) => e);
    expect(llmErrorText(failure)).toBe(expected);
    // No retry behind the user's back.
    expect(stub.requests).toHaveLength(1);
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
