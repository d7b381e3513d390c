import { afterEach, describe, expect, it } from 'vitest';
import { byTestIds, canFocus, keepingFocus, returnFocus, settleFocus, stopSettling } from './focusReturn';

afterEach(() => {
  stopSettling();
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

describe('focus while the page settles after the work', () => {
  const flush = () => new Promise((r) => setTimeout(r, 0));

  it('waits for the first result that appears after the progress closed, and for a re-rendered one', async () => {
    document.body.innerHTML = '<div id="list"></div>';
    const list = document.getElementById('list')!;
    const stop = settleFocus(null, rows);
    expect(document.activeElement).toBe(document.body);

    list.innerHTML = '<div role="listitem" tabindex="0" id="late">1</div>';
    await flush();
    expect(document.activeElement?.id).toBe('late');

    // The list is drawn again: the focused row is gone, its successor takes the focus.
    list.innerHTML = '<div role="listitem" tabindex="0" id="redrawn">1</div>';
    await flush();
    expect(document.activeElement?.id).toBe('redrawn');
    stop();
  });

  it('leaves a focus the user chose, and stops when asked', async () => {
    document.body.innerHTML = '<input id="mine" /><div id="list"></div>';
    const stop = settleFocus(null, rows);
    (document.getElementById('mine') as HTMLElement).focus();
    document.getElementById('list')!.innerHTML = '<div role="listitem" tabindex="0">1</div>';
    await flush();
    expect(document.activeElement?.id).toBe('mine');

    stop();
    (document.activeElement as HTMLElement).blur();
    document.getElementById('list')!.innerHTML = '<div role="listitem" tabindex="0" id="after">2</div>';
    await flush();
    expect(document.activeElement).toBe(document.body);
  });

  it('lets only the newest settling move the focus', async () => {
    // A question closed (its control was `first`), then within its window a dialog opened from
    // `second` and closed: the focus goes back to `second`, not to the question's control.
    document.body.innerHTML = '<button id="first">1</button><button id="second">2</button><div id="d"></div>';
    const $ = (id: string) => document.getElementById(id) as HTMLElement;
    settleFocus($('first'), () => []);
    expect(document.activeElement?.id).toBe('first');
    $('second').focus();
    (document.activeElement as HTMLElement).blur();
    const stop = settleFocus($('second'), () => []);
    (document.activeElement as HTMLElement).blur();
    $('d').innerHTML = '<span>closed</span>';
    await flush();
    expect(document.activeElement?.id).toBe('second');
    stop();
  });
});

describe('work started from a control', () => {
  it('gives the focus back to the control once the work is over and the control enabled again', async () => {
    const { start } = page();
    start.focus();
    const button = start as HTMLButtonElement;
    const work = keepingFocus(async () => {
      // The control is disabled while the work runs; the browser drops the focus.
      button.blur();
      button.disabled = true;
      await new Promise((r) => setTimeout(r, 5));
      return 42;
    });
    expect(await work).toBe(42);
    button.disabled = false;
    await new Promise((r) => setTimeout(r, 20));
    expect(document.activeElement).toBe(start);
  });

  it('goes to the first of the named controls when the starter went away with the work', async () => {
    document.body.innerHTML = `<button id="go">生成</button><textarea data-testid="script"></textarea>`;
    const go = document.getElementById('go') as HTMLElement;
    go.focus();
    await keepingFocus(async () => go.remove(), byTestIds('missing', 'script'));
    await new Promise((r) => setTimeout(r, 20));
    expect(document.activeElement).toBe(document.querySelector('[data-testid="script"]'));
  });
});
