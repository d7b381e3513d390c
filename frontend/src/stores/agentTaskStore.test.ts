import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { AgentMessage, AgentStep, AgentWorkflow } from '../agent/types';
import {
  AGENT_TASK_STORAGE_KEY,
  artifactsIntoMessages,
  flushAgentTaskStorage,
  loadPersisted,
  useAgentTaskStore,
} from './agentTaskStore';

vi.mock('../agent/runtime', () => ({
  sendAgentMessage: vi.fn(async () => {}),
  cancelAgent: vi.fn(),
  resetAgentRuntime: vi.fn(),
  retryAgentWorkflow: vi.fn(async () => {}),
}));

const msg = (id: string, timestamp: number, over: Partial<AgentMessage> = {}): AgentMessage => ({
  id,
  role: 'user',
  content: `m${id}`,
  timestamp,
  ...over,
});

const workflow = (over: Partial<AgentWorkflow> = {}): AgentWorkflow => ({
  id: 'wf-1',
  kind: 'video_translation',
  title: '视频翻译与配音',
  status: 'running',
  stages: [
    { id: 'analysis', label: 'analysis', status: 'done', progress: 100 },
    { id: 'translation', label: 'translation', status: 'running', progress: 40 },
  ],
  overallProgress: 50,
  startedAt: 1,
  updatedAt: 2,
  ...over,
});

const stored = () => {
  flushAgentTaskStorage();
  return JSON.parse(localStorage.getItem(AGENT_TASK_STORAGE_KEY) ?? 'null');
};

beforeEach(() => {
  localStorage.clear();
  useAgentTaskStore.setState(loadPersisted(undefined));
});

