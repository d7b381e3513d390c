import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { domRoot } from '../../test/domRoot';
import { eventually } from '../../test/eventually';

const bridge = vi.hoisted(() => ({
  CheckAIServiceReady: vi.fn(),
  GetAIServiceConfigList: vi.fn(),
  OpenFileInExplorer: vi.fn(),
}));
vi.mock('../../bridge', async (importOriginal) => ({ ...(await importOriginal<object>()), ...bridge }));

import type { AgentWorkflow } from '../../agent/types';
import { useAgentTaskStore } from '../../stores/agentTaskStore';
import AgentPage from './AgentPage';

const dom = domRoot();
const retryCurrentStage = vi.fn(async () => {});

const text = () => dom.container.textContent ?? '';
const button = (label: string) =>
  [...dom.container.querySelectorAll('button')].find((b) => b.textContent?.trim() === label) as HTMLButtonElement;
const click = async (el: Element) => {
  await act(async () => {
    (el as HTMLElement).click();
  });
};

const workflow = (over: Partial<AgentWorkflow> = {}): AgentWorkflow => ({
  id: 'run-1',
  kind: 'video_translation',
  title: '视频翻译与配音',
  status: 'paused',
  stages: [
    { id: 'media_prep', label: 'media_prep', status: 'done', progress: 100 },
    {
      id: 'translation',
      label: 'translation',
      status: 'paused',
      progress: 40,
      message: '应用已重新打开，可从此阶段继续',
    },
  ],
  currentStageId: 'translation',
  overallProgress: 48,
  resumeRequest: { projectId: 'p1', workflowKind: 'video_translation' },
  startedAt: 1,
  updatedAt: 2,
  ...over,
});

beforeEach(() => {
  dom.mount();
  bridge.CheckAIServiceReady.mockResolvedValue(true);
  bridge.GetAIServiceConfigList.mockResolvedValue({
    speaker_recognition: [],
    translation_llm: [{ provider: 'deepseek', api_key: '****', model_name: 'deepseek-chat' }],
    voice_clone: [],
  });
  useAgentTaskStore.setState({
    status: 'idle',
    error: undefined,
    messages: [],
    steps: [],
    workflow: undefined,
    tasks: [],
    draftInput: '',
    retryCurrentStage,
  });
});

afterEach(() => {
  dom.unmount();
  vi.clearAllMocks();
});

// Rendered with the readiness and settings answers let in.
const render = () =>
  act(async () => {
    dom.root.render(<AgentPage onOpenSettings={() => {}} />);
    await new Promise((r) => setTimeout(r, 0));
  });

describe('the agent page', () => {
  it('a paused task shows the paused box, whose button resumes the current stage', async () => {
    useAgentTaskStore.setState({ workflow: workflow() });
    await render();
    await eventually(() =>
      expect(dom.container.querySelector('textarea')?.placeholder).toBe('描述任务，或对当前阶段提出修改…'),
    );
    expect(dom.container.querySelector('[data-testid="agent-status"]')?.textContent).toBe('任务已暂停');
    expect(text()).toContain('已保留项目和阶段进度，可以从当前阶段继续。');
    expect(dom.container.querySelector('[data-testid="agent-progress-title"]')?.textContent).toBe('任务已暂停');
    expect(dom.container.querySelector('[data-testid="agent-progress-percent"]')?.textContent).toBe('48%');
    await click(button('继续当前阶段'));
    expect(retryCurrentStage).toHaveBeenCalledWith('translation');
  });

  it('an error names its stage; a stage without a project says why it cannot open', async () => {
    useAgentTaskStore.setState({
      status: 'error',
      error: '翻译失败',
      workflow: workflow({
        status: 'error',
        projectId: undefined,
        resumeRequest: undefined,
        stages: [{ id: 'translation', label: 'translation', status: 'error', progress: 0, error: '模型不可用' }],
      }),
    });
    await render();
    const box = await eventually(() => {
      const el = dom.container.querySelector('[data-testid="agent-error-box"]');
      expect(el).not.toBeNull();
      return el!;
    });
    expect(box.textContent).toContain('翻译字幕未完成');
    expect(box.textContent).toContain('模型不可用');
    // Without a resume request there is nothing to retry, without a project nothing to open.
    expect(button('重试当前阶段')).toBeUndefined();
    expect(button('打开编辑器检查')).toBeUndefined();
  });

  it('a workflow that failed before it had a project offers no retry and says what to do', async () => {
    useAgentTaskStore.setState({
      status: 'error',
      error: '任务尚未生成可检查的成品，请从失败阶段继续',
      workflow: workflow({
        status: 'error',
        currentStageId: 'media_prep',
        resumeRequest: { runId: 'run-1', workflowKind: 'video_translation', tgtLang: 'en' },
        stages: [
          {
            id: 'media_prep',
            label: 'media_prep',
            status: 'error',
            progress: 0,
            error: '只能使用通过文件选择对话框选择的文件: /home/u/v.mp4',
          },
        ],
      }),
    });
    await render();
    const box = await eventually(() => {
      const el = dom.container.querySelector('[data-testid="agent-error-box"]');
      expect(el).not.toBeNull();
      return el!;
    });
    expect(box.textContent).toContain('只能使用通过文件选择对话框选择的文件: /home/u/v.mp4');
    expect(box.textContent).toContain('请重新发送任务，本地视频或文件夹请先用输入框左侧的「+」添加。');
    expect(button('重试当前阶段')).toBeUndefined();
  });

  it('produced files are listed once; a failed folder opening says so', async () => {
    bridge.OpenFileInExplorer.mockRejectedValue('文件不存在');
    useAgentTaskStore.setState({
      status: 'done',
      messages: [
        { id: 'u1', role: 'user', content: '翻译', timestamp: 1 },
        {
          id: 'files-a',
          role: 'assistant',
          content: '',
          timestamp: 2,
          artifacts: [{ name: '', outputPath: '/out/a.mp4' }],
        },
        {
          id: 'files-b',
          role: 'assistant',
          content: '',
          timestamp: 3,
          artifacts: [{ name: 'a.mp4', outputPath: '/out/a.mp4' }],
        },
      ],
    });
    await render();
    const files = await eventually(() => {
      const list = dom.container.querySelectorAll('[data-testid="agent-file"]');
      expect(list).toHaveLength(1);
      return list;
    });
    expect(files[0].textContent).toContain('a.mp4');
    expect(text()).toContain('已生成的文件');
    expect(text()).not.toContain('已生成的文件（');
    await click(button('打开文件夹'));
    expect(bridge.OpenFileInExplorer).toHaveBeenCalledWith('/out/a.mp4');
    await eventually(() => expect(text()).toContain('打开文件夹失败：文件不存在'));
  });

  it('a server that is not ready shows the banner and keeps the composer shut', async () => {
    bridge.CheckAIServiceReady.mockResolvedValue(false);
    await render();
    await eventually(() => expect(text()).toContain('视频智能翻译服务未启动，请启动翻译服务。'));
    expect(button('前往功能中心')).toBeDefined();
    expect(dom.container.querySelector('textarea')?.placeholder).toBe('请先在功能中心启动翻译服务');
    expect(dom.container.querySelector('textarea')?.disabled).toBe(true);
    expect(bridge.GetAIServiceConfigList).not.toHaveBeenCalled();
  });
});
