import { afterEach, describe, expect, it, vi } from 'vitest';
import { useDialogStore } from '../stores/dialogStore';
import { useEditorBusyStore } from '../stores/editorBusyStore';
import { confirmWithDialog } from './confirmation';
import {
  BUSY_REASON,
  gateMessage,
  guardToolCall,
  promptLimit,
  REFUSED_REASON,
  STEP_LIMIT_REASON,
  STEP_LIMIT_STATUS,
  TIMEOUT_REASON,
  TIMEOUT_STATUS,
  type GuardContext,
} from './guard';
import type { AgentWorkflow } from './types';

const GATED = new Set([
  'delete_project',
  'process_video_project',
  'generate_ai_video',
  'export_video',
  'install_agent_skill_from_github',
]);

function context(over: Partial<GuardContext> = {}) {
  const statuses: [string, string | undefined][] = [];
  const ctx: GuardContext = {
    gated: GATED,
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
  useDialogStore.setState({ type: '', message: '', refuseByDefault: false, resolve: null });
});

describe('promptLimit', () => {
  it.each([
    ['the 40th call', 40, 0, undefined],
    ['the 41st call', 41, 0, { status: STEP_LIMIT_STATUS, reason: STEP_LIMIT_REASON }],
    ['a call 30 minutes in', 1, 30 * 60_000, undefined],
    ['a call 30 minutes and a second in', 1, 30 * 60_000 + 1000, { status: TIMEOUT_STATUS, reason: TIMEOUT_REASON }],
    ['the 41st call after the time', 41, 31 * 60_000, { status: STEP_LIMIT_STATUS, reason: STEP_LIMIT_REASON }],
  ])('%s', (_name, callNumber, elapsed, expected) => {
    expect(promptLimit(callNumber, 1_000, 1_000 + elapsed)).toEqual(expected);
  });
});

describe('guardToolCall', () => {
  it('checks the busy registry before the confirmation', async () => {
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
      refused: true,
    });
    expect(confirm).toHaveBeenCalledWith('准备执行「delete_project」。\n是否允许？', ctx.signal, {
      refuseByDefault: true,
    });
    expect(statuses).toEqual([
      ['awaiting_confirm', undefined],
      ['running', undefined],
    ]);

    // Once the user has refused, nothing more is asked: a call that needs a question is refused as
    // that one was, one that needs none passes.
    const after = context({ refusedBefore: true });
    expect(await guardToolCall(after.ctx, 'export_video', { projectId: 'p' })).toEqual({
      block: true,
      reason: REFUSED_REASON,
      refused: true,
    });
    expect(await guardToolCall(after.ctx, 'list_projects', {})).toEqual({ block: false });
    expect(after.confirm).not.toHaveBeenCalled();
    expect(after.statuses).toEqual([]);
  });

  it.each([
    ['delete_project', { projectId: 'p1' }, true],
    ['install_agent_skill_from_github', { sourceUrl: 'https://github.com/o/r', skillPath: 's/SKILL.md' }, true],
    ['export_video', { projectId: 'p1' }, false],
    ['process_video_project', { videoPath: '/v/a.mp4' }, false],
  ])('%s: the question names what the call acts on; refusal first: %s', async (tool, args, refuseFirst) => {
    const describe = vi.fn(async () => [`对象：${tool}`]);
    const { ctx, confirm } = context({ describe });
    await guardToolCall(ctx, tool, args);
    expect(describe).toHaveBeenCalledWith(tool, args, ctx.signal);
    const [message, , options] = confirm.mock.calls[0];
    expect(message).toBe(gateMessage(tool, args, [`对象：${tool}`]));
    expect(message).toMatch(new RegExp(`\n对象：${tool}\n是否允许？$`));
    expect(options).toEqual({ refuseByDefault: refuseFirst });
  });

  it('a question whose target could not be read still asks, without it', async () => {
    const { ctx, confirm } = context({
      describe: async () => {
        throw new Error('offline');
      },
    });
    vi.spyOn(console, 'warn').mockImplementationOnce(() => {});
    await guardToolCall(ctx, 'delete_project', { projectId: 'p' });
    expect(confirm.mock.calls[0][0]).toBe('准备执行「delete_project」。\n是否允许？');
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
