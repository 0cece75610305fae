// Canvases drawn at the screen's pixel density, shared by the take view, the trim editor and the before/after
// player.
import { useEffect, useRef } from 'preact/hooks';

// Sizes the canvas's bitmap to its box at the device pixel ratio (only when that changed: a new size clears the
// bitmap and costs a new buffer) and answers a cleared context that draws in CSS pixels. The canvases' styles
// give them their size, so the bitmap never changes the layout it was measured from.
export function prepareCanvas(canvas) {
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth;
  const height = canvas.clientHeight;
  const pixelWidth = Math.round(width * ratio);
  const pixelHeight = Math.round(height * ratio);
  if (canvas.width !== pixelWidth) canvas.width = pixelWidth;
  if (canvas.height !== pixelHeight) canvas.height = pixelHeight;
  const ctx = canvas.getContext('2d');
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, width, height);
  return { ctx, width, height };
}

// Calls the latest `redraw` in the frame after the element behind `ref` changed size. One observer per element
// for its whole life (`deps` name what replaces the element); the drawing waits for the next frame, never
// inside the observer's callback, which runs while the browser is still delivering size changes.
export function useRedrawOnResize(ref, redraw, deps = []) {
  const latest = useRef(redraw);
  latest.current = redraw;
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === 'undefined') return undefined;
    let frame = 0;
    const observer = new ResizeObserver(() => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        latest.current();
      });
    });
    observer.observe(el);
    return () => {
      observer.disconnect();
      cancelAnimationFrame(frame);
    };
  }, deps);
}
