// The sound level rules: quantising, what the picker marks, the change summaries and the trim bounds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setUiLang } from '../../src/i18n/index.js';
import { changeSummary, clampEnd, clampStart, comparedTake, effectiveLevel, effectiveTrim, pickerModel, quantise, verdict } from '../../src/lib/levels.js';
import { busyModel, weighedProgress } from '../../src/lib/progress.js';

setUiLang('en');
const voice = (who, recommendedStrength, extra = {}) => ({ who, analysis: { recommendedStrength, reasons: [], sampleRate: 48000, ...extra } });

test('recommended strengths quantise to the four stops', () => {
  const table = [[10, 25], [49, 25], [50, 50], [99, 50], [100, 100], [-5, 0], [0, 0], [0.5, 25], [150, 100]];
  for (const [x, want] of table) assert.equal(quantise(x), want, String(x));
});

test('the effective level is the chosen one, else the first voice\'s recommendation once the analysis is ready', () => {
  const ready = { analysisStatus: 'ready', voices: [voice(null, 99)] };
  assert.equal(effectiveLevel({ ...ready, level: 'auto' }), 50);
  assert.equal(effectiveLevel({ ...ready, level: 25 }), 25);
  assert.equal(effectiveLevel({ analysisStatus: 'listening', voices: [], level: 'auto' }), null);
  assert.equal(effectiveLevel({ analysisStatus: 'failed', voices: [], level: 'auto' }), null);
});

test('verdicts of one voice', () => {
  const cases = [
    [{ recommendedStrength: 0, reasons: ['preserve'] }, 'good', 'clean'],
    [{ recommendedStrength: 0, reasons: ['levels'] }, 'good', 'cleanLevels'],
    [{ recommendedStrength: 100, reasons: ['noise', 'clipping'] }, 'bad', 'clipping'],
    [{ recommendedStrength: 50, reasons: ['clipping'] }, 'warn', 'clipping'],
    [{ recommendedStrength: 100, reasons: ['noise'] }, 'bad', 'noiseHeavy'],
    [{ recommendedStrength: 50, reasons: ['noise'] }, 'warn', 'noise'],
    [{ recommendedStrength: 100, reasons: ['bandwidth'], sampleRate: 16000 }, 'bad', 'phone'],
    [{ recommendedStrength: 50, reasons: ['bandwidth'], sampleRate: 22050 }, 'warn', 'dull'],
    [{ recommendedStrength: 50, reasons: ['restoration'] }, 'warn', 'detail'],
  ];
  for (const [a, tone, key] of cases) assert.deepEqual(verdict(a), { tone, key }, JSON.stringify(a));
});

test('a call split under Auto: both picks selected, the stop between not marked, tags by voice, the split note', () => {
  const m = pickerModel('ready', [voice('you', 0), voice('guest', 50)], 'auto');
  assert.deepEqual(m.selected, [0, 50]);
  assert.equal(m.split, true);
  assert.deepEqual(m.stops.map((s) => [s.stop, s.chosen, s.past, s.tag]), [
    [0, true, true, 'Auto · you'],
    [25, false, false, null],
    [50, true, true, 'Auto · guest'],
    [100, false, false, null],
  ]);
  assert.deepEqual(m.fill, { offset: 0, length: 2 / 3 });
  assert.equal(m.note, 'Auto: Volume only for you, Strong AI for your guest.');
  assert.equal(m.useAuto, false);
  // Both voices on one stop: no split, one Auto tag.
  const same = pickerModel('ready', [voice('you', 50), voice('guest', 60)], 'auto');
  assert.deepEqual(same.stops.map((s) => s.tag), [null, null, 'Auto', null]);
});

test('a chosen level: the range runs from stop 0, the note is the stop\'s, "Use Auto" only when Auto would pick otherwise', () => {
  const call = [voice('you', 0), voice('guest', 50)];
  const chosen = pickerModel('ready', call, 25);
  assert.deepEqual(chosen.stops.map((s) => [s.chosen, s.past, s.focused]), [[false, true, false], [true, true, true], [false, false, false], [false, false, false]]);
  assert.equal(chosen.note, 'Turns noise and room echo down a little. Keeps your voice.');
  assert.equal(chosen.useAuto, true);
  assert.equal(pickerModel('ready', [voice(null, 50)], 50).useAuto, false);
  assert.equal(pickerModel('ready', [voice(null, 50)], 100).useAuto, true);
  assert.equal(pickerModel('failed', [], 100).useAuto, false);
  // No recommendation: Auto shows stop 0.
  const idle = pickerModel('listening', [], 'auto');
  assert.deepEqual(idle.selected, [0]);
  assert.equal(idle.note, 'Same volume in every episode. Your voice is untouched.');
  // A voice without a role counts as "you" in a split tag.
  assert.equal(pickerModel('ready', [voice(null, 0), voice('guest', 100)], 'auto').stops[0].tag, 'Auto · you');
});

test('the compared excerpt: the chosen stop, else Auto\'s mix, else the first selected stop', () => {
  const listen = { before: 'b', stops: ['s0', 's25', 's50', 's100'].map((path) => ({ path })), auto: { path: 'a' } };
  assert.equal(comparedTake(listen, 'auto', [0, 50]).path, 'a');
  assert.equal(comparedTake(listen, 25, [25]).path, 's25');
  assert.equal(comparedTake({ ...listen, auto: null }, 'auto', [50]).path, 's50');
  assert.equal(comparedTake({ ...listen, auto: null, stops: [{ path: 's0' }] }, 'auto', [50]), null);
  assert.equal(comparedTake(null, 'auto', [0]), null);
});

