import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  useAgentTaskStore,
  loadPersisted,
  AGENT_TASK_STORAGE_KEY,
  flushAgentTaskStorage,
} from '../stores/agentTaskStore';
import { useDialogStore } from '../stores/dialogStore';
import { useEditorBusyStore } from '../stores/editorBusyStore';
import { scriptedFetch, type ScriptedTurn } from './sseStub.testkit';
import type { AgentTool, AgentWorkflow } from './types';

const bridge = vi.hoisted(() => ({
  ready: true,
  llm: [{ provider: 'deepseek', api_key: '***abcd' }] as Record<string, string>[],
  skills: [] as { id: string; name: string; description: string }[],
  hold: null as Promise<void> | null,
}));

vi.mock('../bridge', () => ({
  CheckAIServiceReady: async () => {
    await bridge.hold;
    return bridge.ready;
  },
  GetAIServiceConfigList: async () => ({ translation_llm: bridge.llm }),
}));
vi.mock('../bridge/agentMethods', () => ({
  GetAgentProxyPort: async () => 4567,
  GetAgentProxyToken: async () => 'proxy-token-0123456789abcdef',
  ListEnabledAgentSkills: async () => bridge.skills,
}));
const workflows = vi.hoisted(() => ({
  runVideoTranslationWorkflow: vi.fn(),
  runSeriesWorkflow: vi.fn(),
  runLipSyncWorkflow: vi.fn(),
  runVideoGenerationWorkflow: vi.fn(),
}));
vi.mock('./workflows', () => workflows);
vi.mock('./tools', () => ({ createAgentTools: () => [], GATED_TOOL_NAMES: new Set() }));

const runtime = await import('./runtime');

const executed: string[] = [];
function tool(name: string, run?: AgentTool['execute']): AgentTool {
  return {
    name,
    label: name,
    description: name,
    parameters: { type: 'object', properties: {} },
    execute:
      run ??
      (async (_id, args) => {
        executed.push(`${name} ${JSON.stringify(args)}`);
        return { content: [{ type: 'text', text: `${name} ok` }], details: {} };
      }),
  };
}

const call = (id: string, name: string, args: object) => ({ id, name, arguments: [JSON.stringify(args)] });

function setup(turns: ScriptedTurn[], tools: AgentTool[], confirm = vi.fn(async () => true)) {
  const stub = scriptedFetch(turns);
  runtime.setAgentRuntimeDeps({
    tools: () => tools,
    gated: new Set(['delete_project', 'process_video_project']),
    confirm,
    fetch: stub.fetch,
  });
  return { ...stub, confirm };
}

const state = () => useAgentTaskStore.getState();

beforeEach(() => {
  localStorage.clear();
  executed.length = 0;
  bridge.ready = true;
  bridge.llm = [{ provider: 'deepseek', api_key: '***abcd' }];
  bridge.skills = [];
  bridge.hold = null;
  runtime.resetAgentRuntime();
  useAgentTaskStore.setState(loadPersisted(undefined));
  useEditorBusyStore.getState().reset();
});

afterEach(() => useDialogStore.setState({ type: '', message: '', resolve: null }));

