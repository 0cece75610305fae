// A modal layer: the backdrop and a centred dialog. Layers stack (a question that arrives over Settings or the
// account sheet lies on top of it), and only the topmost layer acts: focus moves into it when it opens, Tab and
// Shift+Tab cycle through its controls and never leave it, Escape and a press on its backdrop close it unless
// `canClose` is false, and when it closes focus goes back where it was, in the layer beneath. The focus moves in
// the same step as the layer appears, before it is painted, so no key pressed as it shows reaches the layer beneath.
import { useLayoutEffect, useRef } from 'preact/hooks';

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// The open layers, the topmost last.
const LAYERS = [];
const topmost = (layer) => LAYERS[LAYERS.length - 1] === layer;

// The controls Tab visits inside `root`, in order.
export function focusables(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
}

export function Modal({ onClose, canClose = true, labelledBy, describedBy, role = 'dialog', className = '', children }) {
  const box = useRef(null);
  const latest = useRef({ onClose, canClose });
  latest.current = { onClose, canClose };

  useLayoutEffect(() => {
    const root = box.current;
    const layer = { root };
    LAYERS.push(layer);
    const previous = document.activeElement;
    (focusables(root)[0] || root).focus();
    const close = () => latest.current.canClose && latest.current.onClose();
    const keydown = (e) => {
      if (!topmost(layer)) return;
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
    // Focus that lands outside the topmost layer (a click on the page behind, a control that went away) comes
    // back in.
    const focusin = (e) => {
      if (topmost(layer) && !root.contains(e.target)) (focusables(root)[0] || root).focus();
    };
    document.addEventListener('keydown', keydown, true);
    document.addEventListener('focusin', focusin);
    return () => {
      document.removeEventListener('keydown', keydown, true);
      document.removeEventListener('focusin', focusin);
      const wasTop = topmost(layer);
      LAYERS.splice(LAYERS.indexOf(layer), 1);
      if (!wasTop) return;
      const beneath = LAYERS[LAYERS.length - 1];
      if (previous && typeof previous.focus === 'function' && document.contains(previous) && (!beneath || beneath.root.contains(previous))) {
        previous.focus();
      } else if (beneath) {
        (focusables(beneath.root)[0] || beneath.root).focus();
      }
    };
  }, []);

  const onBackdrop = (e) => {
    if (e.target === e.currentTarget && latest.current.canClose) latest.current.onClose();
  };
  return (
    <div class="modal-backdrop" onMouseDown={onBackdrop}>
      <div ref={box} class={`modal ${className}`} role={role} aria-modal="true" aria-labelledby={labelledBy} aria-describedby={describedBy} tabIndex={-1}>
        {children}
      </div>
    </div>
  );
}
