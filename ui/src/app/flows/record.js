// The record screen, as methods of the Controller: the microphone and its level monitor, the take, the recovery
// banner and the record screen's keys.
import * as shell from '../../shell/index.js';
import { errorText, hasKey, translate } from '../../i18n/index.js';
import { engineBroken, recordedAtMs } from '../state.js';
import { REDO_ARM_MS } from './episode.js';
import { fireAndForget } from '../../lib/fireAndForget.js';

export const DISCARD_ARM_MS = 3_000;
const MONITOR_KEEP = 600;
const METER_RATE = 20; // "rec-meter" events per second of a take

export const recordMethods = {
  // ---- microphones ------------------------------------------------------------------------------------------

  refreshDevices() {
    return fireAndForget(
      shell.invoke('rec_devices').then((list) => {
        const devices = Array.isArray(list) ? list : [];
        const chosen = this.state.mic;
        let mic = null;
        if (chosen !== null && devices.some((d) => d.name === chosen)) mic = chosen;
        else if (devices.some((d) => d.default)) mic = devices.find((d) => d.default).name;
        else if (devices.length) mic = devices[0].name;
        this.set({ devices, mic });
      }),
      'rec_devices',
    );
  },

  // ---- level monitor ----------------------------------------------------------------------------------------

  monitorWanted() {
    const s = this.state;
    return s.phase === 'idle' && !s.preparing && s.focused && !s.monitorEnded && !s.settingsOpen && !s.starting;
  },

  steerMonitor() {
    if (this.disposed || this.lastBusy === undefined) return;
    const wanted = this.monitorWanted();
    const device = this.state.mic ?? null;
    if (wanted && (!this.monitorOn || device !== this.monitorDevice)) {
      // A running monitor replaced by the next start still sends its final event, later: that end is ours, not
      // the user's, and must not pause the meter.
      if (this.monitorOn) this.monitorReplaced(this.monitorToken);
      this.monitorOn = true;
      this.monitorDevice = device;
      const token = ++this.monitorToken;
      this.pendingStarts.add(token);
      this.set({ monitorPeaks: [] });
      shell
        .invoke('mic_monitor_start', { device })
        .then(() => {
          this.monitorStarted(token);
          if (token !== this.monitorToken || !this.monitorOn) return;
          this.set({ micDenied: false });
          if (this.state.devices.length === 0) this.refreshDevices();
          shell
            .invoke('mic_gain_get', { device })
            .then((v) => token === this.monitorToken && this.set({ volume: typeof v === 'number' ? v : null }))
            .catch(() => token === this.monitorToken && this.set({ volume: null }));
        })
        .catch((e) => {
          this.pendingStarts.delete(token);
          this.replacedMonitors.delete(token);
          if (token === this.monitorToken && e === 'err.micDenied') this.set({ micDenied: true });
        });
    } else if (!wanted && this.monitorOn) {
      this.monitorOn = false;
      this.monitorToken += 1;
      fireAndForget(shell.invoke('mic_monitor_stop'), 'mic_monitor_stop');
    }
  },

  // Monitor `token` was replaced by a new start: once it is known to have started, its final event is owed.
  monitorReplaced(token) {
    if (this.runningMonitor === token) this.finalsOwed += 1;
    else if (this.pendingStarts.has(token)) this.replacedMonitors.add(token);
  },

  monitorStarted(token) {
    this.pendingStarts.delete(token);
    if (token === this.monitorToken) this.runningMonitor = token;
    if (this.replacedMonitors.delete(token)) this.finalsOwed += 1;
  },

  onMicLevel(level) {
    if (!level) return;
    if (!level.live && this.finalsOwed > 0) {
      this.finalsOwed -= 1;
      return;
    }
    // A monitor replaced before its start answered: its final event can come ahead of that answer (events and
    // answers travel apart), and is its, not the running one's.
    if (!level.live && this.replacedMonitors.size > 0) {
      this.replacedMonitors.delete(this.replacedMonitors.values().next().value);
      return;
    }
    if (level.live) {
      const peaks = this.state.monitorPeaks.concat(10 ** (Number(level.peakDb) / 20));
      this.set({ monitorPeaks: peaks.length > MONITOR_KEEP ? peaks.slice(peaks.length - MONITOR_KEEP) : peaks });
    } else if (this.state.phase === 'idle') {
      // That monitor has ended: replacing it later owes no final event.
      this.runningMonitor = 0;
      // The last level is no reading any more: a paused monitor shows no "Too loud" from before.
      this.set({ monitorEnded: true, monitorPeaks: [] });
    }
  },

  resumeMonitor() {
    this.set({ monitorEnded: false });
  },

  chooseDevice(name) {
    this.set({ mic: name, monitorEnded: false });
  },

  setVolume(position) {
    const value = position / 100;
    this.set({ volume: value });
    const set = shell.invoke('mic_gain_set', { device: this.state.mic ?? null, value });
    fireAndForget(
      set.then((v) => typeof v === 'number' && this.set({ volume: v })),
      'mic_gain_set',
    );
  },

  // Where no sound settings program exists the button says so instead of doing nothing.
  openMicSettings(pane) {
    return shell.invoke('open_mic_settings', pane ? { pane } : {}).catch((e) => this.set({ error: errorText(e) }));
  },

  // Likewise where no file manager can show a saved file.
  revealFile(path) {
    return shell.reveal(path).catch((e) => this.set({ error: errorText(e) }));
  },

  // ---- the take ---------------------------------------------------------------------------------------------

  onMeter(m) {
    if (!m || this.state.phase !== 'rec') return;
    const peak = Number(m.peak) || 0;
    const secs = Number(m.secs) || 0;
    // A take adopted after the page was restarted has no peaks before now: the lanes start at the take's time,
    // not at 0:00, so what is drawn lines up with the clock.
    if (this.padToClock) {
      this.padToClock = false;
      const missing = Math.round(secs * METER_RATE) - this.state.micPeaks.length;
      for (let i = 0; i < missing; i += 1) {
        this.state.micPeaks.push(0);
        if (this.state.recIsCall) this.state.remotePeaks.push(0);
      }
    }
    // A long take holds hundreds of thousands of peaks: append in place instead of copying per event.
    this.state.micPeaks.push(peak);
    const patch = {
      seconds: secs,
      loudSeen: this.state.loudSeen || peak >= 0.012,
      soundSeen: this.state.soundSeen || peak > 0.000001,
    };
    if (this.state.recIsCall && m.remotePeak !== undefined && m.remotePeak !== null) {
      const remote = Number(m.remotePeak) || 0;
      this.state.remotePeaks.push(remote);
      patch.remoteSeen = this.state.remoteSeen || remote >= 0.006;
    }
    this.set(patch);
  },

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
  },

  // The page started while the backend records (its web process was ended under a take): show that take with
  // its Stop, the clock following its meters.
  adoptRunningTake() {
    fireAndForget(
      shell.runningTake().then((take) => {
        if (!take) return this.adoptStoppedTake();
        if (typeof take.path !== 'string' || this.state.phase !== 'idle' || this.state.starting) return undefined;
        this.padToClock = true;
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
        return undefined;
      }),
      'running_take',
    );
  },

  // The window stopped the take of the page before this one itself (that page did not run after the Stop key):
  // open it as a Stop would have.
  async adoptStoppedTake() {
    const stopped = await shell.stoppedTake();
    if (!stopped || typeof stopped !== 'object' || this.state.phase !== 'idle' || this.state.starting) return;
    if (stopped.ok) this.takeStopped(stopped.value);
    else this.stopFailed(String(stopped.error));
  },

  togglePause() {
    const paused = !this.state.paused;
    this.set({ paused });
    fireAndForget(shell.invoke('rec_pause', { on: paused }), 'rec_pause');
  },

  // Answers "busy", "empty", "kept" or "failed".
  async stopTake() {
    if (this.state.stopping) return 'busy';
    this.set({ stopping: true, discardArmed: false });
    this.cancelLater(this.armTimers.discardArmed);
    try {
      return await this.takeStopped(await shell.invoke('rec_stop'));
    } catch (e) {
      return this.stopFailed(e);
    } finally {
      this.set({ stopping: false });
    }
  },

  // A stopped take's RecDone: too short to keep, or opened in the episode page. Answers "empty" or "kept".
  async takeStopped(done) {
    if (!(Number(done.durationSecs) >= 1)) {
      await fireAndForget(shell.invoke('discard_recording', { path: done.path }), 'discard_recording');
      if (done.remotePath) {
        await fireAndForget(shell.invoke('discard_recording', { path: done.remotePath }), 'discard_recording');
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
  },

  stopFailed(e) {
    this.set({ phase: 'idle', error: errorText(e) });
    this.refreshRecoverable();
    return 'failed';
  },

  async onRecError(key) {
    const outcome = this.state.phase === 'rec' ? await this.stopTake() : 'kept';
    if (outcome === 'empty') {
      const empty = `${key}.empty`;
      this.set({ error: translate(hasKey(empty) ? empty : 'err.emptyAudio') });
    } else if (outcome === 'kept' || outcome === 'busy') {
      this.set({ error: errorText(key) });
    }
  },

  discardTake() {
    if (!this.confirmed('discardArmed', true, false, DISCARD_ARM_MS)) return;
    fireAndForget(shell.invoke('rec_cancel'), 'rec_cancel');
    // What was said about this take (its silent microphone, a missing sound settings program) goes with it.
    this.set({ phase: 'idle', error: null });
  },

  // ---- recovery banner --------------------------------------------------------------------------------------

  refreshRecoverable() {
    return fireAndForget(
      shell.invoke('recoverable_recordings').then((list) => this.set({ recoverable: Array.isArray(list) ? list : [] })),
      'recoverable_recordings',
    );
  },

  openRecovered(rec) {
    if (this.state.phase !== 'idle') return;
    this.openTake({
      path: rec.path,
      remotePath: rec.remotePath,
      micStartMs: rec.micStartMs,
      remoteStartMs: rec.remoteStartMs,
      recordedAt: recordedAtMs(rec) ? new Date(recordedAtMs(rec)) : null,
    });
  },

  // Two presses: the first arms the row's Discard for a few seconds.
  async discardRecovered(rec) {
    if (!this.confirmed('recoveryArmed', rec.path, null, REDO_ARM_MS)) return;
    await fireAndForget(shell.invoke('discard_recording', { path: rec.path }), 'discard_recording');
    if (rec.remotePath) await fireAndForget(shell.invoke('discard_recording', { path: rec.remotePath }), 'discard_recording');
    this.set((s) => ({ recoverable: s.recoverable.filter((r) => r.path !== rec.path) }));
  },

  // ---- keyboard ---------------------------------------------------------------------------------------------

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
  },

  onKeyUp(e) {
    if (e.key === ' ' && this.spaceDown) {
      this.spaceDown = false;
      e.preventDefault();
    }
  },
};

function typesText(target) {
  if (!target || !target.closest) return false;
  if (target.closest('dialog, [role="dialog"], [role="alertdialog"]')) return true;
  const tag = (target.tagName || '').toLowerCase();
  if (tag === 'input') return !['range', 'checkbox', 'radio'].includes((target.type || '').toLowerCase());
  return tag === 'textarea' || tag === 'select' || target.isContentEditable;
}
