// App state and every flow of the shell and the record screen. The components only render `state` and call
// these methods; keeping the flows here lets async answers read the current state instead of a stale render.
import * as shell from '../shell/index.js';
import { errorText, hasKey, translate, englishText, uiLang, locale } from '../i18n/index.js';
import { ACCEPTED_EXTENSIONS, dayMonth, fileTitle, isAcceptedFile } from '../lib/format.js';
import { forgetSaveDir, readPrefs, writePrefs } from '../lib/storage.js';
import { emptyAudio, episodeMethods, jobState } from './episode.js';
import { settingsMethods, settingsState } from './settings.js';
import { emptyText, textMethods } from './text.js';
import { assistantMemory, assistantMethods, assistantState } from '../assistant/executor.js';

export const ACCOUNT_REFRESH_MS = 3_600_000;
export const DISCARD_ARM_MS = 3_000;
export const REDO_ARM_MS = 3_500;
const QUIT_WAIT_STEPS = 30;
const QUIT_WAIT_MS = 100;
const MONITOR_KEEP = 600;

export const SIGNED_OUT = { signedIn: false, offline: false, name: '', email: '', workspace: null, workspaces: [] };

const emptyEpisode = () => ({
  takePath: null,
  callInfo: null,
  roughMixPath: null,
  recordedHere: false,
  recordedAt: null,
  title: '',
  episodeNumber: '',
  season: '',
  numbersEdited: false,
  redoArmed: false,
});

function initialState(prefs) {
  return {
    phase: 'idle',
    preparing: true,
    engineReady: null,
    // Linux installs may come without the enhancement models: the mastering chain, recording and export still
    // work, so a missing engine only takes away the stronger treatments.
    engineMissing: false,
    error: null,
    focused: true,
    dragOver: false,
    settingsOpen: false,
    accountOpen: false,
    account: null,
    version: '',
    updatesSupported: false,
    update: null,
    tapSupported: null,
    appStore: false,
    recoverable: [],
    recoveryArmed: null,
    devices: [],
    mic: prefs.mic,
    gateUrl: null,
    mcp: null,
    shows: null,
    showId: prefs.showId,
    level: prefs.level,
    saveRaw: prefs.saveRaw,
    saveTracks: prefs.saveTracks,
    publishNow: prefs.publishNow,
    folderPrompted: prefs.folderPrompted,
    saveDirInfo: null,
    storageInfo: null,
    chProgress: null,
    // record screen
    callMode: false,
    recIsCall: false,
    starting: false,
    stopping: false,
    paused: false,
    seconds: 0,
    micPeaks: [],
    remotePeaks: [],
    monitorPeaks: [],
    loudSeen: false,
    soundSeen: false,
    remoteSeen: false,
    micDenied: false,
    tapDenied: false,
    monitorEnded: false,
    volume: null,
    discardArmed: false,
    ...emptyEpisode(),
    ...emptyAudio(),
    ...jobState(),
    ...emptyText(),
    ...settingsState(),
    ...assistantState(),
    textStopping: false,
  };
}

const PREF_NAMES = ['mic', 'level', 'saveRaw', 'saveTracks', 'publishNow', 'showId', 'folderPrompted'];
const prefsOf = (s) => Object.fromEntries(PREF_NAMES.map((n) => [n, s[n]]));

export function selectedShow(s) {
  if (!s.shows || s.shows.length === 0) return null;
  return s.shows.find((show) => String(show.id) === String(s.showId)) || s.shows[0];
}

export const serviceUsable = (s) => !!(s.account && s.account.signedIn && !s.account.offline);

export function transcriptionLang(s) {
  const show = selectedShow(s);
  if (!show) return uiLang();
  return String(show.language || '').toLowerCase().startsWith('en') ? 'en' : 'sv';
}

// The engine failed to start (not merely absent): recording is off.
// When a take offered for recovery was recorded: its start when the marker kept one, else its last write.
export const recordedAtMs = (rec) => (Number(rec.micStartMs) > 0 ? Number(rec.micStartMs) : Number(rec.modifiedMs) || 0);
export const engineBroken = (s) => s.engineReady === false && !s.engineMissing;

export const audioPath = (s) => (s.callInfo ? s.roughMixPath : s.takePath);

