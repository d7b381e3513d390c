// The streaming chat-completions call with tools, through the loopback proxy with the official
// OpenAI client. The proxy takes this run's token as the bearer and puts the provider's key in its
// place, so the page never holds a key.
import OpenAI from 'openai';
import type {
  ChatCompletionChunk,
  ChatCompletionCreateParamsStreaming,
  ChatCompletionMessageParam,
  ChatCompletionTool,
} from 'openai/resources/chat/completions';
import type { ModelDescriptor } from './model';

export type ChatMessage = ChatCompletionMessageParam;
export type ChatTool = ChatCompletionTool;

export interface ToolCall {
  id: string;
  name: string;
  arguments: string;
}

export interface AssistantTurn {
  text: string;
  toolCalls: ToolCall[];
  finishReason: string;
}

export interface StreamOptions {
  model: ModelDescriptor;
  token: string;
  messages: ChatMessage[];
  tools: ChatTool[];
  // The agent's thinking level; sent as the reasoning effort only to a model that reasons.
  reasoningEffort?: 'low' | 'medium' | 'high';
  signal: AbortSignal;
  onText?: (textSoFar: string) => void;
  fetch?: typeof fetch;
  // How long the answer may stay silent (before its first chunk and between chunks).
  silenceMs?: number;
}

// Long enough for a slow model's first token on a long conversation, short enough that a stalled
// provider does not leave the task "running" for good.
export const STREAM_SILENCE_MS = 3 * 60 * 1000;

export const STREAM_CUT_TEXT = '模型回复中断：连接在回复完成前断开';
export const CUT_OFF_MARK = '（回复不完整，已中断）';

function durationText(ms: number): string {
  if (ms >= 60_000 && ms % 60_000 === 0) return `${ms / 60_000} 分钟`;
  return `${Math.max(1, Math.round(ms / 1000))} 秒`;
}

export const streamSilentText = (ms: number) => `模型超过 ${durationText(ms)}没有回应，已停止等待`;

// An answer that ended before its final chunk, or went silent: a model error. `partial` is the
// text received until then, which the page keeps and marks as cut off.
export class StreamInterruptedError extends Error {
  constructor(
    message: string,
    readonly partial: string,
  ) {
    super(message);
    this.name = 'StreamInterruptedError';
  }
}

// Folds streamed chunks into one assistant turn: text pieces joined, tool-call deltas gathered by
// their index (the first delta of a call brings id and name, the rest pieces of its arguments).
export class TurnAccumulator {
  private text = '';
  private calls: ToolCall[] = [];
  private finish = '';

  add(chunk: ChatCompletionChunk): boolean {
    let textChanged = false;
    for (const choice of chunk.choices ?? []) {
      const delta = choice.delta ?? {};
      if (typeof delta.content === 'string' && delta.content) {
        this.text += delta.content;
        textChanged = true;
      }
      for (const d of delta.tool_calls ?? []) {
        // Without an index (some compatible servers), a new id starts a call and anything else
        // continues the last one.
        const last = this.calls.length - 1;
        const at =
          typeof d.index === 'number' ? d.index : last < 0 || (d.id && d.id !== this.calls[last]?.id) ? last + 1 : last;
        const call = (this.calls[at] ??= { id: '', name: '', arguments: '' });
        if (d.id) call.id = d.id;
        // The name comes once, in pieces, or (some servers) whole again in every delta.
        const name = d.function?.name;
        if (name && name !== call.name) call.name += name;
        if (d.function?.arguments) call.arguments += d.function.arguments;
      }
      if (choice.finish_reason) this.finish = choice.finish_reason;
    }
    return textChanged;
  }

  get textSoFar(): string {
    return this.text;
  }

  // The final chunk (the one with the finish reason) has arrived.
  get finished(): boolean {
    return this.finish !== '';
  }

  turn(): AssistantTurn {
    const toolCalls = this.calls
      .filter((c) => c && c.name)
      .map((c, i) => ({ ...c, id: c.id || `call_${i}_${Date.now()}` }));
    return { text: this.text, toolCalls, finishReason: this.finish || (toolCalls.length ? 'tool_calls' : 'stop') };
  }
}

// The error text of a failed call: the status and the provider's (or the proxy's) message.
export function llmErrorText(e: unknown): string {
  if (e instanceof OpenAI.APIError) return e.message.trim();
  if (e instanceof Error) return e.message;
  return String(e);
}

// Watches the raw event stream for the `data: [DONE]` line that closes a complete answer. Several
// compatible servers never send a finish reason, and the client library consumes the marker without
// telling, so the end of the answer is read from the bytes themselves.
class DoneMarkWatch {
  private static readonly MARK = /^data: ?\[DONE\]/u;
  private readonly decoder = new TextDecoder();
  // The start of the current line: enough of it to recognise the marker.
  private head = '';
  seen = false;

