import { afterEach, describe, expect, it, vi } from 'vitest';
import { useDialogStore } from '../stores/dialogStore';
import { useEditorBusyStore } from '../stores/editorBusyStore';
import { confirmWithDialog } from './confirmation';
import {
  BUSY_REASON,
  gateMessage,
  guardToolCall,
  REFUSED_REASON,
  STEP_LIMIT_REASON,
  STEP_LIMIT_STATUS,
  TIMEOUT_REASON,
  TIMEOUT_STATUS,
  type GuardContext,
} from './guard';
import type { AgentWorkflow } from './types';

const GATED = new Set(['delete_project', 'process_video_project', 'generate_ai_video']);

function context(over: Partial<GuardContext> = {}) {
  let count = 0;
  const statuses: [string, string | undefined][] = [];
  const ctx: GuardContext = {
    gated: GATED,
    countCall: () => ++count,
    startedAt: 0,
    now: () => 0,
    workflow: () => undefined,
    signal: new AbortController().signal,
    setStatus: (s, e) => statuses.push([s, e]),
    confirm: vi.fn(async () => true),
    ...over,
  };
  return { ctx, statuses, confirm: ctx.confirm as ReturnType<typeof vi.fn> };
}

afterEach(() => {
  useEditorBusyStore.getState().reset();
  useDialogStore.setState({ type: '', message: '', resolve: null });
});

describe('guardToolCall', () => {
  it('lets the 40th call of a prompt run and blocks the 41st with the step-limit status', async () => {
    const { ctx, statuses } = context();
    for (let i = 1; i <= 40; i++) expect(await guardToolCall(ctx, 'list_projects', {})).toEqual({ block: false });
    expect(await guardToolCall(ctx, 'list_projects', {})).toEqual({ block: true, reason: STEP_LIMIT_REASON });
    expect(statuses).toEqual([['error', STEP_LIMIT_STATUS]]);
  });

  it('blocks a call more than 30 minutes after the prompt began', async () => {
    const at = (ms: number) => context({ now: () => ms }).ctx;
    expect(await guardToolCall(at(30 * 60_000), 'list_projects', {})).toEqual({ block: false });
    const late = context({ now: () => 30 * 60_000 + 1000 });
    expect(await guardToolCall(late.ctx, 'list_projects', {})).toEqual({ block: true, reason: TIMEOUT_REASON });
    expect(late.statuses).toEqual([['error', TIMEOUT_STATUS]]);
  });

  it('checks in order: the step limit before the busy registry before the confirmation', async () => {
    useEditorBusyStore.getState().setBusy('cloneMany', true);
    const { ctx, confirm, statuses } = context();
    expect(await guardToolCall(ctx, 'delete_project', { projectId: 'p' })).toEqual({
      block: true,
      reason: BUSY_REASON,
    });
    expect(confirm).not.toHaveBeenCalled();
    expect(statuses).toEqual([]);
    // The agent's own entry does not block it.
    useEditorBusyStore.getState().reset();
    useEditorBusyStore.getState().hold('agent', 'run-1');
    expect(await guardToolCall(ctx, 'list_projects', {})).toEqual({ block: false });
  });

  it('asks before a gated tool and blocks on a refusal, status back to running', async () => {
    const { ctx, confirm, statuses } = context({ confirm: vi.fn(async () => false) });
    expect(await guardToolCall(ctx, 'delete_project', { projectId: 'p' })).toEqual({
      block: true,
      reason: REFUSED_REASON,
    });
    expect(confirm).toHaveBeenCalledWith('准备执行「delete_project」。\n是否允许？', ctx.signal);
    expect(statuses).toEqual([
      ['awaiting_confirm', undefined],
      ['running', undefined],
    ]);
  });

  it('skips the question only for the active task stored generation project', async () => {
    const wf = (kind: AgentWorkflow['kind'], projectId: string): AgentWorkflow => ({
      id: 'w',
      kind,
      title: '',
      status: 'paused',
      stages: [],
      overallProgress: 0,
      startedAt: 0,
      updatedAt: 0,
      resumeRequest: { projectId, workflowKind: kind },
    });
    const cases: [AgentWorkflow | undefined, string, boolean][] = [
      [wf('video_generation', 'g-1'), 'g-1', false],
      [wf('video_generation', 'g-1'), 'g-2', true],
      [wf('video_translation', 'g-1'), 'g-1', true],
      [undefined, 'g-1', true],
      [wf('video_generation', 'g-1'), '', true],
    ];
    for (const [workflow, projectId, asks] of cases) {
      const { ctx, confirm } = context({ workflow: () => workflow });
      await guardToolCall(ctx, 'generate_ai_video', { projectId, topic: 't' });
      expect(confirm.mock.calls.length, `${projectId} ${workflow?.kind}`).toBe(asks ? 1 : 0);
    }
  });

  it('withdraws an open question when the prompt ends, and starts nothing even if it was allowed', async () => {
    const controller = new AbortController();
    const { ctx } = context({ signal: controller.signal, confirm: confirmWithDialog });
    const verdict = guardToolCall(ctx, 'delete_project', { projectId: 'p' });
    await vi.waitFor(() => expect(useDialogStore.getState().type).toBe('confirm'));
    controller.abort();
    expect(await verdict).toEqual({ block: true, reason: REFUSED_REASON });
    expect(useDialogStore.getState().type).toBe('');

    // An allow that arrives as the prompt ends is no allow.
    const late = new AbortController();
    const allowed = context({
      signal: late.signal,
      confirm: async () => {
        late.abort();
        return true;
      },
    });
    expect(await guardToolCall(allowed.ctx, 'delete_project', {})).toEqual({ block: true, reason: REFUSED_REASON });
  });
});

