import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { domRoot } from '../../test/domRoot';

const bridge = vi.hoisted(() => ({
  PreviewVideoGenerationSceneVisualPrompt: vi.fn(),
  RegenerateVideoGenerationScene: vi.fn(),
  RefineVideoGenerationScene: vi.fn(),
  GetVideoGenerationProject: vi.fn(),
}));
vi.mock('../../bridge', async (importOriginal) => ({ ...(await importOriginal<object>()), ...bridge }));

import type { GenerationProject, GenerationScene } from '../../bridge/generationMethods';
import { useVideoGenerationStore } from '../../stores/videoGenerationStore';
import { VisualCard } from './SceneCards';
import { resetGenerationDraftsForTest } from './generationDrafts';

const scene = {
  id: 's1',
  orderIndex: 0,
  narration: '旁白',
  visualPrompt: '原来的画面方案',
  durationMs: 2000,
  startTime: 0,
  endTime: 2,
  audioStatus: 'ready',
  sourceStatus: 'ready',
  renderStatus: 'ready',
  subtitleStatus: 'dirty',
  htmlStatus: 'ready',
  rendererType: 'hyperframes',
  rendererLocked: false,
  sourceKind: 'html',
} as GenerationScene;

const project = {
  id: 'p1',
  serviceMode: 'local',
  title: 't',
  topic: 'x',
  status: 'awaiting_review',
  stage: 'review',
  scriptLines: [],
  scenes: [scene],
  updatedAt: '1',
} as unknown as GenerationProject;

const dom = domRoot();

const editor = () => dom.container.querySelectorAll('textarea')[0] as HTMLTextAreaElement;
const button = (text: string) =>
  [...dom.container.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement;

function type(el: HTMLTextAreaElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!;
  act(() => {
    setter.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

beforeEach(() => {
  resetGenerationDraftsForTest(null);
  for (const f of Object.values(bridge)) f.mockReset();
  bridge.GetVideoGenerationProject.mockResolvedValue(project);
  useVideoGenerationStore.setState({ llmReady: true, projects: [project], selectedId: 'p1' });
  dom.mount();
  act(() => dom.root.render(<VisualCard project={project} scene={scene} clipUrl="" />));
});

afterEach(() => {
  dom.unmount();
});

describe('the visual card', () => {
  it('puts the assistant answer into the editor, and 取消 restores the stored prompt without a call', async () => {
    bridge.PreviewVideoGenerationSceneVisualPrompt.mockResolvedValue('AI 改写后的画面方案');
    const assistantToggle = [...dom.container.querySelectorAll('label')]
      .find((l) => l.textContent?.includes('AI 画面助手'))!
      .querySelector('input') as HTMLInputElement;
    act(() => assistantToggle.click());
    const instruction = dom.container.querySelectorAll('textarea')[1] as HTMLTextAreaElement;
    type(instruction, '镜头更近');
    await act(async () => button('发送').click());
    expect(bridge.PreviewVideoGenerationSceneVisualPrompt).toHaveBeenCalledWith(
      'p1',
      's1',
      '原来的画面方案',
      '镜头更近',
    );
    expect(editor().value).toBe('AI 改写后的画面方案');
    expect(dom.container.textContent).toContain('画面方案草稿已更新，请检查后点击“保存并生成画面”。原画面未改变。');

    act(() => button('取消').click());
    expect(editor().value).toBe('原来的画面方案');
    expect(editor().readOnly).toBe(true);
    expect(bridge.RegenerateVideoGenerationScene).not.toHaveBeenCalled();
  });

  it('saving regenerates only this scene with the trimmed prompt and leaves edit mode', async () => {
    bridge.RegenerateVideoGenerationScene.mockResolvedValue(null);
    act(() => button('编辑画面方案').click());
    type(editor(), '  新的方案  ');
    await act(async () => button('保存并生成画面').click());
    expect(bridge.RegenerateVideoGenerationScene).toHaveBeenCalledExactlyOnceWith('p1', 's1', '新的方案', false);
    expect(editor().readOnly).toBe(true);
  });
});
