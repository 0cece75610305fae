// Controls that replace themselves, pressed from the keyboard: the focus moves to what replaces them instead of
// dropping to the page's body.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { emit, openPage, waitForCall } from '../harness/browser.mjs';
import { browserSuite, SKIP_NO_CHROMIUM } from '../harness/suite.mjs';

const env = browserSuite();
const FILE = '/home/host/Talk.wav';

// What has the focus, as a person would name it.
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'body';
    const name = el.getAttribute('aria-label') || (el.labels && el.labels[0] ? el.labels[0].innerText : '') || el.innerText;
    return `${el.getAttribute('role') || el.tagName.toLowerCase()} ${name.trim()}`;
  });

async function recording(page) {
  await page.getByRole('button', { name: 'Record', exact: true }).click();
  await page.getByRole('button', { name: 'Stop', exact: true }).waitFor();
}

async function episode(page) {
  await emit(page, 'open-file', FILE);
  await page.getByRole('slider', { name: 'End' }).waitFor();
}

const CASES = [
  { name: 'Record', before: async () => {}, control: (p) => p.getByRole('button', { name: 'Record', exact: true }), then: 'button Stop' },
  { name: 'Stop', before: recording, control: (p) => p.getByRole('button', { name: 'Stop', exact: true }), then: /^h1 Episode / },
  {
    name: 'Show level',
    before: async (page) => {
      await waitForCall(page, 'mic_monitor_start');
      await page.evaluate(() => window.dispatchEvent(new Event('blur')));
      await waitForCall(page, 'mic_monitor_stop');
      await emit(page, 'mic-level', { peakDb: -100, rmsDb: -100, live: false });
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    },
    control: (p) => p.getByRole('button', { name: 'Show level' }),
    then: 'meter Level',
  },
  { name: 'Add show notes', before: episode, control: (p) => p.getByRole('button', { name: 'Add show notes' }), then: 'textarea Show notes' },
  {
    name: 'New episode',
    before: async (page) => {
      await episode(page);
      await page.getByRole('button', { name: 'Save file' }).click();
      await page.getByRole('heading', { level: 1, name: 'Saved' }).waitFor();
    },
    control: (p) => p.getByRole('button', { name: 'New episode' }),
    then: 'button Record',
  },
];

describe('the focus follows a control that replaces itself', { skip: SKIP_NO_CHROMIUM }, () => {
  for (const c of CASES) {
    test(c.name, async () => {
      const { page, context, errors } = await openPage(env.browser, env.url);
      await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
      await c.before(page);
      await c.control(page).focus();
      await page.keyboard.press('Enter');
      await c.control(page).waitFor({ state: 'detached' });
      await page.waitForTimeout(100);
      const now = await focused(page);
      if (c.then instanceof RegExp) assert.match(now, c.then);
      else assert.equal(now, c.then);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});