test('change summaries', () => {
  const cases = [
    [{ gainDb: 0.4, noiseDb: -1.6 }, [50], 'Volume was already right · Background −2 dB'],
    [{ gainDb: 0.4, noiseDb: -1.6 }, [0], 'Volume was already right'],
    [{ gainDb: 3.5, noiseDb: -1.4 }, [25], 'Volume +4 dB · No noise to remove'],
    [{ gainDb: -2.6, noiseDb: null }, [100], 'Volume −3 dB'],
    [{ gainDb: null, noiseDb: -9 }, [0, 50], 'Background −9 dB'],
    [{ gainDb: -0.6, noiseDb: 3 }, [50], 'Volume −1 dB · No noise to remove'],
    [{ gainDb: null, noiseDb: null }, [50], ''],
  ];
  for (const [take, selected, want] of cases) assert.equal(changeSummary(take, selected), want, JSON.stringify([take, selected]));
});

test('the trim counts only beyond 0.05 s from either end; handles keep 0.3 s apart', () => {
  const waveform = { duration: 60 };
  const cases = [
    [{ start: 0.03, end: 59.98 }, null],
    [{ start: 0.05, end: 59.95 }, null],
    [{ start: 0.06, end: 60 }, { start: 0.06, end: 60 }],
    [{ start: 0, end: 59.9 }, { start: 0, end: 59.9 }],
  ];
  for (const [trim, want] of cases) assert.deepEqual(effectiveTrim({ waveform, trim }), want, JSON.stringify(trim));
  assert.equal(effectiveTrim({ waveform: null, trim: { start: 5, end: 6 } }), null);
  const trim = { start: 10, end: 20 };
  assert.equal(clampEnd(10.1, trim, 60), 10.3);
  assert.equal(clampEnd(75, trim, 60), 60);
  assert.equal(clampStart(19.9, trim), 19.7);
  assert.equal(clampStart(-4, trim), 0);
});

test('the busy bar: steps, percentage and label', () => {
  assert.deepEqual(busyModel('file', { pct: 41.6, stage: 'restoring' }, null), { steps: ['processing'], current: 0, pct: 42, label: 'Sound · 42 %', finishing: false });
  assert.equal(busyModel('file', { pct: -1, stage: 'x' }, null).pct, null);
  assert.equal(busyModel('file', null, null).label, 'Sound');
  const up = busyModel('publish', { pct: 100 }, { stage: 'uploading', frac: 0.255 });
  assert.deepEqual([up.steps, up.current, up.pct, up.label], [['processing', 'uploading'], 1, 26, 'Uploading · 26 %']);
  const fin = busyModel('draft', null, { stage: 'finishing', frac: 1 });
  assert.deepEqual([fin.pct, fin.label, fin.finishing], [null, 'Corvo Hub is receiving the episode', true]);
});

test('Volume only weighs the treatment and the export by their cost; a treatment with the models keeps the backend\'s values', () => {
  const run = (cheap, messages) => {
    let p = null;
    return messages.map(([stage, progress]) => {
      p = weighedProgress(p, { stage, progress }, cheap);
      return Math.round(p.pct);
    });
  };
  const solo = [['preparing', 8], ['mastering', 60], ['mastering', 96], ['exporting', 96], ['exporting', 97], ['exporting', 98], ['done', 100]];
  assert.deepEqual(run(true, solo), [1, 6, 10, 10, 33, 55, 100]);
  assert.deepEqual(run(false, solo), [8, 60, 96, 96, 97, 98, 100]);
  const raw = [['loading', 10], ['exporting', 60], ['exporting', 80], ['done', 100]];
  assert.deepEqual(run(true, raw), [1, 10, 55, 100]);
  // The untreated copies of a call are exported first: the bar does not move back when the treatment follows.
  assert.deepEqual(run(true, [['loading', 3], ['exporting', 4], ['restoring', 20], ['finishing', 92], ['exporting', 96], ['exporting', 98]]), [0, 10, 10, 10, 10, 55]);
});

test('without the enhancement models only Volume only runs: Auto picks it, a remembered higher level falls back, the note says why', () => {
  const heavy = [voice(null, 100, { reasons: ['noise'] })];
  const auto = pickerModel('ready', heavy, 'auto', true);
  assert.deepEqual(auto.selected, [0]);
  assert.deepEqual(auto.stops.map((s) => [s.stop, s.chosen, s.unavailable, s.tag]), [
    [0, true, false, 'Auto'],
    [25, false, true, null],
    [50, false, true, null],
    [100, false, true, null],
  ]);
  assert.equal(auto.note, "The enhancement models aren't installed, so Volume only is used. Your voice is untouched.");
  const remembered = pickerModel('ready', heavy, 50, true);
  assert.deepEqual(remembered.selected, [0]);
  assert.equal(remembered.note, auto.note);
  // A take that needs nothing more says nothing about the models.
  assert.equal(pickerModel('ready', [voice(null, 0)], 'auto', true).note, 'Same volume in every episode. Your voice is untouched.');
  // With the models nothing changes.
  assert.deepEqual(pickerModel('ready', heavy, 'auto').selected, [100]);
  const ready = { analysisStatus: 'ready', voices: heavy, engineMissing: true };
  assert.equal(effectiveLevel({ ...ready, level: 'auto' }), 0);
  assert.equal(effectiveLevel({ ...ready, level: 50 }), 0);
  assert.equal(effectiveLevel({ ...ready, level: 'auto', engineMissing: false }), 100);
});
