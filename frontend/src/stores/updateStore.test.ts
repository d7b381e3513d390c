import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  CancelOTADownload: vi.fn(),
  CheckAllOTAUpdates: vi.fn(),
  CheckOTAUpdate: vi.fn(),
  GetAIServerVersion: vi.fn(),
  GetAppVersion: vi.fn(),
  LaunchAppInstaller: vi.fn(),
  QuitForUpdate: vi.fn(),
  StartAutomaticOTAUpdate: vi.fn(),
  StartOTADownload: vi.fn(),
}));
vi.mock('../bridge', () => bridge);

import {
  canCloseDialog,
  defaultEntry,
  forcedUpdatePending,
  mergeCheckResult,
  useUpdateStore,
  type ComponentEntry,
  type Components,
} from './updateStore';
import { statusLine } from '../screens/updates/format';

const release = { version: '1.3.0', fileSize: 2048, sha256: 'ab'.repeat(32), fileName: 'setup.run' } as never;

function components(app: Partial<ComponentEntry>, server: Partial<ComponentEntry> = {}): Components {
  return { app: { ...defaultEntry(), ...app }, 'ai-server': { ...defaultEntry(), ...server } };
}

beforeEach(() => {
  useUpdateStore.setState({
    components: components({}),
    dialogOpen: false,
    activeComponent: null,
    automaticMode: false,
  });
  Object.values(bridge).forEach((f) => f.mockReset());
});

describe('when the dialog may be closed', () => {
  it.each([
    ['outside automatic mode, nothing running', components({}), false, true],
    [
      'a forced update not installed',
      components({ mustUpdate: true, hasUpdate: true, status: 'available' }),
      false,
      false,
    ],
    ['a forced update installed', components({ mustUpdate: true, hasUpdate: true, status: 'installed' }), false, true],
    ['forced but no update', components({ mustUpdate: true, hasUpdate: false, status: 'up-to-date' }), false, true],
    ['something installing', components({}, { status: 'installing' }), false, false],
    ['automatic, nothing left idle yet', components({}), true, false],
    ['automatic, app still downloading', components({ status: 'downloading' }), true, false],
    [
      'automatic, ai-server installed and app up to date',
      components({ status: 'up-to-date' }, { status: 'installed' }),
      true,
      true,
    ],
    ['automatic, app up to date and ai-server idle', components({ status: 'up-to-date' }), true, true],
    ['automatic, a failed download', components({ status: 'failed' }), true, true],
    [
      'automatic, a canceled download and a running check',
      components({ status: 'canceled' }, { status: 'checking' }),
      true,
      false,
    ],
    ['automatic, an app ready to install', components({ status: 'ready' }), true, false],
  ])('%s', (_, c, automatic, want) => {
    expect(canCloseDialog(c, automatic)).toBe(want);
  });

  it('closeDialog and dismissComponent do nothing while closing is not allowed', () => {
    useUpdateStore.setState({
      dialogOpen: true,
      components: components({ mustUpdate: true, hasUpdate: true, status: 'available', latest: release }),
    });
    const store = useUpdateStore.getState();
    expect(forcedUpdatePending(store.components)).toBe(true);
    store.closeDialog();
    store.dismissComponent('app');
    expect(useUpdateStore.getState().dialogOpen).toBe(true);
    expect(useUpdateStore.getState().components.app.dismissed).toBe(false);
  });
});

describe('progress records', () => {
  it("absent fields keep their values, the error is the record's or none, and working statuses show the dialog", () => {
    const store = useUpdateStore.getState();
    store.setProgress({
      component: 'ai-server',
      status: 'downloading',
      percent: 40,
      downloaded: 400,
      total: 1000,
      speedBps: 50,
      message: '下载中（支持断点续传）...',
    });
    let s = useUpdateStore.getState();
    expect(s.dialogOpen).toBe(true);
    expect(s.activeComponent).toBe('ai-server');
    store.setProgress({ component: 'ai-server', status: 'failed', error: 'boom' });
    s = useUpdateStore.getState();
    expect(s.components['ai-server']).toMatchObject({
      status: 'failed',
      percent: 40,
      downloaded: 400,
      total: 1000,
      message: '下载中（支持断点续传）...',
      error: 'boom',
    });
    store.setProgress({ component: 'ai-server', message: '已保留下载断点' });
    expect(useUpdateStore.getState().components['ai-server']).toMatchObject({
      status: 'failed',
      message: '已保留下载断点',
      error: '',
    });
  });

  it('a record without a component is the application\'s; "installed" clears the update mark', () => {
    useUpdateStore.setState({ components: components({ hasUpdate: true, latest: release, status: 'installing' }) });
    useUpdateStore.getState().setProgress({ status: 'installed', message: 'done' });
    expect(useUpdateStore.getState().components.app).toMatchObject({ status: 'installed', hasUpdate: false });
  });

  it('settled statuses do not open the dialog', () => {
    for (const status of ['checking', 'up-to-date', 'failed', 'canceled', 'installed']) {
      useUpdateStore.getState().setProgress({ component: 'app', status });
    }
    expect(useUpdateStore.getState().dialogOpen).toBe(false);
  });
});

