import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { en } from '../../src/i18n/en.js';
import { sv } from '../../src/i18n/sv.js';
import { englishText, errorText, hasKey, setUiLang, translate } from '../../src/i18n/index.js';

const SRC = join(dirname(fileURLToPath(import.meta.url)), '../../src');
const placeholders = (text) => [...text.matchAll(/\{([a-zA-Z]+)\}/g)].map((m) => m[1]).sort();

// Three keys beyond the original table say what happens without the enhancement models (lvl.needsModels,
// lvl.noModels, done.autoFallback); one that no sound settings program is installed (err.noSoundSettings). The
// approval question names the episode and the show on lines of their own (mcpPub.episode, mcpPub.show,
// mcpPub.showId, in place of one sentence) and says when it waits for a running job (mcpPub.waitJob); the AI group
// says when the server runs with a fault (ai.runsBut) and whom a copied header line may reach (ai.headerNote). Four
// ask before a file takes the place of a take that is not saved (replace.*). One says that no file manager is
// installed (err.noFileManager), one leads from Settings to the kept recordings (storage.showKept).
test('both tables hold the same 318 keys with the same placeholders', () => {
  const enKeys = Object.keys(en).sort();
  const svKeys = Object.keys(sv).sort();
  assert.equal(enKeys.length, 318);
  assert.deepEqual(svKeys, enKeys);
  for (const key of enKeys) {
    assert.match(key, /^[a-z][a-zA-Z]*(\.[a-zA-Z0-9]+){1,2}$/, key);
    assert.ok(en[key].trim() && sv[key].trim(), `empty text for ${key}`);
    assert.deepEqual(placeholders(sv[key]), placeholders(en[key]), `placeholders differ for ${key}`);
    assert.doesNotMatch(en[key] + sv[key], /<[a-z/]/i, `markup in ${key}`);
  }
});

test('the key families have their sizes', () => {
  const count = {};
  for (const key of Object.keys(en)) count[key.split('.')[0]] = (count[key.split('.')[0]] || 0) + 1;
  assert.deepEqual(count, {
    prep: 2, gate: 2, page: 4, act: 3, chip: 1, rec: 16, start: 1, mode: 3, signal: 2, mic: 8, drop: 2, picker: 1,
    edit: 5, ep: 12, trim: 7, lvl: 43, ai: 34, stt: 1, pub: 7, step: 3, btn: 1, file: 3, done: 12, notif: 2,
    recovery: 8, acct: 5, set: 12, opts: 4, storage: 9, upd: 11, foot: 1, pay: 3, err: 49, quit: 4, chErr: 21,
    vgate: 3, mcpPub: 9, replace: 4,
  });
});

test('no text speaks of the Mac or of the Command key', () => {
  for (const [key, text] of [...Object.entries(en), ...Object.entries(sv)]) {
    assert.doesNotMatch(text, /\bMac(en|OS)?\b|macOS|Finder|App Store|Keychain|Nyckelhanterare|System Settings|Systeminställningar|⌘/, key);
  }
});

test('every key built at run time resolves', () => {
  const built = [
    ...['low', 'clip'].map((s) => `signal.${s}`),
    ...['silent', 'low', 'good', 'hot'].map((v) => `mic.${v}`),
    ...[0, 25, 50, 100].flatMap((s) => [`lvl.${s}`, `lvl.${s}.note`]),
    ...['you', 'guest'].flatMap((r) => [`lvl.tag.${r}`, `lvl.who.${r}`]),
    ...['clean', 'cleanLevels', 'noise', 'noiseHeavy', 'clipping', 'phone', 'dull', 'detail'].map((v) => `lvl.heard.${v}`),
    ...['transcribing', 'downloading', 'writing'].map((s) => `ai.${s}`),
    ...['processing', 'uploading'].map((s) => `step.${s}`),
    ...['diskWrite', 'micDisconnected', 'recOverrun', 'micStopped'].map((f) => `err.${f}.empty`),
  ];
  for (const key of built) assert.ok(key in en && key in sv, key);
});

function sources(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? sources(path) : /\.(js|jsx)$/.test(name) && !/\/i18n\/(en|sv)\.js$/.test(path) ? [path] : [];
  });
}

test('every key the page names in its source is in the tables', () => {
  const named = new Set();
  for (const file of sources(SRC)) {
    const text = readFileSync(file, 'utf8');
    for (const m of text.matchAll(/\b(?:t|translate|errorText|hasKey)\(\s*'([^']+)'/g)) named.add(m[1]);
    for (const m of text.matchAll(/'((?:err|chErr|upd|rec|mic|edit|page|quit|vgate|recovery|drop|mode|set|acct|prep|foot|picker)\.[a-zA-Z.]+)'/g)) named.add(m[1]);
  }
  assert.ok(named.size > 40, `only ${named.size} keys found`);
  for (const key of named) assert.ok(key in en, `unknown key ${key}`);
});

test('translate looks up, falls back and fills placeholders', () => {
  setUiLang('sv');
  assert.equal(translate('err.cancelled'), 'Avbruten.');
  assert.equal(translate('lvl.gainUp', { n: 3 }), 'Volym +3 dB');
  setUiLang('en');
  assert.equal(translate('err.cancelled'), 'Cancelled.');
  const cases = [
    ['lvl.gainUp', { n: 3 }, 'Volume +3 dB'],
    ['lvl.gainUp', undefined, 'Volume +{n} dB'],
    ['storage.kept', { n: 1, size: '12 MB' }, "1 recording you haven't saved yet is kept (12 MB). The record screen offers it until you save or discard it."],
    ['notif.saved', { name: 'a {name} b', extra: 1 }, 'a {name} b is saved'],
    ['lvl.gainDown', { n: 1234.5 }, 'Volume −1234.5 dB'],
    ['recovery.openOne', { when: '3 Dec', time: '1:02' }, 'Open the recording from 3 Dec, 1:02 long'],
    ['Something the backend said.', undefined, 'Something the backend said.'],
  ];
  for (const [key, params, want] of cases) assert.equal(translate(key, params), want, key);
});

test('errorText translates keys and logs anything else as the generic error', (t) => {
  const logged = [];
  t.mock.method(console, 'error', (...args) => logged.push(args));
  setUiLang('en');
  assert.equal(errorText('chErr.network'), "Couldn't reach Corvo Hub. Check your internet and try again.");
  assert.equal(logged.length, 0);
  assert.equal(errorText('missing field `call`'), 'Something went wrong.');
  assert.deepEqual(logged[0], ['[corvocast]', 'missing field `call`']);
  setUiLang('sv');
  assert.equal(errorText(undefined), 'Något gick fel.');
  assert.equal(errorText('err.micStopped.empty'), sv['err.micStopped.empty']);
  setUiLang('en');
});

test('englishText is English whatever the UI language, and the key when unknown', () => {
  setUiLang('sv');
  assert.equal(englishText('err.unsupportedFormat'), "That audio format isn't supported.");
  assert.equal(englishText('err.nope'), 'err.nope');
  assert.equal(englishText('lvl.gainUp'), 'Volume +{n} dB');
  assert.equal(hasKey('err.generic'), true);
  assert.equal(hasKey('toString'), false);
  assert.equal(hasKey('err.nope'), false);
  setUiLang('en');
});
