// Opening a file over what is open, every way a file arrives × what the episode page holds: a take recorded here
// that is not saved is never put aside without a word (the window asks, the assistant is told no), a saved take
// and an opened file are replaced as before.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, emit, openPage, relayTool } from '../harness/browser.mjs';
import { browserSuite, SKIP_NO_CHROMIUM } from '../harness/suite.mjs';

const env = browserSuite();
const NEW = '/home/host/New talk.wav';
const argsOf = async (page, name) => (await calls(page)).filter((c) => c.name === name).map((c) => c.args);

const tool = relayTool;

// Each way answers once the page has certainly handled it: what it did ("opened", "asked", "refused" or "none").
const WAYS = {
  async drop(page) {
    await page.evaluate((url) => {
      const data = new DataTransfer();
      data.setData('text/uri-list', url);
      window.dispatchEvent(new DragEvent('dragenter', { dataTransfer: data, bubbles: true, cancelable: true }));
      window.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    }, `file://${encodeURI(NEW)}`);
  },
  async 'open-file event'(page) {
    await emit(page, 'open-file', NEW);
  },
  // The menu's Open Audio File… (Ctrl+O): the file dialog, which the page offers on the record screen only.
  async 'file dialog'(page) {
    await emit(page, 'menu', 'open-file');
  },
  async 'assistant import'(page) {
    return tool(page, 'import_audio', { path: NEW });
  },
};

const STATES = {
  async 'unsaved recorded take'(page) {
    await page.getByRole('button', { name: 'Record', exact: true }).click();
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await page.getByRole('slider', { name: 'End' }).waitFor();
    return page.getByRole('heading', { level: 1, name: /^Episode / });
  },
  async 'saved take'(page) {
    await page.getByRole('button', { name: 'Record', exact: true }).click();
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await page.getByRole('slider', { name: 'End' }).waitFor();
    await page.getByRole('button', { name: 'Save file' }).click();
    return page.getByRole('heading', { level: 1, name: 'Saved' });
  },
  async 'opened file'(page) {
    await emit(page, 'open-file', '/home/host/Talk.wav');
    await page.getByRole('slider', { name: 'End' }).waitFor();
    return page.getByRole('heading', { level: 1, name: 'Talk' });
  },
};

const EXPECTED = {
  'unsaved recorded take': { drop: 'asked', 'open-file event': 'asked', 'file dialog': 'none', 'assistant import': 'refused' },
  'saved take': { drop: 'opened', 'open-file event': 'opened', 'file dialog': 'none', 'assistant import': 'opened' },
  'opened file': { drop: 'opened', 'open-file event': 'opened', 'file dialog': 'none', 'assistant import': 'opened' },
};

describe('a file opened over the episode', { skip: SKIP_NO_CHROMIUM }, () => {
  for (const [state, ways] of Object.entries(EXPECTED)) {
    for (const [way, expected] of Object.entries(ways)) {
      test(`${way} over an ${state}: ${expected}`, async () => {
        const { page, context, errors } = await openPage(env.browser, env.url, { services: { dialog_open: { value: NEW } } });
        await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
        const before = await STATES[state](page);
        await before.waitFor();
        const reply = await WAYS[way](page);
        // Whatever the way did is done once a later event has been handled: the settings open after it.
        if (expected === 'none' || expected === 'refused') {
          await emit(page, 'menu', 'settings');
          await page.getByRole('dialog').waitFor();
          await page.keyboard.press('Escape');
        }
        const question = page.getByRole('alertdialog', { name: 'Open another file?' });
        if (expected === 'opened') {
          await page.getByRole('heading', { level: 1, name: 'New talk' }).waitFor();
          assert.equal(await question.count(), 0);
        } else if (expected === 'asked') {
          await question.waitFor();
          await question.getByText('“New talk.wav”', { exact: false }).waitFor();
          await question.getByRole('button', { name: 'Keep the recording' }).click();
          await before.waitFor();
          assert.equal(await question.count(), 0);
          // Asked again (by the system this time: one drop is opened once) and answered the other way: the file
          // opens and the take is offered on the record screen.
          const listed = (await argsOf(page, 'recoverable_recordings')).length;
          await WAYS['open-file event'](page);
          await question.getByRole('button', { name: 'Open the file' }).click();
          await page.getByRole('heading', { level: 1, name: 'New talk' }).waitFor();
          assert.equal((await argsOf(page, 'recoverable_recordings')).length, listed + 1);
        } else {
          await before.waitFor();
          assert.equal(await question.count(), 0);
          if (expected === 'refused') {
            assert.equal(reply.ok, false);
            assert.match(reply.result, /isn't saved yet/);
          }
          assert.equal((await argsOf(page, 'dialog_open')).length, 0);
        }
        assert.equal((await argsOf(page, 'discard_recording')).length, 0); // the take itself is never deleted
        assert.deepEqual(errors, []);
        await context.close();
      });
    }
  }
});
