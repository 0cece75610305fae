import { test } from 'node:test';
import assert from 'node:assert/strict';
import { audioPath, selectedShow, serviceUsable, transcriptionLang } from '../../src/app/state.js';
import { setUiLang } from '../../src/i18n/index.js';

const shows = [
  { id: 's1', title: 'Kvällspodden', language: 'sv' },
  { id: 's2', title: 'Night Shift', language: 'EN-gb' },
  { id: 's3', title: 'Utan språk', language: null },
];

test('the selected show is the chosen one, else the first, else none', () => {
  assert.equal(selectedShow({ shows, showId: 's2' }).id, 's2');
  assert.equal(selectedShow({ shows, showId: 'gone' }).id, 's1');
  assert.equal(selectedShow({ shows, showId: null }).id, 's1');
  assert.equal(selectedShow({ shows: [], showId: 's1' }), null);
  assert.equal(selectedShow({ shows: null, showId: 's1' }), null);
});

test('the transcription language follows the show, else the UI language', () => {
  setUiLang('sv');
  assert.equal(transcriptionLang({ shows, showId: 's2' }), 'en');
  assert.equal(transcriptionLang({ shows, showId: 's1' }), 'sv');
  assert.equal(transcriptionLang({ shows, showId: 's3' }), 'sv');
  assert.equal(transcriptionLang({ shows: null }), 'sv');
  setUiLang('en');
  assert.equal(transcriptionLang({ shows: [] }), 'en');
  assert.equal(transcriptionLang({ shows, showId: 's3' }), 'sv');
});

test('the service is usable only signed in and online; a call take plays its rough mix', () => {
  assert.equal(serviceUsable({ account: null }), false);
  assert.equal(serviceUsable({ account: { signedIn: true, offline: true } }), false);
  assert.equal(serviceUsable({ account: { signedIn: true, offline: false } }), true);
  assert.equal(audioPath({ takePath: '/r/a.wav', callInfo: null, roughMixPath: null }), '/r/a.wav');
  assert.equal(audioPath({ takePath: '/r/a.wav', callInfo: { remotePath: '/r/b.wav' }, roughMixPath: '/r/a_mix.wav' }), '/r/a_mix.wav');
});
