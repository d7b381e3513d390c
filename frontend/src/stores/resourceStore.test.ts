import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  CheckHardwareCapable: vi.fn(),
  GetResourceInstallStatus: vi.fn(),
  CheckResourceStatus: vi.fn(),
  GetResourceDownloadProgress: vi.fn(),
  StartResourceDownload: vi.fn(),
  ResumeResourceDownload: vi.fn(),
  PauseResourceDownload: vi.fn(),
  CancelResourceDownload: vi.fn(),
  StartAllRequiredDownloads: vi.fn(),
}));
vi.mock('../bridge', () => bridge);

import { LOCK_UNKNOWN_MESSAGE, UNKNOWN_HARDWARE_MESSAGE, normaliseVerdict, useResourceStore } from './resourceStore';
import { eventually } from '../test/eventually';

const CAPABLE = { capable: true, status: 'eligible', message: 'ok' };
const pkg = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  component: 'model',
  name: `${id}.7z`,
  required: true,
  fileSize: 100,
  version: '1',
  ...extra,
});

beforeEach(() => {
  useResourceStore.setState({
    hardwareEligibility: null,
    hardwareNoticeShown: false,
    setupDialogOpen: false,
    setupRequired: true,
    downloads: {},
    resources: [],
    error: '',
    loading: false,
    manualInstallLocked: false,
  });
  for (const fn of Object.values(bridge)) fn.mockReset();
  bridge.GetResourceInstallStatus.mockResolvedValue({ locked: false, message: '' });
  bridge.CheckHardwareCapable.mockResolvedValue(CAPABLE);
  bridge.CheckResourceStatus.mockResolvedValue([]);
  bridge.GetResourceDownloadProgress.mockResolvedValue([]);
});

describe('hardware verdicts', () => {
  it.each([
    [{ capable: true, status: 'eligible', message: 'ok' }, true, 'eligible', 'ok'],
    [{ capable: true, status: 'unknown', message: 'odd' }, false, 'unknown', 'odd'],
    [{ capable: false, status: 'unsupported', message: '  ' }, false, 'unsupported', UNKNOWN_HARDWARE_MESSAGE],
    ['not a record', false, 'unknown', UNKNOWN_HARDWARE_MESSAGE],
  ])('%o', (value, capable, status, message) => {
    expect(normaliseVerdict(value)).toMatchObject({ capable, status, message });
  });

  it('the first not-capable verdict opens the dialog once; a second one only replaces the verdict', () => {
    const store = useResourceStore.getState();
    store.setHardwareBlocked({ capable: false, status: 'unsupported', message: '显存不足' });
    expect(useResourceStore.getState()).toMatchObject({ setupDialogOpen: true, setupRequired: false, hardwareNoticeShown: true });
    store.closeSetupDialog();
    store.setHardwareBlocked({ capable: false, status: 'unsupported', message: '内存不足' });
    expect(useResourceStore.getState().setupDialogOpen).toBe(false);
    expect(useResourceStore.getState().hardwareEligibility?.message).toBe('内存不足');
  });

  it('a failed check becomes an unknown verdict with the error', async () => {
    bridge.CheckHardwareCapable.mockRejectedValue('nvidia-smi crashed');
    await useResourceStore.getState().checkStatus();
    expect(useResourceStore.getState().hardwareEligibility).toMatchObject({
      status: 'unknown',
      message: '硬件检测失败，请重新检测：nvidia-smi crashed',
    });
    expect(useResourceStore.getState().error).toBe('nvidia-smi crashed');
  });
});

