// The episode's audio against the scripted fake: waveform and analysis, the sound picker, the compare player and
// the trim editor.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, emit, openPage, release, settled, waitForCall } from '../harness/browser.mjs';
import { analysis, listenSet } from '../harness/fake-defaults.mjs';
import { browserSuite, SKIP_NO_CHROMIUM } from '../harness/suite.mjs';

const env = browserSuite();
const FILE = '/home/host/Talk.wav';
const argsOf = async (page, name) => (await calls(page)).filter((c) => c.name === name).map((c) => c.args);

// Counts what the page asks of Web Audio: decodes, sources started, and the per-clip gains in creation order.
function instrumentAudio() {
  const seen = { decodes: 0, sources: 0, gains: [] };
  window.__audio = seen;
  const proto = AudioContext.prototype;
  const decode = proto.decodeAudioData;
  proto.decodeAudioData = function (...args) {
    seen.decodes += 1;
    return decode.apply(this, args);
  };
  const source = proto.createBufferSource;
  proto.createBufferSource = function () {
    seen.sources += 1;
    return source.call(this);
  };
  const gain = proto.createGain;
  proto.createGain = function () {
    const node = gain.call(this);
    seen.gains.push(node);
    return node;
  };
}

async function openEpisode(options = {}) {
  const opened = await openPage(env.browser, env.url, options);
  const { page } = opened;
  if (options.instrument) await page.evaluate(instrumentAudio);
  await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
  await emit(page, 'open-file', options.file || FILE);
  await page.getByRole('heading', { level: 1, name: options.heading || 'Talk' }).waitFor();
  return opened;
}

