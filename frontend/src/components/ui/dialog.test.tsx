import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Dialog } from './dialog';
import { TooltipProvider } from './tooltip';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let container: HTMLDivElement;
let root: Root;
let style: HTMLStyleElement;

function escape() {
  act(() => {
    (document.activeElement ?? document.body).dispatchEvent(
      new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }),
    );
  });
}

// A settings-like dialog below and a question above it, as the interface stacks them.
function Stack({
  lowerKey,
  onLower,
  onUpper,
  upperOpen,
}: {
  lowerKey: number;
  onLower: () => void;
  onUpper: () => void;
  upperOpen: boolean;
}) {
  return (
    <TooltipProvider>
      <Dialog key={lowerKey} open onClose={onLower} title="下层" layer="z-[60]">
        <button type="button">下层按钮</button>
      </Dialog>
      <Dialog open={upperOpen} onClose={onUpper} title="上层" role="alertdialog" layer="z-[90]">
        <button type="button">上层按钮</button>
      </Dialog>
    </TooltipProvider>
  );
}

beforeEach(() => {
  style = document.createElement('style');
  style.textContent = '.z-\\[60\\] { z-index: 60; } .z-\\[90\\] { z-index: 90; }';
  document.head.appendChild(style);
  container = document.createElement('div');
  document.body.appendChild(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  style.remove();
});

describe('Escape in stacked dialogs', () => {
  it('closes the dialog drawn on top, also after the one below was drawn again', () => {
    const onLower = vi.fn();
    const onUpper = vi.fn();
    act(() => root.render(<Stack lowerKey={1} onLower={onLower} onUpper={onUpper} upperOpen />));
    escape();
    expect(onUpper).toHaveBeenCalledTimes(1);
    expect(onLower).not.toHaveBeenCalled();

    // The lower box is replaced while the question stays open: the question still takes the key.
    act(() => root.render(<Stack lowerKey={2} onLower={onLower} onUpper={onUpper} upperOpen />));
    escape();
    expect(onUpper).toHaveBeenCalledTimes(2);
    expect(onLower).not.toHaveBeenCalled();

    act(() => root.render(<Stack lowerKey={2} onLower={onLower} onUpper={onUpper} upperOpen={false} />));
    escape();
    expect(onLower).toHaveBeenCalledTimes(1);
  });
});

describe('the focus after a dialog closes', () => {
  // A button that opened the dialog and a text field beside it, as the agent page has them.
  function Page({ open }: { open: boolean }) {
    return (
      <TooltipProvider>
        <button type="button">打开</button>
        <input aria-label="输入" />
        <Dialog open={open} onClose={() => {}} title="对话框">
          <button type="button">里面</button>
        </Dialog>
      </TooltipProvider>
    );
  }
  const opener = () => container.querySelector('button') as HTMLButtonElement;
  const field = () => container.querySelector('input') as HTMLInputElement;
  // The library hands the focus back in a task of its own after the box has gone.
  const settle = () => act(() => new Promise<void>((r) => setTimeout(r, 20)));

  it('goes back to where it was when nothing took it since', async () => {
    act(() => root.render(<Page open={false} />));
    opener().focus();
    act(() => root.render(<Page open />));
    expect(document.activeElement?.textContent).not.toBe('打开');
    act(() => root.render(<Page open={false} />));
    await settle();
    expect(document.activeElement).toBe(opener());
  });

  it('goes back to the control that started the work which opened it, once the work gave it back', async () => {
    // An import: its button is disabled while the file is read, the browser drops the focus to
    // <body>, and the refusal opens the dialog before the button is enabled again.
    act(() => root.render(<Page open={false} />));
    opener().focus();
    opener().blur();
    opener().disabled = true;
    expect(document.activeElement).toBe(document.body);
    act(() => root.render(<Page open />));
    act(() => root.render(<Page open={false} />));
    await settle();
    expect(document.activeElement).toBe(document.body);
    opener().disabled = false;
    await settle();
    expect(document.activeElement).toBe(opener());
  });

  it('stays on a control focused between the close and the hand-back', async () => {
    act(() => root.render(<Page open={false} />));
    opener().focus();
    act(() => root.render(<Page open />));
    act(() => root.render(<Page open={false} />));
    field().focus();
    await settle();
    expect(document.activeElement).toBe(field());
  });
});