  feed(bytes: Uint8Array): void {
    this.scan(this.decoder.decode(bytes, { stream: true }));
  }

  end(): void {
    this.scan(this.decoder.decode());
    this.lineEnded();
  }

  private scan(text: string): void {
    const lines = text.split(/\r\n|\r|\n/u);
    this.take(lines[0]);
    for (const line of lines.slice(1)) {
      this.lineEnded();
      this.take(line);
    }
  }

  private take(piece: string): void {
    if (this.head.length < 16) this.head += piece.slice(0, 16 - this.head.length);
  }

  private lineEnded(): void {
    if (DoneMarkWatch.MARK.test(this.head)) this.seen = true;
    this.head = '';
  }
}

// The fetch under the client, with every byte of the answer (keep-alive comments included) taken
// as a sign of life, and the answer's bytes shown to the end-of-answer watch.
function watchedFetch(base: typeof fetch, alive: () => void, done: DoneMarkWatch): typeof fetch {
  return async (input, init) => {
    const res = await base(input, init);
    alive();
    if (!res.body) return res;
    const body = res.body.pipeThrough(
      new TransformStream<Uint8Array, Uint8Array>({
        transform(chunk, c) {
          alive();
          done.feed(chunk);
          c.enqueue(chunk);
        },
        flush() {
          done.end();
        },
      }),
    );
    return new Response(body, { status: res.status, statusText: res.statusText, headers: res.headers });
  };
}

export async function streamChat(o: StreamOptions): Promise<AssistantTurn> {
  const body: ChatCompletionCreateParamsStreaming = {
    model: o.model.id,
    messages: o.messages,
    stream: true,
  };
  if (o.tools.length) body.tools = o.tools;
  if (o.model.reasoning && o.reasoningEffort) body.reasoning_effort = o.reasoningEffort;
  const acc = new TurnAccumulator();
  const doneMark = new DoneMarkWatch();
  const silenceMs = o.silenceMs ?? STREAM_SILENCE_MS;

  // The request is aborted by the prompt's own signal or by the silence watchdog, which every byte
  // received winds up again; waiting for the next chunk also ends when the watchdog fires, whatever
  // the fetch underneath does with an abort.
  const request = new AbortController();
  let silent = false;
  let started = false;
  let fired: () => void = () => {};
  const silence = new Promise<never>((_, reject) => {
    fired = () => reject(new StreamInterruptedError(streamSilentText(silenceMs), acc.textSoFar));
  });
  silence.catch(() => {});
  let timer: ReturnType<typeof setTimeout> | undefined;
  let over = false;
  const arm = () => {
    if (over) return;
    clearTimeout(timer);
    timer = setTimeout(() => {
      silent = true;
      fired();
      request.abort();
    }, silenceMs);
  };
  const client = new OpenAI({
    apiKey: o.token,
    baseURL: o.model.baseUrl,
    dangerouslyAllowBrowser: true,
    // A 401 or 429 goes to the user as it is; the agent decides nothing on its own behind their back.
    maxRetries: 0,
    fetch: watchedFetch(o.fetch ?? ((input, init) => fetch(input, init)), arm, doneMark),
  });
  const follow = () => request.abort(o.signal.reason);
  if (o.signal.aborted) follow();
  else o.signal.addEventListener('abort', follow, { once: true });
  arm();
  try {
    const pending = client.chat.completions.create(body, { signal: request.signal });
    // When the silence wins, the request's own failure comes later and has no one to go to.
    pending.catch(() => {});
    const stream = await Promise.race([pending, silence]);
    started = true;
    const chunks = stream[Symbol.asyncIterator]();
    for (;;) {
      const next = chunks.next();
      next.catch(() => {});
      const step = await Promise.race([next, silence]);
      if (step.done) break;
      if (acc.add(step.value)) o.onText?.(acc.textSoFar);
    }
  } catch (e) {
    if (silent && !o.signal.aborted) throw new StreamInterruptedError(streamSilentText(silenceMs), acc.textSoFar);
    // A refused request, a provider's error event inside the stream and a pause stay what they are;
    // anything else breaking a started answer cut it short.
    if (o.signal.aborted || !started || e instanceof OpenAI.APIError) throw e;
    throw new StreamInterruptedError(STREAM_CUT_TEXT, acc.textSoFar);
  } finally {
    over = true;
    clearTimeout(timer);
    o.signal.removeEventListener('abort', follow);
  }
  if (silent && !o.signal.aborted) throw new StreamInterruptedError(streamSilentText(silenceMs), acc.textSoFar);
  // The library ends a stream quietly when it was aborted or when the connection closed early.
  if (o.signal.aborted) throw o.signal.reason ?? new Error('aborted');
  // An answer is complete with its finish reason or with the closing marker; without either the
  // connection closed early.
  if (!acc.finished && !doneMark.seen) throw new StreamInterruptedError(STREAM_CUT_TEXT, acc.textSoFar);
  return acc.turn();
}