describe('waveform and analysis', { skip: SKIP_NO_CHROMIUM }, () => {
  test('a file loads its waveform, then its analysis once; the recommendation and the comparison show', async () => {
    const { page, context, errors } = await openEpisode();
    const [wave] = await waitForCall(page, 'waveform_data');
    assert.deepEqual(wave.args, { path: FILE, buckets: 1200 });
    await page.getByRole('slider', { name: 'End' }).waitFor();
    assert.equal(await page.getByRole('slider', { name: 'End' }).getAttribute('aria-valuetext'), '0:20');
    const [analyzed] = await waitForCall(page, 'analyze_quality');
    assert.deepEqual(analyzed.args, { path: FILE, listen: true });
    await page.getByText('Noise in the recording.').waitFor();
    // Auto picks 50 for a recommendation of 50.
    const strong = page.getByRole('radio', { name: /Strong AI/ });
    assert.equal(await strong.getAttribute('aria-checked'), 'true');
    assert.match(await strong.innerText(), /Auto/);
    await page.getByText('Volume was already right · Background −2 dB').waitFor();
    await page.getByRole('button', { name: 'Play', exact: true }).nth(1).waitFor();
    // Volume only: the summary has no noise part; the button to go back to Auto appears.
    await page.getByRole('radio', { name: /Volume only/ }).click();
    await page.getByText('Volume was already right', { exact: true }).waitFor();
    await page.getByRole('button', { name: "Use Auto's pick" }).click();
    await page.getByText('Volume was already right · Background −2 dB').waitFor();
    assert.equal((await argsOf(page, 'analyze_quality')).length, 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a stale analysis is dropped: a new file asks again and only its answer counts', async () => {
    const { page, context } = await openEpisode({ answers: { analyze_quality: { hold: true } } });
    await waitForCall(page, 'analyze_quality');
    await page.getByText('Listening to the recording…').waitFor();
    await emit(page, 'open-file', '/home/host/Other.wav');
    await page.getByRole('heading', { level: 1, name: 'Other' }).waitFor();
    await waitForCall(page, 'analyze_quality', 2);
    // The first file's answer arrives late: it says "clean", and must not show.
    await release(page, 'analyze_quality', { value: { ...analysis(0), listen: listenSet(1) } });
    await release(page, 'analyze_quality', { value: { ...analysis(100, { reasons: ['noise'] }), listen: listenSet(2) } });
    await page.getByText('Heavy noise in the recording.').waitFor();
    assert.equal(await page.getByText('Clean recording. No AI needed.').count(), 0);
    // A finished analysis is not asked again for the old file when the next one opens.
    await page.evaluate(() => window.__fake.setAnswer('analyze_quality', { value: null }));
    await emit(page, 'open-file', '/home/host/Third.wav');
    await waitForCall(page, 'analyze_quality', 3);
    await settled(page);
    assert.deepEqual((await argsOf(page, 'analyze_quality')).map((a) => a.path), [FILE, '/home/host/Other.wav', '/home/host/Third.wav']);
    await context.close();
  });

  test('an analysis interrupted by a save runs again back in the episode; a finished one does not', async () => {
    const { page, context } = await openEpisode({ answers: { analyze_quality: { hold: true }, enhance_audio: { error: 'err.encodeFailed' } } });
    await waitForCall(page, 'analyze_quality');
    await page.getByRole('button', { name: 'Save file' }).click();
    await page.getByRole('alert').filter({ hasText: "Couldn't save the finished file." }).waitFor();
    await waitForCall(page, 'analyze_quality', 2);
    await release(page, 'analyze_quality', { value: { ...analysis(0), listen: listenSet(1) } });
    await settled(page);
    assert.equal(await page.getByText('Clean recording. No AI needed.').count(), 0);
    await release(page, 'analyze_quality', { value: { ...analysis(0), listen: listenSet(2) } });
    await page.getByText('Clean recording. No AI needed.').waitFor();
    await page.getByRole('button', { name: 'Save file' }).click();
    await page.getByRole('alert').filter({ hasText: "Couldn't save the finished file." }).waitFor();
    await settled(page);
    assert.equal((await argsOf(page, 'analyze_quality')).length, 2);
    await context.close();
  });

  test('an analysis failure keeps the stops usable; a waveform failure returns to the record screen', async () => {
    const { page, context } = await openEpisode({ answers: { analyze_quality: { error: 'err.engineFailed' } } });
    await page.getByText("Couldn't analyze the recording.").waitFor();
    assert.equal(await page.getByRole('radio', { name: /Volume only/ }).getAttribute('aria-checked'), 'true');
    await page.getByRole('radio', { name: /Rebuild/ }).click();
    assert.equal(await page.getByRole('radio', { name: /Rebuild/ }).getAttribute('aria-checked'), 'true');
    await context.close();

    const failed = await openPage(env.browser, env.url, { answers: { waveform_data: { error: 'err.unsupportedFormat' } } });
    await failed.page.getByRole('button', { name: 'Record', exact: true }).waitFor();
    await emit(failed.page, 'open-file', FILE);
    await failed.page.getByRole('alert').filter({ hasText: /format/i }).waitFor();
    await failed.page.getByRole('button', { name: 'Record', exact: true }).waitFor();
    await failed.context.close();
  });

  test('a call: one line per voice, the split under Auto, the auto mix compared, arrow keys move the choice', async () => {
    const { page, context } = await openPage(env.browser, env.url, {
      answers: { rec_stop: { value: { path: '/r/rec_6.wav', remotePath: '/r/rec_6_remote.wav', durationSecs: 30, micStartMs: 100, remoteStartMs: 50 } } },
    });
    await page.getByRole('switch', { name: 'Call' }).check();
    await page.getByRole('button', { name: 'Record', exact: true }).click();
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    const [asked] = await waitForCall(page, 'analyze_call');
    assert.deepEqual(asked.args, { req: { micPath: '/r/rec_6.wav', remotePath: '/r/rec_6_remote.wav', micStartMs: 100, remoteStartMs: 50 } });
    assert.deepEqual((await argsOf(page, 'waveform_data'))[0], { path: '/data/recordings/rec_1_mix.wav', buckets: 1200 });
    await page.getByText('Auto: Volume only for you, Strong AI for your guest.').waitFor();
    await page.locator('.heard', { hasText: 'You' }).filter({ hasText: 'Clean recording. No AI needed.' }).waitFor();
    await page.locator('.heard', { hasText: 'Guest' }).filter({ hasText: 'Noise in the recording.' }).waitFor();
    const classes = await page.locator('.stop').evaluateAll((els) => els.map((e) => e.className));
    assert.deepEqual(classes, ['stop on past', 'stop', 'stop on past', 'stop']);
    assert.deepEqual(await page.locator('.auto-tag').allInnerTexts(), ['Auto · you', 'Auto · guest']);
    // The compared excerpt is the auto mix (its own gain and noise).
    await page.getByText('Volume +3 dB · Background −6 dB').waitFor();
    await page.getByRole('radio', { name: /Light AI/ }).click();
    await page.getByRole('button', { name: "Use Auto's pick" }).waitFor();
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.getByRole('radio', { name: /Strong AI/ }).getAttribute('aria-checked'), 'true');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.getByRole('radio', { name: /Rebuild/ }).getAttribute('aria-checked'), 'true');
    assert.equal(await page.evaluate(() => localStorage.getItem('cc_level_v1')), '100');
    await context.close();
  });
});