describe('loading stored tasks', () => {
  it('type-checks every field, drops what is malformed and brings running work back paused', () => {
    const state = loadPersisted({
      activeTaskId: 't1',
      draftInput: 42,
      tasks: [
        {
          id: 't1',
          title: '   ',
          status: 'awaiting_confirm',
          createdAt: 5,
          updatedAt: 10,
          messages: [
            msg('1', 1, { content: '  翻译\n\n这个   视频 ' }),
            { id: 2, role: 'user', content: 'x', timestamp: 1 } as never,
            { id: '3', role: 'robot', content: 'x', timestamp: 1 },
            { id: '4', role: 'user', content: null, timestamp: 1 },
            { id: '5', role: 'user', content: 'x', timestamp: 'now' },
            msg('6', 6, {
              role: 'assistant',
              artifacts: [{ name: 'a' }, { name: 'b', outputPath: '/o/b.mp4' }] as never,
            }),
          ],
          steps: [
            {
              id: 's1',
              toolName: 'get_project',
              status: 'running',
              startedAt: 1,
              progress: '50',
              navigationTarget: { view: 'x' },
            } as never,
            { id: 's2', status: 'done' },
            { toolName: 'x' },
          ],
          workflow: workflow({
            resumeRequest: {
              projectId: 'p1',
              videoPath: '/v/a.mp4',
              apiKey: 'sk-x',
              speakerNum: '2',
              tgtLangs: ['en', 3],
            } as never,
          }),
        },
        { id: '', messages: [] },
        'junk',
        { id: 't2', title: 'older', status: 'done', messages: 'none', updatedAt: 3 },
      ],
    });
    expect(state.draftInput).toBe('');
    expect(state.tasks!.map((t) => t.id)).toEqual(['t1', 't2']);
    const t1 = state.tasks![0];
    expect(t1.title).toBe('翻译 这个 视频');
    expect(t1.status).toBe('idle');
    expect(t1.messages.map((m) => m.id)).toEqual(['1', '6']);
    expect(t1.messages[1].artifacts).toEqual([{ name: 'b', outputPath: '/o/b.mp4' }]);
    // A step that was running when the page went away is stopped, as a pause stops it.
    expect(t1.steps).toEqual([
      { id: 's1', toolName: 'get_project', status: 'error', startedAt: 1, message: '已停止等待' },
    ]);
    expect(t1.workflow!.status).toBe('paused');
    expect(t1.workflow!.stages[1]).toMatchObject({ status: 'paused', message: '应用已重新打开，可从此阶段继续' });
    // Only the allowed resume keys, each of its type: no path, no key.
    expect(t1.workflow!.resumeRequest).toEqual({ projectId: 'p1' });
    // The active task is restored into the live fields.
    expect(state.activeTaskId).toBe('t1');
    expect(state.status).toBe('idle');
    expect(state.messages).toHaveLength(2);
    expect(state.workflow!.id).toBe('wf-1');
    expect(state.tasks![1]).toMatchObject({ id: 't2', title: 'older', status: 'done', messages: [] });
  });

  it('keeps the newest 20 tasks, 40 messages of 4000 characters and 40 steps each', () => {
    const many = Array.from({ length: 25 }, (_, i) => ({
      id: `t${i}`,
      title: `t${i}`,
      status: 'done',
      updatedAt: i,
      messages: Array.from({ length: 45 }, (_, k) => msg(`${k}`, k, { content: 'x'.repeat(4100) })),
      steps: Array.from({ length: 45 }, (_, k): AgentStep => ({
        id: `s${k}`,
        toolName: 't',
        status: 'done',
        startedAt: k,
      })),
    }));
    const state = loadPersisted({ tasks: many, activeTaskId: 'missing' });
    expect(state.tasks!.map((t) => t.id)).toEqual(Array.from({ length: 20 }, (_, i) => `t${24 - i}`));
    expect(state.tasks![0].messages).toHaveLength(40);
    expect(state.tasks![0].messages[0].id).toBe('5');
    expect(state.tasks![0].messages[0].content).toHaveLength(4000);
    expect(state.tasks![0].steps[0].id).toBe('s5');
    expect(state.activeTaskId).toBe('');
    expect(state.status).toBe('idle');
  });

  it('turns the older single-task form into one task, the error from a stage when none is stored', () => {
    const state = loadPersisted({
      status: 'running',
      messages: [msg('1', 1)],
      workflow: workflow({
        status: 'error',
        stages: [{ id: 'dubbing', label: 'd', status: 'error', progress: 3, error: '配音失败' }],
      }),
    });
    expect(state.tasks!.map((t) => t.id)).toEqual(['wf-1']);
    expect(state.activeTaskId).toBe('wf-1');
    expect(state.error).toBe('配音失败');
    const legacy = loadPersisted({ messages: [msg('1', 1)] });
    expect(legacy.activeTaskId).toMatch(/^legacy-\d+$/);
  });
  it('reads any stored value without throwing and hands out only well-typed tasks', () => {
    // Values of every JSON type, placed where the stored form has records, lists and scalars.
    let seed = 7;
    const rand = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    const pick = <T>(xs: T[]) => xs[Math.floor(rand() * xs.length)];
    const value = (depth: number): unknown => {
      const scalars = [null, true, 0, -1, 1e308, '', 'x', 'running', 'user', 'video_generation', NaN];
      if (depth <= 0 || rand() < 0.4) return pick(scalars);
      if (rand() < 0.5) return Array.from({ length: Math.floor(rand() * 4) }, () => value(depth - 1));
      const keys = [
        'id',
        'role',
        'content',
        'timestamp',
        'status',
        'stages',
        'workflow',
        'messages',
        'steps',
        'resumeRequest',
        'artifacts',
        'outputPath',
        'tasks',
        'progress',
        'navigationTarget',
        'view',
        'projectId',
      ];
      return Object.fromEntries(Array.from({ length: Math.floor(rand() * 6) }, () => [pick(keys), value(depth - 1)]));
    };
    for (let i = 0; i < 400; i++) {
      const state = loadPersisted({
        activeTaskId: 'x',
        tasks: [value(5), { id: 'x', ...(value(4) as object) }, value(5)],
      });
      for (const t of state.tasks!) {
        expect(typeof t.id).toBe('string');
        expect(Array.isArray(t.messages) && Array.isArray(t.steps)).toBe(true);
        for (const m of t.messages) expect([typeof m.content, Number.isFinite(m.timestamp)]).toEqual(['string', true]);
        for (const st of t.workflow?.stages ?? []) expect(st.progress >= 0 && st.progress <= 100).toBe(true);
      }
      expect(Array.isArray(state.messages)).toBe(true);
    }
  });
});