describe('sendAgentMessage', () => {
  it('runs tools one at a time, returns a refusal to the model and ends done with the streamed answer', async () => {
    const { requests, confirm } = setup(
      [
        {
          text: ['先看项目。'],
          toolCalls: [
            call('c1', 'get_project', { projectId: 'p1' }),
            call('c2', 'delete_project', { projectId: 'p1' }),
          ],
        },
        { text: ['好的，', '已保留项目。'] },
      ],
      [tool('get_project'), tool('delete_project')],
      vi.fn(async () => false),
    );
    bridge.skills = [{ id: 'sk-1', name: '剪辑', description: '短视频' }];
    await state().sendMessage('删除项目 /home/me/videos/a.mp4');

    expect(executed).toEqual(['get_project {"projectId":"p1"}']);
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(requests).toHaveLength(2);
    const [first, second] = requests;
    expect(first.headers.authorization).toBe('Bearer proxy-token-0123456789abcdef');
    expect(first.body.model).toBe('deepseek-flash');
    const system = first.body.messages[0].content as string;
    expect(system).toContain('# Available skills\n');
    expect(system).toContain('- sk-1: 剪辑 - 短视频');
    expect(system).toContain('Last user request: 删除项目 [file:a.mp4]');
    const toolAnswers = second.body.messages.filter((m: { role: string }) => m.role === 'tool');
    expect(toolAnswers).toEqual([
      { role: 'tool', tool_call_id: 'c1', content: 'get_project ok' },
      { role: 'tool', tool_call_id: 'c2', content: '用户拒绝了该敏感操作' },
    ]);

    const s = state();
    expect(s.status).toBe('done');
    expect(s.messages.find((m) => m.id === `stream-${s.currentRunId}`)?.content).toBe('好的，已保留项目。');
    expect(s.steps.map((x) => [x.id, x.toolName, x.status, x.message])).toEqual([
      ['c1', 'get_project', 'done', 'get_project ok'],
    ]);
    expect(useEditorBusyStore.getState().busy.agent).toBe(false);
    // Neither the token nor a key is stored.
    flushAgentTaskStorage();
    expect(localStorage.getItem(AGENT_TASK_STORAGE_KEY)).toContain('删除项目');
    expect(localStorage.getItem(AGENT_TASK_STORAGE_KEY)).not.toContain('proxy-token');

    // The next prompt continues the same conversation; another model starts a new one.
    setup([{ text: ['嗯'] }], []);
    await state().sendMessage('还有吗');
    bridge.llm = [{ provider: 'kimi', api_key: 'k' }];
    const fresh = setup([{ text: ['新对话'] }], []);
    await state().sendMessage('换了模型');
    expect(fresh.requests[0].body.model).toBe('moonshot-v1-8k');
    expect(fresh.requests[0].body.messages.map((m: { role: string }) => m.role)).toEqual(['system', 'user']);
  });

  it.each([
    ['the server is down', () => (bridge.ready = false), '视频智能翻译服务未启动，请先在功能中心启动翻译服务。'],
    [
      'no usable model',
      () => (bridge.llm = [{ provider: 'deepseek', api_key: '' }]),
      '大模型翻译未配置：请在全局设置的“AI 服务商配置 → 大模型翻译”中完成配置',
    ],
  ])('fails before any model call when %s', async (_name, arrange, text) => {
    const { requests } = setup([{ text: ['x'] }], []);
    arrange();
    await state().sendMessage('你好');
    expect(requests).toHaveLength(0);
    expect(state()).toMatchObject({ status: 'error', error: text });
  });

  it('a pause while the prompt is still being prepared sends nothing to the model', async () => {
    const { requests } = setup([{ text: ['x'] }], []);
    let release = () => {};
    bridge.hold = new Promise<void>((r) => (release = r));
    const sent = state().sendMessage('你好');
    await vi.waitFor(() => expect(state().status).toBe('running'));
    state().cancel();
    release();
    await sent;
    expect(requests).toHaveLength(0);
    expect(state().status).toBe('idle');
  });

  it('puts a provider error into the status', async () => {
    setup([{ status: 429, errorMessage: 'Rate limit reached' }], []);
    await state().sendMessage('你好');
    expect(state()).toMatchObject({ status: 'error', error: '429 Rate limit reached' });
  });

  it('a fixed workflow that produced nothing ends in error; one with an artifact ends done', async () => {
    const noFile = tool('process_video_project', async () => ({
      content: [{ type: 'text', text: 'no' }],
      details: {},
    }));
    setup([{ toolCalls: [call('w1', 'process_video_project', {})] }, { text: ['完成'] }], [noFile]);
    await state().sendMessage('翻译');
    expect(state()).toMatchObject({ status: 'error', error: '任务尚未生成可检查的成品，请从失败阶段继续' });

    const stages = [{ id: 'export', label: 'export', status: 'done', progress: 100 }];
    const withFile = tool('process_video_project', async (_id, _args, _signal, onUpdate) => {
      onUpdate({
        content: [{ type: 'text', text: '' }],
        details: {
          runId: 'r9',
          workflowStages: [{ ...stages[0], status: 'running', progress: 10 }],
          stage: 'export',
          overallProgress: 90,
          resumeRequest: { projectId: 'p1', workflowKind: 'video_translation' },
        },
      });
      return {
        content: [{ type: 'text', text: '完整视频工作流已完成，成品路径：/o/a.mp4' }],
        details: {
          runId: 'r9',
          workflowStages: stages,
          stage: 'completed',
          progress: 100,
          artifacts: [{ name: 'a.mp4', outputPath: '/o/a.mp4' }],
        },
      } as never;
    });
    runtime.resetAgentRuntime();
    setup([{ toolCalls: [call('w2', 'process_video_project', {})] }, { text: ['完成'] }], [withFile]);
    await state().sendMessage('再来');
    const s = state();
    expect([s.status, s.error]).toEqual(['done', undefined]);
    expect(s.workflow).toMatchObject({
      id: 'r9',
      status: 'done',
      overallProgress: 100,
      resumeRequest: { projectId: 'p1' },
    });
    expect(s.messages.find((m) => m.id === 'files-w2')?.artifacts).toEqual([{ name: 'a.mp4', outputPath: '/o/a.mp4' }]);
  });

  it('a pause while the confirmation is open answers it as a refusal and starts nothing', async () => {
    const { confirmWithDialog } = await import('./confirmation');
    setup(
      [{ toolCalls: [call('d1', 'delete_project', { projectId: 'p1' })] }, { text: ['x'] }],
      [tool('delete_project')],
      confirmWithDialog as never,
    );
    const sent = state().sendMessage('删除');
    await vi.waitFor(() => expect(useDialogStore.getState().type).toBe('confirm'));
    expect(state().status).toBe('awaiting_confirm');
    state().cancel();
    await sent;
    expect(useDialogStore.getState().type).toBe('');
    expect(executed).toEqual([]);
    expect(state().status).toBe('idle');
  });
  it('switching to another task stops the run and writes nothing into the task now shown', async () => {
    const other = {
      id: 'other',
      title: '旧任务',
      status: 'done' as const,
      messages: [],
      steps: [],
      createdAt: 1,
      updatedAt: 1,
    };
    useAgentTaskStore.setState({ tasks: [other] });
    let started = false;
    const slow = tool('process_video_project', (_id, _args, signal) => {
      started = true;
      return new Promise((_r, reject) => signal.addEventListener('abort', () => reject(new Error('已停止等待'))));
    });
    setup([{ toolCalls: [call('w1', 'process_video_project', {})] }, { text: ['x'] }], [slow]);
    const sent = state().sendMessage('翻译');
    await vi.waitFor(() => expect(started).toBe(true));
    state().selectTask('other');
    await sent;
    expect(state()).toMatchObject({ activeTaskId: 'other', status: 'done', steps: [], messages: [] });
    expect(useEditorBusyStore.getState().busy.agent).toBe(false);
  });
});

