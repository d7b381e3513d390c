// What stands between the model's tool call and the tool: the step and time limits of one prompt,
// the interface's busy registry, and the user's confirmation of anything that writes files or
// deletes.
import { LANGUAGE_NAMES } from '../lib/languageNames';
import { isBusyExcept } from '../stores/editorBusyStore';
import type { AgentStatus, AgentWorkflow } from './types';

export const MAX_TOOL_CALLS = 40;
export const MAX_PROMPT_MS = 30 * 60 * 1000;

export const STEP_LIMIT_STATUS = '步数熔断：超过 40 步上限';
export const STEP_LIMIT_REASON = 'step limit (40) reached';
export const TIMEOUT_STATUS = '超时熔断：超过 30 分钟';
export const TIMEOUT_REASON = 'agent timeout reached';
export const BUSY_REASON = '另一个任务正在运行，请等待完成后再试';
export const REFUSED_REASON = '用户拒绝了该敏感操作';

const LABELS: Record<string, string> = {
  process_video_directory: '剧集批量翻译',
  process_video_project: '单视频翻译',
  generate_ai_video: 'AI 视频生成',
  generate_lipsync_video: '数字人对口型',
};

const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');
const languageName = (code: string) => LANGUAGE_NAMES[code] ?? LANGUAGE_NAMES[code.toLowerCase()] ?? code;

export function languageNames(codes: unknown[]): string {
  const names = codes.map(text).filter(Boolean).map(languageName);
  return names.length ? names.join('、') : '未提供';
}

function targetsOf(args: Record<string, unknown>): unknown[] {
  return Array.isArray(args.tgtLangs) && args.tgtLangs.length ? args.tgtLangs : [args.tgtLang];
}

// The lines the confirmation shows under its first line; only what the user needs to decide,
// never settings or providers.
export function gateDetails(toolName: string, args: Record<string, unknown>): string[] {
  switch (toolName) {
    case 'process_video_directory': {
      const lines = [`目录：${text(args.dir) || '未提供'}`];
      if (Array.isArray(args.files) && args.files.length) lines.push(`共 ${args.files.length} 集（不含子文件夹）`);
      lines.push(`目标语种：${languageNames(targetsOf(args))}`, '将按全部所选语种生成各集配音视频。');
      return lines;
    }
    case 'process_video_project':
      return [
        `视频/项目：${text(args.videoPath) || text(args.projectId) || '未提供'}`,
        `源语种：${languageNames([args.srcLang])}`,
        `目标语种：${languageNames(targetsOf(args))}`,
        '将自动完成识别、翻译、配音和导出。',
      ];
    case 'generate_ai_video': {
      const seconds =
        typeof args.targetDurationSec === 'number' && args.targetDurationSec > 0 ? args.targetDurationSec : 60;
      return [
        `主题：${text(args.topic) || '未提供'}`,
        `时长：${seconds} 秒`,
        '将自动生成文稿、分镜、配音、画面、字幕并合成成片。',
      ];
    }
    case 'generate_lipsync_video': {
      const audio = text(args.audioPath);
      return [
        `人脸视频/项目：${text(args.videoPath) || text(args.projectId) || '未提供'}`,
        `配音方式：${audio ? `直接使用音频：${audio}` : `克隆配音 · ${languageNames([args.language])}`}`,
        '将生成数字人对口型视频。',
      ];
    }
    default:
      return [];
  }
}

export function gateLabel(toolName: string): string {
  return LABELS[toolName] ?? toolName;
}

// `target` holds what the call acts on as the application knows it (see the describe hook).
export function gateMessage(toolName: string, args: Record<string, unknown>, target: readonly string[] = []): string {
  return [`准备执行「${gateLabel(toolName)}」。`, ...gateDetails(toolName, args), ...target, '是否允许？'].join('\n');
}

// A generation tool call that resumes the active task's own stored project needs no second yes;
// any other project id the model names is a new decision and is asked about.
export function isStoredGenerationResume(args: Record<string, unknown>, workflow?: AgentWorkflow): boolean {
  const id = text(args.projectId);
  if (!id || !workflow?.resumeRequest) return false;
  const kind = workflow.resumeRequest.workflowKind ?? workflow.kind;
  return kind === 'video_generation' && text(workflow.resumeRequest.projectId) === id;
}

