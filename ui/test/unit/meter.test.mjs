import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dB, meterLevels, meterPosition, micSignal, remoteSignal, rulerStep, verdict, visibleSpan } from '../../src/lib/meter.js';

const lin = (db) => 10 ** (db / 20);

test('the level verdict follows the hold', () => {
  const cases = [[-100, 'silent'], [-50.1, 'silent'], [-50, 'low'], [-24.1, 'low'], [-24, 'good'], [-3, 'good'], [-2.9, 'hot'], [0, 'hot']];
  for (const [hold, want] of cases) assert.equal(verdict(hold), want, String(hold));
});

test('current level and hold over the last two seconds', () => {
  assert.deepEqual(meterLevels([], false), { current: -100, hold: -100 });
  // 31 values idle: the loud first one lies outside the 30-value window.
  const idle = [1, ...Array(30).fill(lin(-30))];
  const levels = meterLevels(idle, false);
  assert.ok(Math.abs(levels.hold + 30) < 1e-9 && Math.abs(levels.current + 30) < 1e-9);
  // Recording keeps 40 values, so the same loud value still holds.
  assert.ok(Math.abs(meterLevels([1, ...Array(39).fill(lin(-30))], true).hold) < 1e-9);
  assert.equal(dB(0), -100);
});

test('meter positions clamp to −60..0 dB', () => {
  assert.equal(meterPosition(-80), 0);
  assert.equal(meterPosition(-24), 0.6);
  assert.equal(meterPosition(-3), 0.95);
  assert.equal(meterPosition(6), 1);
});

test('lane signals', () => {
  assert.equal(micSignal(-0.1, 1, true), 'clip');
  assert.equal(micSignal(-10, 4.9, false), 'ok');
  assert.equal(micSignal(-10, 5, false), 'low');
  assert.equal(micSignal(-10, 60, true), 'ok');
  assert.equal(remoteSignal([...Array(40).fill(0.1), 0.99], 10, true), 'clip');
  assert.equal(remoteSignal([0.99, ...Array(40).fill(0.1)], 10, true), 'ok');
  assert.equal(remoteSignal([], 6, false), 'low');
});

test('ruler steps and visible span', () => {
  const cases = [[10, 5], [40, 5], [41, 10], [60, 10], [64.8, 10], [81, 15], [7200, 900], [28800, 3600], [28801, 7200]];
  for (const [span, step] of cases) assert.equal(rulerStep(span), step, String(span));
  assert.equal(visibleSpan(true, 500), 10);
  assert.equal(visibleSpan(false, 10), 60);
  assert.equal(visibleSpan(false, 100), 108);
});
