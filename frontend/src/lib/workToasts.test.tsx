// One toast per piece of work: what a start shows while the work runs is replaced by its result,
// and "please wait" never carries the success mark.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { domRoot } from '../test/domRoot';
import { toast } from 'sonner';

const bridge = vi.hoisted(() => ({
  GetProject: vi.fn(),
  LaunchAIServer: vi.fn(),
  LaunchDigitalHumanServer: vi.fn(),
}));
vi.mock('../bridge', () => bridge);

import { beginTranslationToast, onTranslateStatus, resetProjectSyncForTests } from '../events/projectSync';
import { forgetSeriesMembership } from '../events/projectSeriesMembership';
import ServiceBanners from '../screens/lipsync/ServiceBanners';
import { useProjectStore } from '../stores/projectStore';

// The toasts on screen now, as [kind, text].
const shown = () =>
  toast.getToasts().map((t) => ['type' in t ? t.type : '', 'title' in t ? String(t.title) : ''] as [string, string]);

beforeEach(() => {
  toast.dismiss();
  resetProjectSyncForTests();
  forgetSeriesMembership();
  // Neither project belongs to a series.
  bridge.GetProject.mockImplementation(async (id: string) => ({ id, seriesId: '' }));
  useProjectStore.setState({ currentProject: null, mainProject: null, translating: {} });
});

describe('translation toasts', () => {
  it('"开始翻译当前语种…" gives way to "翻译完成", and to the failure', async () => {
    const run = beginTranslationToast(['c1'], '开始翻译当前语种…');
    run.started();
    expect(shown()).toEqual([['loading', '开始翻译当前语种…']]);
    await onTranslateStatus({ projectId: 'c1', status: 'processing', progress: 40 });
    await onTranslateStatus({ projectId: 'c1', status: 'completed' });
    expect(shown()).toEqual([['success', '翻译完成']]);

    toast.dismiss();
    const again = beginTranslationToast(['c1'], '开始翻译当前语种…');
    again.started();
    await onTranslateStatus({ projectId: 'c1', status: 'failed', error: 'boom' });
    expect(shown()).toEqual([['error', '翻译失败：boom']]);
  });

  it('a run of all languages ends in one toast; a failed language speaks for itself', async () => {
    const run = beginTranslationToast(['c1', 'c2'], '开始翻译全部语种…');
    run.started();
    await onTranslateStatus({ projectId: 'c1', status: 'completed' });
    expect(shown()).toEqual([['loading', '开始翻译全部语种…']]);
    await onTranslateStatus({ projectId: 'c2', status: 'completed' });
    expect(shown()).toEqual([['success', '翻译完成']]);

    toast.dismiss();
    const mixed = beginTranslationToast(['c1', 'c2'], '开始翻译全部语种…');
    mixed.started();
    await onTranslateStatus({ projectId: 'c1', status: 'failed', error: 'boom' });
    await onTranslateStatus({ projectId: 'c2', status: 'completed' });
    expect(shown()).toEqual([['error', '翻译失败：boom']]);
  });

  it('a translation that ends before its start call answers shows only the result', async () => {
    const run = beginTranslationToast(['c1'], '开始翻译当前语种…');
    await onTranslateStatus({ projectId: 'c1', status: 'completed' });
    run.started();
    expect(shown()).toEqual([['success', '翻译完成']]);
  });
});

describe('service start toasts of the lip-sync screens', () => {
  const dom = domRoot();
  beforeEach(() => {
    dom.mount();
  });
  afterEach(() => {
    dom.unmount();
  });

  it('"请稍候" waits without a success mark and gives way once the header says 就绪', async () => {
    bridge.LaunchAIServer.mockResolvedValue(true);
    bridge.LaunchDigitalHumanServer.mockResolvedValue(true);
    act(() => dom.root.render(<ServiceBanners aiReady={false} dhReady={false} />));
    const button = (name: string) => [...dom.container.querySelectorAll('button')].find((b) => b.textContent === name)!;
    await act(async () => button('启动翻译服务').click());
    await act(async () => button('启动数字人服务').click());
    expect(shown()).toEqual([
      ['loading', '翻译服务正在启动，请稍候'],
      ['loading', '数字人服务正在启动，请稍候'],
    ]);
    act(() => dom.root.render(<ServiceBanners aiReady={true} dhReady={false} />));
    act(() => dom.root.render(<ServiceBanners aiReady={true} dhReady={true} />));
    expect(shown()).toEqual([
      ['success', '翻译服务已启动'],
      ['success', '数字人服务已成功启动！'],
    ]);
  });

  it('a start that finds no program says so in the same toast', async () => {
    bridge.LaunchDigitalHumanServer.mockResolvedValue(false);
    act(() => dom.root.render(<ServiceBanners aiReady={true} dhReady={false} />));
    await act(async () =>
      [...dom.container.querySelectorAll('button')].find((b) => b.textContent === '启动数字人服务')!.click(),
    );
    expect(shown()).toEqual([['error', '未找到数字人服务可执行文件']]);
  });
});