describe('continuing a stored task', () => {
  const stored = (kind: AgentWorkflow['kind']): AgentWorkflow => ({
    id: 'run-7',
    kind,
    title: 't',
    status: 'paused',
    currentStageId: 'translation',
    stages: [{ id: 'translation', label: 'translation', status: 'paused', progress: 10 }],
    overallProgress: 50,
    startedAt: 1,
    updatedAt: 2,
    resumeRequest: { runId: 'run-7', projectId: 'p1', tgtLang: 'en', workflowKind: kind },
  });

  it('"继续" resumes the one-video workflow without a model request and never imports again', async () => {
    const { requests } = setup([{ text: ['x'] }], []);
    useAgentTaskStore.setState({ activeTaskId: 't1', workflow: stored('video_translation') });
    workflows.runVideoTranslationWorkflow.mockImplementation(async (req: Record<string, unknown>) => {
      expect(useEditorBusyStore.getState().busy.agent).toBe('run-7');
      return {
        runId: 'run-7',
        projectId: 'p1',
        childProjectId: 'p1-en',
        tgtLang: 'en',
        outputPath: '/o/out.mp4',
        exportTaskId: 'e',
        stages: [],
        req,
      };
    });
    await state().sendMessage('继续');
    expect(requests).toHaveLength(0);
    const req = workflows.runVideoTranslationWorkflow.mock.calls[0][0];
    expect(req).toMatchObject({ runId: 'run-7', projectId: 'p1' });
    expect(req).not.toHaveProperty('videoPath');
    const s = state();
    expect(s.status).toBe('done');
    expect(s.workflow!.status).toBe('done');
    expect(s.workflow!.stages.find((x) => x.id === 'export')).toMatchObject({
      status: 'done',
      message: '成品已导出：/o/out.mp4',
      navigationTarget: { view: 'translation', projectId: 'p1-en', lang: 'en', panel: 'export' },
    });
    expect(s.messages.find((m) => m.id === 'resume-run-7')?.content).toBe('已从中断阶段继续并完成导出：\n/o/out.mp4');
    expect(s.messages.find((m) => m.id === 'files-resume-run-7')?.artifacts).toEqual([
      { name: 'out.mp4', outputPath: '/o/out.mp4' },
    ]);
    expect(useEditorBusyStore.getState().busy.agent).toBe(false);
  });

  it.each([
    [
      'lipsync',
      'runLipSyncWorkflow',
      {
        projectId: 'p1',
        outputPath: '/o/lip.mp4',
        stages: [{ id: 'render', label: 'render', status: 'done', progress: 100 }],
        navigationTarget: { view: 'lipsync', projectId: 'p1' },
      },
      '对口型视频已生成：\n/o/lip.mp4',
      ['render', { status: 'done', navigationTarget: { view: 'lipsync', projectId: 'p1' } }],
    ],
    [
      'video_generation',
      'runVideoGenerationWorkflow',
      { runId: 'run-7', projectId: 'g1', outputPath: '/o/gen.mp4', stages: [] },
      '已继续并完成 AI 视频生成：\n/o/gen.mp4',
      [
        'compose',
        {
          status: 'done',
          progress: 100,
          message: 'AI 视频已生成：/o/gen.mp4',
          navigationTarget: { view: 'video-generation', projectId: 'g1' },
        },
      ],
    ],
  ] as const)('resumes a %s workflow with only its project', async (kind, fn, result, text, [stageId, stageFields]) => {
    setup([{ text: ['x'] }], []);
    useAgentTaskStore.setState({ activeTaskId: 't1', workflow: stored(kind) });
    workflows[fn].mockResolvedValueOnce(result);
    await state().retryCurrentStage();
    expect(workflows[fn].mock.calls.at(-1)![0]).toEqual({ runId: 'run-7', projectId: 'p1' });
    const s = state();
    expect(s).toMatchObject({ status: 'done', workflow: { status: 'done', overallProgress: 100 } });
    expect(s.workflow!.stages.find((x) => x.id === stageId)).toMatchObject(stageFields);
    expect(s.messages.find((m) => m.id === 'resume-run-7')?.content).toBe(text);
    expect(s.messages.find((m) => m.id === 'files-resume-run-7')?.artifacts).toEqual([
      { name: result.outputPath.slice(3), outputPath: result.outputPath },
    ]);
  });

  it('a paused resume leaves the workflow paused; a failure is reported as a retry failure', async () => {
    setup([{ text: ['x'] }], []);
    useAgentTaskStore.setState({ activeTaskId: 't1', workflow: stored('series') });
    workflows.runSeriesWorkflow.mockImplementation(
      (_req: unknown, signal: AbortSignal) =>
        new Promise((_r, reject) => signal.addEventListener('abort', () => reject(new Error('已停止等待')))),
    );
    const retry = state().retryCurrentStage();
    await vi.waitFor(() => expect(workflows.runSeriesWorkflow).toHaveBeenCalled());
    state().cancel();
    await retry;
    expect(state()).toMatchObject({ status: 'idle', retryingStageId: undefined });
    expect(state().workflow!.status).toBe('paused');

    workflows.runSeriesWorkflow.mockRejectedValueOnce(new Error('剧集处理未完成，请检查分集状态'));
    await state().retryCurrentStage();
    expect(state()).toMatchObject({ status: 'error', error: '重试失败：剧集处理未完成，请检查分集状态' });
    expect(state().workflow!.status).toBe('error');
  });
});
