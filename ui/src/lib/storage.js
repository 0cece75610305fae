// The user's choices in local storage: how each key is read, and what is written back.

export const KEYS = {
  mic: 'cc_mic',
  level: 'cc_level_v1',
  treatment: 'cc_treatment_v1',
  saveRaw: 'cc_save_raw',
  saveTracks: 'cc_save_tracks',
  publishNow: 'cc_publish_now',
  showId: 'cc_ch_show_id',
  saveDir: 'cc_savedir',
  folderPrompted: 'cc_folder_prompted',
};

const LEVELS = [0, 25, 50, 100];

// 'auto' or one of the four stops.
export function parseLevel(text) {
  if (text === null || text === undefined || text === 'auto') return 'auto';
  const n = Number(text);
  return LEVELS.includes(n) ? n : 'auto';
}

function get(storage, key) {
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

function set(storage, key, value) {
  try {
    if (value === null) storage.removeItem(key);
    else storage.setItem(key, value);
  } catch {
    // A full or blocked storage only loses the remembered choice.
  }
}

export function readPrefs(storage) {
  const levelText = get(storage, KEYS.level);
  let level;
  if (levelText === null) {
    const old = get(storage, KEYS.treatment);
    level = parseLevel(old === 'volume' ? '0' : old === 'ai' ? '50' : 'auto');
  } else {
    level = parseLevel(levelText);
  }
  return {
    mic: get(storage, KEYS.mic),
    level,
    saveRaw: get(storage, KEYS.saveRaw) === '1',
    saveTracks: get(storage, KEYS.saveTracks) === '1',
    publishNow: get(storage, KEYS.publishNow) !== '0',
    showId: get(storage, KEYS.showId),
    saveDir: get(storage, KEYS.saveDir),
    folderPrompted: get(storage, KEYS.folderPrompted) === '1',
  };
}

// Writes the choices that changed from `before` (all of them when before is null).
export function writePrefs(storage, prefs, before = null) {
  const changed = (name) => before === null || before[name] !== prefs[name];
  if (changed('mic') && prefs.mic !== null && prefs.mic !== undefined) set(storage, KEYS.mic, String(prefs.mic));
  if (changed('level')) set(storage, KEYS.level, prefs.level === 'auto' ? 'auto' : String(prefs.level));
  if (changed('saveRaw')) set(storage, KEYS.saveRaw, prefs.saveRaw ? '1' : '0');
  if (changed('saveTracks')) set(storage, KEYS.saveTracks, prefs.saveTracks ? '1' : '0');
  if (changed('publishNow')) set(storage, KEYS.publishNow, prefs.publishNow ? '1' : '0');
  if (changed('showId')) set(storage, KEYS.showId, prefs.showId === null || prefs.showId === undefined ? null : String(prefs.showId));
  if (changed('folderPrompted') && prefs.folderPrompted) set(storage, KEYS.folderPrompted, '1');
}

export function forgetSaveDir(storage) {
  set(storage, KEYS.saveDir, null);
}
