import { describe, expect, it, vi } from 'vitest';
import { onCloudTaskCompleted, onCloudTaskStatus, type CloudToastDeps } from './cloudTaskToasts';

function deps(inSeries = false, signedIn = true) {
  const shown: { kind: string; message: string; options?: { duration: number; icon: unknown } }[] = [];
  const refreshAccount = vi.fn();
  const d: CloudToastDeps = {
    inSeries: vi.fn(async () => inSeries),
    toast: {
      plain: (message, options) => shown.push({ kind: 'plain', message, options }),
      error: (message) => shown.push({ kind: 'error', message }),
      success: (message) => shown.push({ kind: 'success', message }),
    },
    signedIn: () => signedIn,
    refreshAccount,
    log: () => {},
  };
  return { d, shown, refreshAccount };
}

describe('cloud task toasts', () => {
  it.each([
    ['processing', 'clone_all', 'plain', '云端配音任务恢复中: 云端任务恢复中... 40%'],
    ['processing', 'split_audio', 'plain', '云端音频切分任务恢复中: 云端任务恢复中... 40%'],
    ['processing', 'dh_clone', 'plain', '云端dh_clone任务恢复中: 云端任务恢复中... 40%'],
    ['failed', 'transcribe', 'error', '云端任务失败: 云端任务恢复中... 40%'],
  ])('status %s of %s', async (status, taskType, kind, message) => {
    const { d, shown } = deps();
    await onCloudTaskStatus({ projectId: 'p', taskType, status, message: '云端任务恢复中... 40%' }, d);
    expect(shown).toEqual([expect.objectContaining({ kind, message })]);
    if (kind === 'plain') {
      expect(shown[0].options?.duration).toBe(3000);
      expect(shown[0].options?.icon).toBeTruthy();
    }
  });

  it('shows nothing for other statuses or a project in a series', async () => {
    for (const status of ['completed', 'sync_failed']) {
      const { d, shown } = deps();
      await onCloudTaskStatus({ projectId: 'p', taskType: 'translate', status, message: 'm' }, d);
      expect(shown).toEqual([]);
    }
    const { d, shown } = deps(true);
    await onCloudTaskStatus({ projectId: 'p', taskType: 'translate', status: 'failed', message: 'm' }, d);
    expect(shown).toEqual([]);
  });

  it('completion: a success toast, then fresh account data when signed in', async () => {
    const a = deps();
    await onCloudTaskCompleted({ projectId: 'p', taskType: 'separation' }, a.d);
    expect(a.shown).toEqual([{ kind: 'success', message: '云端分离任务已恢复完成' }]);
    expect(a.refreshAccount).toHaveBeenCalledTimes(1);

    const inSeries = deps(true, false);
    await onCloudTaskCompleted({ projectId: 'p', taskType: 'separation' }, inSeries.d);
    expect(inSeries.shown).toEqual([]);
    expect(inSeries.refreshAccount).not.toHaveBeenCalled();
  });

  it('reads a payload that is not an object as empty', async () => {
    const { d, shown } = deps();
    await onCloudTaskStatus(null, d);
    expect(shown).toEqual([]);
  });
});