// The limits of one prompt, checked for every tool call the model makes (a call of an unknown tool
// or with unreadable arguments included): the call's number in this prompt and the time now.
export interface PromptLimit {
  status: string;
  reason: string;
}

export function promptLimit(callNumber: number, startedAt: number, now: number): PromptLimit | undefined {
  if (callNumber > MAX_TOOL_CALLS) return { status: STEP_LIMIT_STATUS, reason: STEP_LIMIT_REASON };
  if (now - startedAt > MAX_PROMPT_MS) return { status: TIMEOUT_STATUS, reason: TIMEOUT_REASON };
  return undefined;
}

// Questions about deleting or installing start on the refusing button, so Enter alone never deletes
// a project or installs a skill.
export const REFUSE_BY_DEFAULT: ReadonlySet<string> = new Set(['delete_project', 'install_agent_skill_from_github']);

export interface ConfirmOptions {
  refuseByDefault?: boolean;
}

export interface GuardContext {
  gated: ReadonlySet<string>;
  workflow: () => AgentWorkflow | undefined;
  signal: AbortSignal;
  setStatus: (status: AgentStatus, error?: string) => void;
  // What the call acts on, read from the application (a project's name, a skill's repository), as
  // lines of the question; none when the tool needs none. A CannotRunError from it blocks the call
  // unasked.
  describe?: (toolName: string, args: Record<string, unknown>, signal: AbortSignal) => Promise<string[]>;
  // Asks the user; resolves false when the question was withdrawn.
  confirm: (message: string, signal: AbortSignal, options?: ConfirmOptions) => Promise<boolean>;
  // The user already refused a call of this prompt: the refusal stops the task, so no other
  // question is asked and every call that would need one is refused as that one was.
  refusedBefore?: boolean;
}

// Thrown by the describe hook when the application would refuse the call once allowed (a skill
// file its installer refuses): the user is not asked to allow what cannot run; the message says why.
export class CannotRunError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'CannotRunError';
  }
}

// `refused` marks the user's own no, as against a question withdrawn because the prompt ended;
// `cannotRun` a call the application would refuse, so nobody was asked.
export type GuardVerdict = { block: false } | { block: true; reason: string; refused?: true; cannotRun?: true };

// The busy registry and the confirmation gate; the prompt's limits are checked before, for every call.
export async function guardToolCall(
  ctx: GuardContext,
  toolName: string,
  args: Record<string, unknown>,
): Promise<GuardVerdict> {
  if (isBusyExcept('agent')) return { block: true, reason: BUSY_REASON };
  if (
    ctx.gated.has(toolName) &&
    !(toolName === 'generate_ai_video' && isStoredGenerationResume(args, ctx.workflow()))
  ) {
    if (ctx.signal.aborted) return { block: true, reason: REFUSED_REASON };
    if (ctx.refusedBefore) return { block: true, reason: REFUSED_REASON, refused: true };
    let target: string[] = [];
    try {
      target = (await ctx.describe?.(toolName, args, ctx.signal)) ?? [];
    } catch (e) {
      if (e instanceof CannotRunError && !ctx.signal.aborted)
        return { block: true, reason: e.message, cannotRun: true };
      console.warn('[Agent] could not describe the confirmation target:', e);
    }
    if (ctx.signal.aborted) return { block: true, reason: REFUSED_REASON };
    ctx.setStatus('awaiting_confirm');
    let allowed = false;
    try {
      allowed = await ctx.confirm(gateMessage(toolName, args, target), ctx.signal, {
        refuseByDefault: REFUSE_BY_DEFAULT.has(toolName),
      });
    } catch {
      allowed = false;
    }
    // A prompt that ended while the question was open starts nothing, whatever the answer was.
    if (ctx.signal.aborted) return { block: true, reason: REFUSED_REASON };
    ctx.setStatus('running');
    if (!allowed) return { block: true, reason: REFUSED_REASON, refused: true };
  }
  return { block: false };
}
