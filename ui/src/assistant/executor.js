// The assistant's tool calls, carried out on the page's live state with the same flows the host uses by hand, as
// methods of the Controller. Every answer is {ok, result} in English; a refusal is an answer, never a throw.
// The revision follows the episode snapshot in the state setter (`followRevision`), so the host's own edits count
// exactly like an assistant's; undo and redo keep 50 snapshots.
import * as shell from '../shell/index.js';
import { englishText } from '../i18n/index.js';
import { isAcceptedFile } from '../lib/format.js';
import { busyModel } from '../lib/progress.js';
import { validTranscript } from '../lib/episodeText.js';
import { audioPath, selectedShow, serviceUsable, transcriptionLang } from '../app/state.js';
import {
  LEVEL_NAMES,
  contentHash,
  episodeOpen,
  episodeRecord,
  publishContent,
  publishPreview,
  restorePatch,
  snapshotOf,
  snapshotText,
} from './record.js';

export const UNDO_DEPTH = 50;
const EDITED_NOTE = 'Shows in CorvoCast now; undo takes it back.';
const NO_EPISODE = 'No episode is open.';
const JOB_RUNNING = 'An episode is being saved or published. Wait until it has finished, or call cancel.';

// A save or an upload has started: what it publishes must not change under it, and no second one can start.
export const jobRunning = (s) => s.phase === 'busy' || !!s.jobRunning;
// What an approval is for, as text: the dialog is withdrawn as soon as this changes.
const contentText = (s, kind) => JSON.stringify(publishContent(s, kind));

const ok = (result) => ({ ok: true, result });
const refuse = (result) => ({ ok: false, result });
const failure = (error) => refuse(englishText(error || 'err.notReady'));
const serviceRefusal = (s) => refuse(englishText(s.account && s.account.signedIn ? 'pub.hintOffline' : 'pub.hintSignIn'));

// What the executor keeps beside the page state; the pending approval lives in the state so the dialog renders.
// PendingApproval also keeps `content`, the text of what it would publish, taken when it was asked for.
export const assistantState = () => ({ pendingApproval: null });

export function assistantMemory(state) {
  return { revision: 1, seen: snapshotText(state), undo: [], redo: [], declined: null, approved: null };
}

function pushCapped(stack, snap) {
  stack.push(snap);
  if (stack.length > UNDO_DEPTH) stack.splice(0, stack.length - UNDO_DEPTH);
}

export const toolMethods = {
  // Called by the state setter after every change: a changed snapshot raises the revision by one.
  // A pending approval whose content changed is withdrawn in the same step, so the window never asks about
  // something other than what would be published.
  followRevision() {
    const pending = this.state.pendingApproval;
    if (pending && contentText(this.state, pending.kind) !== pending.content) {
      this.state = { ...this.state, pendingApproval: null };
    }
    const text = snapshotText(this.state);
    if (text === this.assistant.seen) return;
    this.assistant.seen = text;
    this.assistant.revision += 1;
  },

  forgetHistory() {
    this.assistant.undo = [];
    this.assistant.redo = [];
  },

  // The edit rule of the editing tools, after each tool's own checks.
  applyEdit(args, patch) {
    const s = this.state;
    // During a save the episode is not open for edits, but it is there: say what to wait for.
    if (jobRunning(s)) return refuse(JOB_RUNNING);
    if (!episodeOpen(s)) return refuse('No episode is open. Record one, or open a file with import_audio.');
    const expected = args.expected_revision;
    if (typeof expected === 'number' && expected !== this.assistant.revision) {
      return refuse(`The episode changed since revision ${expected} (she is editing too). Call get_episode and try again.`);
    }
    pushCapped(this.assistant.undo, snapshotOf(s));
    this.assistant.redo = [];
    this.set(patch);
    return ok({ changed: true, note: EDITED_NOTE });
  },

  async executeTool(name, args) {
    const tool = TOOLS[name];
    if (!tool) return refuse(`Unknown tool ${name}.`);
    return tool.call(this, args && typeof args === 'object' && !Array.isArray(args) ? args : {});
  },

  // ---- the window's approval -----------------------------------------------------------------------------

  declineApproval() {
    const pending = this.state.pendingApproval;
    if (!pending) return;
    this.assistant.declined = pending.hash;
    this.set({ pendingApproval: null });
  },

  // The job starts at the click, only for exactly what the dialog asked about; its hash is taken again now, over
  // what is really published. `hash` is the question the button belonged to: a click that lands after the
  // question was replaced does nothing. While another save or upload runs the question stays open (the dialog
  // says why) rather than closing as if the job had started.
  approveApproval(hash) {
    const pending = this.state.pendingApproval;
    if (!pending || (hash !== undefined && hash !== pending.hash) || jobRunning(this.state)) return;
    this.set({ pendingApproval: null });
    if (contentText(this.state, pending.kind) !== pending.content) return;
    const hashed = contentHash(this.state, pending.kind);
    const outcome = this.runJob(pending.kind, { where: 'window', hash: hashed });
    const approved = { hash: null, outcome, where: 'window' };
    this.assistant.approved = approved;
    this.approvalHashed = hashed.then((hash) => {
      approved.hash = hash;
    });
  },

  // The save an approval started, taken over by this page after the page that started it was ended: a confirming
  // call with that approval's hash answers this job's outcome, as it would have on that page, and starts no second.
  adoptApproval(approval, outcome) {
    if (!approval || typeof approval.hash !== 'string' || (approval.where !== 'window' && approval.where !== 'chat')) return;
    const result = outcome.then(
      (r) => r || { ok: false, error: 'err.generic' },
      () => ({ ok: false, error: 'err.generic' }),
    );
    this.assistant.approved = { hash: approval.hash, outcome: result, where: approval.where };
  },
};

