import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  GetVideoGenerationProject: vi.fn(),
  ListVideoGenerationProjects: vi.fn(),
}));
vi.mock('../bridge', async (importOriginal) => ({ ...(await importOriginal<object>()), ...bridge }));
const toasts = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn() }));
vi.mock('../lib/toast', () => ({ toast: toasts }));

import type { GenerationProject } from '../bridge/generationMethods';
import { resetVideoGenerationRequestsForTest, useVideoGenerationStore } from './videoGenerationStore';
import { useViewStore } from './viewStore';

const p = (id: string, updatedAt: string, extra: Partial<GenerationProject> = {}) =>
  ({
    id,
    title: id,
    topic: '',
    updatedAt,
    status: 'draft',
    stage: 'idle',
    scenes: [],
    scriptLines: [],
    ...extra,
  }) as unknown as GenerationProject;

const deferred = <T>() => {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
};

beforeEach(() => {
  resetVideoGenerationRequestsForTest();
  bridge.GetVideoGenerationProject.mockReset();
  bridge.ListVideoGenerationProjects.mockReset();
  toasts.error.mockReset();
  toasts.success.mockReset();
  useVideoGenerationStore.setState({ projects: [], selectedId: '', loaded: false });
  useViewStore.setState({ generationProjectId: '' });
});

describe('video generation store', () => {
  it('applies only the answer to the latest refresh of a project', async () => {
    useVideoGenerationStore.setState({ projects: [p('a', '1')] });
    const first = deferred<GenerationProject>();
    const second = deferred<GenerationProject>();
    bridge.GetVideoGenerationProject.mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    const r1 = useVideoGenerationStore.getState().refreshProject('a');
    const r2 = useVideoGenerationStore.getState().refreshProject('a');
    second.resolve(p('a', '3', { title: 'newer' }));
    await r2;
    first.resolve(p('a', '2', { title: 'older' }));
    expect(await r1).toBeNull();
    expect(useVideoGenerationStore.getState().projects.map((x) => x.title)).toEqual(['newer']);
  });

  it('a project that came with an event wins over an answer requested before it', async () => {
    useVideoGenerationStore.setState({ projects: [p('a', '1'), p('b', '0')] });
    const pending = deferred<GenerationProject>();
    bridge.GetVideoGenerationProject.mockReturnValueOnce(pending.promise);
    const refresh = useVideoGenerationStore.getState().refreshProject('a');
    useVideoGenerationStore.getState().onProgress({
      projectId: 'a',
      stage: 'script',
      progress: 15,
      message: '文稿已生成，请确认',
      status: 'awaiting_review',
      project: p('a', '5', { status: 'awaiting_review', stage: 'script' }),
    });
    pending.resolve(p('a', '2'));
    await refresh;
    expect(useVideoGenerationStore.getState().projects[0]).toMatchObject({ id: 'a', status: 'awaiting_review' });
    expect(toasts.success).toHaveBeenCalledWith('文稿已生成，请确认');
  });

  it('puts a new project in front and keeps the list newest first', () => {
    useVideoGenerationStore.setState({ projects: [p('a', '2026-01-02'), p('b', '2026-01-01')] });
    useVideoGenerationStore.getState().applyProject(p('c', '2026-01-03'));
    useVideoGenerationStore.getState().applyProject(p('b', '2026-01-04'));
    expect(useVideoGenerationStore.getState().projects.map((x) => x.id)).toEqual(['b', 'c', 'a']);
  });

  it('reloading selects the requested project, else the current one, else the first', async () => {
    bridge.ListVideoGenerationProjects.mockResolvedValue([p('a', '2'), p('b', '1')]);
    await useVideoGenerationStore.getState().reloadList('b');
    expect(useVideoGenerationStore.getState().selectedId).toBe('b');
    expect(useViewStore.getState().generationProjectId).toBe('b');
    await useVideoGenerationStore.getState().reloadList();
    expect(useVideoGenerationStore.getState().selectedId).toBe('b');
    // The selected project was deleted: the first remaining one is selected.
    bridge.ListVideoGenerationProjects.mockResolvedValue([p('a', '2')]);
    await useVideoGenerationStore.getState().reloadList();
    expect(useVideoGenerationStore.getState().selectedId).toBe('a');
    bridge.ListVideoGenerationProjects.mockResolvedValue([]);
    await useVideoGenerationStore.getState().reloadList('zzz');
    expect(useVideoGenerationStore.getState().selectedId).toBe('');
  });

  it('announces completion and failure, and stays quiet at the dubbing review', () => {
    const { onProgress } = useVideoGenerationStore.getState();
    onProgress({
      projectId: 'a',
      stage: 'dubbing',
      progress: 55,
      message: '请设置配音',
      status: 'awaiting_review',
      project: p('a', '1', { stage: 'dubbing' }),
    });
    expect(toasts.success).not.toHaveBeenCalled();
    onProgress({
      projectId: 'a',
      stage: 'idle',
      progress: 100,
      message: '',
      status: 'completed',
      project: p('a', '2'),
    });
    expect(toasts.success).toHaveBeenCalledWith('视频生成完成');
    onProgress({ projectId: 'a', stage: 'render', progress: 70, message: '', status: 'failed', project: p('a', '3') });
    expect(toasts.error).toHaveBeenCalledWith('视频生成失败');
    // A failure told in words keeps its tool text out of the toast.
    onProgress({
      projectId: 'a',
      stage: 'runtime',
      progress: 55,
      message: '运行时阶段，分镜 1：网页动画渲染环境尚未就绪。\n详情：hyperframes：download failed: 404 Not Found',
      status: 'failed',
      project: p('a', '4'),
    });
    expect(toasts.error).toHaveBeenLastCalledWith('运行时阶段，分镜 1：网页动画渲染环境尚未就绪。');
  });
});
