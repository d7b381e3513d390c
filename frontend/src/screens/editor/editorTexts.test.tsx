import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../bridge', () => ({ subscribe: vi.fn(() => () => {}) }));

import { rulerLabel, tickStep } from './EditorTimeline';
import { PreparationPanel } from './PreviewStage';
import { useProjectStore } from '../../stores/projectStore';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe('timeline ruler', () => {
  it('writes seconds with two digits, and the tenth when the tick has one', () => {
    expect(tickStep(140)).toBe(0.5);
    expect([0, 0.5, 1, 1.5, 9.5, 10, 59.5, 60, 90, 605.5].map(rulerLabel)).toEqual([
      '0:00',
      '0:00.5',
      '0:01',
      '0:01.5',
      '0:09.5',
      '0:10',
      '0:59.5',
      '1:00',
      '1:30',
      '10:05.5',
    ]);
  });
});

describe('media preparation panel', () => {
  let root: Root | null = null;
  afterEach(() => {
    act(() => root?.unmount());
    document.body.innerHTML = '';
  });

  it("says which figure is the step's and which the whole preparation's", () => {
    useProjectStore.setState({
      mediaPreparation: { p1: { progress: 41.4, status: 'processing', message: '正在生成预览视频 45%' } },
    });
    const container = document.createElement('div');
    document.body.appendChild(container);
    root = createRoot(container);
    act(() => root!.render(<PreparationPanel projectId="p1" />));
    const text = (id: string) => container.querySelector(`[data-testid="${id}"]`)?.textContent;
    expect(text('media-preparation-message')).toBe('当前步骤：正在生成预览视频 45%');
    expect(text('media-preparation-total')).toBe('总进度41%');
    expect(text('media-preparation-percent')).toBe('41%');
  });
});