describe('gateMessage', () => {
  it.each([
    [
      'process_video_directory',
      { dir: '/v/s1', files: ['a', 'b', 'c'], tgtLangs: ['en', 'ja'] },
      '准备执行「剧集批量翻译」。\n目录：/v/s1\n共 3 集（不含子文件夹）\n目标语种：英语、日语\n将按全部所选语种生成各集配音视频。\n是否允许？',
    ],
    [
      'process_video_directory',
      {},
      '准备执行「剧集批量翻译」。\n目录：未提供\n目标语种：未提供\n将按全部所选语种生成各集配音视频。\n是否允许？',
    ],
    [
      'process_video_project',
      { videoPath: '/v/a.mp4', srcLang: 'zh', tgtLang: 'en' },
      '准备执行「单视频翻译」。\n视频/项目：/v/a.mp4\n源语种：中文\n目标语种：英语\n将自动完成识别、翻译、配音和导出。\n是否允许？',
    ],
    [
      'generate_ai_video',
      { topic: '城市夜景' },
      '准备执行「AI 视频生成」。\n主题：城市夜景\n时长：60 秒\n将自动生成文稿、分镜、配音、画面、字幕并合成成片。\n是否允许？',
    ],
    [
      'generate_lipsync_video',
      { projectId: 'lp-1', audioPath: '/a/n.wav' },
      '准备执行「数字人对口型」。\n人脸视频/项目：lp-1\n配音方式：直接使用音频：/a/n.wav\n将生成数字人对口型视频。\n是否允许？',
    ],
    [
      'generate_lipsync_video',
      { videoPath: '/f.mp4', language: 'ko' },
      '准备执行「数字人对口型」。\n人脸视频/项目：/f.mp4\n配音方式：克隆配音 · 韩语\n将生成数字人对口型视频。\n是否允许？',
    ],
    ['export_video', { projectId: 'p', quality: 18 }, '准备执行「export_video」。\n是否允许？'],
  ])('%s', (tool, args, expected) => {
    expect(gateMessage(tool, args)).toBe(expected);
  });
});