describe('status checks', () => {
  it('a progress record that arrives during a check wins over the check’s older row', async () => {
    let answer: (v: unknown) => void = () => undefined;
    bridge.CheckResourceStatus.mockReturnValue(new Promise((r) => (answer = r)));
    bridge.GetResourceDownloadProgress.mockResolvedValue([
      { packageId: 'a', name: 'a', component: 'model', status: 'downloading', percent: 10, downloaded: 10, total: 100 },
      { packageId: 'b', name: 'b', component: 'model', status: 'pending', total: 100 },
    ]);
    const running = useResourceStore.getState().checkStatus();
    await eventually(() => expect(bridge.CheckResourceStatus).toHaveBeenCalled());
    useResourceStore.getState().setProgress({ packageId: 'a', name: 'a', status: 'downloading', percent: 60, downloaded: 60, total: 100 });
    answer([{ component: 'model', name: 'a.7z', installed: false, needUpdate: true, remote: pkg('a') }]);
    await running;
    const s = useResourceStore.getState();
    expect(s.downloads.a.percent).toBe(60);
    expect(s.downloads.b.status).toBe('pending');
    expect(s.setupRequired).toBe(true);
    expect(s.loading).toBe(false);
  });

  it('a failed row stays across checks until its package is installed', async () => {
    const store = useResourceStore.getState();
    store.setProgress({ packageId: 'a', name: 'a', status: 'failed', error: '下载失败 HTTP 500' });
    expect(useResourceStore.getState().error).toBe('下载失败 HTTP 500');
    bridge.CheckResourceStatus.mockResolvedValue([{ component: 'model', name: 'a.7z', installed: false, needUpdate: true, remote: pkg('a') }]);
    await store.checkStatus();
    expect(useResourceStore.getState().downloads.a.status).toBe('failed');
    bridge.CheckResourceStatus.mockResolvedValue([{ component: 'model', name: 'a.7z', installed: true, needUpdate: false, remote: pkg('a') }]);
    await store.checkStatus();
    expect(useResourceStore.getState().downloads.a).toBeUndefined();
    expect(useResourceStore.getState().setupRequired).toBe(false);
  });

  it('a notice that came with an event stays while its state holds', async () => {
    useResourceStore.getState().setProgress({ packageId: 'p', status: 'paused', error: '已恢复暂停状态，点击继续下载' });
    bridge.GetResourceDownloadProgress.mockResolvedValue([{ packageId: 'p', status: 'paused', downloaded: 5, total: 10 }]);
    await useResourceStore.getState().checkStatus();
    expect(useResourceStore.getState().downloads.p).toMatchObject({ downloaded: 5, error: '已恢复暂停状态，点击继续下载' });
    bridge.GetResourceDownloadProgress.mockResolvedValue([{ packageId: 'p', status: 'downloading', downloaded: 6, total: 10 }]);
    await useResourceStore.getState().checkStatus();
    expect(useResourceStore.getState().downloads.p.error).toBeUndefined();
  });

  it('a check asked for while one runs runs once more afterwards', async () => {
    let answer: (v: unknown) => void = () => undefined;
    bridge.CheckResourceStatus.mockReturnValueOnce(new Promise((r) => (answer = r)));
    const first = useResourceStore.getState().checkStatus();
    await eventually(() => expect(bridge.CheckResourceStatus).toHaveBeenCalledTimes(1));
    await useResourceStore.getState().checkStatus();
    await useResourceStore.getState().checkStatus();
    answer([]);
    await first;
    await eventually(() => expect(bridge.CheckResourceStatus).toHaveBeenCalledTimes(2));
  });

  it('stops while an outside install holds the lock, and a failed lock read counts as locked', async () => {
    bridge.GetResourceInstallStatus.mockResolvedValue({ locked: true, message: '脚本安装中' });
    await useResourceStore.getState().checkStatus();
    expect(bridge.CheckHardwareCapable).not.toHaveBeenCalled();
    expect(useResourceStore.getState()).toMatchObject({ manualInstallLocked: true, manualInstallMessage: '脚本安装中' });
    bridge.GetResourceInstallStatus.mockRejectedValue('gone');
    await useResourceStore.getState().refreshInstallStatus();
    expect(useResourceStore.getState().manualInstallMessage).toBe(LOCK_UNKNOWN_MESSAGE);
  });

  it('progress: completed removes the row, failed keeps it with an error, no id is ignored', () => {
    const store = useResourceStore.getState();
    store.setProgress({ status: 'downloading' });
    expect(useResourceStore.getState().downloads).toEqual({});
    store.setProgress({ packageId: 'x', name: 'FFmpeg', status: 'failed' });
    expect(useResourceStore.getState().error).toBe('FFmpeg 安装失败，请重试');
    store.setProgress({ packageId: 'x', status: 'completed' });
    expect(useResourceStore.getState().downloads.x).toBeUndefined();
  });

  it('actions keep a failure for the dialog and pass it on; cancel drops the row', async () => {
    bridge.StartAllRequiredDownloads.mockRejectedValue('后台没有标记必需组件');
    await expect(useResourceStore.getState().startAllRequired()).rejects.toBe('后台没有标记必需组件');
    expect(useResourceStore.getState().error).toBe('后台没有标记必需组件');
    bridge.CancelResourceDownload.mockResolvedValue(null);
    useResourceStore.getState().setProgress({ packageId: 'y', status: 'paused' });
    await useResourceStore.getState().cancelDownload('y');
    expect(useResourceStore.getState().downloads.y).toBeUndefined();
  });
});
