import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { domRoot } from '../test/domRoot';
import { showConfirm, useDialogStore } from '../stores/dialogStore';
import SharedDialog from './SharedDialog';

const dom = domRoot();

beforeEach(() => {
  dom.mount();
  act(() => dom.root.render(<SharedDialog />));
});

afterEach(() => {
  act(() => useDialogStore.getState().close(false));
  dom.unmount();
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
