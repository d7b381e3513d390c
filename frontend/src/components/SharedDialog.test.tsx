import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { showConfirm, useDialogStore } from '../stores/dialogStore';
import SharedDialog from './SharedDialog';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let container: HTMLDivElement;
let root: Root;

beforeEach(() => {
  container = document.createElement('div');
  document.body.appendChild(container);
  root = createRoot(container);
  act(() => root.render(<SharedDialog />));
});

afterEach(() => {
  act(() => useDialogStore.getState().close(false));
  act(() => root.unmount());
  document.body.innerHTML = '';
});

describe('shared confirmation dialog', () => {
  it.each([
    ['a question that deletes or installs starts on the refusing button', { refuseByDefault: true }, '取消', false],
    ['any other question starts on "确定"', undefined, '确定', true],
  ])('%s', async (_name, options, focused, answer) => {
    let answered: Promise<boolean> = Promise.resolve(false);
    act(() => {
      answered = showConfirm('删除项目？', options);
    });
    expect(document.activeElement?.textContent).toBe(focused);
    // Enter presses the focused button, as the browser does.
    act(() => (document.activeElement as HTMLButtonElement).click());
    expect(await answered).toBe(answer);
    expect(useDialogStore.getState()).toMatchObject({ type: '', refuseByDefault: false });
  });
});
