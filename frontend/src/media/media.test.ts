import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { create } from 'zustand';
import type { Project } from '../types/models';

const bridge = vi.hoisted(() => ({
  GetMediaURL: vi.fn(),
  GetMediaURLs: vi.fn(),
  UploadVideo: vi.fn(),
  handlers: new Map<string, (payload: unknown) => void>(),
}));

vi.mock('../bridge/mediaMethods', () => ({
  GetMediaURL: bridge.GetMediaURL,
  GetMediaURLs: bridge.GetMediaURLs,
  UploadVideo: bridge.UploadVideo,
}));

vi.mock('../bridge/runtime', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../bridge/runtime')>()),
  subscribe: (name: string, cb: (payload: unknown) => void) => {
    bridge.handlers.set(name, cb);
    return () => bridge.handlers.delete(name);
  },
}));

import { getMediaURL, getMediaURLs, useMediaURLs, withRevision } from './mediaUrl';
import {
  createMediaPreparationSlice,
  handleProjectStatusEvent,
  isPreparationBlocking,
  preparationEntryFromEvent,
  subscribeMediaPreparation,
  type MediaPreparationSlice,
} from './mediaPreparation';
import { uploadVideoAction, type UploadVideoDeps } from './uploadVideo';

const project = (id: string, status = 'uploaded'): Project => ({ id, status }) as unknown as Project;

