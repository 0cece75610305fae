// File names of a save and the texts a publish sends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { episodeFileName, joinPath, leadingNumber, NAME_BYTES, outputPaths, publishingHtml } from '../../src/lib/naming.js';

const bytes = (s) => Buffer.byteLength(s, 'utf8');

test('titles become file names', () => {
  const long = 'å'.repeat(300);
  const cases = [
    ['Avsnitt 3: Hej/Då', 'Avsnitt 3– Hej–Då'],
    ['a\\b*c?d"e<f>g|h', 'a–b–c–d–e–f–g–h'],
    ['  many \t  blanks\nhere  ', 'many blanks here'],
    ['.hidden', 'hidden'],
    ['../../etc/passwd', '–..–etc–passwd'],
    ['. .. x', 'x'],
    ['/', '–'],
  ];
  for (const [title, want] of cases) assert.equal(episodeFileName(title, 'Episode 13 December', 'Episode'), want, title);
  // A 300-character title is cut to the byte limit between characters.
  const cut = episodeFileName(long, 'd', 'f');
  assert.ok(bytes(cut) <= NAME_BYTES && bytes(cut) > NAME_BYTES - 2, String(bytes(cut)));
  assert.equal(cut, 'å'.repeat(75));
  const mixed = episodeFileName(`x${'🎙'.repeat(100)}`, 'd', 'f');
  assert.ok(bytes(mixed) <= NAME_BYTES);
  assert.ok(!mixed.includes('\ufffd') && [...mixed].every((ch) => ch === 'x' || ch === '🎙'));
  assert.equal(episodeFileName('x'.repeat(300), 'd', 'f').length, NAME_BYTES);
});

test('an empty title falls back to the day\'s default name, then to the fallback', () => {
  assert.equal(episodeFileName('   ', 'Avsnitt 13 december', 'Avsnitt'), 'Avsnitt 13 december');
  assert.equal(episodeFileName('...', 'Avsnitt 13 december', 'Avsnitt'), 'Avsnitt 13 december');
  assert.equal(episodeFileName('', '', 'Avsnitt'), 'Avsnitt');
});

test('output names: the six files of a call with raw and tracks on; fewer with options off', () => {
  const words = { you: 'du', remote: 'samtal', orig: 'original' };
  const all = outputPaths('/home/a/Poddar', 'Ep 1', { call: true, raw: true, tracks: true, ...words });
  assert.deepEqual(all, {
    main: '/home/a/Poddar/Ep 1.m4a',
    micOut: '/home/a/Poddar/Ep 1 – du.m4a',
    remoteOut: '/home/a/Poddar/Ep 1 – samtal.m4a',
    rawMixOut: '/home/a/Poddar/Ep 1 (original).m4a',
    rawMicOut: '/home/a/Poddar/Ep 1 – du (original).m4a',
    rawRemoteOut: '/home/a/Poddar/Ep 1 – samtal (original).m4a',
  });
  const solo = outputPaths('/x/', 'E', { call: false, raw: true, tracks: true, ...words });
  assert.deepEqual(Object.values(solo).filter(Boolean), ['/x/E.m4a', '/x/E (original).m4a']);
  const tracksOnly = outputPaths('/x', 'E', { call: true, raw: false, tracks: true, ...words });
  assert.deepEqual(Object.values(tracksOnly).filter(Boolean), ['/x/E.m4a', '/x/E – du.m4a', '/x/E – samtal.m4a']);
  assert.equal(joinPath('/', 'a.m4a'), '/a.m4a');
});

test('episode and season fields: leading digits above 0, else null', () => {
  const cases = [['12', 12], ['0', null], ['abc', null], ['7b', 7], ['', null], [' 3 ', 3], ['-2', null], ['007', 7]];
  for (const [text, want] of cases) assert.equal(leadingNumber(text), want, text);
});

test('plain text to publishing HTML', () => {
  assert.equal(publishingHtml('Hello <world> & "you"\r\nline two\r\n\r\n\r\n- one\n* two\n• three\n\n  '),
    '<p>Hello &lt;world&gt; &amp; &quot;you&quot;<br>line two</p>\n<ul><li>one</li><li>two</li><li>three</li></ul>');
  assert.equal(publishingHtml('- one\nnot a bullet'), '<p>- one<br>not a bullet</p>');
  assert.equal(publishingHtml('   '), '');
  assert.equal(publishingHtml('a\n \t \nb'), '<p>a</p>\n<p>b</p>');
});
