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

// Every end of the monitor the page did not cause by replacing it pauses the meter, also after Show level.
test('a monitor that ends pauses the meter, and so does the next one after Show level', async () => {
  const c = new Controller({ storage: memory() });
  c.lastBusy = false;
  c.set({ phase: 'idle', preparing: false });
  const settled = () => new Promise((r) => setTimeout(r, 0));
  await settled(); // the first start answers
  c.onMicLevel({ peakDb: -20, rmsDb: -26, live: true });
  assert.equal(c.state.monitorPeaks.length, 1);
  c.onMicLevel({ peakDb: -100, rmsDb: -100, live: false });
  assert.equal(c.state.monitorEnded, true);
  c.resumeMonitor();
  await settled();
  c.onMicLevel({ peakDb: -100, rmsDb: -100, live: false });
  assert.equal(c.state.monitorEnded, true, 'the end of the monitor after Show level was taken for a replaced one');
});

// Events and answers travel apart: the final event of a replaced monitor can come before its start has answered.
test('the final event of a replaced monitor that comes before its start answered does not pause the meter', async () => {
  const answers = [];
  const saved = window.__corvo.invoke;
  const mics = [{ name: 'Test Mic', default: true, sampleRate: 48000, gain: false }];
  window.__corvo.invoke = (cmd) => {
    if (cmd === 'mic_monitor_start') return new Promise((resolve) => answers.push(resolve));
    return Promise.resolve(cmd === 'rec_devices' ? mics : null);
  };
  try {
    const c = new Controller({ storage: memory() });
    c.lastBusy = false;
    c.set({ phase: 'idle', preparing: false }); // start 1, on the default input
    c.set({ mic: 'Test Mic' }); // the device list came: start 2 replaces it
    assert.equal(answers.length, 2);
    c.onMicLevel({ peakDb: -100, rmsDb: -100, live: false }); // monitor 1's final, ahead of its answer
    answers[0]();
    answers[1]();
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(c.state.monitorEnded, false);
    c.onMicLevel({ peakDb: -20, rmsDb: -26, live: true });
    assert.equal(c.state.monitorPeaks.length, 1);
    c.onMicLevel({ peakDb: -100, rmsDb: -100, live: false }); // monitor 2 ends by itself
    assert.equal(c.state.monitorEnded, true);
  } finally {
    window.__corvo.invoke = saved;
  }
});
