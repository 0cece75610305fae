// The two text conversions of the episode card: plain text to the service's HTML and back, and the trim signature
// that decides whether a transcript still belongs to the episode.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serviceText, staleTranscript, validTranscript } from '../../src/lib/episodeText.js';
import { publishingHtml } from '../../src/lib/naming.js';

test('plain text becomes paragraphs and lists, escaped', () => {
  const cases = [
    ['Intro\n\n- one\n- two', '<p>Intro</p>\n<ul><li>one</li><li>two</li></ul>'],
    ['Intro\n- one\n- two', '<p>Intro<br>- one<br>- two</p>'],
    ['  a\r\nb\r\rc  ', '<p>a<br>b</p>\n<p>c</p>'],
    ['• x\n*  y', '<ul><li>x</li><li>y</li></ul>'],
    ['<script>alert("x")</script> & more', '<p>&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; more</p>'],
    ['- <b>', '<ul><li>&lt;b&gt;</li></ul>'],
    ['a\n   \n\n  \nb', '<p>a</p>\n<p>b</p>'],
    ['-no blank after the dash', '<p>-no blank after the dash</p>'],
    ['', ''],
    ['   \n  ', ''],
  ];
  for (const [text, html] of cases) assert.equal(publishingHtml(text), html, JSON.stringify(text));
});

test('service HTML becomes plain text, entities decoded once', () => {
  const cases = [
    ['<p>Hej</p><ul><li>A</li><li>B</li></ul>', 'Hej\n\n• A\n• B'],
    ['<p>One<br>two<BR/>three<br />four</p>', 'One\ntwo\nthree\nfour'],
    ['<h2>Title</h2><div>Body</div>', 'Title\n\nBody'],
    ['<ol><li class="x">first</li></ol>', '• first'],
    ['<p>a &amp;lt; b &lt; c &gt; d &quot;q&quot; &#39;s&#39;&nbsp;e</p>', 'a &lt; b < c > d "q" \'s\' e'],
    ['<p>x  \t</p>\n\n\n\n<p>y</p>', 'x\n\ny'],
    ['<p><script>alert(1)</script>text</p>', 'alert(1)text'],
    ['<img src=x onerror=alert(1)>after', 'after'],
    ['plain &amp; simple <3  ', 'plain &amp; simple <3'],
    ['  no tags at all\n', 'no tags at all'],
    [null, ''],
  ];
  for (const [html, text] of cases) assert.equal(serviceText(html), text, JSON.stringify(html));
});

test('a transcript is valid only for the trim it was made for, to two decimals', () => {
  const waveform = { duration: 62.5 };
  const base = { waveform, transcript: 'Hej', transcriptSig: '1.50-62.25' };
  const cases = [
    [{ start: 1.5, end: 62.25 }, true],
    [{ start: 1.501, end: 62.249 }, true],
    [{ start: 1.52, end: 62.25 }, false],
    [{ start: 0, end: 62.5 }, false],
  ];
  for (const [trim, valid] of cases) {
    const s = { ...base, trim };
    assert.equal(validTranscript(s), valid ? 'Hej' : null, JSON.stringify(trim));
    assert.equal(staleTranscript(s), !valid, JSON.stringify(trim));
  }
  // The whole take has the empty signature; no transcript is never stale.
  assert.equal(validTranscript({ waveform, trim: { start: 0, end: 62.5 }, transcript: 'x', transcriptSig: '' }), 'x');
  assert.equal(staleTranscript({ waveform, trim: { start: 3, end: 9 }, transcript: null, transcriptSig: '' }), false);
});
