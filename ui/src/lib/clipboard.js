// Copying text. WebKitGTK offers the page's clipboard only to a secure page during a user's gesture; when it is
// missing or refuses, the window copies the text for the page.
import * as shell from '../shell/index.js';

const PAGE_CLIPBOARD_MS = 1500;

export async function copyText(text) {
  const value = String(text ?? '');
  const clipboard = globalThis.navigator && navigator.clipboard;
  if (clipboard && typeof clipboard.writeText === 'function' && globalThis.isSecureContext) {
    try {
      let timer;
      const late = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error('clipboard')), PAGE_CLIPBOARD_MS);
      });
      await Promise.race([clipboard.writeText(value), late]).finally(() => clearTimeout(timer));
      return;
    } catch {
      // The window's own clipboard below.
    }
  }
  await shell.clipboardWrite(value);
}