beforeEach(() => {
  bridge.GetMediaURL.mockReset();
  bridge.GetMediaURLs.mockReset();
  bridge.UploadVideo.mockReset();
  bridge.handlers.clear();
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('media addresses', () => {
  it('turns one path into an address, with the revision appended', async () => {
    bridge.GetMediaURL.mockResolvedValue('http://127.0.0.1:5/media/t?v=1-2');
    expect(await getMediaURL('')).toBe('');
    expect(bridge.GetMediaURL).not.toHaveBeenCalled();
    expect(await getMediaURL('/a.mp4')).toBe('http://127.0.0.1:5/media/t?v=1-2');
    expect(await getMediaURL('/a.mp4', 'r 1&2')).toBe('http://127.0.0.1:5/media/t?v=1-2&revision=r%201%262');
    expect(withRevision('', 3)).toBe('');
    bridge.GetMediaURL.mockRejectedValue('媒体服务尚未启动');
    await expect(getMediaURL('/a.mp4')).rejects.toBe('媒体服务尚未启动');
  });

  it('asks for many paths once each, in batches of 500', async () => {
    bridge.GetMediaURLs.mockImplementation(async (paths: string[]) =>
      Object.fromEntries(paths.filter((p) => !p.endsWith('7')).map((p) => [p, `url:${p}`])),
    );
    const paths = Array.from({ length: 1201 }, (_, i) => `/f${i}`);
    const map = await getMediaURLs(['', ...paths, '/f3', '']);
    expect(bridge.GetMediaURLs.mock.calls.map(([batch]) => batch.length)).toEqual([500, 500, 201]);
    expect(new Set(bridge.GetMediaURLs.mock.calls.flatMap(([batch]) => batch)).size).toBe(1201);
    expect(map['/f3']).toBe('url:/f3');
    expect(map['/f7']).toBeUndefined();
    expect(Object.keys(map)).toHaveLength(1201 - 120);
    await getMediaURLs([]);
    expect(bridge.GetMediaURLs).toHaveBeenCalledTimes(3);
  });

  it('a view asks again only when the set of paths or the revision changes', async () => {
    bridge.GetMediaURLs.mockImplementation(async (paths: string[]) =>
      Object.fromEntries(paths.filter((p) => p !== '/missing').map((p) => [p, `url:${p}`])),
    );
    let resolve: (p: string) => string = () => 'unset';
    function View({ paths, revision }: { paths: string[]; revision?: number }) {
      resolve = useMediaURLs(paths, revision);
      return null;
    }
    const root = createRoot(document.createElement('div'));
    const render = async (paths: string[], revision?: number) => {
      await act(async () => {
        root.render(createElement(View, { paths, revision }));
      });
    };
    await render(['/b', '/a', '/missing']);
    expect(resolve('/a')).toBe('url:/a');
    expect(resolve('/missing')).toBe('');
    await render(['/a', '/missing', '/b', '/a']);
    expect(bridge.GetMediaURLs).toHaveBeenCalledTimes(1);
    await render(['/a'], 7);
    expect(bridge.GetMediaURLs).toHaveBeenCalledTimes(2);
    expect(resolve('/a')).toBe('url:/a&revision=7');
    await render(['/a'], 8);
    expect(bridge.GetMediaURLs).toHaveBeenCalledTimes(3);
    await act(async () => root.unmount());
  });
});

describe('media preparation entries', () => {
  const store = () => create<MediaPreparationSlice>()((...a) => ({ ...createMediaPreparationSlice(...a) }));

  it('turns progress events into clamped entries and never removes one', () => {
    const s = store();
    const off = subscribeMediaPreparation(s.getState().setMediaPreparation);
    const emit = bridge.handlers.get('project:mediaPreparationProgress')!;
    emit({ projectId: 'p1', status: 'processing', progress: 34.86, message: '正在生成预览视频 37%' });
    emit({ projectId: 'p2', status: 'processing', progress: 180 });
    emit({ projectId: 'p3', status: 'failed', progress: -4, message: '视频加载失败', error: 'failed to get video duration: x' });
    emit({ status: 'processing', progress: 50 });
    expect(s.getState().mediaPreparation).toEqual({
      p1: { progress: 34.86, status: 'processing', message: '正在生成预览视频 37%' },
      p2: { progress: 100, status: 'processing', message: '正在加载视频...' },
      p3: { progress: 0, status: 'failed', message: '视频加载失败', error: 'failed to get video duration: x' },
    });
    emit({ projectId: 'p1', status: 'completed', progress: 100, message: '视频加载完成' });
    expect(Object.keys(s.getState().mediaPreparation)).toEqual(['p1', 'p2', 'p3']);
    expect(isPreparationBlocking(s.getState().mediaPreparation.p1)).toBe(false);
    expect(isPreparationBlocking(s.getState().mediaPreparation.p2)).toBe(true);
    expect(isPreparationBlocking(undefined)).toBe(false);
    off();
    expect(bridge.handlers.size).toBe(0);
    expect(preparationEntryFromEvent(null)).toBeNull();
    expect(preparationEntryFromEvent({ projectId: 'x' })!.entry.progress).toBe(0);
  });

  it('project:status after an import', async () => {
    const cases: Array<{
      name: string;
      current: Project | null;
      payload: unknown;
      read?: Project | 'fails';
      expect: string[];
    }> = [
      { name: 'media_ready of the open project reads it again', current: project('p1'), payload: { projectId: 'p1', status: 'media_ready' }, read: project('p1', 'media_ready'), expect: ['get p1', 'current p1 media_ready'] },
      { name: 'the open project moved on meanwhile', current: project('p1', 'analyzing'), payload: { projectId: 'p1', status: 'media_ready' }, expect: [] },
      { name: 'a failed read only sets the status', current: project('p1'), payload: { projectId: 'p1', status: 'media_ready' }, read: 'fails', expect: ['get p1', 'status p1 media_ready'] },
      { name: 'another project', current: project('p1'), payload: { projectId: 'p2', status: 'media_ready' }, expect: ['status p2 media_ready'] },
      { name: 'another status', current: project('p1'), payload: { projectId: 'p1', status: 'failed' }, expect: ['status p1 failed'] },
      { name: 'a project that came with its lines ends its preparation analysed', current: project('p1'), payload: { projectId: 'p1', status: 'analyzed' }, read: project('p1', 'analyzed'), expect: ['get p1', 'current p1 analyzed'] },
      { name: 'an analysis that ends only sets the status', current: project('p1', 'analyzing'), payload: { projectId: 'p1', status: 'analyzed' }, expect: ['status p1 analyzed'] },
      { name: 'nothing open', current: null, payload: { projectId: 'p1', status: 'media_ready' }, expect: ['status p1 media_ready'] },
    ];
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    for (const c of cases) {
      const calls: string[] = [];
      await handleProjectStatusEvent(c.payload, {
        getCurrentProject: () => c.current,
        setCurrentProject: (p) => calls.push(`current ${p.id} ${p.status}`),
        getProject: async (id) => {
          calls.push(`get ${id}`);
          if (c.read === 'fails' || !c.read) throw 'project not found';
          return c.read;
        },
        setProjectStatus: (id, status) => calls.push(`status ${id} ${status}`),
      });
      expect(calls, c.name).toEqual(c.expect);
    }
  });
});

describe('upload action', () => {
  const deps = (log: string[], existing?: string): UploadVideoDeps => ({
    clearMainProject: () => log.push('clear main'),
    getMediaPreparation: (id) => (id === existing ? { progress: 40, status: 'processing', message: 'x' } : undefined),
    setMediaPreparation: (id, e) => log.push(`prep ${id} ${e.progress} ${e.status} ${e.message}`),
    setCurrentProject: (p) => log.push(`open ${p.id}`),
    addProject: (p) => log.push(`add ${p.id}`),
    showAlert: (m) => log.push(`alert ${m}`),
  });

  it('opens the new project with its starting preparation state', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    bridge.UploadVideo.mockResolvedValue(project('n1'));
    const log: string[] = [];
    expect((await uploadVideoAction(deps(log)))?.id).toBe('n1');
    expect(log).toEqual(['clear main', 'prep n1 0 processing 正在加载视频...', 'open n1', 'add n1']);
    const again: string[] = [];
    await uploadVideoAction(deps(again, 'n1'));
    expect(again).toEqual(['clear main', 'open n1', 'add n1']);
  });

  it('alerts on failure, except for a cancelled dialog', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const log: string[] = [];
    bridge.UploadVideo.mockRejectedValue('no file selected');
    expect(await uploadVideoAction(deps(log))).toBeNull();
    expect(log).toEqual([]);
    bridge.UploadVideo.mockRejectedValue('failed to save project to disk: denied');
    expect(await uploadVideoAction(deps(log))).toBeNull();
    expect(log).toEqual(['alert 视频上传失败']);
    expect(error).toHaveBeenCalledOnce();
    log.length = 0;
    error.mockClear();
    // A file refused in words for the user is no fault of the page: no console error.
    bridge.UploadVideo.mockRejectedValue('不是有效的视频文件（没有可读取的视频画面）: /home/u/a.mp4');
    expect(await uploadVideoAction(deps(log))).toBeNull();
    expect(log).toEqual(['alert 视频上传失败\n不是有效的视频文件（没有可读取的视频画面）']);
    expect(error).not.toHaveBeenCalled();
    expect(warn).toHaveBeenCalledOnce();
  });
});
