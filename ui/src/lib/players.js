// Only one sound plays at a time: a player that starts pauses every other audio element of the page and announces
// itself with the window event "corvo-playing", on which the Web Audio players stop.
export const PLAYING_EVENT = 'corvo-playing';

export function announcePlaying(self, element = null) {
  for (const audio of document.querySelectorAll('audio')) {
    if (audio !== element && !audio.paused) audio.pause();
  }
  window.dispatchEvent(new CustomEvent(PLAYING_EVENT, { detail: self }));
}

// Keys meant for the page's players are not heard while the user types or a dialog has the focus.
export function inTextEntry(target) {
  if (!target || !target.closest) return false;
  return !!target.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"], dialog, [role="dialog"], [role="alertdialog"]');
}
