// Keeps the keyboard's place when a control replaces itself: a pressed control marked data-focus="key" that leaves
// the page hands the focus to the element marked data-takes-focus="key" (a list of keys) once that one is shown,
// instead of letting it drop to the page's body.
import { useEffect } from 'preact/hooks';

export function useFocusHandOver(state) {
  useEffect(() => {
    const remember = (e) => {
      const marked = e.target && e.target.closest ? e.target.closest('[data-focus]') : null;
      lastKey = marked ? marked.dataset.focus : null;
    };
    document.addEventListener('focusin', remember);
    return () => document.removeEventListener('focusin', remember);
  }, []);
  useEffect(() => {
    if (!lastKey) return;
    const active = document.activeElement;
    if (active && active !== document.body && active.isConnected) return;
    if (document.querySelector(`[data-focus="${lastKey}"]`)) return;
    const next = document.querySelector(`[data-takes-focus~="${lastKey}"]`);
    if (!next) return;
    lastKey = null;
    next.focus();
  }, [state]);
}

let lastKey = null;
