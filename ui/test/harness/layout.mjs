// Runs in the page: what a person would see as broken in the part of the page under `rootSelector`: something
// sticking out of it sideways, text cut off inside a control, or neighbours in a row drawn over each other.
export function layoutFaults(rootSelector) {
  const faults = [];
  const name = (el) => `${el.tagName.toLowerCase()}${el.className && typeof el.className === 'string' ? `.${el.className.trim().split(/\s+/).join('.')}` : ''} "${(el.textContent || el.value || '').trim().slice(0, 40)}"`;
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden' && !el.classList.contains('visually-hidden');
  const overlap = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
  for (const root of document.querySelectorAll(rootSelector)) {
    const box = root.getBoundingClientRect();
    if (box.left < -0.5 || box.right > window.innerWidth + 0.5) faults.push(`${name(root)} is wider than the window`);
    const parts = [...root.querySelectorAll('button, input, select, textarea, h2, h3, p, code, .set-label, .set-sub, .note, .field > span')].filter(shown);
    for (const el of parts) {
      const r = el.getBoundingClientRect();
      if (r.left < box.left - 0.5 || r.right > box.right + 0.5) faults.push(`${name(el)} sticks out of ${rootSelector}`);
      const typed = el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT';
      if (!typed && el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0) faults.push(`${name(el)} is cut off (${el.scrollWidth} > ${el.clientWidth})`);
    }
    const rows = root.querySelectorAll('.set-row, .card-head, .ai-note, .numbers, .suggestions, .modal-head, .sheet-foot, .sheet-account, .modal-actions, .set-actions');
    for (const row of rows) {
      const kids = [...row.children].filter(shown);
      for (let i = 0; i < kids.length; i += 1) {
        for (let j = i + 1; j < kids.length; j += 1) {
          if (overlap(kids[i].getBoundingClientRect(), kids[j].getBoundingClientRect())) faults.push(`${name(kids[i])} overlaps ${name(kids[j])}`);
        }
      }
    }
  }
  return faults;
}

// Runs in the page: scrolls the part `card` (a selector) through its whole scroll range and reports every step at
// which one of its controls, where it can be seen, lies under `bar` (the selector of a bar that stays in sight while
// the page scrolls), or the bar itself leaves the window.
export function barFaults({ card: cardSelector, bar: barSelector }) {
  const card = document.querySelector(cardSelector);
  const bar = document.querySelector(barSelector);
  if (!card || !bar) return [`${card ? barSelector : cardSelector} is not on the page`];
  const faults = [];
  const name = (el) => `${el.tagName.toLowerCase()} "${(el.textContent || el.value || el.placeholder || '').trim().slice(0, 30)}"`;
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden' && !el.classList.contains('visually-hidden');
  const overlap = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
  const scrolls = (el) => el.scrollHeight > el.clientHeight + 1 && /auto|scroll/.test(getComputedStyle(el).overflowY);
  let scroller = card.parentElement;
  while (scroller && scroller !== document.body && !scrolls(scroller)) scroller = scroller.parentElement;
  if (!scroller || scroller === document.body) scroller = document.scrollingElement;
  const whole = scroller === document.scrollingElement;
  const controls = [...card.querySelectorAll('button, input, select, textarea, h2, .note, label > span')].filter(shown);
  const end = scroller.scrollHeight - scroller.clientHeight;
  const start = scroller.scrollTop;
  for (let y = 0; ; y = Math.min(end, y + 20)) {
    scroller.scrollTop = y;
    const view = whole ? { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight } : scroller.getBoundingClientRect();
    const b = bar.getBoundingClientRect();
    if (b.top < -0.5 || b.bottom > window.innerHeight + 0.5) faults.push(`${barSelector} leaves the window at scroll ${y}`);
    for (const el of controls) {
      const r = el.getBoundingClientRect();
      const seen = { left: Math.max(r.left, view.left), top: Math.max(r.top, view.top), right: Math.min(r.right, view.right), bottom: Math.min(r.bottom, view.bottom) };
      if (seen.left < seen.right && seen.top < seen.bottom && overlap(seen, b)) faults.push(`${name(el)} lies under ${barSelector} at scroll ${y}`);
    }
    if (y >= end) break;
  }
  scroller.scrollTop = start;
  return faults;
}
