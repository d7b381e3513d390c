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

export async function streamChat(o: StreamOptions): Promise<AssistantTurn> {
  const client = new OpenAI({
    apiKey: o.token,
    baseURL: o.model.baseUrl,
    dangerouslyAllowBrowser: true,
    // A 401 or 429 goes to the user as it is; the agent decides nothing on its own behind their back.
    maxRetries: 0,
    ...(o.fetch ? { fetch: o.fetch } : {}),
  });
  const body: ChatCompletionCreateParamsStreaming = {
    model: o.model.id,
    messages: o.messages,
    stream: true,
  };
  if (o.tools.length) body.tools = o.tools;
  if (o.model.reasoning && o.reasoningEffort) body.reasoning_effort = o.reasoningEffort;
  const acc = new TurnAccumulator();
  const stream = await client.chat.completions.create(body, { signal: o.signal });
  for await (const chunk of stream) {
    if (acc.add(chunk)) o.onText?.(acc.textSoFar);
  }
  return acc.turn();
}