describe('check results', () => {
  it.each([
    ['idle', true, 'available'],
    ['failed', false, 'up-to-date'],
    ['downloading', true, 'downloading'],
    ['ready', false, 'ready'],
    ['installed', true, 'installed'],
    ['checking', true, 'available'],
  ])('an entry in %s with hasUpdate %s becomes %s', (before, hasUpdate, after) => {
    const e = mergeCheckResult(
      { ...defaultEntry(), status: before, error: 'old', dismissed: true, total: 5 },
      {
        hasUpdate,
        mustUpdate: false,
        latest: hasUpdate ? release : null,
        current: { version: '1.2.0' } as never,
      },
    );
    expect(e.status).toBe(after);
    expect(e.error).toBe('');
    expect(e.dismissed).toBe(false);
    expect(e.total).toBe(hasUpdate ? 2048 : 5);
    expect(e.current?.version).toBe('1.2.0');
  });

  it('a failed check shows its text; a successful one leaves automatic mode', async () => {
    useUpdateStore.setState({ automaticMode: true });
    bridge.CheckOTAUpdate.mockRejectedValueOnce('remoteServiceUrl 未配置');
    await useUpdateStore.getState().checkOne('app');
    expect(useUpdateStore.getState().automaticMode).toBe(false);
    expect(useUpdateStore.getState().components.app).toMatchObject({
      status: 'failed',
      error: 'remoteServiceUrl 未配置',
    });
    bridge.CheckOTAUpdate.mockResolvedValueOnce({ hasUpdate: true, mustUpdate: false, latest: release, current: null });
    await useUpdateStore.getState().checkOne('app');
    expect(useUpdateStore.getState().components.app).toMatchObject({ status: 'available', hasUpdate: true, error: '' });
  });

  it("a check after a canceled download fails as a check, not as the download's upgrade", async () => {
    useUpdateStore.setState({
      components: components({}, { status: 'canceled', message: '下载中（支持断点续传）...' }),
    });
    bridge.CheckOTAUpdate.mockRejectedValueOnce('HTTP 502: bad gateway');
    await useUpdateStore.getState().checkOne('ai-server');
    expect(statusLine(useUpdateStore.getState().components['ai-server'])).toEqual({
      text: '检查更新失败',
      detail: 'HTTP 502: bad gateway',
    });
  });
});

describe('actions', () => {
  it('a download needs a known release', async () => {
    await useUpdateStore.getState().startDownload('app');
    expect(bridge.StartOTADownload).not.toHaveBeenCalled();
    useUpdateStore.setState({ components: components({ latest: release, hasUpdate: true }) });
    await useUpdateStore.getState().startDownload('app');
    expect(bridge.StartOTADownload).toHaveBeenCalledWith('app', release);
  });

  it('a failed installer launch returns the application to "ready" and passes the failure on', async () => {
    useUpdateStore.setState({ components: components({ status: 'ready', latest: release }) });
    bridge.LaunchAppInstaller.mockRejectedValueOnce('启动安装程序失败: exec format error');
    await expect(useUpdateStore.getState().launchAppInstaller()).rejects.toBe('启动安装程序失败: exec format error');
    expect(useUpdateStore.getState().components.app).toMatchObject({
      status: 'ready',
      message: '启动安装程序失败，请重试',
      error: '启动安装程序失败: exec format error',
    });
  });

  it('the automatic request sets automatic mode and only logs a failure', async () => {
    bridge.StartAutomaticOTAUpdate.mockRejectedValueOnce('not bound');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await useUpdateStore.getState().startAutomaticUpdate();
    expect(useUpdateStore.getState().automaticMode).toBe(true);
    expect(warn).toHaveBeenCalled();
    warn.mockRestore();
  });
});