describe('compare player', { skip: SKIP_NO_CHROMIUM }, () => {
  // The per-clip gains after the master, in clip order: before, stops 0..100.
  const clipGains = (page) => page.evaluate(() => window.__audio.gains.slice(1).map((g) => Math.round(g.gain.value * 100) / 100));
  // The gains glide to a side: wait until they are there (or the guard ends the wait), then compare.
  const gainsBecome = async (page, want) => {
    await page
      .waitForFunction((w) => window.__audio.gains.slice(1).every((g, i) => Math.round(g.gain.value * 100) / 100 === w[i]), want)
      .catch(() => {});
    assert.deepEqual(await clipGains(page), want);
  };

  test('switching sides moves gains only: no new fetch, decode or source; B and Space work, not while typing', async () => {
    const { page, context, errors } = await openEpisode({ instrument: true });
    const play = page.locator('.compare .play');
    await play.waitFor();
    await page.waitForFunction(() => !document.querySelector('.compare .play').disabled);
    assert.equal((await argsOf(page, 'listen_audio')).length, 5);
    assert.deepEqual(await page.evaluate(() => [window.__audio.decodes, window.__audio.sources]), [5, 0]);
    await gainsBecome(page, [0, 0, 0, 1, 0]); // "after" on stop 50
    await page.locator('.picker-note').click(); // focus on the page, not a button
    await page.keyboard.press('Space');
    await page.getByRole('button', { name: 'Pause', exact: true }).waitFor();
    assert.equal(await page.evaluate(() => window.__audio.sources), 5);
    await page.keyboard.press('b');
    await page.getByRole('button', { name: 'Before', pressed: true }).waitFor();
    await gainsBecome(page, [1, 0, 0, 0, 0]);
    assert.equal(await page.evaluate(() => window.__audio.sources), 5);
    const at = await page.evaluate(() => Number(document.querySelector('.compare-strip').getAttribute('aria-valuenow')));
    await page.getByRole('button', { name: 'After' }).click();
    await gainsBecome(page, [0, 0, 0, 1, 0]);
    // Another stop compares its own clip, still without a new decode.
    await page.getByRole('radio', { name: /Rebuild/ }).click();
    await gainsBecome(page, [0, 0, 0, 0, 1]);
    assert.deepEqual(await page.evaluate(() => [window.__audio.decodes, window.__audio.sources]), [5, 5]);
    assert.equal((await argsOf(page, 'listen_audio')).length, 5);
    assert.ok(at >= 0 && at < 2, String(at));
    // B in the title field types a letter; the side stays.
    await page.getByRole('textbox', { name: 'Title' }).click();
    await page.keyboard.press('b');
    assert.equal(await page.getByRole('textbox', { name: 'Title' }).inputValue(), 'Talkb');
    assert.equal(await page.getByRole('button', { name: 'After', pressed: true }).count(), 1);
    // Another player starting stops this one.
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('corvo-playing', { detail: {} })));
    await page.getByRole('button', { name: 'Play', exact: true }).nth(1).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('an excerpt that cannot be fetched or decoded shows only the failure', async () => {
    for (const answer of [{ error: 'err.readFailed' }, { bytes: Buffer.from('not a wav file at all').toString('base64') }]) {
      const { page, context } = await openEpisode({ answers: { listen_audio: answer } });
      await page.getByText("Couldn't play the excerpt.").waitFor();
      assert.equal(await page.locator('.compare').count(), 0);
      await context.close();
    }
  });
});

