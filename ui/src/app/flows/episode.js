// The open episode, as methods of the Controller: opening a take or a file, its audio, and its save and publish
// jobs. Answers of the backend may arrive after the episode, the phase or the job has moved on; each flow checks
// that its work is still current before it applies an answer.
import * as shell from '../../shell/index.js';
import { errorText, translate, locale } from '../../i18n/index.js';
import { ACCEPTED_EXTENSIONS, dayMonth, fileTitle, isAcceptedFile } from '../../lib/format.js';
import { analysisAllowed, audioPath, selectedShow, serviceUsable } from '../state.js';
import { autoWantsModels, effectiveLevel, effectiveTrim } from '../../lib/levels.js';
import { weighedProgress } from '../../lib/progress.js';
import { episodeFileName, fromPathList, leadingNumber, outputPaths, pathList, publishingHtml } from '../../lib/naming.js';
import { validTranscript } from '../../lib/episodeText.js';
import { emptyText } from './text.js';
import { fireAndForget } from '../../lib/fireAndForget.js';

export const WAVEFORM_BUCKETS = 1200;
export const ADOPTED_JOB_POLL_MS = 1_000;
export const REDO_ARM_MS = 3_500;

// The episode's audio state, cleared with every new take or file.
export const emptyAudio = () => ({
  analysisStatus: 'idle',
  voices: [],
  listen: null,
  analysisMemory: null,
  lastExport: null,
  writtenFiles: [],
  doneResult: null,
  autoFallback: null,
  description: '',
  showNotes: '',
  transcript: null,
  transcriptSig: '',
  aiStage: null,
});

export const jobState = () => ({
  waveform: null,
  trim: null,
  jobRunning: false,
  jobKind: null,
  jobProgress: null,
});

const newRequestId = () => globalThis.crypto.randomUUID();

// What an upload sends about the episode, as the page holds it.
function publishTexts(s, show, kind) {
  return {
    showId: show ? String(show.id) : null,
    title: s.title.trim(),
    description: publishingHtml(s.description),
    showNotes: publishingHtml(s.showNotes),
    transcript: validTranscript(s) || '',
    season: leadingNumber(s.season),
    episodeNumber: leadingNumber(s.episodeNumber),
    publish: kind === 'publish',
  };
}

