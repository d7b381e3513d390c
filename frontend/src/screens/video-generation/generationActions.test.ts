import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  CheckAIServiceReady: vi.fn(),
  GetVideoGenerationProject: vi.fn(),
  ContinueVideoGeneration: vi.fn(),
  DeleteVideoGenerationProject: vi.fn(),
}));
vi.mock('../../bridge', async (importOriginal) => ({ ...(await importOriginal<object>()), ...bridge }));
const dialogs = vi.hoisted(() => ({ showConfirm: vi.fn(), confirmDeletion: vi.fn() }));
vi.mock('../../stores/dialogStore', () => dialogs);
const notice = vi.hoisted(() => ({ startTranslationService: vi.fn() }));
vi.mock('../../components/AIServerNotice', () => notice);

import type { GenerationProject } from '../../bridge';
import { useVideoGenerationStore } from '../../stores/videoGenerationStore';
import { useViewStore } from '../../stores/viewStore';
import { deleteGenerationProject, offerServerStart, pressMainButton } from './generationActions';

beforeEach(() => {
  bridge.CheckAIServiceReady.mockReset().mockResolvedValue(false);
  dialogs.showConfirm.mockReset();
  notice.startTranslationService.mockReset().mockResolvedValue(true);
  useViewStore.setState({ currentView: 'video-generation' });
});

describe('a voice save that finds the local AI server down', () => {
  it('offers to start it, and starts it on yes', async () => {
    dialogs.showConfirm.mockResolvedValue(true);
    await offerServerStart(
      'Post "http://127.0.0.1:11223/api/models": dial tcp 127.0.0.1:11223: connect: connection refused',
    );
    expect(dialogs.showConfirm).toHaveBeenCalledWith('视频智能翻译服务未启动，是否立即启动？');
    expect(notice.startTranslationService).toHaveBeenCalledOnce();
  });

  it('leaves for the hub on no', async () => {
    dialogs.showConfirm.mockResolvedValue(false);
    await offerServerStart('本地服务未启动');
    expect(notice.startTranslationService).not.toHaveBeenCalled();
    expect(useViewStore.getState().currentView).toBe('hub');
  });

  it('asks nothing when the server is up after all or the failure is of another kind', async () => {
    bridge.CheckAIServiceReady.mockResolvedValueOnce(true);
    await offerServerStart('ECONNREFUSED');
    await offerServerStart('请选择当前语言可用的配音模型');
    expect(dialogs.showConfirm).not.toHaveBeenCalled();
  });
});

describe('the review button sends one continuation per review point', () => {
  const at = (stage: string, status = 'awaiting_review', progress = 12): GenerationProject =>
    ({
      id: 'g1',
      title: 't',
      topic: 'x',
      serviceMode: 'local',
      status,
      stage,
      progress,
      scriptLines: [{ id: 'l1', orderIndex: 0, text: 'a' }],
      scenes: [],
      updatedAt: '2026-01-01T00:00:00Z',
    }) as unknown as GenerationProject;
  // The project as the back end reads it: the run's task has not stored "running" yet.
  let stored: GenerationProject;
  const store = () => useVideoGenerationStore.getState();
  const event = (p: GenerationProject) =>
    store().onProgress({
      projectId: p.id,
      stage: p.stage,
      progress: p.progress,
      message: '',
      status: p.status,
      project: p,
    });
  const shown = () => store().projects[0];

  beforeEach(() => {
    stored = at('script');
    bridge.GetVideoGenerationProject.mockReset().mockImplementation(async () => stored);
    bridge.ContinueVideoGeneration.mockReset().mockResolvedValue(null);
    useVideoGenerationStore.setState({
      projects: [stored],
      selectedId: 'g1',
      busy: '',
      continuing: {},
      serverReady: true,
      llmReady: true,
    });
  });

  // The second press of a double press, at every point of the first one: while it reads the
  // project, while the continuation is under way, while the refresh after it runs, and after it
  // has ended but before the run's first event.
  it.each(['read', 'continue', 'refresh', 'after'])('a second press during "%s" sends nothing', async (when) => {
    let second: Promise<void> | null = null;
    const pressAgain = () => {
      second = pressMainButton(shown());
    };
    let reads = 0;
    bridge.GetVideoGenerationProject.mockImplementation(async () => {
      reads++;
      if ((when === 'read' && reads === 1) || (when === 'refresh' && reads === 2)) pressAgain();
      return stored;
    });
    bridge.ContinueVideoGeneration.mockImplementation(async () => {
      if (when === 'continue') pressAgain();
      return null;
    });
    await pressMainButton(shown());
    if (when === 'after') pressAgain();
    await second;
    expect(bridge.ContinueVideoGeneration).toHaveBeenCalledOnce();
    expect(shown().status).toBe('awaiting_review');

    // The run starts, reaches the storyboard review and is confirmed there once more.
    stored = at('script', 'running');
    event(stored);
    await pressMainButton(shown());
    stored = at('storyboard', 'awaiting_review', 35);
    event(stored);
    await pressMainButton(shown());
    expect(bridge.ContinueVideoGeneration).toHaveBeenCalledTimes(2);
  });

  it('confirms again after a refused continuation, and never a point that moved on meanwhile', async () => {
    bridge.ContinueVideoGeneration.mockRejectedValueOnce('该项目正在生成');
    await pressMainButton(shown());
    await pressMainButton(shown());
    expect(bridge.ContinueVideoGeneration).toHaveBeenCalledTimes(2);

    // Shown at the storyboard review while the back end already runs it, or already waits at
    // the next point: the press refreshes and sends nothing.
    const calls = bridge.ContinueVideoGeneration.mock.calls.length;
    for (const now of [at('storyboard', 'running', 40), at('dubbing', 'awaiting_review', 40)]) {
      useVideoGenerationStore.setState({ projects: [at('storyboard', 'awaiting_review', 35)], continuing: {} });
      stored = now;
      await pressMainButton(shown());
      expect(shown().stage).toBe(now.stage);
    }
    expect(bridge.ContinueVideoGeneration).toHaveBeenCalledTimes(calls);
  });
});

describe('deleting a project', () => {
  it('asks as a deletion (focus on 取消) and deletes nothing on a refusal', async () => {
    dialogs.confirmDeletion.mockResolvedValue(false);
    await deleteGenerationProject({ id: 'g1', title: '临时项目' } as GenerationProject);
    expect(dialogs.confirmDeletion).toHaveBeenCalledExactlyOnceWith('删除“临时项目”及其生成素材？');
    expect(dialogs.showConfirm).not.toHaveBeenCalled();
    expect(bridge.DeleteVideoGenerationProject).not.toHaveBeenCalled();
  });
});
