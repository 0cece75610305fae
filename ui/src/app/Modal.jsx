// A modal layer: the backdrop and a centred dialog. Focus moves into the dialog when it opens, Tab and Shift+Tab
// cycle through its controls and never leave it, and focus goes back where it was when it closes. Escape and a
// press on the backdrop close it unless `canClose` is false.
import { useEffect, useRef } from 'preact/hooks';

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
}

export function Modal({ onClose, canClose = true, labelledBy, className = '', children }) {
  const box = useRef(null);
  const latest = useRef({ onClose, canClose });
  latest.current = { onClose, canClose };

  useEffect(() => {
    const root = box.current;
    const previous = document.activeElement;
    (focusables(root)[0] || root).focus();
    const close = () => latest.current.canClose && latest.current.onClose();
    const keydown = (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        close();
        return;
      }
      if (e.key !== 'Tab') return;
      e.preventDefault();
      const list = focusables(root);
      if (!list.length) {
        root.focus();
        return;
      }
      const at = list.indexOf(document.activeElement);
      let next;
      if (e.shiftKey) next = at <= 0 ? list.length - 1 : at - 1;
      else next = at < 0 || at === list.length - 1 ? 0 : at + 1;
      list[next].focus();
    };
    // Focus that lands outside (a click on the page behind, a control that went away) comes back in.
    const focusin = (e) => {
      if (!root.contains(e.target)) (focusables(root)[0] || root).focus();
    };
    document.addEventListener('keydown', keydown, true);
    document.addEventListener('focusin', focusin);
    return () => {
      document.removeEventListener('keydown', keydown, true);
      document.removeEventListener('focusin', focusin);
      if (previous && typeof previous.focus === 'function' && document.contains(previous)) previous.focus();
    };
  }, []);

  const onBackdrop = (e) => {
    if (e.target === e.currentTarget && latest.current.canClose) latest.current.onClose();
  };
  return (
    <div class="modal-backdrop" onMouseDown={onBackdrop}>
      <div ref={box} class={`modal ${className}`} role="dialog" aria-modal="true" aria-labelledby={labelledBy} tabIndex={-1}>
        {children}
      </div>
    </div>
  );
}