const TOOLS = {
  get_episode: {
    call(c) {
      return ok(episodeRecord(c.state, c.assistant.revision));
    },
  },

  get_status: {
    call(c) {
      const s = c.state;
      let state = 'idle';
      let progress = null;
      if (s.phase === 'busy') {
        state = s.chProgress ? 'uploading' : 'saving';
        progress = busyModel(s.jobKind, s.jobProgress, s.chProgress).pct;
      } else if (s.phase === 'rec') {
        state = 'recording';
      } else if (s.aiStage) {
        state = `ai_${s.aiStage}`;
        if (s.aiStage === 'downloading' && typeof s.downloadPct === 'number' && s.downloadPct >= 0) progress = Math.round(s.downloadPct);
      }
      return ok({ state, progress });
    },
  },

  new_episode: {
    call(c) {
      const s = c.state;
      if (s.phase === 'rec' || jobRunning(s)) {
        return refuse('She is recording or an episode is being saved. Wait until it has finished.');
      }
      c.newEpisode();
      c.forgetHistory();
      return ok({ phase: 'record_screen', note: 'She records herself; AI never starts a recording.' });
    },
  },

  import_audio: {
    async call(c, args) {
      if (c.state.appStore) {
        return refuse("The App Store build can only read files she opened herself. Ask her to drop the file on CorvoCast's window.");
      }
      const path = typeof args.path === 'string' ? args.path : '';
      const home = await shell
        .homeDir()
        .then((h) => (typeof h === 'string' ? h.replace(/\/+$/, '') : ''))
        .catch(() => '');
      // The backend checked the real path already; this keeps the page's own view of the home folder.
      const inside = !home || path === home || path.startsWith(`${home}/`);
      if (!path.startsWith('/') || !inside || path.includes('/../')) return refuse('Give an absolute path inside her home folder.');
      if (!isAcceptedFile(path)) return refuse(englishText('err.unsupportedFormat'));
      const s = c.state;
      if (s.phase === 'rec' || jobRunning(s)) return refuse('She is recording or an episode is being saved.');
      if (c.holdsUnsavedTake()) {
        return refuse(
          "She has a recording open that isn't saved yet, and importing would put it aside. Ask her to save it (export) or to choose Record again first.",
        );
      }
      c.openFile(path);
      c.forgetHistory();
      return ok({ opened: path, note: 'Call get_episode once the waveform has loaded.' });
    },
  },

  get_transcript: {
    async call(c, args) {
      const s = c.state;
      if (jobRunning(s)) return refuse(JOB_RUNNING);
      if (!episodeOpen(s)) return refuse(NO_EPISODE);
      if (s.aiStage) return refuse('A transcription or Write with AI is already running.');
      const asked = args.language === 'sv' || args.language === 'en' ? args.language : null;
      const language = asked || transcriptionLang(s);
      const ready = validTranscript(s);
      if (!asked && ready !== null) return ok({ language, transcript: ready });
      try {
        const transcript = await c.transcribe(language);
        return ok({ language, transcript });
      } finally {
        c.set({ aiStage: null, downloadPct: null });
      }
    },
  },

  set_trim: {
    call(c, args) {
      const w = c.state.waveform;
      if (!w) return refuse("The take's waveform hasn't loaded yet. Try again in a moment.");
      const duration = Number(w.duration);
      const { start, end } = args;
      if ((start === null || start === undefined) && (end === null || end === undefined)) {
        return c.applyEdit(args, { trim: { start: 0, end: duration } });
      }
      const number = (x) => typeof x === 'number' && Number.isFinite(x);
      if (!number(start) || !number(end) || start < 0 || end > duration + 0.01 || end - start < 1) {
        return refuse(`start and end are seconds within 0–${duration.toFixed(1)}, with end at least 1 s after start.`);
      }
      return c.applyEdit(args, { trim: { start, end: Math.min(end, duration) } });
    },
  },

  set_sound: {
    call(c, args) {
      const name = args.level;
      if (typeof name !== 'string' || !Object.prototype.hasOwnProperty.call(LEVEL_NAMES, name)) {
        return refuse('level is auto, volume_only, light, strong or rebuild.');
      }
      const value = LEVEL_NAMES[name];
      return c.applyEdit(args, { level: value === null ? 'auto' : value });
    },
  },

  set_episode_text: {
    call(c, args) {
      const patch = {};
      if (typeof args.title === 'string') patch.title = args.title;
      if (typeof args.description === 'string') patch.description = args.description;
      if (typeof args.show_notes === 'string') {
        patch.showNotes = args.show_notes;
        patch.notesShown = true;
      }
      for (const [arg, field] of [['episode_number', 'episodeNumber'], ['season', 'season']]) {
        if (!(arg in args)) continue;
        const v = args[arg];
        if (v === null) patch[field] = '';
        else if (Number.isInteger(v)) patch[field] = String(v);
        else continue;
        patch.numbersEdited = true;
      }
      const taken = ['title', 'description', 'showNotes', 'episodeNumber', 'season'].some((k) => k in patch);
      if (!taken) return refuse('Pass at least one of title, description, show_notes, episode_number, season.');
      return c.applyEdit(args, patch);
    },
  },

  set_show: {
    call(c, args) {
      const id = args.show_id === undefined || args.show_id === null ? '' : String(args.show_id);
      const show = (c.state.shows || []).find((x) => String(x.id) === id);
      if (!show) return refuse('No show with that id. get_episode lists her shows.');
      return c.applyEdit(args, { showId: String(show.id) });
    },
  },

  write_with_ai: {
    async call(c) {
      const s = c.state;
      if (!serviceUsable(s)) return serviceRefusal(s);
      if (jobRunning(s)) return refuse(JOB_RUNNING);
      if (!episodeOpen(s)) return refuse(NO_EPISODE);
      const before = snapshotOf(s);
      const done = await c.writeWithAi();
      if (!done.ok) return failure(done.error);
      c.assistant.undo.push(before);
      c.assistant.redo = [];
      return ok({ changed: true, note: 'Title, description and show notes written. Undo brings the earlier text back.' });
    },
  },

  check_audio: {
    async call(c, args) {
      const s = c.state;
      const wantsExport = args.which === 'export';
      const path = wantsExport ? s.lastExport : audioPath(s);
      if (!path) return refuse(wantsExport ? 'Nothing has been saved yet. Call export first.' : 'No take is open.');
      const check = await shell.invoke('mcp_check_audio', { path });
      return ok({
        path,
        ...check,
        note: 'Podcasts usually sit at -16 LUFS (stereo) or -19 LUFS (mono) with true peak below -1 dBTP.',
      });
    },
  },

  export: {
    async call(c) {
      if (jobRunning(c.state)) return refuse(JOB_RUNNING);
      if (!episodeOpen(c.state)) return refuse(NO_EPISODE);
      const result = await c.runJob('file');
      return result.ok ? ok({ files: result.files }) : failure(result.error);
    },
  },

  publish_to_corvo: {
    async call(c, args) {
      const mode = args.mode;
      if (mode !== 'publish' && mode !== 'draft') return refuse('mode is publish or draft.');
      const s = c.state;
      // While the approved job saves the episode it is still the open one: the confirming call waits for that job.
      const saving = s.phase === 'busy' && !!s.takePath;
      if (!episodeOpen(s) && !saving) return refuse(NO_EPISODE);
      if (!serviceUsable(s)) return serviceRefusal(s);
      const show = selectedShow(s);
      if (!show) return refuse(englishText('chErr.noShow'));
      if (!s.title.trim()) return refuse('The episode needs a title first (set_episode_text).');
      const hash = await contentHash(s, mode);
      const preview = publishPreview(s, mode);
      const memory = c.assistant;
      if (args.confirmed !== true) {
        if (jobRunning(s)) return refuse(JOB_RUNNING);
        memory.declined = null;
        const content = contentText(s, mode);
        c.set({
          pendingApproval: { kind: mode, hash, content, title: s.title.trim(), show: String(show.title ?? ''), showId: String(show.id) },
        });
        return ok({
          status: 'needs_confirmation',
          content_hash: hash,
          preview,
          message: 'CorvoCast is asking her now. If she approves in the chat, call again with confirmed: true and this content_hash.',
        });
      }
      if (args.content_hash !== hash) {
        return refuse('The episode changed since the preview. Call publish_to_corvo again without confirmed for a new preview.');
      }
      if (c.approvalHashed) await c.approvalHashed;
      // One job per approved content, whether she approved in the window or in the chat: a repeated confirm
      // waits for that job and answers its outcome.
      const approved = memory.approved;
      if (approved && approved.hash === hash) {
        const result = await approved.outcome;
        if (!result.ok) return failure(result.error);
        const done = { status: 'done', studio_url: result.studioUrl ?? null };
        return ok(approved.where === 'window' ? { status: 'done', approved_in: 'CorvoCast', studio_url: done.studio_url } : done);
      }
      if (memory.declined === hash) return refuse('She declined it in CorvoCast.');
      const status = await shell.invoke('mcp_status').catch(() => c.state.mcp);
      if (!status || status.chatApproval !== true) {
        return refuse("Approval in the chat is off (CorvoCast → Settings → AI). She approves in CorvoCast's window instead.");
      }
      if (jobRunning(c.state)) return refuse(JOB_RUNNING);
      // The window's question closes when it asks about what is now being done; a question about something else
      // stays, waiting until this job has ended.
      if (c.state.pendingApproval && c.state.pendingApproval.hash === hash) c.set({ pendingApproval: null });
      const outcome = c.runJob(mode, { where: 'chat', hash });
      memory.approved = { hash, outcome, where: 'chat' };
      const result = await outcome;
      return result.ok ? ok({ status: 'done', studio_url: result.studioUrl ?? null }) : failure(result.error);
    },
  },

  cancel: {
    async call(c) {
      if (c.state.phase !== 'busy') return refuse('Nothing is being saved or published.');
      await c.cancelJob();
      return ok({ cancelled: true });
    },
  },

  undo: {
    call(c) {
      const memory = c.assistant;
      if (jobRunning(c.state)) return refuse(JOB_RUNNING);
      if (!memory.undo.length) return refuse('Nothing to undo.');
      const snap = memory.undo.pop();
      memory.redo.push(snapshotOf(c.state));
      c.set(restorePatch(snap));
      return ok({ undone: true });
    },
  },

  redo: {
    call(c) {
      const memory = c.assistant;
      if (jobRunning(c.state)) return refuse(JOB_RUNNING);
      if (!memory.redo.length) return refuse('Nothing to redo.');
      const snap = memory.redo.pop();
      pushCapped(memory.undo, snapshotOf(c.state));
      if (JSON.stringify(snap) === snapshotText(c.state)) return ok({ redone: false });
      c.set(restorePatch(snap));
      return ok({ redone: true });
    },
  },
};
