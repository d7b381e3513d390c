import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({ GetProject: vi.fn() }));
vi.mock('../bridge', () => bridge);
const sonner = vi.hoisted(() => ({
  toast: Object.assign(vi.fn(), { error: vi.fn(), success: vi.fn(), warning: vi.fn() }),
}));
vi.mock('sonner', () => sonner);

import { NO_AUDIO_IMPORT_NOTICE } from '../lib/mediaFailure';
import { useEditorStore } from '../stores/editorStore';
import { useProjectStore } from '../stores/projectStore';
import { useProviderDialogStore } from '../stores/providerDialogStore';
import type { Project } from '../types/models';
import { forgetSeriesMembership } from './projectSeriesMembership';
import {
  onCloningStatus,
  onMediaPreparationProgress,
  onProjectStatus,
  onProjectUpdated,
  onTranslateStatus,
  resetProjectSyncForTests,
} from './projectSync';

const project = (o: Partial<Project>): Project =>
  ({ id: 'p1', name: 'clip.mp4', status: 'media_ready', duration: 0, subtitles: [], tracks: [], ...o }) as Project;

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

beforeEach(() => {
  resetProjectSyncForTests();
  forgetSeriesMembership();
  bridge.GetProject.mockReset();
  sonner.toast.error.mockReset();
  sonner.toast.success.mockReset();
  sonner.toast.warning.mockReset();
  useProjectStore.setState({ currentProject: null, mainProject: null, projects: [], translating: {}, cloning: {}, mediaPreparation: {} });
  useEditorStore.setState({ sidePanelVisible: true, selectedSubtitleId: '' });
  useProviderDialogStore.setState({ isOpen: false, requestedProvider: '', revision: 0 });
});

describe('project:updated', () => {
  it('applies only the answer to the latest event, whichever read finishes first', async () => {
    useProjectStore.getState().openProject(project({ name: 'v0' }));
    const first = deferred<Project>();
    const second = deferred<Project>();
    bridge.GetProject.mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);

    const a = onProjectUpdated('p1');
    const b = onProjectUpdated('p1');
    second.resolve(project({ name: 'v2' }));
    await b;
    first.resolve(project({ name: 'v1' }));
    await a;
    expect(useProjectStore.getState().currentProject?.name).toBe('v2');
  });

  it('does nothing while no project is open, or for an unrelated project', async () => {
    bridge.GetProject.mockResolvedValue(project({ name: 'new' }));
    await onProjectUpdated('p1');
    expect(useProjectStore.getState().currentProject).toBeNull();

    useProjectStore.getState().openProject(project({ id: 'other', name: 'mine' }));
    await onProjectUpdated('p1');
    expect(useProjectStore.getState().currentProject?.name).toBe('mine');
  });

  it('keeps the selection only while the selected line still exists', async () => {
    useProjectStore.getState().openProject(project({ subtitles: [{ id: 's1' } as never, { id: 's2' } as never] }));
    useEditorStore.getState().selectSubtitle('s2');
    bridge.GetProject.mockResolvedValueOnce(project({ subtitles: [{ id: 's2' } as never] }));
    await onProjectUpdated('p1');
    expect(useEditorStore.getState().selectedSubtitleId).toBe('s2');
    bridge.GetProject.mockResolvedValueOnce(project({ subtitles: [{ id: 's1' } as never] }));
    await onProjectUpdated('p1');
    expect(useEditorStore.getState().selectedSubtitleId).toBe('');
  });

  it('a language child replaces the open child and re-reads its main project', async () => {
    const main = project({ id: 'm', langChildren: [{ lang: 'en', projectId: 'c' }] });
    useProjectStore.setState({ mainProject: main, currentProject: project({ id: 'c', parentId: 'm', isLangChild: true, name: 'old' }) });
    bridge.GetProject.mockImplementation(async (id: string) =>
      id === 'c' ? project({ id: 'c', parentId: 'm', isLangChild: true, name: 'new' }) : { ...main, name: 'main2' },
    );
    await onProjectUpdated('c');
    expect(useProjectStore.getState().currentProject?.name).toBe('new');
    expect(useProjectStore.getState().mainProject?.name).toBe('main2');
  });
});