describe('artifactsIntoMessages', () => {
  it('adds each output path once over all messages and orders by time', () => {
    const steps: AgentStep[] = [
      {
        id: 's1',
        toolName: 'export_video',
        status: 'done',
        startedAt: 5,
        endedAt: 7,
        artifacts: [
          { name: 'a', outputPath: 'C:\\Out\\A.mp4' },
          { name: 'b', outputPath: '/out/b.mp4' },
        ],
      },
    ];
    const wf = workflow({
      endedAt: 9,
      stages: [
        {
          id: 'export',
          label: 'e',
          status: 'done',
          progress: 100,
          artifacts: [
            { name: 'b2', outputPath: '/out/b.mp4' },
            { name: 'c', outputPath: '/out/c.mp4' },
          ],
        },
      ],
    });
    const existing = [
      msg('u', 1),
      msg('files-s1', 8, { role: 'assistant', content: '', artifacts: [{ name: 'A', outputPath: 'c:/out/a.mp4' }] }),
    ];
    const out = artifactsIntoMessages(existing, steps, wf);
    expect(out.map((m) => [m.id, m.timestamp, (m.artifacts ?? []).map((a) => a.outputPath)])).toEqual([
      ['u', 1, []],
      ['files-s1', 8, ['c:/out/a.mp4', '/out/b.mp4']],
      ['files-workflow-wf-1', 9, ['/out/c.mp4']],
    ]);
  });
});

