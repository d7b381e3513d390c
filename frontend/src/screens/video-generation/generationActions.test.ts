import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({ CheckAIServiceReady: vi.fn() }));
vi.mock('../../bridge', async (importOriginal) => ({ ...(await importOriginal<object>()), ...bridge }));
const dialogs = vi.hoisted(() => ({ showConfirm: vi.fn() }));
vi.mock('../../stores/dialogStore', () => dialogs);
const notice = vi.hoisted(() => ({ startTranslationService: vi.fn() }));
vi.mock('../../components/AIServerNotice', () => notice);

import { useViewStore } from '../../stores/viewStore';
import { offerServerStart } from './generationActions';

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
