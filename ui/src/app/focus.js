// Keeps the keyboard's place when a control replaces itself. Controls that go away after being pressed carry a
// place name, data-focus="name"; when the focused control leaves the page (or can no longer hold the focus) the
// focus goes to the first of its successors below that is shown, else into the topmost dialog, else to the page's
// heading: it never drops to the page's body, where a keyboard or screen-reader user would have to start over.
import { useEffect, useLayoutEffect } from 'preact/hooks';
import { focusables } from './Modal.jsx';

export const SUCCESSORS = {
  record: ['stop-recording'],
  'stop-recording': ['heading-edit', 'record'],
  discard: ['record'],
  'record-again': ['record'],
  'new-episode': ['record'],
  'recovery-open': ['heading-edit'],
  'save-file': ['cancel-job'],
  publish: ['cancel-job'],
  retry: ['cancel-job'],
  // A job ends on its done card, or back on the episode when it failed or was cancelled.
  'cancel-job': ['heading-done', 'save-file'],
  'busy-bar': ['heading-done', 'save-file'],
  'show-level': ['level-meter'],
  'add-notes': ['show-notes'],
  'sign-in': ['sign-in-cancel', 'sign-out'],
  'sign-in-cancel': ['sign-out', 'sign-in'],
  'sign-out': ['sign-in'],
};

const shown = (el) => el.isConnected && el.getClientRects().length > 0;
const takesFocus = (el) => shown(el) && !el.disabled;

// The first successor of the control named `from` that is shown now (perhaps still disabled), or null.
export function namedSuccessor(from, doc = document) {
  for (const name of SUCCESSORS[from] || []) {
    const next = [...doc.querySelectorAll(`[data-focus="${name}"]`)].find(shown);
    if (next) return next;
  }
  return null;
}

// Where the focus goes when a control without a successor on show is gone: into the topmost dialog, else to the
// page's heading.
export function fallbackFocus(doc = document) {
  const dialogs = doc.querySelectorAll('[aria-modal="true"]');
  if (dialogs.length) return dialogs[dialogs.length - 1];
  return doc.querySelector('main h1');
}

let last = null; // the element that had the focus last

export function useFocusHandOver(state) {
  useEffect(() => {
    const remember = (e) => {
      last = e.target instanceof Element ? e.target : null;
    };
    document.addEventListener('focusin', remember);
    return () => document.removeEventListener('focusin', remember);
  }, []);
  // Before the change is painted, so a key pressed as it shows goes to the successor.
  useLayoutEffect(() => {
    const active = document.activeElement;
    if (active && active !== document.body && takesFocus(active)) return;
    // A click on the page's background leaves the last control in place: nothing went away.
    if (!last || takesFocus(last)) return;
    const from = last.dataset ? last.dataset.focus : undefined;
    let next = namedSuccessor(from);
    // A control disabled while its work starts keeps its place until its successor shows, and a successor shown
    // disabled (Sign out while the sign-in finishes) is waited for.
    if (next ? next.disabled : shown(last)) return;
    if (!next) next = fallbackFocus();
    last = null;
    if (!next) return;
    // Headings and dialogs take the focus only from the script; that is all they are for here.
    if (!next.hasAttribute('tabindex') && next.tabIndex < 0) next.setAttribute('tabindex', '-1');
    next.focus();
  }, [state]);
}

// Tab past the page's last control comes back to its first (and Shift+Tab before the first goes to the last): the
// focus never leaves the page for the window around it, where nothing shows it. Open dialogs keep Tab inside
// themselves and have handled the key already.
export function useTabStaysInPage() {
  useEffect(() => {
    const keydown = (e) => {
      if (e.key !== 'Tab' || e.defaultPrevented || e.ctrlKey || e.altKey || e.metaKey) return;
      const list = focusables(document.body);
      if (!list.length) return;
      const active = document.activeElement;
      const at = list.indexOf(active);
      // From a heading or the meter (reached from the script only) Tab goes on as the browser has it.
      if (at < 0 && active && active !== document.body) return;
      const wrap = e.shiftKey ? at <= 0 : at === list.length - 1;
      if (!wrap) return;
      e.preventDefault();
      list[e.shiftKey ? list.length - 1 : 0].focus();
    };
    document.addEventListener('keydown', keydown);
    return () => document.removeEventListener('keydown', keydown);
  }, []);
}
