import { afterEach, describe, expect, it } from 'vitest';
import { canFocus, returnFocus } from './focusReturn';

afterEach(() => {
  document.body.innerHTML = '';
});

function page() {
  document.body.innerHTML = `
    <button id="start">开始</button>
    <div id="list"><div role="listitem" tabindex="0" id="row1">1</div><div role="listitem" tabindex="0" id="row2">2</div></div>
    <input id="other" />`;
  const $ = (id: string) => document.getElementById(id) as HTMLElement;
  return { start: $('start'), row1: $('row1'), row2: $('row2'), other: $('other') };
}

const rows = () => [...document.querySelectorAll<HTMLElement>('[role="listitem"]')];

describe('focus after long work', () => {
  it('goes back to the control that started the work', () => {
    const { start } = page();
    (document.activeElement as HTMLElement | null)?.blur();
    expect(document.activeElement).toBe(document.body);
    expect(returnFocus(start, rows)).toBe(start);
    expect(document.activeElement).toBe(start);
  });

  it('goes to the first result when the control is gone or disabled', () => {
    const { start, row1 } = page();
    start.remove();
    expect(returnFocus(start, rows)).toBe(row1);
    expect(document.activeElement).toBe(row1);

    const again = page();
    (again.start as HTMLButtonElement).disabled = true;
    expect(returnFocus(again.start, rows)).toBe(again.row1);
  });

  it('skips results inside inert content and leaves a useful focus alone', () => {
    const { start, row1, row2, other } = page();
    row1.setAttribute('inert', '');
    start.remove();
    expect(returnFocus(start, rows)).toBe(row2);
    other.focus();
    expect(returnFocus(row1, rows)).toBeNull();
    expect(document.activeElement).toBe(other);
    expect(canFocus(row1)).toBe(false);
  });
});
