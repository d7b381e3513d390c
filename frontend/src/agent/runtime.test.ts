import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  useAgentTaskStore,
  loadPersisted,
  AGENT_TASK_STORAGE_KEY,
  flushAgentTaskStorage,
} from '../stores/agentTaskStore';
import { useDialogStore } from '../stores/dialogStore';
import { useEditorBusyStore } from '../stores/editorBusyStore';
import { progressStrip } from '../screens/agent/agentPageLogic';
import { attachVideoText, recordAttachment } from './attachments';
import {
  CannotRunError,
  REFUSED_REASON,
  STEP_LIMIT_REASON,
  STEP_LIMIT_STATUS,
  TIMEOUT_REASON,
  TIMEOUT_STATUS,
} from './guard';
import { CUT_OFF_MARK, STREAM_CUT_TEXT, streamSilentText } from './llmClient';
import { scriptedFetch, type ScriptedTurn } from './sseStub.testkit';
import type { AgentTaskParameters, AgentTool, AgentWorkflow } from './types';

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
type AgentRuntimeDeps = import('./runtime').AgentRuntimeDeps;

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

function setup(
  turns: ScriptedTurn[],
  tools: AgentTool[],
  confirm = vi.fn(async () => true),
  more: Partial<AgentRuntimeDeps> = {},
) {
  const stub = scriptedFetch(turns);
  // The agent's status as each request leaves: the loop runs for as long as it asks the model.
  const statusAtRequest: string[] = [];
  runtime.setAgentRuntimeDeps({
    tools: () => tools,
    gated: new Set(['delete_project', 'process_video_project']),
    confirm,
    describe: async () => [],
    fetch: (input, init) => {
      statusAtRequest.push(state().status);
      return stub.fetch(input, init);
    },
    ...more,
  });
  return { ...stub, confirm, statusAtRequest };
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
  it('runs tools one at a time, returns a refusal to the model and keeps the streamed answer', async () => {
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
    expect(s.messages.find((m) => m.id === `stream-${s.currentRunId}`)?.content).toBe('好的，已保留项目。');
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

  it('a refusal stops the task: nothing more is asked, and the turn after it is the last', async () => {
    const { requests, confirm } = setup(
      [
        {
          toolCalls: [
            call('c1', 'delete_project', { projectId: 'p1' }),
            call('c2', 'process_video_project', { projectId: 'p1' }),
            call('c3', 'get_project', { projectId: 'p1' }),
          ],
        },
        { text: ['那我再试一次。'], toolCalls: [call('c4', 'delete_project', { projectId: 'p1' })] },
        { text: ['不该再问'] },
      ],
      [tool('delete_project'), tool('process_video_project'), tool('get_project')],
      vi.fn(async () => false),
    );
    await state().sendMessage('删除项目');
    // One question; the second gated call of the turn is refused unasked, the plain one runs.
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(executed).toEqual(['get_project {"projectId":"p1"}']);
    expect(requests).toHaveLength(2);
    expect(requests[1].body.messages.filter((m: { role: string }) => m.role === 'tool')).toEqual([
      { role: 'tool', tool_call_id: 'c1', content: REFUSED_REASON },
      { role: 'tool', tool_call_id: 'c2', content: REFUSED_REASON },
      { role: 'tool', tool_call_id: 'c3', content: 'get_project ok' },
    ]);
    // The refused calls stay in the record with why; the prompt ends as a pause ends it, never
    // done, whatever the model's last turn says.
    expect(state().steps.map((x) => [x.id, x.toolName, x.status, x.message])).toEqual([
      ['c1', 'delete_project', 'error', REFUSED_REASON],
      ['c2', 'process_video_project', 'error', REFUSED_REASON],
      ['c3', 'get_project', 'done', 'get_project ok'],
    ]);
    expect(state()).toMatchObject({ status: 'idle', error: undefined });
    expect(state().messages.at(-1)?.content).toBe('那我再试一次。');

    // The next prompt asks again, and its request answers the call the stopped turn made.
    const next = setup(
      [{ toolCalls: [call('c5', 'delete_project', { projectId: 'p1' })] }, { text: ['好'] }],
      [tool('delete_project')],
    );
    await state().sendMessage('确定删除');
    expect(next.confirm).toHaveBeenCalledTimes(1);
    expect(next.requests[0].body.messages).toContainEqual({
      role: 'tool',
      tool_call_id: 'c4',
      content: REFUSED_REASON,
    });
    expect(executed.at(-1)).toBe('delete_project {"projectId":"p1"}');
  });

  it('a refused prompt ends in the state a pause during its question gives, also in the task history', async () => {
    const folder: AgentTaskParameters = {
      srcLang: 'zh',
      tgtLang: 'en',
      tgtLangs: ['en'],
      asrProvider: 'a',
      translationProvider: 'deepseek',
      dubbingModel: 'qk-v01',
      speakerNum: 0,
      burnSubtitle: true,
      quality: 0,
      serviceMode: 'local',
      attachment: { kind: 'directory', path: '/v/season', files: ['/v/season/1.mp4'] },
    };
    const ended = async (stop: 'refuse' | 'pause') => {
      const { confirmWithDialog } = await import('./confirmation');
      setup(
        [{ toolCalls: [call('d1', 'delete_project', { projectId: 'p1' })] }, { text: ['已经为你删除了项目。'] }],
        [tool('delete_project')],
        confirmWithDialog as never,
      );
      const sent = state().sendMessage('删除项目', folder);
      await vi.waitFor(() => expect(useDialogStore.getState().type).toBe('confirm'));
      if (stop === 'refuse') useDialogStore.getState().resolve?.(false);
      else state().cancel();
      await sent;
      const { status, error, workflow } = state();
      state().startNewTask();
      return { status, error, workflow: workflow?.status, saved: state().tasks[0].status };
    };
    const paused = await ended('pause');
    expect(paused).toEqual({ status: 'idle', error: undefined, workflow: 'paused', saved: 'idle' });
    expect(await ended('refuse')).toEqual(paused);
    expect(executed).toEqual([]);
  });

  it('a call that could not run is not put to the user; it stays in the record and the model is told', async () => {
    const why = '技能 skills/long/SKILL.md 无法安装：invalid GitHub skill file';
    const describe = vi.fn(async (name: string) => {
      if (name === 'delete_project') throw new CannotRunError(why);
      return [];
    });
    const { requests, confirm } = setup(
      [{ toolCalls: [call('i1', 'delete_project', { projectId: 'p1' })] }, { text: ['这个技能无法安装。'] }],
      [tool('delete_project')],
      vi.fn(async () => true),
      { describe },
    );
    await state().sendMessage('安装技能');
    expect(confirm).not.toHaveBeenCalled();
    expect(executed).toEqual([]);
    expect(requests[1].body.messages.at(-1)).toEqual({ role: 'tool', tool_call_id: 'i1', content: why });
    expect(state().steps.map((x) => [x.toolName, x.status, x.message])).toEqual([['delete_project', 'error', why]]);
    expect(state().status).toBe('done');
  });

  it('a typed video path is never put to the user: the task says to attach it; attached, it runs', async () => {
    const path = '/home/u/typed.mp4';
    const imported: unknown[] = [];
    const workflow = tool('process_video_project', async (_id, args) => {
      imported.push(args.videoPath);
      return { content: [{ type: 'text', text: 'x' }], details: {} };
    });
    const typed = call('w1', 'process_video_project', { videoPath: path, srcLang: 'zh', tgtLang: 'en' });
    const { requests, confirm } = setup(
      [{ toolCalls: [typed] }, { toolCalls: [{ ...typed, id: 'w2' }] }, { text: ['不该再问'] }],
      [workflow],
    );
    await state().sendMessage(`请把 ${path} 翻译成英文`);
    expect(confirm).not.toHaveBeenCalled();
    expect(imported).toEqual([]);
    expect(requests).toHaveLength(2);
    expect(requests[1].body.messages.at(-1)).toEqual({
      role: 'tool',
      tool_call_id: 'w1',
      content: attachVideoText(path),
    });
    expect(state()).toMatchObject({ status: 'error', error: attachVideoText(path), steps: [] });

    // The same file attached with "+": the call goes through its confirmation to the workflow.
    const params: AgentTaskParameters = {
      srcLang: 'zh',
      tgtLang: 'en',
      tgtLangs: ['en'],
      asrProvider: 'a',
      translationProvider: 'deepseek',
      dubbingModel: 'qk-v01',
      speakerNum: 0,
      burnSubtitle: true,
      quality: 0,
      serviceMode: 'local',
      attachment: { kind: 'video', path, files: [path] },
    };
    const again = setup([{ toolCalls: [call('w3', 'process_video_project', {})] }, { text: ['好'] }], [workflow]);
    await state().sendMessage('重试', params);
    expect(again.confirm).toHaveBeenCalledTimes(1);
    expect(imported).toEqual([path]);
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

  it.each([
    ['finishes', () => ({ outputPath: '/o/out.mp4', stages: [] }), 'done', '成品已导出：/o/out.mp4'],
    [
      'fails',
      () => {
        throw new Error('导出失败');
      },
      'error',
      '导出失败',
    ],
  ])(
    'a resume that %s ends the step that ran the workflow, and the strip with it',
    async (_n, run, status, message) => {
      setup([{ text: ['x'] }], []);
      useAgentTaskStore.setState({
        activeTaskId: 't1',
        workflow: { ...stored('video_translation'), currentStageId: 'export' },
        steps: [
          { id: 'c0', toolName: 'get_ai_server_status', status: 'done', startedAt: 1, message: 'ok' },
          // Stopped by a pause, or running when the page went away.
          {
            id: 'c1',
            toolName: 'process_video_project',
            status: 'error',
            startedAt: 1,
            runId: 'run-7',
            message: '已停止等待',
          },
        ],
      });
      workflows.runVideoTranslationWorkflow.mockImplementationOnce(async () => ({
        runId: 'run-7',
        projectId: 'p1',
        childProjectId: 'p1-en',
        tgtLang: 'en',
        exportTaskId: 'e',
        ...run(),
      }));
      await state().retryCurrentStage();
      const s = state();
      expect(s.steps.map((x) => [x.id, x.status, x.message])).toEqual([
        ['c0', 'done', 'ok'],
        ['c1', status, message],
      ]);
      if (status === 'done') expect(progressStrip(s.status, s.error, s.workflow, s.steps)).toBeNull();
    },
  );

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

describe('a model that does not stop', () => {
  type Call = NonNullable<ScriptedTurn['toolCalls']>[number];
  // `turns` turns of tool calls, then a text that a stopped prompt never asks for.
  const looping = (turns: number, perTurn: number, make: (i: number) => Call): ScriptedTurn[] => {
    let i = 0;
    const out: ScriptedTurn[] = [];
    for (let t = 0; t < turns; t++) out.push({ toolCalls: Array.from({ length: perTurn }, () => make(++i)) });
    return [...out, { text: ['终于停了'] }];
  };
  const project = (i: number) => call(`c${i}`, 'get_project', { projectId: 'p1' });

  it.each([
    ['a tool', 1, project, 42, 40],
    ['an unknown tool', 1, (i: number) => call(`c${i}`, 'no_such_tool', {}), 42, 0],
    [
      'a tool with malformed arguments',
      1,
      (i: number) => ({ id: `c${i}`, name: 'get_project', arguments: ['{"pro'] }),
      42,
      0,
    ],
    ['three tools a turn', 3, project, 15, 40],
  ])(
    'calling %s is stopped: every call counts, one request after the limit, then none',
    async (_name, perTurn, make, requestCount, ran) => {
      const { requests, statusAtRequest } = setup(looping(100, perTurn, make), [tool('get_project')]);
      await state().sendMessage('一直查');
      expect(requests).toHaveLength(requestCount);
      expect(executed).toHaveLength(ran);
      // The one request after the limit carries the blocked call's reason.
      expect(requests.at(-1)!.body.messages.at(-1)).toMatchObject({ role: 'tool', content: STEP_LIMIT_REASON });
      // Busy while it asked the model; the limit's text once the loop has ended.
      expect(statusAtRequest.filter((x) => x !== 'planning' && x !== 'running')).toEqual([]);
      expect(state()).toMatchObject({ status: 'error', error: STEP_LIMIT_STATUS });
      expect(useEditorBusyStore.getState().busy.agent).toBe(false);

      // The conversation stays valid: the next prompt answers every call the model made.
      const next = setup([{ text: ['好'] }], []);
      await state().sendMessage('停下');
      const messages: { role: string; tool_call_id?: string; tool_calls?: { id: string }[] }[] =
        next.requests[0].body.messages;
      const answered = new Set(messages.filter((m) => m.role === 'tool').map((m) => m.tool_call_id));
      expect(messages.flatMap((m) => m.tool_calls ?? []).filter((c) => !answered.has(c.id))).toEqual([]);
      expect(state().status).toBe('done');
    },
  );

  it('a call after 30 minutes is blocked, the model is told once and its next call ends the prompt', async () => {
    let clock = 1_000;
    const slow = tool('get_project', async () => {
      clock += 31 * 60_000;
      return { content: [{ type: 'text', text: 'ok' }], details: {} };
    });
    const { requests, statusAtRequest } = setup(looping(10, 1, project), [slow], undefined, { now: () => clock });
    await state().sendMessage('慢慢查');
    expect(requests).toHaveLength(3);
    expect(requests[2].body.messages.at(-1)).toMatchObject({ role: 'tool', content: TIMEOUT_REASON });
    expect(statusAtRequest).toEqual(['planning', 'running', 'running']);
    expect(state()).toMatchObject({ status: 'error', error: TIMEOUT_STATUS });
  });

  it('a partial result is reported once the loop has ended; until then the agent is busy', async () => {
    const partial = tool('process_video_directory', async () => ({
      content: [{ type: 'text', text: '1 个成功，1 个失败' }],
      details: {
        status: 'partial',
        message: '1 个成功，1 个失败',
        artifacts: [{ name: 'a.mp4', outputPath: '/o/a.mp4' }],
      },
    }));
    const { statusAtRequest } = setup(
      [{ toolCalls: [call('s1', 'process_video_directory', {})] }, { text: ['部分完成'] }],
      [partial],
    );
    await state().sendMessage('处理剧集');
    expect(statusAtRequest).toEqual(['planning', 'running']);
    expect(state()).toMatchObject({ status: 'error', error: '1 个成功，1 个失败' });
  });
});

describe('an answer that does not end', () => {
  const SILENCE_MS = 20;
  it.each([
    ['cut off', { text: ['先看', '项目'], cut: true }, STREAM_CUT_TEXT, '先看项目'],
    [
      'cut off inside a tool call',
      { text: ['删除。'], toolCalls: [call('d1', 'delete_project', { projectId: 'p1' })], cut: true },
      STREAM_CUT_TEXT,
      '删除。',
    ],
    ['silent after its first words', { text: ['先看'], stall: true }, streamSilentText(SILENCE_MS), '先看'],
    ["ended by the provider's error event", { text: ['先看', '项目'], errorEvent: '余额不足' }, '余额不足', '先看项目'],
    ['silent from the start', { hang: true }, streamSilentText(SILENCE_MS), undefined],
  ] as [string, ScriptedTurn, string, string | undefined][])(
    'an answer %s is a model error, the text kept and marked',
    async (_name, turn, error, partial) => {
      const { requests } = setup([turn, { text: ['不该再问'] }], [tool('delete_project')], undefined, {
        streamSilenceMs: SILENCE_MS,
      });
      await state().sendMessage('看看');
      const s = state();
      expect(s).toMatchObject({ status: 'error', error });
      const shown = s.messages.find((m) => m.id === `stream-${s.currentRunId}`)?.content;
      expect(shown).toBe(partial === undefined ? undefined : `${partial}\n\n${CUT_OFF_MARK}`);
      // A half-received call never runs, and nothing more is asked.
      expect(executed).toEqual([]);
      expect(requests).toHaveLength(1);
      expect(useEditorBusyStore.getState().busy.agent).toBe(false);
    },
  );

  it('a pause while the answer is silent ends idle, not as a model error, the answer marked as cut', async () => {
    setup([{ text: ['先看'], stall: true }], []);
    const sent = state().sendMessage('看看');
    await vi.waitFor(() => expect(state().messages.some((m) => m.content === '先看')).toBe(true));
    state().cancel();
    await sent;
    expect(state()).toMatchObject({ status: 'idle', error: undefined });
    expect(state().messages.at(-1)?.content).toBe(`先看\n\n${CUT_OFF_MARK}`);
  });

  it.each(['beforeunload', 'pagehide'])(
    'an answer the page leaves while it streams is stored marked as cut (%s)',
    async (event) => {
      setup([{ text: ['先看', '项目'], stall: true }], []);
      const sent = state().sendMessage('看看');
      await vi.waitFor(() => expect(state().messages.at(-1)?.content).toBe('先看项目'));
      window.dispatchEvent(new Event(event));
      const saved = JSON.parse(localStorage.getItem(AGENT_TASK_STORAGE_KEY)!);
      const reopened = loadPersisted(saved.state);
      expect(reopened.messages!.at(-1)?.content).toBe(`先看项目\n\n${CUT_OFF_MARK}`);
      state().cancel();
      await sent;
    },
  );

  it.each(['beforeunload', 'pagehide'])(
    'a page left before the first words (%s) ends the prompt as a pause, not as a connection error',
    async (event) => {
      // As a browser does, the leaving page fails the request whose answer has not begun.
      const gone = new Promise<never>((_, reject) =>
        window.addEventListener(event, () => setTimeout(() => reject(new TypeError('Failed to fetch'))), {
          once: true,
        }),
      );
      gone.catch(() => {});
      setup([{ text: ['x'] }], [], undefined, { fetch: () => gone });
      const sent = state().sendMessage('看看');
      await vi.waitFor(() => expect(state().status).toBe('planning'));
      window.dispatchEvent(new Event(event));
      await sent;
      expect(state()).toMatchObject({ status: 'idle', error: undefined });
      flushAgentTaskStorage();
      const saved = loadPersisted(JSON.parse(localStorage.getItem(AGENT_TASK_STORAGE_KEY)!).state);
      expect(saved).toMatchObject({ status: 'idle', error: undefined });
    },
  );
});

describe('what the task keeps', () => {
  const TOKEN = 'proxy-token-0123456789abcdef';
  const LEAK = `导出失败：GET https://cdn.example.com/v.mp4?key=sk-live-999&lang=en 403 (${TOKEN})`;

  it('a stage error is scrubbed before it is stored or reaches the next system prompt', async () => {
    const failing = tool('process_video_project', async (_id, _args, _signal, onUpdate) => {
      onUpdate({
        content: [{ type: 'text', text: '' }],
        details: {
          runId: 'r5',
          message: LEAK,
          stage: 'export',
          workflowStages: [
            { id: 'export', label: 'export', status: 'error', progress: 10, message: LEAK, error: LEAK },
          ],
          resumeRequest: { projectId: 'p1', workflowKind: 'video_translation' },
        },
      });
      throw new Error(LEAK);
    });
    setup([{ toolCalls: [call('w1', 'process_video_project', {})] }, { text: ['失败了'] }], [failing]);
    await state().sendMessage('翻译');
    const stage = state().workflow!.stages.find((x) => x.id === 'export')!;
    for (const text of [stage.message, stage.error, state().steps[0].message]) {
      expect(text).toContain('v.mp4?key=***&lang=en 403 (***)');
    }

    runtime.resetAgentRuntime();
    const fresh = setup([{ text: ['好'] }], []);
    await state().sendMessage('现在怎样');
    const system = fresh.requests[0].body.messages[0].content as string;
    expect(system).toContain('# Persisted task context');
    expect(system).toContain('key=***');
    flushAgentTaskStorage();
    for (const text of [system, localStorage.getItem(AGENT_TASK_STORAGE_KEY)!]) {
      expect(text).not.toContain('sk-live-999');
      expect(text).not.toContain(TOKEN);
    }
  });

  it("a tool's answer is scrubbed before its first line is cut, so the cut cannot leave part of a secret", async () => {
    const address = 'https://bob:hunter2@git.example.com/r.git';
    // The first line's cut falls inside the password.
    const head = `克隆失败：${'x'.repeat(180 - '克隆失败：'.length - 'https://bob:hunt'.length)}`;
    const answering = tool('get_project', async () => ({
      content: [{ type: 'text', text: `${head}${address}\nsecond line` }],
      details: {},
    }));
    setup([{ toolCalls: [call('c1', 'get_project', {})] }, { text: ['好'] }], [answering]);
    await state().sendMessage('看看');
    const message = state().steps[0].message!;
    expect(message.startsWith(`${head}https://bob:***@`)).toBe(true);
    expect(Array.from(message)).toHaveLength(180);
    expect(message).not.toContain('hunt');
  });

  it("a provider's refusal quoting the key shows and keeps it hidden", async () => {
    const key = 'sk-live-9f8e7d6c5b4a3210';
    setup(
      [
        {
          status: 401,
          errorMessage: `Incorrect API key provided: ${key}. You can find your API key at https://platform.openai.com/account/api-keys.`,
        },
      ],
      [],
    );
    await state().sendMessage('你好');
    expect(state().error).toBe(
      '401 Incorrect API key provided: ***. You can find your API key at https://platform.openai.com/account/api-keys.',
    );
    flushAgentTaskStorage();
    expect(localStorage.getItem(AGENT_TASK_STORAGE_KEY)).not.toContain(key);
  });

  const stored: AgentWorkflow = {
    id: 'run-7',
    kind: 'video_translation',
    title: 't',
    status: 'error',
    stages: [],
    overallProgress: 80,
    startedAt: 1,
    updatedAt: 2,
    resumeRequest: { runId: 'run-7', projectId: 'm1', exportTaskId: 'exp-7', workflowKind: 'video_translation' },
  };
  it.each([
    ["continues the task's own project", { projectId: 'm1' }, { runId: 'run-7', exportTaskId: 'exp-7' }],
    ['names another project', { projectId: 'other' }, {}],
    ['imports a new video', { videoPath: '/v/b.mp4' }, {}],
  ])(
    'a one-video call that %s takes its run and export task from the task, never from the model',
    async (_name, args, expected) => {
      const seen: Record<string, unknown>[] = [];
      const workflow = tool('process_video_project', async (_id, a) => {
        seen.push(a);
        return { content: [{ type: 'text', text: 'x' }], details: {} };
      });
      recordAttachment('video', '/v/b.mp4');
      const modelArgs = { ...args, runId: 'model-run', exportTaskId: 'foreign-export' };
      setup([{ toolCalls: [call('w1', 'process_video_project', modelArgs)] }, { text: ['x'] }], [workflow]);
      useAgentTaskStore.setState({ workflow: stored });
      await state().sendMessage('导出');
      expect(seen).toHaveLength(1);
      const { runId, exportTaskId } = seen[0];
      expect({ runId, exportTaskId }).toEqual({ runId: undefined, exportTaskId: undefined, ...expected });
    },
  );
});