describe('task store actions', () => {
  it('upserts artifact messages only when the list changes, keeping only files with a path', () => {
    const s = useAgentTaskStore.getState();
    s.upsertArtifactMessage('files-x', [{ name: 'none', outputPath: '' }]);
    expect(useAgentTaskStore.getState().messages).toEqual([]);
    s.upsertArtifactMessage('files-x', [{ name: 'a', outputPath: '/o/a.mp4' }]);
    const first = useAgentTaskStore.getState().messages;
    s.upsertArtifactMessage('files-x', [{ name: 'a', outputPath: '/o/a.mp4' }]);
    expect(useAgentTaskStore.getState().messages).toBe(first);
  });

  it('keeps only the allowed resume keys on every write and merges stages', () => {
    const s = useAgentTaskStore.getState();
    s.setWorkflow(workflow({ resumeRequest: { projectId: 'p', dir: '/v', files: ['a'] } as never }));
    s.patchWorkflow({ resumeRequest: { seriesId: 's', token: 'x' } as never });
    expect(useAgentTaskStore.getState().workflow!.resumeRequest).toEqual({ seriesId: 's' });
    s.upsertWorkflowStage('export', { status: 'running', progress: 140 });
    s.upsertWorkflowStage('translation', { progress: -3, message: 'm' });
    const wf = useAgentTaskStore.getState().workflow!;
    expect(wf.currentStageId).toBe('export');
    expect(wf.stages.find((x) => x.id === 'export')).toEqual({
      id: 'export',
      label: 'export',
      status: 'running',
      progress: 100,
    });
    expect(wf.stages.find((x) => x.id === 'translation')).toMatchObject({
      status: 'running',
      progress: 0,
      message: 'm',
    });
  });

  it('a folder task starts a series workflow; the task is saved on switch and persisted without live fields', async () => {
    const s = useAgentTaskStore.getState();
    await s.sendMessage('处理文件夹', {
      srcLang: 'zh',
      tgtLang: 'en',
      tgtLangs: ['en', 'ja'],
      asrProvider: 'a',
      translationProvider: 'deepseek',
      dubbingModel: 'qk-v03',
      speakerNum: 0,
      burnSubtitle: true,
      quality: 0,
      serviceMode: 'local',
      attachment: { kind: 'directory', path: '/v', files: ['/v/1.mp4'] },
    });
    const st = useAgentTaskStore.getState();
    expect(st.workflow).toMatchObject({
      kind: 'series',
      title: '剧集多语种处理',
      status: 'pending',
      tgtLangs: ['en', 'ja'],
    });
    expect(st.workflow!.stages.map((x) => x.id)).toEqual([
      'media_prep',
      'separation',
      'transcription',
      'translation',
      'dubbing',
      'dubbing_alignment',
      'export',
    ]);
    const firstId = st.activeTaskId;
    // Left while its tool ran: the tool's run ends with the switch.
    st.pushStep({ id: 'c1', toolName: 'process_video_directory', status: 'running', startedAt: 1 });
    st.startNewTask();
    expect(useAgentTaskStore.getState()).toMatchObject({ activeTaskId: '', messages: [], status: 'idle' });
    expect(stored().state.tasks.map((t: { id: string }) => t.id)).toEqual([firstId]);
    expect(Object.keys(stored().state).sort()).toEqual(['activeTaskId', 'draftInput', 'tasks']);
    useAgentTaskStore.getState().selectTask(firstId);
    expect(useAgentTaskStore.getState().messages.map((m) => m.content)).toEqual(['处理文件夹']);
    expect(useAgentTaskStore.getState().steps).toMatchObject([{ id: 'c1', status: 'error', message: '已停止等待' }]);
  });

  it('a full storage is skipped with a warning and the store goes on', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const setItem = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('quota', 'QuotaExceededError');
    });
    try {
      const s = useAgentTaskStore.getState();
      s.upsertAssistantMessage('stream-1', '第一段');
      s.upsertAssistantMessage('stream-1', '第一段，第二段');
      flushAgentTaskStorage();
      expect(useAgentTaskStore.getState().messages.map((m) => m.content)).toEqual(['第一段，第二段']);
      expect(setItem).toHaveBeenCalledTimes(1);
      expect(warn).toHaveBeenCalledWith('[Agent] Saving the agent tasks failed:', expect.stringContaining('quota'));
    } finally {
      setItem.mockRestore();
      warn.mockRestore();
    }
  });

  it('a pause or a task switch while the runtime loads starts nothing', async () => {
    const rt = await import('../agent/runtime');
    vi.mocked(rt.sendAgentMessage).mockClear();
    vi.mocked(rt.retryAgentWorkflow).mockClear();
    const sending = useAgentTaskStore.getState().sendMessage('你好');
    useAgentTaskStore.getState().cancel();
    await sending;
    useAgentTaskStore.getState().setWorkflow(workflow({ resumeRequest: { projectId: 'p' } }));
    const retrying = useAgentTaskStore.getState().retryCurrentStage();
    useAgentTaskStore.getState().startNewTask();
    await retrying;
    expect(rt.sendAgentMessage).not.toHaveBeenCalled();
    expect(rt.retryAgentWorkflow).not.toHaveBeenCalled();
    // Once loaded, the next prompt goes through.
    await useAgentTaskStore.getState().sendMessage('再来');
    expect(rt.sendAgentMessage).toHaveBeenCalledWith('再来', undefined);
  });

  it('cancel pauses the workflow; a retry without a resume request explains itself', async () => {
    const s = useAgentTaskStore.getState();
    s.setWorkflow(workflow());
    s.setStatus('running');
    s.cancel();
    const st = useAgentTaskStore.getState();
    expect(st.status).toBe('idle');
    expect(st.workflow!.status).toBe('paused');
    expect(st.workflow!.stages[1]).toMatchObject({ status: 'paused', message: '任务已暂停，可从此阶段继续' });
    await st.retryCurrentStage();
    expect(useAgentTaskStore.getState().error).toBe(
      '当前任务暂时无法直接重试，请返回 Agent 页面并输入“继续当前任务”。',
    );
  });
});
