// The episode's text: transcription on this computer and Write with AI through the service, as methods of the
// Controller. A run counter makes the answers of a cancelled run harmless; the stop marker keeps the Write button
// showing "stopping" until the cancelled speech job has really ended.
import * as shell from '../../shell/index.js';
import { errorText, translate } from '../../i18n/index.js';
import { fileTitle } from '../../lib/format.js';
import { effectiveTrim } from '../../lib/levels.js';
import { serviceText, trimSignature, validTranscript } from '../../lib/episodeText.js';
import { selectedShow, serviceUsable, transcriptionLang } from '../state.js';
import { fireAndForget } from '../../lib/fireAndForget.js';

// What one episode's text work leaves behind; cleared with the episode.
export const emptyText = () => ({
  generated: null,
  aiError: null,
  aiAnnounce: '',
  downloadPct: null,
  notesShown: false,
});

export const textMethods = {
  onSttProgress(p) {
    if (!this.state.aiStage) return;
    const frac = p && typeof p.frac === 'number' && Number.isFinite(p.frac) ? p.frac : null;
    this.set({ downloadPct: frac === null ? -1 : frac * 100 });
  },

  // Transcribes the take (downloading the speech model first when needed); answers the transcript text or fails
  // with an error key. `alive` tells whether the run that asked is still wanted.
  async transcribe(lang, alive = () => true) {
    const s = this.state;
    if (!s.takePath) throw 'err.noTrack';
    this.set({ aiStage: 'transcribing' });
    const status = await shell.invoke('stt_status', { lang });
    if (!alive()) throw 'err.cancelled';
    if (!status || status.cached !== true) {
      this.set({ aiStage: 'downloading', downloadPct: null });
      await shell.invoke('stt_download', { lang });
      if (!alive()) throw 'err.cancelled';
    }
    this.set({ aiStage: 'transcribing' });
    const now = this.state;
    const trim = effectiveTrim(now);
    const call = now.callInfo;
    const answer = await shell.invoke('transcribe_export', {
      audioPath: now.takePath,
      lang,
      episode: fileTitle(now.takePath),
      speakerLabel: translate('stt.speaker'),
      micPath: call ? now.takePath : null,
      remotePath: call ? call.remotePath : null,
      micStartMs: call ? call.micStartMs : null,
      remoteStartMs: call ? call.remoteStartMs : null,
      trimStart: trim ? trim.start : null,
      trimEnd: trim ? trim.end : null,
      hostLabel: null,
      guestLabel: null,
      localText: false,
    });
    if (!alive()) throw 'err.cancelled';
    const transcript = String((answer && answer.transcript) ?? '');
    this.set({ transcript, transcriptSig: trimSignature(trim) });
    return transcript;
  },

  // Answers {ok, error}.
  async writeWithAi() {
    const s = this.state;
    if (!s.takePath || s.aiStage || s.textStopping || !serviceUsable(s)) return { ok: false, error: 'err.notReady' };
    this.textRun = (this.textRun || 0) + 1;
    const run = this.textRun;
    const alive = () => this.textRun === run;
    this.set({ aiError: null, aiAnnounce: '' });
    try {
      let transcript = validTranscript(this.state);
      if (transcript === null || !transcript.trim()) transcript = await this.transcribe(transcriptionLang(this.state), alive);
      this.set({ aiStage: 'writing' });
      const show = selectedShow(this.state);
      const title = this.state.title.trim();
      const text = await shell.invoke('ch_write_text', { transcript, showId: show ? String(show.id) : null, workingTitle: title || null });
      if (!alive()) return { ok: false, error: 'err.cancelled' };
      const titles = text && Array.isArray(text.titles) ? text.titles.filter((x) => typeof x === 'string') : [];
      const patch = { generated: { ...text, titles }, description: serviceText(text && text.description) };
      if (titles.length) patch.title = titles[0];
      if (text && text.showNotes) {
        patch.showNotes = serviceText(text.showNotes);
        patch.notesShown = true;
      }
      this.set(patch);
      return { ok: true };
    } catch (e) {
      const error = shell.asFailure(e);
      if (alive() && error !== 'err.cancelled') this.set({ aiError: errorText(error) });
      return { ok: false, error };
    } finally {
      if (alive()) this.set({ aiStage: null, downloadPct: null });
      if (this.stopMarker === run) {
        this.stopMarker = null;
        this.set({ textStopping: false });
      }
    }
  },

  // Stops the running text work. A speech job is cancelled in the backend; a request to the service runs on but its
  // answer is ignored.
  cancelTextWork({ announce = false } = {}) {
    const stage = this.state.aiStage;
    if (!stage) return;
    if (stage !== 'writing') {
      this.stopMarker = this.textRun;
      this.set({ textStopping: true });
      fireAndForget(shell.invoke('stt_cancel'), 'stt_cancel');
    }
    this.textRun = (this.textRun || 0) + 1;
    this.set({ aiStage: null, downloadPct: null, aiAnnounce: announce ? translate('ai.stopped') : this.state.aiAnnounce });
  },

  setDescription(description) {
    this.set({ description });
  },

  setShowNotes(showNotes) {
    this.set({ showNotes });
  },

  showNotesField() {
    this.set({ notesShown: true });
  },

  setNumbers(patch) {
    this.set({ ...patch, numbersEdited: true });
  },

  // The episode page's show select: the numbers follow the new show.
  chooseEpisodeShow(id) {
    this.set({ showId: String(id), numbersEdited: false });
    this.fillEpisodeNumbers();
  },
};
