// Start-up and shut-down, as methods of the Controller: the first questions to the backend, the events it sends,
// the menu, and the quit flow.
import * as shell from '../../shell/index.js';
import { translate } from '../../i18n/index.js';
import { writePrefs, forgetSaveDir } from '../../lib/storage.js';
import { prefsOf } from '../state.js';
import { fireAndForget } from '../../lib/fireAndForget.js';

export const ACCOUNT_REFRESH_MS = 3_600_000;
const QUIT_WAIT_STEPS = 30;
const QUIT_WAIT_MS = 100;
const DROP_DOWN_BLUR_MS = 1_000;

export const startupMethods = {
  // ---- start-up ---------------------------------------------------------------------------------------------

  start() {
    const call = (cmd, args) => shell.invoke(cmd, args);
    // Stored values are written back once so that they are normalised.
    writePrefs(this.storage, prefsOf(this.state));
    this.lastBusy = false;
    fireAndForget(call('set_busy', { on: false }), 'set_busy');

    call('engine_ready')
      .then((ready) => this.set({ engineReady: ready === true }))
      .catch(() => this.set({ engineReady: false }));
    call('prewarm_engine')
      .catch((error) => this.set({ engineReady: false, engineMissing: error === 'err.engineMissing' }))
      .finally(() => this.set({ preparing: false }));
    call('tap_supported')
      .then((v) => this.set({ tapSupported: v === true }))
      .catch(() => this.set({ tapSupported: false }));
    const saveDirSettled = this.savedDir
      ? fireAndForget(call('set_save_dir', { path: this.savedDir }).then(() => forgetSaveDir(this.storage)), 'set_save_dir')
      : Promise.resolve();
    saveDirSettled.then(() => this.refreshSaveDirInfo());
    fireAndForget(
      call('version_gate').then((gate) => {
        if (gate && gate.supported !== true) this.set({ gateUrl: gate.updateUrl || '' });
      }),
      'version_gate',
    );
    fireAndForget(
      call('is_appstore').then((v) => this.set({ appStore: v === true })),
      'is_appstore',
    ).finally(() => this.loadAccount());
    fireAndForget(
      shell.appVersion().then((v) => this.set({ version: String(v ?? '') })),
      'version',
    );
    fireAndForget(
      call('updates_supported').then((v) => this.set({ updatesSupported: v === true })),
      'updates_supported',
    );
    this.refreshRecoverable();
    this.refreshDevices();
    this.adoptRunningTake();
    this.adoptRunningJob();

    const on = (event, fn) => this.releases.push(shell.listen(event, fn));
    this.releases.push(shell.onFocusChange((focused) => this.onFocus(focused)));
    on('rec-meter', (m) => this.onMeter(m));
    on('mic-level', (m) => this.onMicLevel(m));
    on('rec-error', (key) => this.onRecError(key));
    on('close-blocked', (key) => this.set({ error: translate(String(key)) }));
    on('quit-requested', () => this.quitFlow());
    on('stt-progress', (p) => this.onSttProgress(p));
    on('ch-progress', (p) => this.set({ chProgress: p }));
    on('app-update', (u) => this.set({ update: u }));
    this.releases.push(shell.onDragDrop((e) => this.onDrag(e)));

    fireAndForget(
      call('take_pending_open').then((path) => {
        if (typeof path === 'string' && path) this.openFile(path);
      }),
      'take_pending_open',
    );
    on('open-file', (path) => this.openFile(String(path)));
    on('menu', (id) => this.onMenu(id));
    on('mcp-call', (c) => this.onMcpCall(c));
    fireAndForget(
      call('mcp_status').then((v) => this.set({ mcp: v })),
      'mcp_status',
    );

    const refresh = setInterval(() => this.refreshAccountIfDue(), ACCOUNT_REFRESH_MS);
    this.releases.push(() => clearInterval(refresh));
    const beforeUnload = (e) => {
      if (this.state.phase === 'rec' || this.state.phase === 'busy') {
        e.preventDefault();
        e.returnValue = '';
      }
    };
    window.addEventListener('beforeunload', beforeUnload);
    this.releases.push(() => window.removeEventListener('beforeunload', beforeUnload));
    this.steerMonitor();
  },

  // ---- events -----------------------------------------------------------------------------------------------

  onFocus(focused) {
    // The window's own drop-down list takes the focus from the page while it is open (WebKitGTK shows it as a
    // window of its own): that is no switch to another program.
    if (!focused && Date.now() - this.dropDownAt < DROP_DOWN_BLUR_MS) return;
    this.set({ focused });
    if (focused && document.hasFocus()) this.refreshAccountIfDue();
  },

  // A drop-down list of the page is being opened (pointer or keys on a select).
  dropDownOpening() {
    this.dropDownAt = Date.now();
  },

  onMenu(id) {
    if (id === 'settings') this.openSettings();
    else if (id === 'account') this.openAccount();
    else if (id === 'open-file' && this.state.phase === 'idle' && !this.state.preparing) this.chooseFile();
  },

  // ---- quit and notifications -------------------------------------------------------------------------------

  async quitFlow() {
    if (this.quitting) return;
    this.quitting = true;
    try {
      // A job of the page before this one may be about to show: quitting under it asks first.
      if (this.jobAdoption) await this.jobAdoption;
      if (this.state.phase !== 'busy') {
        await fireAndForget(shell.invoke('quit_app'), 'quit_app');
        return;
      }
      const confirmed = await shell
        .messageDialog({
          title: translate('quit.busyTitle'),
          message: translate('quit.busyNote'),
          kind: 'warning',
          buttons: 'ok_cancel',
          okLabel: translate('quit.quit'),
          cancelLabel: translate('quit.keep'),
        })
        .catch(() => false);
      if (!confirmed) return;
      await this.cancelJob();
      for (let i = 0; i < QUIT_WAIT_STEPS && this.state.phase === 'busy'; i += 1) {
        await new Promise((resolve) => setTimeout(resolve, QUIT_WAIT_MS));
      }
      await fireAndForget(shell.invoke('quit_app'), 'quit_app');
    } finally {
      this.quitting = false;
    }
  },

  // A finished save or upload is announced only when the window is in the background.
  async notifyDone(text) {
    if (document.hasFocus()) return;
    try {
      await shell.notify('CorvoCast', text);
    } catch {
      // Nothing to tell when the notification cannot be shown.
    }
  },
};
