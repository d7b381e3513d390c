// What every agent tool shares: the zod schema that both checks the model's arguments and gives the
// JSON schema offered to it, the result shapes, and the progress text of the simple waiting tools.
import { z } from 'zod';
import type { AgentTool, AgentToolDetails, AgentToolResult, AgentToolUpdate } from '../types';

export type ToolArgs<S extends z.ZodObject> = z.infer<S>;

export interface ToolDefinition<S extends z.ZodObject> {
  name: string;
  label: string;
  description: string;
  schema: S;
  // Runs on the bound arguments before they are checked, for refusals whose text the model must
  // see as written even when the argument is missing altogether.
  precheck?: (raw: Record<string, unknown>) => void;
  // Check only the types of what is given: the fixed workflows check presence themselves, with
  // the texts the user reads.
  lenient?: boolean;
  // `raw` is the whole argument record as bound by the runtime, keys the schema leaves out included
  // (the folder workflow's confirmed file list travels that way).
  run: (
    args: ToolArgs<S>,
    ctx: { toolCallId: string; signal: AbortSignal; onUpdate: AgentToolUpdate; raw: Record<string, unknown> },
  ) => Promise<AgentToolResult>;
}

// Keywords some chat providers refuse in function schemas and that say nothing the model needs.
const DROPPED_SCHEMA_KEYS = new Set(['$schema', 'propertyNames']);

function cleanSchema(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(cleanSchema);
  if (value && typeof value === 'object') {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) if (!DROPPED_SCHEMA_KEYS.has(k)) out[k] = cleanSchema(v);
    return out;
  }
  return value;
}

export function toolParameters(schema: z.ZodObject): Record<string, unknown> {
  return cleanSchema(z.toJSONSchema(schema)) as Record<string, unknown>;
}

// Models often send null for an optional argument they leave unset; that is the same as leaving it out.
function withoutNulls(args: unknown): Record<string, unknown> {
  if (!args || typeof args !== 'object' || Array.isArray(args)) return {};
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(args)) if (v !== null && v !== undefined) out[k] = v;
  return out;
}

export function defineTool<S extends z.ZodObject>(def: ToolDefinition<S>): AgentTool {
  return {
    name: def.name,
    label: def.label,
    description: def.description,
    parameters: toolParameters(def.schema),
    execute: async (toolCallId, args, signal, onUpdate) => {
      // A call whose prompt has already ended (pause, reset, a refused confirmation) must not start.
      signal?.throwIfAborted();
      const raw = withoutNulls(args);
      def.precheck?.(raw);
      const parsed = (def.lenient ? def.schema.partial() : def.schema).safeParse(raw);
      if (!parsed.success) {
        const problems = parsed.error.issues.map((i) => `${i.path.join('.') || '(arguments)'}: ${i.message}`);
        throw new Error(`Invalid arguments for ${def.name}: ${problems.join('; ')}`);
      }
      const update: AgentToolUpdate = onUpdate ?? (() => {});
      return def.run(parsed.data as ToolArgs<S>, { toolCallId, signal, onUpdate: update, raw });
    },
  };
}

export function textResult(text: string, details: AgentToolDetails = {}): AgentToolResult {
  return { content: [{ type: 'text', text }], details };
}

export const indentedJSON = (value: unknown) => JSON.stringify(value ?? null, null, 2);

// "<text>" followed by the value as indented JSON on the next line.
export function withJSON(text: string, value: unknown, details: AgentToolDetails = {}): AgentToolResult {
  return textResult(`${text}\n${indentedJSON(value)}`, details);
}

// A waiting tool's progress: "<status> <progress rounded>% — <message>".
export interface SimpleProgress {
  progress: number;
  status: string;
  message: string;
}

export function reportProgress(onUpdate: AgentToolUpdate, p: SimpleProgress): void {
  const progress = Number.isFinite(p.progress) ? p.progress : 0;
  onUpdate(
    textResult(`${p.status} ${Math.round(progress)}% — ${p.message}`, {
      progress,
      status: p.status,
      message: p.message,
    }),
  );
}

export const progressReporter = (onUpdate: AgentToolUpdate) => (p: SimpleProgress) => reportProgress(onUpdate, p);

export const errorText = (e: unknown): string =>
  typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);

export const isBlank = (s: string | undefined | null) => !s || s.trim() === '';

export function fileName(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts[parts.length - 1] ?? path;
}
