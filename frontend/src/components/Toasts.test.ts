import { afterEach, describe, expect, it } from 'vitest';
import { toastPlace, topBarBottom } from './Toasts';

function box(el: Element, top: number, height: number) {
  (el as HTMLElement).getBoundingClientRect = () =>
    ({
      top,
      bottom: top + height,
      height,
      left: 0,
      right: 1024,
      width: 1024,
      x: 0,
      y: top,
      toJSON: () => ({}),
    }) as DOMRect;
}

afterEach(() => {
  document.body.innerHTML = '';
});

describe('where toasts start', () => {
  it('below the banners and the screen header, not below headers of panels further down', () => {
    document.body.innerHTML = `
      <div data-frame-banners><div>GPU</div></div>
      <main><header id="screen"></header><section><header id="panel"></header></section></main>`;
    box(document.querySelector('[data-frame-banners]')!, 0, 36);
    box(document.getElementById('screen')!, 36, 48);
    box(document.getElementById('panel')!, 300, 40);
    expect(topBarBottom()).toBe(84);
  });

  it('below the header alone when no banner shows', () => {
    document.body.innerHTML = `<div data-frame-banners></div><header id="screen"></header>`;
    box(document.querySelector('[data-frame-banners]')!, 0, 0);
    box(document.getElementById('screen')!, 0, 56);
    expect(topBarBottom()).toBe(56);
  });

  it("below the bars a screen keeps under its header, but not below the screen's content", () => {
    document.body.innerHTML = `
      <div data-frame-banners></div>
      <header id="screen"></header>
      <nav data-top-bar id="steps"></nav>
      <main><div data-top-bar id="later"></div></main>`;
    box(document.querySelector('[data-frame-banners]')!, 0, 0);
    box(document.getElementById('screen')!, 0, 64);
    box(document.getElementById('steps')!, 64, 57);
    // A marked bar further down, after a gap, belongs to the content.
    box(document.getElementById('later')!, 200, 40);
    expect(topBarBottom()).toBe(121);
  });

  it.each([
    // dialog top and bottom -> where toasts go
    ['a short dialog lower down: above it', 200, 420, { position: 'top-center', offset: { top: 64 } }],
    ['a dialog near the top with room below: below it', 24, 508, { position: 'bottom-center', offset: { bottom: 8 } }],
    ['a dialog as tall as the window: under its title bar', 24, 676, { position: 'top-center', offset: { top: 84 } }],
  ])('while a dialog is open, %s', (_what, top, bottom, place) => {
    document.body.innerHTML = `
      <header id="screen"></header>
      <div role="dialog" id="dialog"><div data-dialog-title-bar id="title"></div></div>`;
    box(document.getElementById('screen')!, 0, 56);
    box(document.getElementById('dialog')!, top, bottom - top);
    box(document.getElementById('title')!, top, 52);
    expect(toastPlace(document, 700)).toEqual(place);
  });
});
