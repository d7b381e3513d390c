import { act, useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { domRoot } from '../test/domRoot';

type Voice = { id: string; name: string; path: string; sourceTag: string; createdAt: string };

const bridge = vi.hoisted(() => {
  const state = { library: [] as Voice[], next: 1 };
  return {
    state,
    ListCustomVoices: vi.fn(async () => state.library.map((v) => ({ ...v }))),
    GetToneList: vi.fn(async () => [
      {
        category: '中年-男声',
        voices: [
          { id: 't1', name: '中年男叫卖', path: 'tone/t1.wav' },
          { id: 't2', name: '中年男播音', path: 'tone/t2.wav' },
        ],
      },
    ]),
    // The second built-in voice's audio is not installed.
    CheckToneFiles: vi.fn(async (paths: string[]) => Object.fromEntries(paths.map((p) => [p, p !== 'tone/t2.wav']))),
    ResolveTonePath: vi.fn(async (p: string) => (p.startsWith('/') ? p : `/app/${p}`)),
    SaveCustomVoice: vi.fn(async (name: string, path: string, tag: string) => {
      const v = { id: `u${state.next++}`, name, path, sourceTag: tag, createdAt: '' };
      state.library.unshift(v);
      return v;
    }),
    DeleteCustomVoice: vi.fn(async (id: string) => {
      state.library = state.library.filter((v) => v.id !== id);
      return null;
    }),
  };
});
vi.mock('../bridge', () => bridge);
const resources = vi.hoisted(() => ({ openVoiceSetup: vi.fn() }));
vi.mock('../stores/resourceStore', () => ({ useResourceStore: { getState: () => resources } }));
vi.mock('../lib/toast', () => ({
  toast: { success: vi.fn(), error: vi.fn() },
  failureMessage: (p: string, e: unknown) => p + String(e),
}));

import LibraryVoicePicker from './LibraryVoicePicker';
import { Dialog, TooltipProvider } from './ui';
import { VOICE_LIBRARY_CHANGED, type PickedVoice } from './voiceLibrary';

const dom = domRoot();

const flush = () => act(async () => new Promise((r) => setTimeout(r, 0)));
const click = async (el: Element | null | undefined) => {
  expect(el).toBeTruthy();
  await act(async () => {
    (el as HTMLElement).click();
  });
  await flush();
};
const q = (id: string, scope: ParentNode = dom.container) => [...scope.querySelectorAll(`[data-testid="${id}"]`)];

async function mount(pickers: { value: string; onSelect: (v: PickedVoice) => void }[]) {
  await act(async () => {
    dom.root.render(
      <TooltipProvider>
        {pickers.map((p, i) => (
          <LibraryVoicePicker key={i} testId={`picker-${i}`} {...p} />
        ))}
      </TooltipProvider>,
    );
  });
  await flush();
}

beforeEach(() => {
  bridge.state.library = [];
  bridge.state.next = 1;
  vi.clearAllMocks();
  dom.mount();
});

afterEach(() => {
  dom.unmount();
});

describe('library voice picker', () => {
  it('stars a built-in voice once; the second click unstars it, and every open picker follows', async () => {
    const changed = vi.fn();
    window.addEventListener(VOICE_LIBRARY_CHANGED, changed);
    await mount([
      { value: '', onSelect: () => {} },
      { value: '', onSelect: () => {} },
    ]);
    await click(q('picker-0-trigger')[0]);
    await click(q('picker-0-category').find((b) => b.textContent?.includes('中年-男声')));
    const star = () => q('picker-0-star')[0];
    await click(star());
    expect(bridge.SaveCustomVoice).toHaveBeenCalledWith('中年男叫卖', '/app/tone/t1.wav', 'favorite:t1');
    expect(star().getAttribute('aria-pressed')).toBe('true');
    expect(changed).toHaveBeenCalledTimes(1);

    // The other picker read the library again: the starred voice is in its "我的音色库".
    await click(q('picker-1-trigger')[0]);
    expect(q('picker-1-voice').map((v) => v.textContent)).toContain('中年男叫卖');

    await click(star());
    expect(bridge.DeleteCustomVoice).toHaveBeenCalledWith('u1');
    expect(bridge.SaveCustomVoice).toHaveBeenCalledTimes(1);
    expect(star().getAttribute('aria-pressed')).toBe('false');
    window.removeEventListener(VOICE_LIBRARY_CHANGED, changed);
  });

  it('hands on the resolved path, and the empty choice when the selected voice is deleted', async () => {
    bridge.state.library = [{ id: 'v9', name: '我的原声', path: '/lib/v9.wav', sourceTag: 'face', createdAt: '' }];
    const picked: PickedVoice[] = [];
    await mount([{ value: '', onSelect: (v) => picked.push(v) }]);
    await click(q('picker-0-trigger')[0]);
    await click(q('picker-0-category').find((b) => b.textContent?.includes('中年-男声')));
    await click(q('picker-0-voice')[0].querySelector('button'));
    expect(picked.at(-1)).toEqual({ id: 't1', name: '中年男叫卖', path: '/app/tone/t1.wav' });

    await mount([{ value: 'v9', onSelect: (v) => picked.push(v) }]);
    expect(q('picker-0-trigger')[0].textContent).toContain('我的原声');
    await click(q('picker-0-trigger')[0]);
    await click(q('picker-0-category').find((b) => b.textContent?.includes('我的音色库')));
    await click(q('picker-0-delete')[0]);
    expect(bridge.DeleteCustomVoice).toHaveBeenCalledWith('v9');
    expect(picked.at(-1)).toEqual({ id: '', name: '', path: '' });
  });

  it('holds back built-in voices whose audio is not installed, with the reason and the way to install', async () => {
    const picked: PickedVoice[] = [];
    await mount([{ value: '', onSelect: (v) => picked.push(v) }]);
    await click(q('picker-0-trigger')[0]);
    await click(q('picker-0-category').find((b) => b.textContent?.includes('中年-男声')));
    const rows = q('picker-0-voice');
    const absent = rows.find((r) => r.textContent?.includes('中年男播音'))!;
    expect(absent.getAttribute('data-installed')).toBe('false');
    expect(absent.textContent).toContain('未安装');
    const button = absent.querySelector('button') as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.title).toContain('运行环境安装');
    expect(rows.find((r) => r.textContent?.includes('中年男叫卖'))!.querySelector('button')!.disabled).toBe(false);

    const notice = q('picker-0-not-installed')[0];
    expect(notice.textContent).toContain('暂时不能选用');
    await click([...notice.querySelectorAll('button')].find((b) => b.textContent === '去安装'));
    // It leads to the voice packages, not to the setup's general face.
    expect(resources.openVoiceSetup).toHaveBeenCalledTimes(1);
    expect(picked).toEqual([]);
  });

  it('when the setup dialog that "去安装" opened closes, the focus is back on the picker', async () => {
    let setSetupOpen: (open: boolean) => void = () => {};
    function Setup() {
      const [open, setOpen] = useState(false);
      setSetupOpen = setOpen;
      return (
        <Dialog open={open} onClose={() => setOpen(false)} title="运行环境安装">
          <button type="button">安装</button>
        </Dialog>
      );
    }
    resources.openVoiceSetup.mockImplementationOnce(() => setSetupOpen(true));
    await act(async () => {
      dom.root.render(
        <TooltipProvider>
          <LibraryVoicePicker testId="picker-0" value="" onSelect={() => {}} />
          <Setup />
        </TooltipProvider>,
      );
    });
    await flush();
    await click(q('picker-0-trigger')[0]);
    await click(q('picker-0-category').find((b) => b.textContent?.includes('中年-男声')));
    const install = [...q('picker-0-not-installed')[0].querySelectorAll('button')].find(
      (b) => b.textContent === '去安装',
    )!;
    install.focus();
    await click(install);
    expect(document.querySelector('[role="dialog"]')).toBeTruthy();
    await act(async () => setSetupOpen(false));
    await flush();
    await flush();
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(document.activeElement).toBe(q('picker-0-trigger')[0]);
  });

  it('checks the chosen voice when it is chosen', async () => {
    const { toast } = await import('../lib/toast');
    // The list was checked before the file went away.
    bridge.CheckToneFiles.mockImplementationOnce(async (paths: string[]) =>
      Object.fromEntries(paths.map((p) => [p, true])),
    );
    const picked: PickedVoice[] = [];
    await mount([{ value: '', onSelect: (v) => picked.push(v) }]);
    await click(q('picker-0-trigger')[0]);
    await click(q('picker-0-category').find((b) => b.textContent?.includes('中年-男声')));
    const row = () => q('picker-0-voice').find((r) => r.textContent?.includes('中年男播音'))!;
    expect(row().querySelector('button')!.disabled).toBe(false);
    await click(row().querySelector('button'));
    expect(picked).toEqual([]);
    expect(toast.error).toHaveBeenCalledWith(expect.stringContaining('中年男播音'));
    expect(row().getAttribute('data-installed')).toBe('false');
  });
});
