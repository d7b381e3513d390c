// Hand-drawn SVG player: traces every visible stroke, then reveals the fills.
// HandDrawnPlayer.create(svgElement, {durationScale, fillDelay, outlineColor}) returns
// {play, pause, restart, setSpeed}. Uses the Web Animations API only.
const HandDrawnPlayer = (() => {
  const DRAWABLE = 'path, line, polyline, polygon, circle, ellipse, rect';

  function visible(el) {
    const style = getComputedStyle(el);
    if (style.display === 'none' || style.visibility === 'hidden' || Number(style.opacity) === 0) return false;
    const box = el.getBBox();
    return box.width > 0 || box.height > 0;
  }

  function hasStroke(el) {
    const s = getComputedStyle(el).stroke;
    return s && s !== 'none';
  }

  function hasFill(el) {
    const f = getComputedStyle(el).fill;
    return f && f !== 'none' && f !== 'transparent';
  }

  function outlineFor(el, color) {
    const copy = el.cloneNode(false);
    copy.removeAttribute('id');
    copy.setAttribute('fill', 'none');
    copy.setAttribute('stroke', color || 'rgba(0,0,0,0.55)');
    copy.setAttribute('stroke-width', '1.5');
    copy.dataset.handDrawnOutline = 'true';
    el.parentNode.insertBefore(copy, el.nextSibling);
    return copy;
  }

  function create(svg, options = {}) {
    const scale = options.durationScale || 1;
    const fillDelay = options.fillDelay || 200;
    const animations = [];
    let at = 0;
    const elements = Array.from(svg.querySelectorAll(DRAWABLE)).filter(visible);
    const fills = [];

    for (const el of elements) {
      let stroke = el;
      if (!hasStroke(el) && hasFill(el)) stroke = outlineFor(el, options.outlineColor);
      if (hasFill(el)) fills.push({ el, outline: stroke !== el ? stroke : null });
      const length = typeof stroke.getTotalLength === 'function' ? stroke.getTotalLength() : 0;
      if (!length) continue;
      const duration = Math.min(1600, Math.max(200, length * 2)) * scale;
      stroke.style.strokeDasharray = `${length}`;
      stroke.style.strokeDashoffset = `${length}`;
      animations.push(stroke.animate(
        [{ strokeDashoffset: length }, { strokeDashoffset: 0 }],
        { duration, delay: at, easing: 'ease-in-out', fill: 'both' }));
      at += duration * 0.8;
    }

    at += fillDelay;
    for (const { el, outline } of fills) {
      el.style.fillOpacity = '0';
      animations.push(el.animate([{ fillOpacity: 0 }, { fillOpacity: 1 }],
        { duration: 500 * scale, delay: at, easing: 'ease-out', fill: 'both' }));
      if (outline) {
        animations.push(outline.animate([{ opacity: 1 }, { opacity: 0 }],
          { duration: 400 * scale, delay: at + 300 * scale, easing: 'ease-out', fill: 'both' }));
      }
      at += 120 * scale;
    }

    return {
      play: () => animations.forEach((a) => a.play()),
      pause: () => animations.forEach((a) => a.pause()),
      restart: () => animations.forEach((a) => { a.currentTime = 0; a.play(); }),
      setSpeed: (rate) => animations.forEach((a) => { a.playbackRate = rate; }),
    };
  }

  return { create };
})();
