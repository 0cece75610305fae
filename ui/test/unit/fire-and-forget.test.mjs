import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fireAndForget } from '../../src/lib/fireAndForget.js';

test('a failed call is logged with what was asked and never thrown; an answered one logs nothing', async () => {
  const logged = [];
  const warn = console.warn;
  console.warn = (line) => logged.push(line);
  try {
    assert.equal(await fireAndForget(Promise.reject('err.notReady'), 'rec_pause'), undefined);
    assert.equal(await fireAndForget(Promise.reject(new Error('gone')), 'reveal'), undefined);
    assert.equal(await fireAndForget(Promise.resolve(5), 'set_busy'), undefined);
  } finally {
    console.warn = warn;
  }
  assert.deepEqual(logged, ['[page] rec_pause failed: err.notReady', '[page] reveal failed: gone']);
});
