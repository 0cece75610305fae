// The page's one way to the backend: a thin wrapper around the bridge the window installs as window.__corvo.
// Test browsers install a stand-in with the same shape, so the page runs unchanged in both.
import { pathsFromUriList } from '../lib/format.js';

function bridge() {
  const b = globalThis.window && window.__corvo;
  if (!b) throw new Error('err.startFailed');
  return b;
}

export const asFailure = (error) => (typeof error === 'string' ? error : error && error.message ? error.message : String(error));

// A backend command: resolves with its value, rejects with its error string.
export function invoke(cmd, args = {}) {
  try {
    return bridge().invoke(cmd, args).catch((e) => Promise.reject(asFailure(e)));
  } catch (e) {
    return Promise.reject(asFailure(e));
  }
}

// A command with a progress channel; onProgress gets each message in order.
export async function invokeWithProgress(cmd, args, onProgress) {
  const b = bridge();
  const id = b.channel(onProgress);
  try {
    return await invoke(cmd, { ...args, channel: id });
  } finally {
    b.closeChannel(id);
  }
}

// A progress channel kept open across several commands: pass `id` as their channel, then close it.
export function openChannel(onProgress) {
  const b = bridge();
  const id = b.channel(onProgress);
  return { id, close: () => b.closeChannel(id) };
}

function service(name, args = {}) {
  try {
    return bridge().service(name, args).catch((e) => Promise.reject(asFailure(e)));
  } catch (e) {
    return Promise.reject(asFailure(e));
  }
}

// Subscribes to a backend event; answers the function that releases it.
export function listen(event, callback) {
  try {
    return bridge().listen(event, callback);
  } catch {
    return () => {};
  }
}

export const openDialog = ({ directory = false, multiple = false, filters = [], title = '', defaultPath = '' } = {}) =>
  service('dialog_open', { directory, multiple, filters, title, defaultPath });
export const saveDialog = ({ title = '', defaultPath = '', filters = [] } = {}) =>
  service('dialog_save', { title, defaultPath, filters });
// Answers whether OK (or Yes) was chosen.
export const messageDialog = ({ title, message, kind = 'info', buttons = 'ok', okLabel, cancelLabel }) =>
  service('dialog_message', { title, message, kind, buttons, okLabel, cancelLabel }).then((v) => v === true);
export const notify = (title, body) => service('notify', { title, body });
export const openUrl = (url) => service('open_url', { url });
export const reveal = (path) => service('reveal', { path });
export const mediaUrl = (path) => service('media_url', { path });
export const appVersion = () => service('version', {});
// The take the backend is recording (after the page was restarted under it), or null.
export const runningTake = () => service('running_take', {});
// The take the window stopped itself for the page before this one (that page did not run after the Stop key),
// taken once: {ok, value: RecDone} or {ok: false, error}, or null.
export const stoppedTake = () => service('stopped_take', {});
// A save or upload the backend runs for an earlier page that is gone: {kind, input, running, progress, outcome},
// or null.
export const runningJob = () => service('running_job', {});
// The page's whole save, kept by the backend for a page loaded after this one dies: saveRequest(request) keeps it,
// saveRequest(null) forgets it, saveRequest() answers it with its steps' states (adopted: true when its page is
// gone, and from then on this page's).
export const saveRequest = (...request) => service('save_request', request.length ? { request: request[0] } : {});
export const homeDir = () => service('home_dir', {});
// One save's file names (main first, null for a file not wanted), numbered as one set where any is taken.
export const exportNames = (paths) => service('export_names', { paths });
export const clipboardWrite = (text) => service('clipboard_write', { text });

// Window focus changes, as the window itself has them ("window-focus" true or false): the document's own blur also
// comes when the focus merely moves out of the page within the window, which is no switch to another program.
export function onFocusChange(callback) {
  return listen('window-focus', (active) => callback(active === true));
}

// File drag and drop over the window: enter, over, leave, and drop with the local paths of the files. The window
// announces the dropped paths in its "drag-drop" event (its DOM drop carries none); a browser's DOM drop carries
// them itself. One drop is opened once, whichever way its paths come.
export function onDragDrop(callback) {
  let depth = 0;
  let last = { key: '', at: 0 };
  const dropped = (paths) => {
    const key = paths.join('\n');
    const now = Date.now();
    if (!paths.length || (key === last.key && now - last.at < 2000)) return callback({ type: 'leave' });
    last = { key, at: now };
    callback({ type: 'drop', paths });
  };
  const hasFiles = (e) => e.dataTransfer && [...(e.dataTransfer.types || [])].some((t) => t === 'Files' || t === 'text/uri-list');
  const enter = (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    depth += 1;
    callback({ type: 'enter' });
  };
  const over = (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    callback({ type: 'over' });
  };
  const leave = (e) => {
    if (!hasFiles(e)) return;
    depth = Math.max(0, depth - 1);
    if (depth === 0) callback({ type: 'leave' });
  };
  const drop = (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    depth = 0;
    dropped(pathsFromUriList(e.dataTransfer.getData('text/uri-list')));
  };
  const offWindow = listen('drag-drop', (p) => {
    depth = 0;
    dropped(p && Array.isArray(p.paths) ? p.paths.filter((x) => typeof x === 'string' && x) : []);
  });
  window.addEventListener('dragenter', enter);
  window.addEventListener('dragover', over);
  window.addEventListener('dragleave', leave);
  window.addEventListener('drop', drop);
  return () => {
    offWindow();
    window.removeEventListener('dragenter', enter);
    window.removeEventListener('dragover', over);
    window.removeEventListener('dragleave', leave);
    window.removeEventListener('drop', drop);
  };
}