export class Controller {
  constructor({ storage = globalThis.localStorage, now = () => new Date() } = {}) {
    this.storage = storage;
    this.now = now;
    const prefs = readPrefs(storage);
    this.savedDir = prefs.saveDir;
    this.state = initialState(prefs);
    this.assistant = assistantMemory(this.state);
    this.listeners = new Set();
    this.releases = [];
    this.timers = new Set();
    this.armTimers = {};
    this.monitorOn = false;
    this.monitorDevice = undefined;
    this.monitorToken = 0;
    this.lastBusy = undefined;
    this.lastWorkspace = undefined;
    this.wasUsable = false;
    this.quitting = false;
    this.disposed = false;
    this.analysisRun = null;
    this.cancelRequested = false;
    this.publishCounter = 0;
    this.clientRequest = null;
  }

  subscribe(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  set(patch) {
    const before = this.state;
    const p = typeof patch === 'function' ? patch(before) : patch;
    if (!p) return;
    this.state = { ...before, ...p };
    this.followRevision();
    this.afterChange(before);
    for (const fn of this.listeners) fn(this.state);
  }

  later(fn, ms) {
    const id = setTimeout(() => {
      this.timers.delete(id);
      fn();
    }, ms);
    this.timers.add(id);
    return id;
  }

  cancelLater(id) {
    if (id) {
      clearTimeout(id);
      this.timers.delete(id);
    }
  }

  // Work that follows from a change rather than from a user action.
  afterChange(before) {
    const s = this.state;
    const busy = s.phase === 'busy';
    if (busy !== this.lastBusy) {
      this.lastBusy = busy;
      shell.invoke('set_busy', { on: busy }).catch(() => {});
    }
    if (PREF_NAMES.some((n) => before[n] !== s[n])) writePrefs(this.storage, prefsOf(s), prefsOf(before));
    this.steerMonitor();
    const usable = serviceUsable(s);
    const workspace = s.account && s.account.workspace ? s.account.workspace.id : null;
    if (usable && (!this.wasUsable || workspace !== this.lastWorkspace)) this.loadShows();
    this.wasUsable = usable;
    this.lastWorkspace = workspace;
    if (s.phase === 'edit' && before.phase !== 'edit') this.fillEpisodeNumbers();
    this.followAudio(before);
  }

  // ---- start-up -------------------------------------------------------------------------------------------

  start() {
    const call = (cmd, args) => shell.invoke(cmd, args);
    // Stored values are written back once so that they are normalised.
    writePrefs(this.storage, prefsOf(this.state));
    this.lastBusy = false;
    call('set_busy', { on: false }).catch(() => {});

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
      ? call('set_save_dir', { path: this.savedDir })
          .then(() => forgetSaveDir(this.storage))
          .catch(() => {})
      : Promise.resolve();
    saveDirSettled.then(() => this.refreshSaveDirInfo());
    call('version_gate')
      .then((gate) => {
        if (gate && gate.supported !== true) this.set({ gateUrl: gate.updateUrl || '' });
      })
      .catch(() => {});
    call('is_appstore')
      .then((v) => this.set({ appStore: v === true }))
      .catch(() => {})
      .finally(() => this.loadAccount());
    shell
      .appVersion()
      .then((v) => this.set({ version: String(v ?? '') }))
      .catch(() => {});
    call('updates_supported')
      .then((v) => this.set({ updatesSupported: v === true }))
      .catch(() => {});
    this.refreshRecoverable();
    this.refreshDevices();
    this.adoptRunningTake();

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

    call('take_pending_open')
      .then((path) => {
        if (typeof path === 'string' && path) this.openFile(path);
      })
      .catch(() => {});
    on('open-file', (path) => this.openFile(String(path)));
    on('menu', (id) => this.onMenu(id));
    on('mcp-call', (c) => this.onMcpCall(c));
    call('mcp_status')
      .then((v) => this.set({ mcp: v }))
      .catch(() => {});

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
  }

  dispose() {
    this.disposed = true;
    for (const release of this.releases.splice(0)) release();
    for (const id of this.timers) clearTimeout(id);
    this.timers.clear();
  }

  loadAccount() {
    shell
      .invoke('ch_account', { refresh: false })
      .then((account) => {
        this.set({ account });
        if (account && account.signedIn) {
          shell
            .invoke('ch_account', { refresh: true })
            .then((fresh) => this.set({ account: fresh }))
            .catch(() => {});
        }
      })
      .catch(() => this.set({ account: { ...SIGNED_OUT } }));
  }

  refreshAccountIfDue() {
    shell
      .invoke('ch_refresh_if_due')
      .then((account) => this.set({ account }))
      .catch(() => {});
  }

  loadShows() {
    shell
      .invoke('ch_list_shows')
      .then((shows) => this.set({ shows: Array.isArray(shows) ? shows : [] }))
      .catch(() => this.set({ shows: [] }));
  }

  refreshSaveDirInfo() {
    return shell
      .invoke('save_dir_info')
      .then((info) => this.set({ saveDirInfo: info }))
      .catch(() => {});
  }

  refreshRecoverable() {
    return shell
      .invoke('recoverable_recordings')
      .then((list) => this.set({ recoverable: Array.isArray(list) ? list : [] }))
      .catch(() => {});
  }

  refreshDevices() {
    return shell
      .invoke('rec_devices')
      .then((list) => {
        const devices = Array.isArray(list) ? list : [];
        const chosen = this.state.mic;
        let mic = null;
        if (chosen !== null && devices.some((d) => d.name === chosen)) mic = chosen;
        else if (devices.some((d) => d.default)) mic = devices.find((d) => d.default).name;
        else if (devices.length) mic = devices[0].name;
        this.set({ devices, mic });
      })
      .catch(() => {});
  }

  fillEpisodeNumbers() {
    const s = this.state;
    const show = selectedShow(s);
    if (!show || s.numbersEdited) return;
    const asText = (v) => (v === null || v === undefined || v === 0 ? '' : String(v));
    this.set({ episodeNumber: asText(show.nextEpisodeNumber), season: asText(show.currentSeason) });
  }

  // ---- events ---------------------------------------------------------------------------------------------

  onFocus(focused) {
    this.set({ focused });
    if (focused && document.hasFocus()) this.refreshAccountIfDue();
  }

  onMenu(id) {
    if (id === 'settings') this.openSettings();
    else if (id === 'account') this.openAccount();
    else if (id === 'open-file' && this.state.phase === 'idle' && !this.state.preparing) this.chooseFile();
  }

  openSettings() {
    shell
      .invoke('save_dir_info')
      .then((info) => this.set({ saveDirInfo: info }))
      .catch(() => {});
    shell
      .invoke('storage_info')
      .then((info) => this.set({ storageInfo: info }))
      .catch(() => {});
    this.cancelLater(this.armTimers.storageArmed);
    this.set({ accountOpen: false, settingsOpen: true, storageArmed: null });
  }

  openAccount() {
    this.set({ settingsOpen: false, accountOpen: true });
  }

  closeDialogs() {
    this.set({ settingsOpen: false, accountOpen: false });
  }

  // Assistant tool calls: the tool executor answers through mcp_reply; a thrown failure goes back in English.
  async onMcpCall(callInfo) {
    const { id, name, arguments: args } = callInfo || {};
    let reply;
    try {
      const answer = await this.executeTool(String(name), args || {});
      reply = { id, ok: !!answer.ok, result: answer.result ?? null };
    } catch (e) {
      reply = { id, ok: false, result: englishText(typeof e === 'string' ? e : e && e.message ? e.message : String(e)) };
    }
    shell.invoke('mcp_reply', reply).catch(() => {});
  }

  // ---- quit and notifications ---------------------------------------------------------------------------

  async quitFlow() {
    if (this.quitting) return;
    this.quitting = true;
    try {
      if (this.state.phase !== 'busy') {
        await shell.invoke('quit_app').catch(() => {});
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
      await shell.invoke('quit_app').catch(() => {});
    } finally {
      this.quitting = false;
    }
  }

  // A finished save or upload is announced only when the window is in the background.
  async notifyDone(text) {
    if (document.hasFocus()) return;
    try {
      await shell.notify('CorvoCast', text);
    } catch {
      // Nothing to tell when the notification cannot be shown.
    }
  }

  // ---- level monitor ------------------------------------------------------------------------------------

  monitorWanted() {
    const s = this.state;
    return s.phase === 'idle' && !s.preparing && s.focused && !s.monitorEnded && !s.settingsOpen && !s.starting;
  }

  steerMonitor() {
    if (this.disposed || this.lastBusy === undefined) return;
    const wanted = this.monitorWanted();
    const device = this.state.mic ?? null;
    if (wanted && (!this.monitorOn || device !== this.monitorDevice)) {
      this.monitorOn = true;
      this.monitorDevice = device;
      const token = ++this.monitorToken;
      this.set({ monitorPeaks: [] });
      shell
        .invoke('mic_monitor_start', { device })
        .then(() => {
          if (token !== this.monitorToken || !this.monitorOn) return;
          this.set({ micDenied: false });
          if (this.state.devices.length === 0) this.refreshDevices();
          shell
            .invoke('mic_gain_get', { device })
            .then((v) => token === this.monitorToken && this.set({ volume: typeof v === 'number' ? v : null }))
            .catch(() => token === this.monitorToken && this.set({ volume: null }));
        })
        .catch((e) => {
          if (token === this.monitorToken && e === 'err.micDenied') this.set({ micDenied: true });
        });
    } else if (!wanted && this.monitorOn) {
      this.monitorOn = false;
      this.monitorToken += 1;
      shell.invoke('mic_monitor_stop').catch(() => {});
    }
  }

  onMicLevel(level) {
    if (!level) return;
    if (level.live) {
      const peaks = this.state.monitorPeaks.concat(10 ** (Number(level.peakDb) / 20));
      this.set({ monitorPeaks: peaks.length > MONITOR_KEEP ? peaks.slice(peaks.length - MONITOR_KEEP) : peaks });
    } else if (this.state.phase === 'idle') {
      // The last level is no reading any more: a paused monitor shows no "Too loud" from before.
      this.set({ monitorEnded: true, monitorPeaks: [] });
    }
  }

  resumeMonitor() {
    this.set({ monitorEnded: false });
  }

  chooseDevice(name) {
    this.set({ mic: name, monitorEnded: false });
  }

  setVolume(position) {
    const value = position / 100;
    this.set({ volume: value });
    shell
      .invoke('mic_gain_set', { device: this.state.mic ?? null, value })
      .then((v) => typeof v === 'number' && this.set({ volume: v }))
      .catch(() => {});
  }

  openMicSettings(pane) {
    shell.invoke('open_mic_settings', pane ? { pane } : {}).catch(() => {});
  }

  // ---- the take -----------------------------------------------------------------------------------------

  onMeter(m) {
    if (!m || this.state.phase !== 'rec') return;
    const peak = Number(m.peak) || 0;
    // A long take holds hundreds of thousands of peaks: append in place instead of copying per event.
    this.state.micPeaks.push(peak);
    const patch = {
      seconds: Number(m.secs) || 0,
      loudSeen: this.state.loudSeen || peak >= 0.012,
      soundSeen: this.state.soundSeen || peak > 0.000001,
    };
    if (this.state.recIsCall && m.remotePeak !== undefined && m.remotePeak !== null) {
      const remote = Number(m.remotePeak) || 0;
      this.state.remotePeaks.push(remote);
      patch.remoteSeen = this.state.remoteSeen || remote >= 0.006;
    }
    this.set(patch);
  }

  async startTake() {
    const s = this.state;
    if (s.starting || s.phase !== 'idle') return;
    this.set({
      starting: true,
      error: null,
      tapDenied: false,
      micPeaks: [],
      remotePeaks: [],
      seconds: 0,
      paused: false,
      discardArmed: false,
      loudSeen: false,
      soundSeen: false,
      remoteSeen: false,
      callInfo: null,
    });
    const call = this.state.callMode;
    try {
      await shell.invoke('rec_start', { device: this.state.mic ?? null, call });
      this.set({ recIsCall: call, micDenied: false, phase: 'rec' });
    } catch (e) {
      if (e === 'err.micDenied') this.set({ micDenied: true });
      else if (e === 'err.tapDenied') this.set({ tapDenied: true });
      else this.set({ error: errorText(e) });
    } finally {
      this.refreshDevices();
      this.set({ starting: false });
    }
  }

  // The page started while the backend records (its web process was ended under a take): show that take with
  // its Stop, the clock following its meters.
  adoptRunningTake() {
    shell
      .runningTake()
      .then((take) => {
        if (!take || typeof take.path !== 'string' || this.state.phase !== 'idle' || this.state.starting) return;
        this.set({
          phase: 'rec',
          recIsCall: typeof take.remotePath === 'string',
          paused: take.paused === true,
          micPeaks: [],
          remotePeaks: [],
          seconds: 0,
          discardArmed: false,
          loudSeen: false,
          soundSeen: false,
          remoteSeen: false,
          callInfo: null,
        });
      })
      .catch(() => {});
  }

  togglePause() {
    const paused = !this.state.paused;
    this.set({ paused });
    shell.invoke('rec_pause', { on: paused }).catch(() => {});
  }

  // Answers "busy", "empty", "kept" or "failed".
  async stopTake() {
    if (this.state.stopping) return 'busy';
    this.set({ stopping: true, discardArmed: false });
    this.cancelLater(this.armTimers.discardArmed);
    try {
      const done = await shell.invoke('rec_stop');
      if (!(Number(done.durationSecs) >= 1)) {
        await shell.invoke('discard_recording', { path: done.path }).catch(() => {});
        if (this.state.recIsCall && done.remotePath) {
          await shell.invoke('discard_recording', { path: done.remotePath }).catch(() => {});
        }
        this.set({ phase: 'idle', error: translate('err.emptyAudio') });
        return 'empty';
      }
      this.openTake({
        path: done.path,
        remotePath: done.remotePath,
        micStartMs: done.micStartMs,
        remoteStartMs: done.remoteStartMs,
        recordedAt: this.now(),
      });
      return 'kept';
    } catch (e) {
      this.set({ phase: 'idle', error: errorText(e) });
      this.refreshRecoverable();
      return 'failed';
    } finally {
      this.set({ stopping: false });
    }
  }

  // A take recorded here, just stopped or offered for recovery, becomes the open episode.
  openTake({ path, remotePath, micStartMs, remoteStartMs, recordedAt }) {
    const callInfo = remotePath
      ? { remotePath, micStartMs: Number(micStartMs) || 0, remoteStartMs: Number(remoteStartMs) || 0 }
      : null;
    this.resetEpisode({
      recordedHere: true,
      recordedAt,
      callInfo,
      takePath: path,
      roughMixPath: null,
      title: translate('edit.defaultName', { date: dayMonth(this.now(), locale()) }),
      phase: 'edit',
    });
    if (callInfo) {
      const req = { micPath: path, remotePath, micStartMs: callInfo.micStartMs, remoteStartMs: callInfo.remoteStartMs };
      shell
        .invoke('call_rough_mix', { req })
        .then((mix) => this.state.takePath === path && this.set({ roughMixPath: mix }))
        .catch(() => this.state.takePath === path && this.set({ roughMixPath: path }));
    }
  }

  async onRecError(key) {
    const outcome = this.state.phase === 'rec' ? await this.stopTake() : 'kept';
    if (outcome === 'empty') {
      const empty = `${key}.empty`;
      this.set({ error: translate(hasKey(empty) ? empty : 'err.emptyAudio') });
    } else if (outcome === 'kept' || outcome === 'busy') {
      this.set({ error: errorText(key) });
    }
  }

  // Destructive buttons act on the second press: the first sets state[name] to `on` for ms, then back to `off`.
  // Answers true for the press that acts.
  confirmed(name, on, off, ms) {
    this.cancelLater(this.armTimers[name]);
    if (this.state[name] !== on) {
      this.set({ [name]: on });
      this.armTimers[name] = this.later(() => this.set({ [name]: off }), ms);
      return false;
    }
    this.set({ [name]: off });
    return true;
  }

  discardTake() {
    if (!this.confirmed('discardArmed', true, false, DISCARD_ARM_MS)) return;
    shell.invoke('rec_cancel').catch(() => {});
    this.set({ phase: 'idle' });
  }

  // ---- recovery banner -----------------------------------------------------------------------------------

  openRecovered(rec) {
    if (this.state.phase !== 'idle') return;
    this.openTake({
      path: rec.path,
      remotePath: rec.remotePath,
      micStartMs: rec.micStartMs,
      remoteStartMs: rec.remoteStartMs,
      recordedAt: recordedAtMs(rec) ? new Date(recordedAtMs(rec)) : null,
    });
  }

  // Two presses: the first arms the row's Discard for a few seconds.
  async discardRecovered(rec) {
    if (!this.confirmed('recoveryArmed', rec.path, null, REDO_ARM_MS)) return;
    await shell.invoke('discard_recording', { path: rec.path }).catch(() => {});
    if (rec.remotePath) await shell.invoke('discard_recording', { path: rec.remotePath }).catch(() => {});
    this.set((s) => ({ recoverable: s.recoverable.filter((r) => r.path !== rec.path) }));
  }

  // ---- opening files -------------------------------------------------------------------------------------

  openFile(path) {
    const s = this.state;
    if (s.phase === 'rec' || s.phase === 'busy') return;
    if (s.phase === 'edit' && path === audioPath(s)) return;
    if (!isAcceptedFile(path)) {
      this.set({ error: translate('err.unsupportedFormat') });
      return;
    }
    this.resetEpisode({
      callInfo: null,
      roughMixPath: null,
      recordedHere: false,
      recordedAt: null,
      takePath: path,
      title: fileTitle(path),
      phase: 'edit',
    });
  }

  async chooseFile() {
    try {
      const picked = await shell.openDialog({
        multiple: false,
        filters: [{ name: translate('picker.audio'), extensions: ACCEPTED_EXTENSIONS }],
      });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (typeof path === 'string' && path) this.openFile(path);
    } catch {
      // A dialog that cannot open leaves the page as it was.
    }
  }

  onDrag(e) {
    if (e.type === 'enter' || e.type === 'over') {
      if (!this.state.dragOver) this.set({ dragOver: true });
      return;
    }
    this.set({ dragOver: false });
    if (e.type === 'drop' && e.paths && e.paths.length) {
      this.openFile(e.paths.find(isAcceptedFile) || e.paths[0]);
    }
  }

  // ---- leaving a take ------------------------------------------------------------------------------------

  // Clears what belongs to one episode; title, numbers, trim, sound level and show stay.
  // `next` comes in the same change, so nothing runs for the old audio in between.
  resetEpisode(next = {}) {
    this.cancelTextWork();
    this.set({ error: null, redoArmed: false, numbersEdited: false, ...emptyAudio(), ...emptyText(), ...next });
  }

  async recordAgain() {
    const s = this.state;
    if (s.recordedHere && !this.confirmed('redoArmed', true, false, REDO_ARM_MS)) return;
    this.cancelTextWork();
    if (s.recordedHere) {
      await shell.invoke('discard_recording', { path: s.takePath }).catch(() => {});
      if (s.callInfo) await shell.invoke('discard_recording', { path: s.callInfo.remotePath }).catch(() => {});
      if (s.roughMixPath && s.roughMixPath !== s.takePath) {
        await shell.invoke('discard_recording', { path: s.roughMixPath }).catch(() => {});
      }
    }
    this.set({ takePath: null, title: '', error: null, callInfo: null, roughMixPath: null, phase: 'idle' });
  }

  newEpisode() {
    const s = this.state;
    if (s.recordedHere && s.roughMixPath && s.roughMixPath !== s.takePath) {
      shell.invoke('discard_recording', { path: s.roughMixPath }).catch(() => {});
    }
    this.resetEpisode({ takePath: null, title: '', callInfo: null, roughMixPath: null });
    this.refreshDevices();
    this.set({ phase: 'idle' });
  }

  // ---- keyboard ------------------------------------------------------------------------------------------

  onKeyDown(e) {
    const s = this.state;
    const key = (e.key || '').toLowerCase();
    if (key === 'r' && e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey) {
      e.preventDefault();
      if (e.repeat || s.settingsOpen || s.accountOpen) return;
      if (s.phase === 'rec') this.stopTake();
      else if (s.phase === 'idle' && !s.preparing && !engineBroken(s)) this.startTake();
      return;
    }
    if (e.key === ' ' && s.phase === 'rec' && !s.settingsOpen && !s.accountOpen && !e.metaKey && !e.ctrlKey && !e.altKey) {
      if (typesText(e.target)) return;
      e.preventDefault();
      this.spaceDown = true;
      if (!e.repeat) this.togglePause();
    }
  }

  onKeyUp(e) {
    if (e.key === ' ' && this.spaceDown) {
      this.spaceDown = false;
      e.preventDefault();
    }
  }
}

function typesText(target) {
  if (!target || !target.closest) return false;
  if (target.closest('dialog, [role="dialog"], [role="alertdialog"]')) return true;
  const tag = (target.tagName || '').toLowerCase();
  if (tag === 'input') return !['range', 'checkbox', 'radio'].includes((target.type || '').toLowerCase());
  return tag === 'textarea' || tag === 'select' || target.isContentEditable;
}

Object.assign(Controller.prototype, episodeMethods, settingsMethods, textMethods, assistantMethods);
