// The quit flow and notifications of the page, driven directly with a recording stand-in for the bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const log = [];
let dialogAnswer = false;
let focused = true;
let onInvoke = () => {};
globalThis.window = {
  __corvo: {
    invoke: async (cmd, args) => {
      log.push([cmd, args]);
      onInvoke(cmd);
      return null;
    },
    service: async (name, args) => {
      log.push([name, args]);
      return name === 'dialog_message' ? dialogAnswer : null;
    },
    listen: () => () => {},
    channel: () => 1,
    closeChannel: () => {},
  },
};
globalThis.document = { hasFocus: () => focused };

const { Controller } = await import('../../src/app/controller.js');
const { setUiLang } = await import('../../src/i18n/index.js');

const memory = () => {
  const m = new Map();
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, v), removeItem: (k) => m.delete(k) };
};
const names = () => log.map(([n]) => n);

function busyController() {
  const c = new Controller({ storage: memory() });
  c.set({ phase: 'busy' });
  log.length = 0;
  return c;
}

test('not busy: quit at once without asking', async () => {
  const c = new Controller({ storage: memory() });
  c.set({ phase: 'edit' });
  log.length = 0;
  await c.quitFlow();
  assert.deepEqual(names(), ['quit_app']);
});

test('busy and declined: the job keeps running', async () => {
  setUiLang('en');
  dialogAnswer = false;
  const c = busyController();
  let cancelled = 0;
  c.cancelJob = async () => {
    cancelled += 1;
  };
  await c.quitFlow();
  assert.deepEqual(names(), ['dialog_message']);
  assert.deepEqual(log[0][1], { title: 'Quit CorvoCast?', message: "The episode is still being saved or uploaded. If you quit now, that stops and you'll need to start it again.", kind: 'warning', buttons: 'ok_cancel', okLabel: 'Quit', cancelLabel: 'Let it finish' });
  assert.equal(cancelled, 0);
});

test('busy and confirmed: cancels the job, waits for it to end, then quits; a second request meanwhile is ignored', async () => {
  dialogAnswer = true;
  const c = busyController();
  // The running pipeline answers the cancel a little later and the page leaves "busy".
  onInvoke = (cmd) => cmd === 'cancel_job' && setTimeout(() => c.set({ phase: 'edit' }), 250);
  const started = Date.now();
  const flow = c.quitFlow();
  const second = c.quitFlow();
  await Promise.all([flow, second]);
  const waited = Date.now() - started;
  onInvoke = () => {};
  assert.deepEqual(names().filter((n) => n !== 'set_busy'), ['dialog_message', 'cancel_job', 'ch_cancel_publish', 'quit_app']);
  assert.ok(waited >= 250 && waited < 1500, `waited ${waited} ms`);
});

test('a job that never ends delays the quit by at most 30 checks of 100 ms', async () => {
  dialogAnswer = true;
  const c = busyController();
  const started = Date.now();
  await c.quitFlow();
  const waited = Date.now() - started;
  assert.deepEqual(names(), ['dialog_message', 'cancel_job', 'ch_cancel_publish', 'quit_app']);
  assert.ok(waited >= 2900 && waited < 4500, `waited ${waited} ms`);
  // The flow ended, so a later request asks again.
  log.length = 0;
  dialogAnswer = false;
  await c.quitFlow();
  assert.deepEqual(names(), ['dialog_message']);
});

test('a finished job is announced only while the window is in the background', async () => {
  const c = new Controller({ storage: memory() });
  log.length = 0;
  focused = true;
  await c.notifyDone('Avsnitt 3 is saved');
  assert.deepEqual(log, []);
  focused = false;
  await c.notifyDone('Avsnitt 3 is saved');
  assert.deepEqual(log, [['notify', { title: 'CorvoCast', body: 'Avsnitt 3 is saved' }]]);
});

test('the busy flag follows the phase', async () => {
  const c = new Controller({ storage: memory() });
  log.length = 0;
  for (const phase of ['edit', 'busy', 'busy', 'done', 'edit']) c.set({ phase });
  assert.deepEqual(log.filter(([n]) => n === 'set_busy').map(([, a]) => a.on), [false, true, false]);
});
