// A React root on a fresh element of the page for screen tests: mount() in beforeEach, unmount()
// in afterEach. Importing this marks the environment as one where act() is used.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface DomRoot {
  readonly container: HTMLDivElement;
  readonly root: Root;
  mount(): void;
  unmount(): void;
}

export function domRoot(): DomRoot {
  let container: HTMLDivElement | null = null;
  let root: Root | null = null;
  return {
    get container() {
      if (!container) throw new Error('domRoot: not mounted');
      return container;
    },
    get root() {
      if (!root) throw new Error('domRoot: not mounted');
      return root;
    },
    mount() {
      container = document.createElement('div');
      document.body.appendChild(container);
      root = createRoot(container);
    },
    unmount() {
      const mounted = root;
      if (mounted) act(() => mounted.unmount());
      container?.remove();
      root = null;
      container = null;
    },
  };
}
