import { test } from 'node:test';
import assert from 'node:assert/strict';
import { clock, spanClock, fileTitle, fileUrlToPath, initials, isAcceptedFile, longDay, pathsFromUriList, recordedWhen, dayMonth } from '../../src/lib/format.js';

test('elapsed times read m:ss below an hour and h:mm:ss from it', () => {
  const cases = [[0, '0:00'], [9.9, '0:09'], [61, '1:01'], [3599, '59:59'], [3600, '1:00:00'], [3725, '1:02:05'], [-3, '0:00'], [NaN, '0:00']];
  for (const [secs, want] of cases) assert.equal(clock(secs), want, String(secs));
});

test('a kept length is the difference of the two clocks shown beside it', () => {
  const cases = [[1.6, 5.3, '0:04'], [0, 59.99, '0:59'], [59.5, 3600.2, '59:01'], [2.2, 2.9, '0:00'], [5, 3, '0:00']];
  for (const [start, end, want] of cases) assert.equal(spanClock(start, end), want, `${start}..${end}`);
});

test('file titles, extensions and the accepted list', () => {
  assert.equal(fileTitle('/home/a/Intervju.del 1.mp3'), 'Intervju.del 1');
  assert.equal(fileTitle('C:\\poddar\\avsnitt.WAV'), 'avsnitt');
  assert.equal(fileTitle('/x/.hidden'), '.hidden');
  const accepted = ['a.m4a', 'a.WAV', 'a.flac', 'a.mp3', 'a.aac', 'a.aiff', 'a.aif', 'a.ogg', 'a.m4b', 'a.caf', 'a.mp4', 'a.MOV', 'a.m4v'];
  for (const p of accepted) assert.ok(isAcceptedFile(`/x/${p}`), p);
  for (const p of ['a.txt', 'a', 'wav', 'a.wav.txt', '/dir.wav/file']) assert.ok(!isAcceptedFile(p), p);
});

test('dropped file URLs become local paths; other URLs are dropped', () => {
  assert.equal(fileUrlToPath('file:///home/a/My%20Show.mp3'), '/home/a/My Show.mp3');
  assert.equal(fileUrlToPath('file://localhost/tmp/x.wav'), '/tmp/x.wav');
  assert.equal(fileUrlToPath('file://otherhost/tmp/x.wav'), null);
  assert.equal(fileUrlToPath('https://example.com/a.mp3'), null);
  assert.deepEqual(pathsFromUriList('# comment\r\nfile:///a.txt\r\nfile:///b%C3%A5.mp3\r\n'), ['/a.txt', '/bå.mp3']);
});

test('initials come from the name, else the address, else a question mark', () => {
  const cases = [['Ada Lovelace King', 'x@y.z', 'AL'], ['', 'anna.berg@corvo.se', 'AB'], ['cher', '', 'C'], ['', '', '?'], ['  ', ' ', '?']];
  for (const [name, email, want] of cases) assert.equal(initials(name, email), want);
});

test('dates in the two locales', () => {
  const d = new Date(2026, 11, 13, 9, 5);
  assert.equal(longDay(d, 'sv-SE'), 'Söndag 13 december');
  assert.equal(longDay(d, 'en-US'), 'Sunday, December 13');
  assert.equal(dayMonth(d, 'sv-SE'), '13 december');
  assert.match(recordedWhen(d, 'sv-SE'), /13 dec\.? 09:05/);
});