export const episodeMethods = {
  // ---- opening a take or a file -------------------------------------------------------------------------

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
  },

  // Opens a file as the episode (file dialog, drop, the system's open, the assistant's import_audio). Answers
  // "opened", "asked" (a take recorded here and not saved is open: the window asks first), or "refused".
  openFile(path, confirmed = false) {
    const s = this.state;
    if (s.phase === 'rec' || s.phase === 'busy') return 'refused';
    if (s.phase === 'edit' && path === audioPath(s)) return 'refused';
    if (!isAcceptedFile(path)) {
      this.set({ error: translate('err.unsupportedFormat') });
      return 'refused';
    }
    const unsaved = this.holdsUnsavedTake();
    if (unsaved && !confirmed) {
      this.set({ replaceAsk: { path } });
      return 'asked';
    }
    this.resetEpisode({
      callInfo: null,
      roughMixPath: null,
      recordedHere: false,
      recordedAt: null,
      takePath: path,
      title: fileTitle(path),
      phase: 'edit',
      replaceAsk: null,
    });
    // The replaced take stays in the recordings: the record screen offers it again.
    if (unsaved) this.refreshRecoverable();
    return 'opened';
  },

  // A take recorded here (or recovered) is open in the episode page and has not been saved.
  holdsUnsavedTake() {
    const s = this.state;
    return s.phase === 'edit' && s.recordedHere && !!s.takePath;
  },

  confirmReplace() {
    const ask = this.state.replaceAsk;
    this.set({ replaceAsk: null });
    if (ask) this.openFile(ask.path, true);
  },

  keepTake() {
    this.set({ replaceAsk: null });
  },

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
  },

  onDrag(e) {
    if (e.type === 'enter' || e.type === 'over') {
      if (!this.state.dragOver) this.set({ dragOver: true });
      return;
    }
    this.set({ dragOver: false });
    if (e.type === 'drop' && e.paths && e.paths.length) {
      this.openFile(e.paths.find(isAcceptedFile) || e.paths[0]);
    }
  },

  // ---- leaving a take ------------------------------------------------------------------------------------

  // Clears what belongs to one episode; title, numbers, trim, sound level and show stay.
  // `next` comes in the same change, so nothing runs for the old audio in between.
  resetEpisode(next = {}) {
    this.cancelTextWork();
    this.set({ error: null, redoArmed: false, numbersEdited: false, replaceAsk: null, ...emptyAudio(), ...emptyText(), ...next });
  },

  async recordAgain() {
    const s = this.state;
    if (s.recordedHere && !this.confirmed('redoArmed', true, false, REDO_ARM_MS)) return;
    this.cancelTextWork();
    if (s.recordedHere) {
      await fireAndForget(shell.invoke('discard_recording', { path: s.takePath }), 'discard_recording');
      if (s.callInfo) await fireAndForget(shell.invoke('discard_recording', { path: s.callInfo.remotePath }), 'discard_recording');
      if (s.roughMixPath && s.roughMixPath !== s.takePath) {
        await fireAndForget(shell.invoke('discard_recording', { path: s.roughMixPath }), 'discard_recording');
      }
    }
    this.set({ takePath: null, title: '', error: null, callInfo: null, roughMixPath: null, phase: 'idle' });
  },

  newEpisode() {
    const s = this.state;
    if (s.recordedHere && s.roughMixPath && s.roughMixPath !== s.takePath) {
      fireAndForget(shell.invoke('discard_recording', { path: s.roughMixPath }), 'discard_recording');
    }
    this.resetEpisode({ takePath: null, title: '', callInfo: null, roughMixPath: null });
    this.refreshDevices();
    this.set({ phase: 'idle' });
  },

  // ---- waveform and analysis ----------------------------------------------------------------------------

  // Called after every change: loads the waveform of a new audio path, starts or drops the analysis.
  followAudio(before) {
    const path = audioPath(this.state);
    if (path !== audioPath(before)) this.loadWaveform(path);
    this.steerAnalysis();
  },

  loadWaveform(path) {
    this.set({ waveform: null, trim: null });
    if (!path) return;
    shell
      .invoke('waveform_data', { path, buckets: WAVEFORM_BUCKETS })
      .then((waveform) => {
        if (audioPath(this.state) !== path) return;
        // A save taken over from an earlier page keeps the trim that page had.
        const kept = this.restoredTrim && this.restoredTrim.path === path ? this.restoredTrim.trim : null;
        this.restoredTrim = null;
        this.set({ waveform, trim: kept || { start: 0, end: Number(waveform.duration) } });
      })
      .catch((e) => {
        if (audioPath(this.state) !== path) return;
        this.set({ error: errorText(e), takePath: null, callInfo: null, roughMixPath: null, phase: 'idle' });
      });
  },

  steerAnalysis() {
    const s = this.state;
    const path = audioPath(s);
    const holds = s.phase === 'edit' && !!path && !!s.waveform && analysisAllowed(s);
    const running = this.analysisRun;
    if (running && (!holds || running.path !== path)) {
      // Its answer will be dropped; the next time the conditions hold it runs again.
      this.analysisRun = null;
      this.set((now) => ({ analysisMemory: null, analysisStatus: now.analysisStatus === 'listening' ? 'idle' : now.analysisStatus }));
      return this.steerAnalysis();
    }
    if (!holds || running || path === s.analysisMemory) return undefined;
    const run = { path };
    this.analysisRun = run;
    this.set({ analysisMemory: path, voices: [], listen: null, analysisStatus: 'listening' });
    const call = s.callInfo;
    const asked = call
      ? shell
          .invoke('analyze_call', {
            req: { micPath: s.takePath, remotePath: call.remotePath, micStartMs: call.micStartMs, remoteStartMs: call.remoteStartMs },
          })
          .then((a) => ({
            voices: [a.you && { who: 'you', analysis: a.you }, a.guest && { who: 'guest', analysis: a.guest }].filter(Boolean),
            listen: a.listen || null,
          }))
      : shell.invoke('analyze_quality', { path, listen: true }).then((a) => ({ voices: [{ who: null, analysis: a }], listen: a.listen || null }));
    asked.then(
      ({ voices, listen }) => {
        if (this.analysisRun !== run) return;
        this.analysisRun = null;
        this.set({ voices, listen, analysisStatus: voices.length ? 'ready' : 'failed' });
      },
      () => {
        if (this.analysisRun !== run) return;
        this.analysisRun = null;
        this.set({ analysisStatus: 'failed' });
      },
    );
    return undefined;
  },

  setTrim(trim) {
    this.set({ trim });
  },

  pickLevel(level) {
    this.set({ level: level === null ? 'auto' : level });
  },

  setTitle(title) {
    this.set({ title });
  },

  fillEpisodeNumbers() {
    const s = this.state;
    const show = selectedShow(s);
    if (!show || s.numbersEdited) return;
    const asText = (v) => (v === null || v === undefined || v === 0 ? '' : String(v));
    this.set({ episodeNumber: asText(show.nextEpisodeNumber), season: asText(show.currentSeason) });
  },

  // ---- save folder and names -----------------------------------------------------------------------------

  async saveFolder() {
    let info = await shell.invoke('save_dir_info').catch(() => null);
    if (info) this.set({ saveDirInfo: info });
    else info = this.state.saveDirInfo;
    if (info && info.hiddenDefault && !this.state.folderPrompted) {
      this.set({ folderPrompted: true });
      const picked = await shell
        .openDialog({ directory: true, title: translate('set.pickFolder'), defaultPath: info.suggest || '' })
        .catch(() => null);
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (typeof path === 'string' && path) {
        await fireAndForget(shell.invoke('set_save_dir', { path }), 'set_save_dir');
        await fireAndForget(
          shell.invoke('save_dir_info').then((again) => this.set({ saveDirInfo: again })),
          'save_dir_info',
        );
      }
    }
    return shell.invoke('save_dir');
  },

  episodeName() {
    const defaultName = translate('edit.defaultName', { date: dayMonth(this.now(), locale()) });
    return episodeFileName(this.state.title, defaultName, translate('edit.fallbackName'));
  },

  // ---- the job --------------------------------------------------------------------------------------------

  jobRefusal(kind) {
    const s = this.state;
    if (!s.takePath || s.phase === 'busy' || s.jobRunning) return 'err.notReady';
    if (kind !== 'file' && (!serviceUsable(s) || !selectedShow(s) || !s.title.trim())) return 'err.notReady';
    return null;
  },

  // Runs a save ("file") or a save and upload ("publish", "draft"); answers a JobResult. The save is planned as a
  // list of steps that the backend keeps: a page loaded after this one dies finishes it (resumeSave).
  // `approval` ({where, hash}: the hash may still be coming) is the assistant's approval that started the job; it is
  // kept with the plan, so a later page still answers a confirmation of it with this job.
  async runJob(kind, approval = null) {
    const refused = this.jobRefusal(kind);
    if (refused) return { ok: false, error: refused };
    this.cancelRequested = false;
    this.set({ jobRunning: true, error: null });
    const save = { kind, name: null, written: [], main: null, fallback: null };
    let channel = null;
    let planned = false;
    try {
      const s0 = this.state;
      const folder = await this.saveFolder();
      save.name = this.episodeName();
      channel = this.saveChannel();
      this.set({ jobKind: kind, chProgress: null, jobProgress: { pct: 0, stage: 'starting' }, phase: 'busy', autoFallback: null });
      const s = this.state;
      const wanted = outputPaths(folder, save.name, {
        call: !!s.callInfo,
        raw: s.saveRaw,
        tracks: s.saveTracks,
        you: translate('file.you'),
        remote: translate('file.remote'),
        orig: translate('file.original'),
      });
      // A second save of the same name is numbered as a whole, so its files pair with each other.
      const paths = fromPathList(wanted, await shell.exportNames(pathList(wanted)).catch(() => null));
      const request = this.savePlan(kind, save.name, paths, s0);
      if (approval) request.approval = { where: approval.where, hash: await Promise.resolve(approval.hash).catch(() => null) };
      // Kept before its first step is asked for, so the backend marks every step it runs.
      planned = await shell.saveRequest(request).then(() => true, () => false);
      return await this.carryOutSave(request, save, channel);
    } catch (e) {
      return await this.saveFailed(e, save);
    } finally {
      if (channel) channel.close();
      if (planned) fireAndForget(shell.saveRequest(null), 'save_request');
      this.set({ jobProgress: null, chProgress: null, jobRunning: false });
    }
  },

  saveChannel() {
    const cheap = effectiveLevel(this.state) === 0;
    return shell.openChannel((m) => this.set((now) => ({ jobProgress: weighedProgress(now.jobProgress, m, cheap) })));
  },

  // The save's steps, and what a later page needs to show and finish it: the episode as it stands, the texts an
  // upload sends, and the upload's request id (a retry with the same id never makes a second episode).
  savePlan(kind, name, paths, s0) {
    const s = this.state;
    const trim = effectiveTrim(s);
    const trimStart = trim ? trim.start : null;
    const trimEnd = trim ? trim.end : null;
    const steps = [];
    if (s.callInfo) {
      const auto = s.level === 'auto';
      const voice = (who) => {
        const v = s.voices.find((x) => x.who === who);
        return v ? Number(v.analysis.recommendedStrength) : 0;
      };
      // Without the models a recommendation above 0 cannot run: Auto then leaves the choice to the backend,
      // which falls back to 0 and says so in its answer. A recommendation of Volume only needs no models.
      const perVoice = auto && s.analysisStatus === 'ready' && !s.engineMissing;
      const backendAuto = auto && !(s.engineMissing && !autoWantsModels(s));
      const req = {
        micPath: s.takePath,
        remotePath: s.callInfo.remotePath,
        micStartMs: s.callInfo.micStartMs,
        remoteStartMs: s.callInfo.remoteStartMs,
        outputPath: paths.main,
        trimStart,
        trimEnd,
        bitrate: 192,
        strength: backendAuto ? null : effectiveLevel(s),
        ai: false,
        strengthMic: perVoice ? voice('you') : null,
        strengthRemote: perVoice ? voice('guest') : null,
        micOut: paths.micOut,
        remoteOut: paths.remoteOut,
        rawMixOut: paths.rawMixOut,
        rawMicOut: paths.rawMicOut,
        rawRemoteOut: paths.rawRemoteOut,
      };
      steps.push({ command: 'enhance_call', args: { req } });
    } else {
      const req = {
        inputPath: s.takePath,
        // Auto without the models: the backend falls back to Volume only and says so in its answer, unless
        // Volume only is what Auto recommends anyway.
        strength: s.level === 'auto' && s.engineMissing && autoWantsModels(s) ? null : effectiveLevel(s),
        format: 'm4a',
        outputPath: paths.main,
        outputDir: null,
        trimStart,
        trimEnd,
        bitrate: 192,
      };
      steps.push({ command: 'enhance_audio', args: { req } });
      if (s.saveRaw) {
        steps.push({
          command: 'export_raw',
          args: { req: { inputPath: s.takePath, outputPath: paths.rawMixOut, format: 'm4a', trimStart, trimEnd } },
        });
      }
    }
    if (s0.recordedHere) steps.push({ command: 'acknowledge_recovery', args: { path: s0.takePath } });
    let publish = null;
    if (kind !== 'file') {
      steps.push({ command: 'ch_publish_episode' });
      publish = { ...publishTexts(s, selectedShow(s), kind), clientRequestId: newRequestId() };
      // The id stays the file's across this save's retries; the main file's path is known once it is written.
      this.clientRequest = { path: null, id: publish.clientRequestId };
    }
    const episode = {
      takePath: s.takePath,
      callInfo: s.callInfo,
      roughMixPath: s.roughMixPath,
      recordedHere: s.recordedHere,
      recordedAt: s.recordedAt ? new Date(s.recordedAt).getTime() : null,
      title: s.title,
      description: s.description,
      showNotes: s.showNotes,
      episodeNumber: s.episodeNumber,
      season: s.season,
      showId: s.showId,
      level: s.level,
      trim: s.trim,
    };
    return { kind, name, steps, episode, publish };
  },

  // Carries out the steps of `request` from the first that has not run (`done` holds the answers of those that
  // have, by index), then shows the end. Export failures are thrown; an upload's failure ends on the done card.
  async carryOutSave(request, save, channel, done = [], resumed = false) {
    const checkCancel = () => {
      if (this.cancelRequested) throw 'err.cancelled';
    };
    let upload = null;
    for (const [i, step] of request.steps.entries()) {
      const earlier = done[i];
      if (step.command === 'ch_publish_episode') {
        upload = earlier || { request: request.publish, resumed };
        continue;
      }
      if (step.command === 'acknowledge_recovery') {
        if (!earlier || earlier.failed) await fireAndForget(shell.invoke('acknowledge_recovery', step.args), 'acknowledge_recovery');
        this.set((now) => ({ recoverable: now.recoverable.filter((r) => r.path !== step.args.path) }));
        continue;
      }
      if (earlier && earlier.failed) throw earlier.failed;
      const result = earlier ? earlier.value : await shell.invoke(step.command, { ...step.args, channel: channel.id });
      if (step.command === 'export_raw') {
        save.written.push(result.outputPath);
      } else {
        save.main = result.outputPath;
        save.written.push(save.main, ...(result.extraPaths || []));
        save.fallback = result.autoFallback || null;
      }
      if (!earlier) checkCancel();
      if (this.isLastExport(request, i)) this.noteSaved(save);
    }
    const kind = request.kind;
    const files = [...save.written];
    let result;
    if (kind === 'file') {
      this.set({ doneResult: { kind: 'file', studioUrl: null, error: null } });
      result = { ok: true, files };
    } else {
      try {
        if (upload.failed) throw upload.failed;
        const studioUrl = upload.value ? upload.value.studioUrl || null : await this.uploadSaved(save.main, kind, upload);
        this.set({ doneResult: { kind, studioUrl, error: null } });
        result = { ok: true, files, studioUrl };
      } catch (e) {
        const error = String(e);
        if (error === 'err.cancelled') {
          this.set({ doneResult: { kind: 'file', studioUrl: null, error: null } });
        } else {
          await this.accountFollowUp(error, save.main);
          this.set({ doneResult: { kind, studioUrl: null, error: errorText(error) } });
        }
        result = { ok: false, files, error };
      }
    }
    this.set({ phase: 'done' });
    this.notifyDone(
      kind === 'file'
        ? translate('notif.saved', { name: save.name })
        : translate('notif.published', { name: this.state.title.trim() }),
    );
    return result;
  },

  // Whether step `i` is the save's last file-writing step.
  isLastExport(request, i) {
    return !request.steps.slice(i + 1).some((step) => ['enhance_audio', 'enhance_call', 'export_raw'].includes(step.command));
  },

  noteSaved(save) {
    const s = this.state;
    let fallback = save.fallback;
    // Nothing fell back when Volume only was the recommendation.
    if (fallback === 'err.engineMissing' && s.level === 'auto' && !autoWantsModels(s)) fallback = null;
    this.set({ lastExport: save.main, writtenFiles: [...save.written], jobProgress: null, autoFallback: fallback });
  },

  // The upload step: this page's own uses the episode as it stands; one taken over from an earlier page sends
  // what that page planned (its `failed` error is the earlier attempt's, which a new attempt replaces).
  async uploadSaved(main, kind, upload) {
    if (this.clientRequest && this.clientRequest.path === null) this.clientRequest = { ...this.clientRequest, path: main };
    if (upload && upload.resumed && upload.request) return this.publish(main, kind, upload.request);
    return this.publish(main, kind);
  },

  async saveFailed(e, save) {
    const error = typeof e === 'string' ? e : e && e.message ? e.message : String(e);
    if (save.written.length) await fireAndForget(shell.invoke('discard_exports', { paths: [...save.written] }), 'discard_exports');
    this.set({ error: error === 'err.cancelled' ? null : errorText(error), phase: 'edit', jobProgress: null });
    return { ok: false, error };
  },

  // Uploads a saved file; answers the studio address or fails with an error key.
  // `planned`: the texts an earlier page planned to send (its save taken over), instead of the page's own.
  async publish(path, kind, planned = null) {
    const show = selectedShow(this.state);
    if (planned ? !planned.showId : !show) throw 'chErr.noShow';
    if (!this.clientRequest || this.clientRequest.path !== path) this.clientRequest = { path, id: newRequestId() };
    this.publishCounter += 1;
    const mine = this.publishCounter;
    this.set({ chProgress: { stage: 'uploading', frac: 0 } });
    const s = this.state;
    const texts = planned ? { ...planned, publish: kind === 'publish' } : publishTexts(s, show, kind);
    let answer;
    try {
      answer = await shell.invoke('ch_publish_episode', {
        req: { audioPath: path, ...texts, clientRequestId: this.clientRequest.id },
      });
    } catch (e) {
      // An upload cancelled meanwhile counts as cancelled, whatever it answered.
      throw this.publishCounter !== mine ? 'err.cancelled' : e;
    }
    if (this.publishCounter !== mine) throw 'err.cancelled';
    await fireAndForget(
      shell.invoke('ch_list_shows').then((shows) => this.set({ shows: Array.isArray(shows) ? shows : [] })),
      'ch_list_shows',
    );
    return answer && answer.studioUrl ? answer.studioUrl : null;
  },

  async accountFollowUp(error, path) {
    if (['chErr.signedOut', 'chErr.auth', 'chErr.reconnect'].includes(error)) {
      await fireAndForget(
        shell.invoke('ch_account', { refresh: true }).then((account) => account && this.set({ account })),
        'ch_account',
      );
    } else if (error === 'chErr.deletedEpisode') {
      this.clientRequest = { path, id: newRequestId() };
    }
  },

  // ---- a job of an earlier page -----------------------------------------------------------------------------

  // The page started while the backend saves or uploads for the page before it (whose web process was ended):
  // show that job with its busy bar and Cancel, and its end. Quitting waits for this answer.
  adoptRunningJob() {
    this.jobAdoption = shell
      .saveRequest()
      .catch(() => null)
      .then((request) => {
        if (request && request.adopted && Array.isArray(request.steps) && this.state.phase === 'idle' && !this.state.starting) {
          this.adoptApproval(request.approval, this.resumeSave(request));
          return undefined;
        }
        return shell.runningJob().then((job) => this.showRunningJob(job));
      })
      .catch(() => {});
    return this.jobAdoption;
  },

  // A save planned by an earlier page whose web process was ended part-way: the episode as that page had it, with
  // the busy bar and Cancel; once the step that was running has ended, the rest is carried out here. Answers its
  // JobResult (nothing when the page goes first).
  async resumeSave(request) {
    const ep = request.episode && typeof request.episode === 'object' ? request.episode : {};
    const kind = request.kind === 'publish' || request.kind === 'draft' ? request.kind : 'file';
    const text = (v) => (typeof v === 'string' ? v : '');
    const takePath = typeof ep.takePath === 'string' && ep.takePath ? ep.takePath : null;
    this.cancelRequested = false;
    this.restoredTrim = ep.trim && takePath ? { path: ep.roughMixPath || takePath, trim: ep.trim } : null;
    this.resetEpisode({
      takePath,
      callInfo: ep.callInfo && typeof ep.callInfo === 'object' ? ep.callInfo : null,
      roughMixPath: typeof ep.roughMixPath === 'string' ? ep.roughMixPath : null,
      recordedHere: ep.recordedHere === true,
      recordedAt: Number.isFinite(ep.recordedAt) ? new Date(ep.recordedAt) : null,
      title: text(ep.title),
      description: text(ep.description),
      showNotes: text(ep.showNotes),
      episodeNumber: text(ep.episodeNumber),
      season: text(ep.season),
      numbersEdited: true,
      ...(typeof ep.showId === 'string' ? { showId: ep.showId } : {}),
      ...(ep.level === 'auto' || [0, 25, 50, 100].includes(ep.level) ? { level: ep.level } : {}),
      phase: 'busy',
      jobKind: kind,
      jobRunning: true,
      jobProgress: null,
      chProgress: null,
    });
    if (request.publish && typeof request.publish.clientRequestId === 'string') {
      this.clientRequest = { path: null, id: request.publish.clientRequestId };
    }
    const save = { kind, name: text(request.name) || fileTitle(takePath || ''), written: [], main: null, fallback: null };
    let channel = null;
    try {
      let now = request;
      while (now && now.steps.some((step) => step.state === 'running')) {
        const p = now.progress;
        if (p && typeof p === 'object' && Number.isFinite(Number(p.progress))) {
          this.set({ jobProgress: { pct: Number(p.progress), stage: p.stage } });
        }
        await new Promise((resolve) => this.later(resolve, ADOPTED_JOB_POLL_MS));
        if (this.disposed) return;
        now = await shell.saveRequest().catch(() => null);
      }
      if (!now || !Array.isArray(now.steps)) throw 'err.generic';
      const done = now.steps.map((step) =>
        step.state === 'done' ? { value: step.value } : step.state === 'failed' ? { failed: String(step.error) } : undefined,
      );
      channel = this.saveChannel();
      return await this.carryOutSave(now, save, channel, done, true);
    } catch (e) {
      return await this.saveFailed(e, save);
    } finally {
      if (channel) channel.close();
      fireAndForget(shell.saveRequest(null), 'save_request');
      this.set({ jobProgress: null, chProgress: null, jobRunning: false });
    }
  },

  // A lone save or upload of an earlier page (one it planned as a whole is resumed instead).
  showRunningJob(job) {
    if (!job || typeof job !== 'object' || this.state.phase !== 'idle' || this.state.starting) return;
    const input = typeof job.input === 'string' && job.input ? job.input : null;
    this.resetEpisode({
      takePath: input,
      callInfo: null,
      roughMixPath: null,
      recordedHere: false,
      recordedAt: null,
      title: input ? fileTitle(input) : '',
      phase: 'busy',
      jobKind: job.kind === 'publish' || job.kind === 'draft' ? job.kind : 'file',
      jobRunning: true,
      jobProgress: null,
    });
    this.followAdoptedJob(job);
  },

  followAdoptedJob(job) {
    if (this.disposed) return;
    if (job && job.running) {
      const p = job.progress;
      if (p && typeof p === 'object' && Number.isFinite(Number(p.progress))) {
        this.set({ jobProgress: { pct: Number(p.progress), stage: p.stage } });
      }
      this.later(() => {
        shell
          .runningJob()
          .then((next) => this.followAdoptedJob(next))
          .catch(() => this.followAdoptedJob(null));
      }, ADOPTED_JOB_POLL_MS);
      return;
    }
    const outcome = job && job.outcome && typeof job.outcome === 'object' ? job.outcome : null;
    const kind = this.state.jobKind || 'file';
    const done = { jobRunning: false, jobProgress: null, chProgress: null };
    if (outcome && outcome.ok) {
      const value = outcome.value && typeof outcome.value === 'object' ? outcome.value : {};
      const main = typeof value.outputPath === 'string' ? value.outputPath : null;
      const files = main ? [main, ...(Array.isArray(value.extraPaths) ? value.extraPaths : [])] : [];
      const studioUrl = typeof value.studioUrl === 'string' ? value.studioUrl : null;
      this.set({
        ...done,
        lastExport: main || this.state.lastExport,
        writtenFiles: files.length ? files : this.state.writtenFiles,
        doneResult: { kind, studioUrl, error: null },
        phase: 'done',
      });
      return;
    }
    const error = outcome ? String(outcome.error) : null;
    this.set({
      ...done,
      error: error && error !== 'err.cancelled' ? errorText(error) : null,
      phase: this.state.takePath ? 'edit' : 'idle',
    });
  },

  async cancelJob() {
    this.cancelRequested = true;
    this.publishCounter += 1;
    await Promise.all([
      fireAndForget(shell.invoke('cancel_job'), 'cancel_job'),
      fireAndForget(shell.invoke('ch_cancel_publish'), 'ch_cancel_publish'),
    ]);
  },

  async retryUpload() {
    const s = this.state;
    if (!s.lastExport || !s.doneResult || s.doneResult.kind === 'file') return;
    const kind = s.doneResult.kind;
    this.set({ jobKind: kind, phase: 'busy' });
    try {
      const studioUrl = await this.publish(s.lastExport, kind);
      this.set({ doneResult: { kind, studioUrl, error: null } });
    } catch (e) {
      const error = String(e);
      await this.accountFollowUp(error, s.lastExport);
      this.set({ doneResult: error === 'err.cancelled' ? { kind: 'file', studioUrl: null, error: null } : { kind, studioUrl: null, error: errorText(error) } });
    } finally {
      this.set({ chProgress: null, phase: 'done' });
    }
  },
};

