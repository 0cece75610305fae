// The page's state and the object that changes it. The components only render `state` and call the Controller's
// methods; each flow of the page (start-up, record, episode, text, settings, account, assistant) adds its methods
// from its own file in flows/. Keeping the flows on one object lets async answers read the current state instead
// of a stale render.
import * as shell from '../shell/index.js';
import { readPrefs, writePrefs } from '../lib/storage.js';
import { PREF_NAMES, prefsOf, serviceUsable } from './state.js';
import { startupMethods } from './flows/startup.js';
import { recordMethods } from './flows/record.js';
import { emptyAudio, episodeMethods, jobState } from './flows/episode.js';
import { emptyText, textMethods } from './flows/text.js';
import { settingsMethods, settingsState } from './flows/settings.js';
import { accountMethods } from './flows/account.js';
import { assistantMemory, assistantMethods, assistantState } from './flows/assistant.js';
import { fireAndForget } from '../lib/fireAndForget.js';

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
  replaceAsk: null, // a file waiting to replace an unsaved take: {path}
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
    this.runningMonitor = 0; // the monitor whose start answered last
    this.pendingStarts = new Set(); // monitors whose start has not answered yet
    this.replacedMonitors = new Set(); // replaced before their start answered
    this.finalsOwed = 0; // final "mic-level" events of monitors this page replaced
    this.dropDownAt = -Infinity;
    this.padToClock = false; // an adopted take's lanes start at its time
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
      fireAndForget(shell.invoke('set_busy', { on: busy }), 'set_busy');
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

  dispose() {
    this.disposed = true;
    for (const release of this.releases.splice(0)) release();
    for (const id of this.timers) clearTimeout(id);
    this.timers.clear();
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
}

Object.assign(
  Controller.prototype,
  startupMethods,
  recordMethods,
  episodeMethods,
  textMethods,
  settingsMethods,
  accountMethods,
  assistantMethods,
);