describe('project:status', () => {
  it('media_ready re-reads the open project unless it moved on', async () => {
    useProjectStore.getState().openProject(project({ status: 'uploaded' }));
    bridge.GetProject.mockResolvedValueOnce(project({ status: 'media_ready', proxyVideoPath: '/p/proxy.mp4' }));
    await onProjectStatus({ projectId: 'p1', status: 'media_ready' });
    expect(useProjectStore.getState().currentProject?.proxyVideoPath).toBe('/p/proxy.mp4');

    useProjectStore.getState().setCurrentProject(project({ status: 'analyzing' }));
    await onProjectStatus({ projectId: 'p1', status: 'media_ready' });
    expect(useProjectStore.getState().currentProject?.status).toBe('analyzing');
    expect(bridge.GetProject).toHaveBeenCalledTimes(1);
  });

  it('a prepared video without sound is announced at once', async () => {
    useProjectStore.getState().openProject(project({ status: 'uploaded' }));
    bridge.GetProject.mockResolvedValueOnce(project({ status: 'media_ready' }));
    await onProjectStatus({ projectId: 'p1', status: 'media_ready' });
    expect(sonner.toast.warning).not.toHaveBeenCalled();

    useProjectStore.getState().setCurrentProject(project({ status: 'uploaded' }));
    bridge.GetProject.mockResolvedValueOnce(project({ status: 'media_ready', noAudioStream: true }));
    await onProjectStatus({ projectId: 'p1', status: 'media_ready' });
    expect(sonner.toast.warning).toHaveBeenCalledWith(NO_AUDIO_IMPORT_NOTICE, { id: 'no-audio-p1', duration: 10000 });
    expect(useProjectStore.getState().currentProject?.noAudioStream).toBe(true);
  });

  it('a failed analysis of the open project shows one toast and takes the read steps', async () => {
    useProjectStore.getState().openProject(project({ status: 'analyzing' }));
    const steps = { separation: { status: 'failed', error: 'x' } };
    bridge.GetProject.mockResolvedValue(project({ status: 'failed', analysisSteps: steps }));
    await onProjectStatus({ projectId: 'p1', status: 'failed', error: '显存不足' });
    expect(sonner.toast.error).toHaveBeenCalledWith('分析失败：显存不足', { id: 'analysis-failed-p1', duration: 15000 });
    expect(useProjectStore.getState().currentProject).toMatchObject({ status: 'failed', analysisSteps: steps });
  });
});

describe('translation and dubbing status', () => {
  it('series projects are ignored; a missing translation config opens the provider settings', async () => {
    bridge.GetProject.mockImplementation(async (id: string) => project({ id, seriesId: id === 's' ? 'series-1' : undefined }));
    await onTranslateStatus({ projectId: 's', status: 'processing' });
    expect(useProjectStore.getState().translating).toEqual({});

    await onTranslateStatus({ projectId: 'p1', status: 'processing' });
    expect(useProjectStore.getState().translating.p1).toEqual({ progress: 0, message: '正在翻译...', lang: undefined });
    await onTranslateStatus({ projectId: 'p1', status: 'failed', error: 'API Error: 不存在翻译配置' });
    expect(useProjectStore.getState().translating.p1).toBeUndefined();
    expect(sonner.toast.error).toHaveBeenCalledWith('翻译服务商未配置，请先在设置中配置翻译 API Key');
    expect(useProviderDialogStore.getState().isOpen).toBe(true);
    await onTranslateStatus({ projectId: 'p1', status: 'failed' });
    expect(sonner.toast.error).toHaveBeenLastCalledWith('翻译失败：未知错误');
    // A provider's failure relayed with its signed address and key shows them hidden.
    await onTranslateStatus({
      projectId: 'p1',
      status: 'failed',
      error: 'API Error: 下载失败: GET https://h/o.wav?X-Amz-Signature=9f2c&X-Amz-Security-Token=FwoG password=hunter2',
    });
    expect(sonner.toast.error).toHaveBeenLastCalledWith(
      '翻译失败：API Error: 下载失败: GET https://h/o.wav?X-Amz-Signature=***&X-Amz-Security-Token=*** password=***',
    );
    // The series membership was read once per project.
    expect(bridge.GetProject.mock.calls.filter((c) => c[0] === 'p1')).toHaveLength(1);
  });

  it('dubbing toasts only for the whole project, not per language or batch', async () => {
    bridge.GetProject.mockResolvedValue(project({}));
    await onCloningStatus({ projectId: 'p1', status: 'processing', progress: 12, lang: 'en' });
    expect(useProjectStore.getState().cloning.p1).toEqual({ progress: 12, message: '正在克隆配音...', lang: 'en' });
    await onCloningStatus({ projectId: 'p1', status: 'completed', lang: 'en' });
    await onCloningStatus({ projectId: 'p1', status: 'completed', batch: true });
    expect(sonner.toast.success).not.toHaveBeenCalled();
    await onCloningStatus({ projectId: 'p1', status: 'completed' });
    expect(sonner.toast.success).toHaveBeenCalledWith('配音克隆完成');
    await onCloningStatus({ projectId: 'p1', status: 'failed', error: 'boom' });
    expect(sonner.toast.error).toHaveBeenCalledWith('克隆失败：boom', { duration: 15000 });
  });
});

describe('media preparation', () => {
  it('clamps the percent and fills the default message', () => {
    onMediaPreparationProgress({ projectId: 'p1', status: 'processing', progress: 120, message: '' });
    expect(useProjectStore.getState().mediaPreparation.p1).toEqual({ progress: 100, status: 'processing', message: '正在加载视频...', error: undefined });
    onMediaPreparationProgress({ projectId: 'p1', status: 'failed', message: '视频加载失败', error: 'bad file' });
    expect(useProjectStore.getState().mediaPreparation.p1).toMatchObject({ progress: 0, status: 'failed', error: 'bad file' });
    onMediaPreparationProgress({ status: 'processing', progress: 5 });
    expect(Object.keys(useProjectStore.getState().mediaPreparation)).toEqual(['p1']);
  });
});