describe('trim editor', { skip: SKIP_NO_CHROMIUM }, () => {
  test('arrow keys step 0.1 s and 1 s with Shift; the handles stay 0.3 s apart and inside the take', async () => {
    const { page, context } = await openEpisode();
    const start = page.getByRole('slider', { name: 'Start' });
    const end = page.getByRole('slider', { name: 'End' });
    await end.waitFor();
    const value = async (h) => Number(await h.getAttribute('aria-valuenow'));
    await start.focus();
    await page.keyboard.press('ArrowLeft');
    assert.equal(await value(start), 0);
    for (let i = 0; i < 3; i += 1) await page.keyboard.press('ArrowRight');
    assert.ok(Math.abs((await value(start)) - 0.3) < 1e-6);
    await page.keyboard.press('Shift+ArrowRight');
    assert.ok(Math.abs((await value(start)) - 1.3) < 1e-6);
    await end.focus();
    await page.keyboard.press('ArrowRight');
    assert.equal(await value(end), 20);
    for (let i = 0; i < 20; i += 1) await page.keyboard.press('Shift+ArrowLeft');
    assert.ok(Math.abs((await value(end)) - 1.6) < 1e-6, String(await value(end)));
    await page.getByText(/0:01 – 0:01 · 0:00 kept/).waitFor();
    await page.getByRole('button', { name: 'Reset' }).click();
    assert.equal(await value(end), 20);
    assert.equal(await value(start), 0);
    await page.getByText('Drag the handles to cut away the beginning and the end.').waitFor();
    // Keys on both handles before the page renders again: neither move undoes the other.
    await page.evaluate(() => {
      const key = (sel, name) => document.querySelector(sel).dispatchEvent(new KeyboardEvent('keydown', { key: name, shiftKey: true, bubbles: true }));
      key('.handle.start', 'ArrowRight');
      key('.handle.end', 'ArrowLeft');
    });
    await page.getByText('0:01 – 0:19 · 0:18 kept').waitFor();
    await context.close();
  });

  test('a drag follows the pointer anywhere, stops 0.3 s short of the other handle; a few pixels from the ends is no trim', async () => {
    const { page, context } = await openEpisode();
    const track = page.locator('.trim-track');
    await page.getByRole('slider', { name: 'End' }).waitFor();
    const box = await track.boundingBox();
    const x = (t) => box.x + (t / 20) * box.width;
    const handleX = async (name) => {
      const b = await page.getByRole('slider', { name }).boundingBox();
      return b.x + b.width / 2;
    };
    // The end handle dragged past the start, and far below the track.
    await page.mouse.move(await handleX('End'), box.y + 40);
    await page.mouse.down();
    await page.mouse.move(x(5), box.y + 300, { steps: 4 });
    await page.mouse.move(box.x - 200, box.y + 300, { steps: 4 });
    await page.mouse.up();
    assert.ok(Math.abs(Number(await page.getByRole('slider', { name: 'End' }).getAttribute('aria-valuenow')) - 0.3) < 1e-6);
    await page.getByRole('button', { name: 'Reset' }).click();
    // 0.03 s in from the start and 0.02 s from the end: no trim in the request.
    for (const [name, t] of [['Start', 0.03], ['End', 19.98]]) {
      await page.mouse.move(await handleX(name), box.y + 40);
      await page.mouse.down();
      await page.mouse.move(x(t), box.y + 40, { steps: 2 });
      await page.mouse.up();
    }
    const values = await page.getByRole('slider').evaluateAll((els) => els.slice(0, 2).map((e) => Number(e.getAttribute('aria-valuenow'))));
    assert.ok(values[0] > 0 && values[0] <= 0.05 && values[1] < 20 && values[1] >= 19.95, JSON.stringify(values));
    await page.getByRole('button', { name: 'Save file' }).click();
    const [save] = await waitForCall(page, 'enhance_audio');
    assert.equal(save.args.req.trimStart, null);
    assert.equal(save.args.req.trimEnd, null);
    await context.close();
  });

  test('play starts the file through the media address from the start of the trim', async () => {
    const { page, context } = await openEpisode({ services: { media_url: { value: 'http://127.0.0.1:9/none.wav' } } });
    await page.getByRole('slider', { name: 'Start' }).focus();
    await page.keyboard.press('Shift+ArrowRight');
    await page.getByRole('button', { name: 'Play', exact: true }).first().click();
    const [media] = await waitForCall(page, 'media_url');
    assert.deepEqual(media.args, { path: FILE });
    await page.waitForFunction(() => [...document.querySelectorAll('audio')].some((a) => a.src === 'http://127.0.0.1:9/none.wav'));
    assert.equal(await page.evaluate(() => document.querySelector('audio').preload), 'none');
    // The next file takes the player with the old one away: no hidden element is left behind per episode.
    await emit(page, 'open-file', '/home/host/Other.wav');
    await page.getByRole('heading', { level: 1, name: 'Other' }).waitFor();
    await page.waitForFunction(() => document.querySelectorAll('audio').length === 0);
    await context.close();
  });
});
