import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseLevel, readPrefs, writePrefs, KEYS } from '../../src/lib/storage.js';

class MemoryStorage {
  constructor(items = {}) {
    this.items = new Map(Object.entries(items));
  }
  getItem(k) {
    return this.items.has(k) ? this.items.get(k) : null;
  }
  setItem(k, v) {
    this.items.set(k, String(v));
  }
  removeItem(k) {
    this.items.delete(k);
  }
  dump() {
    return Object.fromEntries(this.items);
  }
}

// Start-up reads the keys and writes them straight back; this is what the storage then holds.
function normalised(items) {
  const storage = new MemoryStorage(items);
  const prefs = readPrefs(storage);
  writePrefs(storage, prefs);
  return { prefs, stored: storage.dump() };
}

test('the sound level reads four stops, Auto for anything else', () => {
  const cases = [[null, 'auto'], ['auto', 'auto'], ['0', 0], ['', 0], ['25', 25], ['50', 50], ['100', 100], ['30', 'auto'], ['abc', 'auto'], ['100.0', 100]];
  for (const [text, want] of cases) assert.equal(parseLevel(text), want, String(text));
});

test('stored values are read and normalised at start', () => {
  const cases = [
    // [stored before, expected part of the stored values after]
    [{ cc_level_v1: '30' }, { cc_level_v1: 'auto' }],
    [{ cc_treatment_v1: 'ai' }, { cc_level_v1: '50', cc_treatment_v1: 'ai' }],
    [{ cc_treatment_v1: 'volume' }, { cc_level_v1: '0' }],
    [{ cc_treatment_v1: 'other' }, { cc_level_v1: 'auto' }],
    [{ cc_level_v1: '25', cc_treatment_v1: 'ai' }, { cc_level_v1: '25' }],
    [{ cc_level_v1: '' }, { cc_level_v1: '0' }],
    [{}, { cc_save_raw: '0', cc_save_tracks: '0', cc_publish_now: '1' }],
    [{ cc_save_raw: '1', cc_save_tracks: 'yes', cc_publish_now: '0' }, { cc_save_raw: '1', cc_save_tracks: '0', cc_publish_now: '0' }],
    [{ cc_publish_now: 'no' }, { cc_publish_now: '1' }],
    [{ cc_mic: 'USB Mic', cc_ch_show_id: 'show-7' }, { cc_mic: 'USB Mic', cc_ch_show_id: 'show-7' }],
    [{ cc_folder_prompted: '1' }, { cc_folder_prompted: '1' }],
  ];
  for (const [before, want] of cases) {
    const { stored } = normalised(before);
    for (const [k, v] of Object.entries(want)) assert.equal(stored[k], v, `${JSON.stringify(before)} → ${k}`);
  }
});

test('absent keys stay absent where nothing is chosen', () => {
  const { prefs, stored } = normalised({});
  assert.equal(prefs.mic, null);
  assert.equal(prefs.showId, null);
  assert.equal(prefs.level, 'auto');
  assert.equal(prefs.publishNow, true);
  for (const k of [KEYS.mic, KEYS.showId, KEYS.folderPrompted, KEYS.treatment, KEYS.saveDir]) assert.ok(!(k in stored), k);
});

test('changes are written: the show id is removed when none, the device never', () => {
  const storage = new MemoryStorage({ cc_mic: 'A', cc_ch_show_id: 's1', cc_savedir: '/old' });
  const before = readPrefs(storage);
  assert.equal(before.saveDir, '/old');
  writePrefs(storage, { ...before, showId: null, mic: null, level: 100 }, before);
  assert.deepEqual(storage.dump(), { cc_mic: 'A', cc_savedir: '/old', cc_level_v1: '100' });
  const next = readPrefs(storage);
  writePrefs(storage, { ...next, mic: 'B', folderPrompted: true, saveRaw: true }, next);
  assert.equal(storage.getItem('cc_mic'), 'B');
  assert.equal(storage.getItem('cc_folder_prompted'), '1');
  assert.equal(storage.getItem('cc_save_raw'), '1');
});

test('a storage that throws only loses the remembered choice', () => {
  const broken = { getItem() { throw new Error('denied'); }, setItem() { throw new Error('full'); }, removeItem() {} };
  const prefs = readPrefs(broken);
  assert.equal(prefs.level, 'auto');
  assert.doesNotThrow(() => writePrefs(broken, prefs));
});
