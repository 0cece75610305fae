// The open episode, as methods of the Controller: opening a take or a file, its audio, and its save and publish
// jobs. Answers of the backend may arrive after the episode, the phase or the job has moved on; each flow checks
// that its work is still current before it applies an answer.
import * as shell from '../../shell/index.js';
import { errorText, translate, locale } from '../../i18n/index.js';
import { ACCEPTED_EXTENSIONS, dayMonth, fileTitle, isAcceptedFile } from '../../lib/format.js';
import { analysisAllowed, audioPath, selectedShow, serviceUsable } from '../state.js';
import { autoWantsModels, effectiveLevel, effectiveTrim } from '../../lib/levels.js';
import { weighedProgress } from '../../lib/progress.js';
import { episodeFileName, leadingNumber, outputPaths, publishingHtml } from '../../lib/naming.js';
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
    this.set({ error: null, redoArmed: false, numbersEdited: false, ...emptyAudio(), ...emptyText(), ...next });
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
        this.set({ waveform, trim: { start: 0, end: Number(waveform.duration) } });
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

  // Runs a save ("file") or a save and upload ("publish", "draft"); answers a JobResult.
  async runJob(kind) {
    const refused = this.jobRefusal(kind);
    if (refused) return { ok: false, error: refused };
    this.cancelRequested = false;
    this.set({ jobRunning: true, error: null });
    const written = [];
    let channel = null;
    try {
      const s0 = this.state;
      const folder = await this.saveFolder();
      const name = this.episodeName();
      const cheap = effectiveLevel(this.state) === 0;
      channel = shell.openChannel((m) => this.set((now) => ({ jobProgress: weighedProgress(now.jobProgress, m, cheap) })));
      this.set({ jobKind: kind, chProgress: null, jobProgress: { pct: 0, stage: 'starting' }, phase: 'busy', autoFallback: null });
      const s = this.state;
      const trim = effectiveTrim(s);
      const trimStart = trim ? trim.start : null;
      const trimEnd = trim ? trim.end : null;
      const paths = outputPaths(folder, name, {
        call: !!s.callInfo,
        raw: s.saveRaw,
        tracks: s.saveTracks,
        you: translate('file.you'),
        remote: translate('file.remote'),
        orig: translate('file.original'),
      });
      const checkCancel = async () => {
        if (!this.cancelRequested) return;
        throw 'err.cancelled';
      };
      let main;
      let fallback = null;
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
        const result = await shell.invoke('enhance_call', { req, channel: channel.id });
        main = result.outputPath;
        written.push(main, ...(result.extraPaths || []));
        fallback = result.autoFallback || null;
        await checkCancel();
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
        const result = await shell.invoke('enhance_audio', { req, channel: channel.id });
        main = result.outputPath;
        written.push(main);
        fallback = result.autoFallback || null;
        await checkCancel();
        if (s.saveRaw) {
          const raw = await shell.invoke('export_raw', {
            req: { inputPath: s.takePath, outputPath: paths.rawMixOut, format: 'm4a', trimStart, trimEnd },
            channel: channel.id,
          });
          written.push(raw.outputPath);
          await checkCancel();
        }
      }
      // Nothing fell back when Volume only was the recommendation.
      if (fallback === 'err.engineMissing' && s.level === 'auto' && !autoWantsModels(s)) fallback = null;
      this.set({ lastExport: main, writtenFiles: [...written], jobProgress: null, autoFallback: fallback });
      if (s0.recordedHere) {
        await fireAndForget(shell.invoke('acknowledge_recovery', { path: s0.takePath }), 'acknowledge_recovery');
        this.set((now) => ({ recoverable: now.recoverable.filter((r) => r.path !== s0.takePath) }));
      }
      let result;
      if (kind === 'file') {
        this.set({ doneResult: { kind: 'file', studioUrl: null, error: null } });
        result = { ok: true, files: [...written] };
      } else {
        try {
          const studioUrl = await this.publish(main, kind);
          this.set({ doneResult: { kind, studioUrl, error: null } });
          result = { ok: true, files: [...written], studioUrl };
        } catch (e) {
          const error = String(e);
          if (error === 'err.cancelled') {
            this.set({ doneResult: { kind: 'file', studioUrl: null, error: null } });
          } else {
            await this.accountFollowUp(error, main);
            this.set({ doneResult: { kind, studioUrl: null, error: errorText(error) } });
          }
          result = { ok: false, files: [...written], error };
        }
      }
      this.set({ phase: 'done' });
      this.notifyDone(
        kind === 'file' ? translate('notif.saved', { name }) : translate('notif.published', { name: this.state.title.trim() }),
      );
      return result;
    } catch (e) {
      const error = typeof e === 'string' ? e : e && e.message ? e.message : String(e);
      if (written.length) await fireAndForget(shell.invoke('discard_exports', { paths: [...written] }), 'discard_exports');
      this.set({ error: error === 'err.cancelled' ? null : errorText(error), phase: 'edit', jobProgress: null });
      return { ok: false, error };
    } finally {
      if (channel) channel.close();
      this.set({ jobProgress: null, chProgress: null, jobRunning: false });
    }
  },

  // Uploads a saved file; answers the studio address or fails with an error key.
  async publish(path, kind) {
    const show = selectedShow(this.state);
    if (!show) throw 'chErr.noShow';
    if (!this.clientRequest || this.clientRequest.path !== path) this.clientRequest = { path, id: newRequestId() };
    this.publishCounter += 1;
    const mine = this.publishCounter;
    this.set({ chProgress: { stage: 'uploading', frac: 0 } });
    const s = this.state;
    let answer;
    try {
      answer = await shell.invoke('ch_publish_episode', {
        req: {
          audioPath: path,
          showId: String(show.id),
          title: s.title.trim(),
          description: publishingHtml(s.description),
          showNotes: publishingHtml(s.showNotes),
          transcript: validTranscript(s) || '',
          season: leadingNumber(s.season),
          episodeNumber: leadingNumber(s.episodeNumber),
          publish: kind === 'publish',
          clientRequestId: this.clientRequest.id,
        },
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
      .runningJob()
      .then((job) => {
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
      })
      .catch(() => {});
    return this.jobAdoption;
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

