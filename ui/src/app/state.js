// Pure readers of the page's state, shared by the controller's flows and the components. Nothing here calls the
// backend or changes the state.
import { uiLang } from '../i18n/index.js';

export const SIGNED_OUT = { signedIn: false, offline: false, name: '', email: '', workspace: null, workspaces: [] };

// The settings kept in local storage.
export const PREF_NAMES = ['mic', 'level', 'saveRaw', 'saveTracks', 'publishNow', 'showId', 'folderPrompted'];
export const prefsOf = (s) => Object.fromEntries(PREF_NAMES.map((n) => [n, s[n]]));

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

// When a take offered for recovery was recorded: its start when the marker kept one, else its last write.
export const recordedAtMs = (rec) => (Number(rec.micStartMs) > 0 ? Number(rec.micStartMs) : Number(rec.modifiedMs) || 0);

// The engine failed to start (not merely absent): recording is off.
export const engineBroken = (s) => s.engineReady === false && !s.engineMissing;

// The audio the episode plays and edits: a call take plays its rough mix.
export const audioPath = (s) => (s.callInfo ? s.roughMixPath : s.takePath);

// Models missing is the normal case on Linux: the analysis still measures and recommends without them.
export const analysisAllowed = (s) => s.engineReady === true || s.engineMissing === true;

export const writeEnabled = (s) => serviceUsable(s) && !s.aiStage && !s.textStopping && s.phase !== 'busy';

export function writeLabel(s) {
  if (s.aiStage) return `ai.${s.aiStage}`;
  if (s.textStopping) return 'ai.stopping';
  return s.generated ? 'ai.again' : 'ai.write';
}
