// What an assistant reads of the open episode: the snapshot that undo and redo keep, the episode record of
// get_episode, the publish preview and the content hash that ties an approval to what is really published.
import { effectiveTrim, recommendedLevel } from '../lib/levels.js';
import { validTranscript } from '../lib/episodeText.js';
import { audioPath, selectedShow, serviceUsable } from '../app/state.js';

// Sound levels by the names assistants use; "auto" stands for the page's Auto (null).
export const LEVEL_NAMES = { auto: null, volume_only: 0, light: 25, strong: 50, rebuild: 100 };

export function levelName(level) {
  for (const [name, value] of Object.entries(LEVEL_NAMES)) if (value !== null && value === level) return name;
  return 'auto';
}

export const levelValue = (s) => (s.level === 'auto' || s.level === null || s.level === undefined ? null : s.level);

const PHASE_NAMES = { idle: 'record_screen', rec: 'recording', edit: 'episode_page', busy: 'saving', done: 'done' };
export const phaseName = (phase) => PHASE_NAMES[phase] || 'record_screen';

export const episodeOpen = (s) => (s.phase === 'edit' || s.phase === 'done') && !!s.takePath;

// EpisodeSnapshot: what undo and redo bring back, and what the revision follows.
export function snapshotOf(s) {
  const show = selectedShow(s);
  return {
    title: s.title,
    desc: s.description,
    notes: s.showNotes,
    epNo: s.episodeNumber,
    season: s.season,
    trim: s.trim ? { start: s.trim.start, end: s.trim.end } : null,
    level: levelValue(s),
    showId: show ? String(show.id) : null,
  };
}

export const snapshotText = (s) => JSON.stringify(snapshotOf(s));

// The state change that brings a snapshot back.
export function restorePatch(snap) {
  const patch = {
    title: snap.title,
    description: snap.desc,
    showNotes: snap.notes,
    episodeNumber: snap.epNo,
    season: snap.season,
    trim: snap.trim ? { ...snap.trim } : null,
    level: snap.level === null ? 'auto' : snap.level,
  };
  if (snap.showId !== null) patch.showId = snap.showId;
  if (snap.notes) patch.notesShown = true;
  return patch;
}

const round = (x, steps) => Math.round(x * steps) / steps;

// A number field as a number: null when empty or not a number.
function fieldNumber(text) {
  const t = String(text ?? '').trim();
  if (!t) return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : null;
}

const fieldText = (text) => (String(text ?? '') === '' ? null : String(text));

// The answer of get_episode, keys in the order assistants read them.
export function episodeRecord(s, revision) {
  const path = audioPath(s);
  const duration = s.waveform ? Number(s.waveform.duration) : null;
  const pick = recommendedLevel(s);
  const show = selectedShow(s);
  return {
    revision,
    phase: phaseName(s.phase),
    take: s.takePath
      ? {
          path: path || null,
          duration_seconds: duration === null ? null : round(duration, 10),
          kind: s.callInfo ? 'call (your mic and the other side, mixed)' : 'solo',
          recorded_here: !!s.recordedHere,
        }
      : null,
    trim: s.trim && s.waveform ? { start: round(s.trim.start, 100), end: round(s.trim.end, 100) } : null,
    sound: {
      level: levelName(levelValue(s)),
      analysis_pick: pick === null ? null : levelName(pick),
      heard: (s.voices || []).map((v) => ({
        who: v.who || 'voice',
        quality: v.analysis ? v.analysis.quality : null,
        reasons: v.analysis && Array.isArray(v.analysis.reasons) ? v.analysis.reasons : [],
      })),
    },
    title: s.title,
    description: s.description,
    show_notes: s.showNotes,
    episode_number: fieldNumber(s.episodeNumber),
    season: fieldNumber(s.season),
    transcript_ready: validTranscript(s) !== null,
    show: show ? { id: show.id, title: show.title, language: show.language ?? null } : null,
    shows: (s.shows || []).map((x) => ({ id: x.id, title: x.title })),
    last_export: s.lastExport || null,
    account: { signed_in: !!(s.account && s.account.signedIn), can_publish: serviceUsable(s) },
  };
}

// PublishContent, keys in this order: the hash is taken over its compact JSON text.
export function publishContent(s, kind) {
  const show = selectedShow(s);
  const trim = effectiveTrim(s);
  return {
    kind,
    file: s.takePath,
    trim: trim ? { start: trim.start, end: trim.end } : null,
    level: levelValue(s),
    title: s.title,
    desc: s.description,
    notes: s.showNotes,
    epNo: s.episodeNumber,
    season: s.season,
    show: show ? show.id : null,
  };
}

// Lower-case hexadecimal SHA-256 of the text's UTF-8 bytes.
export async function sha256Hex(text) {
  const digest = await globalThis.crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

export const contentHash = (s, kind) => sha256Hex(JSON.stringify(publishContent(s, kind)));

export function publishPreview(s, kind) {
  const show = selectedShow(s);
  const trim = s.trim;
  const duration = s.waveform ? Number(s.waveform.duration) : null;
  const length = duration === null ? null : round((trim ? trim.end : duration) - (trim ? trim.start : 0), 10);
  return {
    action: kind === 'publish' ? 'publish now' : 'upload as draft',
    show: show ? show.title : null,
    title: s.title,
    description: [...String(s.description)].slice(0, 280).join(''),
    episode_number: fieldText(s.episodeNumber),
    season: fieldText(s.season),
    length_seconds: length,
    sound: levelName(levelValue(s)),
  };
}

// Letters of other scripts that look like Latin ones, and digits that look like letters.
const LOOKALIKE = new Map(
  Object.entries({
    а: 'a', в: 'b', е: 'e', ё: 'e', к: 'k', м: 'm', н: 'h', о: 'o', р: 'p', с: 'c', т: 't', у: 'y', х: 'x', ѕ: 's',
    і: 'i', ї: 'i', ј: 'j', ԁ: 'd', ԛ: 'q', ԝ: 'w', ɡ: 'g', α: 'a', β: 'b', ε: 'e', η: 'n', ι: 'i', κ: 'k', ν: 'v',
    ο: 'o', ρ: 'p', τ: 't', υ: 'u', χ: 'x', ı: 'i', ł: 'l', '0': 'o', '1': 'l', '|': 'l', ɩ: 'i', ʏ: 'y',
  }),
);

// What a show name looks like to a reader: compatibility forms, case, accents, invisible characters, spacing and
// letters of other scripts that look alike all fold away.
export function lookalikeKey(name) {
  const folded = String(name ?? '')
    .normalize('NFKD')
    .replace(/[\p{M}\p{Cf}]/gu, '')
    .toLowerCase()
    .replace(/[\s\p{Z}]+/gu, ' ')
    .trim();
  return [...folded].map((ch) => LOOKALIKE.get(ch) ?? ch).join('').replace(/rn/g, 'm').replace(/vv/g, 'w');
}

// Whether another of the listed shows has a name that reads like that of the show `id`.
export function lookalikeShow(shows, id) {
  const list = Array.isArray(shows) ? shows : [];
  const own = list.find((x) => String(x.id) === String(id));
  if (!own) return false;
  const key = lookalikeKey(own.title);
  return list.some((x) => String(x.id) !== String(id) && lookalikeKey(x.title) === key);
}
