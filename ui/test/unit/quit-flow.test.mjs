// The quit flow and notifications of the page, driven directly with a recording stand-in for the bridge.
import { mock, test } from 'node:test';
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

// The page's timers run on the test's own clock: `ms` pass in steps, each settling what it set going, so the
// checks below count the flow's waits instead of timing a machine that may be busy.
async function advance(ms, step = 10) {
  for (let passed = 0; passed < ms; passed += step) {
    mock.timers.tick(step);
    await new Promise((r) => setImmediate(r));
  }
}

async function withTestClock(body) {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    await body();
  } finally {
    mock.timers.reset();
  }
}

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

test('busy and confirmed: cancels the job, waits for it to end, then quits; a second request meanwhile is ignored', () =>
  withTestClock(async () => {
    dialogAnswer = true;
    const c = busyController();
    // The running pipeline answers the cancel 250 ms later and the page leaves "busy".
    onInvoke = (cmd) => cmd === 'cancel_job' && setTimeout(() => c.set({ phase: 'edit' }), 250);
    const flows = Promise.all([c.quitFlow(), c.quitFlow()]);
    await advance(240);
    assert.equal(names().includes('quit_app'), false, 'quit while the job still ran');
    // The job ends at 250 ms; the flow sees it at its next check, within 100 ms (and a step of the clock).
    await advance(120);
    await flows;
    onInvoke = () => {};
    assert.deepEqual(names().filter((n) => n !== 'set_busy'), ['dialog_message', 'cancel_job', 'ch_cancel_publish', 'quit_app']);
  }));

test('a job that never ends delays the quit by at most 30 checks of 100 ms', () =>
  withTestClock(async () => {
    dialogAnswer = true;
    const c = busyController();
    let done = false;
    const flow = c.quitFlow().then(() => {
      done = true;
    });
    await advance(2990);
    assert.equal(done, false, 'quit before the thirtieth check');
    assert.equal(names().includes('quit_app'), false);
    await advance(50);
    assert.equal(done, true, 'no quit right after the thirtieth check');
    await flow;
    assert.deepEqual(names(), ['dialog_message', 'cancel_job', 'ch_cancel_publish', 'quit_app']);
    // The flow ended, so a later request asks again.
    log.length = 0;
    dialogAnswer = false;
    await c.quitFlow();
    assert.deepEqual(names(), ['dialog_message']);
  }));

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
