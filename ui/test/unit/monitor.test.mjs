// The level monitor's reading on the record screen once the monitor pauses.
import { test } from 'node:test';
import assert from 'node:assert/strict';

globalThis.window = {
  __corvo: {
    invoke: async () => null,
    service: async () => null,
    listen: () => () => {},
    channel: () => 1,
    closeChannel: () => {},
  },
};
globalThis.document = { hasFocus: () => true };

const { Controller } = await import('../../src/app/controller.js');
const { meterLevels, verdict } = await import('../../src/lib/meter.js');

const memory = () => {
  const m = new Map();
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, v), removeItem: (k) => m.delete(k) };
};
const shown = (c) => verdict(meterLevels(c.state.monitorPeaks, false).hold);

test('a paused monitor keeps no "too loud" from its last readings', () => {
  const c = new Controller({ storage: memory() });
  c.set({ phase: 'idle' });
  for (let i = 0; i < 10; i += 1) c.onMicLevel({ peakDb: -0.5, rmsDb: -6, live: true });
  assert.equal(shown(c), 'hot');
  c.onMicLevel({ peakDb: -100, rmsDb: -100, live: false });
  assert.equal(c.state.monitorEnded, true);
  assert.notEqual(shown(c), 'hot');
});
