import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { domRoot } from '../../test/domRoot';

vi.mock('../../bridge', () => ({}));

import { InlineEdit } from './SubtitleTable';

const dom = domRoot();
const onSave = vi.fn();
const onCancel = vi.fn();

beforeEach(() => {
  onSave.mockReset();
  onCancel.mockReset();
  dom.mount();
  act(() => dom.root.render(<InlineEdit label="编辑译文" value="Old line" onSave={onSave} onCancel={onCancel} />));
});

afterEach(() => {
  dom.unmount();
});

const box = () => dom.container.querySelector('textarea')!;

function type(text: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!;
  act(() => {
    setter.call(box(), text);
    box().dispatchEvent(new Event('input', { bubbles: true }));
  });
}

function press(key: string, init: KeyboardEventInit = {}) {
  const e = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
  act(() => {
    box().dispatchEvent(e);
  });
  return e;
}

describe('inline line editor', () => {
  it('Enter saves the text without the white space around it, and keeps the key from the box', () => {
    expect(document.activeElement).toBe(box());
    type('  A brand new line \n');
    const e = press('Enter');
    expect(e.defaultPrevented).toBe(true);
    expect(onSave).toHaveBeenCalledExactlyOnceWith('A brand new line');
  });

  it('Shift+Enter and a composing input method leave the key to the box', () => {
    type('first');
    expect(press('Enter', { shiftKey: true }).defaultPrevented).toBe(false);
    expect(press('Enter', { isComposing: true }).defaultPrevented).toBe(false);
    expect(onSave).not.toHaveBeenCalled();
  });

  it('the save button stores the trimmed text; Escape cancels', () => {
    type('two\nlines  ');
    act(() => [...dom.container.querySelectorAll('button')].find((b) => b.textContent === '保存')!.click());
    expect(onSave).toHaveBeenCalledExactlyOnceWith('two\nlines');
    press('Escape');
    expect(onCancel).toHaveBeenCalledOnce();
  });
});
