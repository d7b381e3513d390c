import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  CheckAIServiceReady: vi.fn(async () => false),
  LaunchAIServer: vi.fn(),
  GetASRModels: vi.fn(),
  GetTranslationModels: vi.fn(),
  GetCloneModelStatus: vi.fn(),
}));
vi.mock('../bridge', () => bridge);
const toasts = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn(), loading: vi.fn(() => 't1') }));
vi.mock('../lib/toast', () => ({ toast: toasts }));

import { LAUNCH_TIMEOUT_ERROR, launchWithToast, useAIServiceStatusStore } from './aiServiceStatusStore';
import { useMetadataCache } from './metadataCache';

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

beforeEach(() => {
  useAIServiceStatusStore.setState({ status: 'unknown', message: '', failures: 0, launching: 0 });
  useMetadataCache.getState().clear();
  vi.clearAllMocks();
});

describe('the latest start decides the AI card', () => {
  it("an earlier start's time-out does not turn the badge offline under a start that is still waiting", async () => {
    const store = useAIServiceStatusStore.getState();
    const launch = deferred<boolean>();
    bridge.LaunchAIServer.mockReturnValue(launch.promise);
    const started = store.launch();
    store.applyEvent({ status: 'starting', message: '正在启动 AI 服务...' });
    // The start from before the reload gives up.
    store.applyEvent({ status: 'timeout', message: 'AI 服务启动超时，请检查服务状态' });
    expect(useAIServiceStatusStore.getState().status).toBe('starting');
    launch.resolve(true);
    await started;
    expect(useAIServiceStatusStore.getState()).toMatchObject({
      status: 'ready',
      message: 'AI 服务已就绪',
      launching: 0,
    });
  });

  it("this start's own failure decides, and events count again after it", async () => {
    const store = useAIServiceStatusStore.getState();
    bridge.LaunchAIServer.mockRejectedValueOnce(LAUNCH_TIMEOUT_ERROR);
    await expect(store.launch()).rejects.toBe(LAUNCH_TIMEOUT_ERROR);
    expect(useAIServiceStatusStore.getState()).toMatchObject({
      status: 'timeout',
      message: 'AI 服务启动超时，请检查服务状态',
    });

    bridge.LaunchAIServer.mockRejectedValueOnce('未找到 AI 服务可执行文件');
    await expect(store.launch()).rejects.toBe('未找到 AI 服务可执行文件');
    expect(useAIServiceStatusStore.getState()).toMatchObject({ status: 'error', message: '未找到 AI 服务可执行文件' });

    store.applyEvent({ status: 'ready', message: 'AI 服务已就绪' });
    store.applyEvent({ status: 'error', message: 'AI 服务已关闭' });
    expect(useAIServiceStatusStore.getState()).toMatchObject({ status: 'error', message: 'AI 服务已关闭' });
  });
});

describe('model readiness', () => {
  it('forgets what the server listed once it goes offline, also from a load still running', async () => {
    bridge.GetASRModels.mockResolvedValue([{ id: 'asr' }]);
    bridge.GetTranslationModels.mockResolvedValue([{ id: 'mt' }, { id: 'mt2' }]);
    bridge.GetCloneModelStatus.mockResolvedValue({ installed: true });
    useAIServiceStatusStore.setState({ status: 'ready' });
    await useMetadataCache.getState().load(true);
    expect(useMetadataCache.getState().translationModels).toHaveLength(2);
    expect(Object.keys(useMetadataCache.getState().cloneStatus)).toEqual(['qk-v01', 'qk-v02', 'qk-v03']);

    useAIServiceStatusStore.getState().applyEvent({ status: 'error', message: 'AI 服务已关闭' });
    expect(useMetadataCache.getState()).toMatchObject({ asrModels: null, translationModels: null, cloneStatus: {} });

    // A load that was running when the server went away gives its answer to nobody.
    const slow = deferred<unknown[]>();
    bridge.GetASRModels.mockReturnValueOnce(slow.promise);
    useAIServiceStatusStore.setState({ status: 'ready' });
    const loading = useMetadataCache.getState().load(true);
    useAIServiceStatusStore.getState().applyEvent({ status: 'timeout' });
    slow.resolve([{ id: 'late' }]);
    await loading;
    expect(useMetadataCache.getState()).toMatchObject({
      asrModels: null,
      translationModels: null,
      cloneStatus: {},
      loading: false,
    });
  });
});

describe('the start toast', () => {
  it('turns into success when the badge reads ready, before the start call returns', async () => {
    const launch = deferred<boolean>();
    bridge.LaunchAIServer.mockReturnValue(launch.promise);
    const started = launchWithToast('t1', '翻译服务已启动', '翻译服务启动失败，请手动检查');
    useAIServiceStatusStore.getState().applyEvent({ status: 'starting' });
    expect(toasts.success).not.toHaveBeenCalled();
    useAIServiceStatusStore.getState().applyEvent({ status: 'ready' });
    expect(toasts.success).toHaveBeenCalledWith('翻译服务已启动', { id: 't1' });
    launch.resolve(true);
    expect(await started).toBe(true);
    expect(toasts.success).toHaveBeenCalledTimes(1);
    expect(toasts.error).not.toHaveBeenCalled();
  });

  it('a start that finds nothing to run says so', async () => {
    bridge.LaunchAIServer.mockResolvedValue(false);
    expect(await launchWithToast('t1', 'ok', '未找到 AI 服务可执行文件')).toBe(false);
    expect(toasts.error).toHaveBeenCalledWith('未找到 AI 服务可执行文件', { id: 't1' });
    expect(toasts.success).not.toHaveBeenCalled();
  });
});
