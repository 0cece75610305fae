// Controls that replace themselves, pressed from the keyboard: the focus moves to what replaces them instead of
// dropping to the page's body, through whole chains (Save file → Cancel → the done card's heading) and inside the
// sign-in sheet; the end of a save is said in a live region.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { emit, holdClock, openPage, PAGE_WAIT_GUARD_MS, release, waitForCall } from '../harness/browser.mjs';
import { browserSuite, SKIP_NO_CHROMIUM } from '../harness/suite.mjs';

const env = browserSuite();
const FILE = '/home/host/Talk.wav';
const SIGNED_IN = { signedIn: true, offline: false, name: 'Ada Lind', email: 'ada@example.org', workspace: { id: 'w1', name: 'W' }, workspaces: [] };
const SIGNED_OUT = { signedIn: false, offline: false, name: '', email: '', workspace: null, workspaces: [] };
const SHOWS = [{ id: 's1', title: 'Kvällspodden', language: 'sv', nextEpisodeNumber: 12, currentSeason: 0 }];
const T0 = new Date('2026-12-13T10:00:00Z');
// One frame of the page's clock: what its effects (which move the focus) wait for.
const FRAME_MS = 16;

// What has the focus, as a person would name it; with `wanted` ({is} or {re}), whether that is it.
function focusedName(wanted) {
  const el = document.activeElement;
  let now = 'body';
  if (el && el !== document.body) {
    const name = el.getAttribute('aria-label') || (el.labels && el.labels[0] ? el.labels[0].innerText : '') || el.innerText;
    now = `${el.getAttribute('role') || el.tagName.toLowerCase()} ${name.trim()}`;
  }
  if (!wanted) return now;
  return wanted.re ? new RegExp(wanted.re).test(now) : now === wanted.is;
}

// Waits until the focus is where `expected` (a string or a RegExp) says; fails with where it is instead. With the
// page's clock held, its frames are let pass one at a time while waiting.
async function focusLands(page, expected, held = false) {
  const wanted = expected instanceof RegExp ? { re: expected.source } : { is: expected };
  if (held) {
    const deadline = Date.now() + PAGE_WAIT_GUARD_MS;
    while (!(await page.evaluate(focusedName, wanted))) {
      if (Date.now() > deadline) assert.fail(`focus is on "${await page.evaluate(focusedName, null)}", not ${expected}`);
      await page.clock.runFor(FRAME_MS);
    }
    return;
  }
  try {
    await page.waitForFunction(focusedName, wanted, { timeout: PAGE_WAIT_GUARD_MS });
  } catch (e) {
    assert.fail(`focus is on "${await page.evaluate(focusedName, null)}", not ${expected} (${e.message})`);
  }
}

// Presses a control from the keyboard.
async function press(locator, page) {
  await locator.focus();
  await page.keyboard.press('Enter');
}

async function recording(page) {
  await press(page.getByRole('button', { name: 'Record', exact: true }), page);
  await page.getByRole('button', { name: 'Stop', exact: true }).waitFor();
}

async function episode(page) {
  await emit(page, 'open-file', FILE);
  await page.getByRole('slider', { name: 'End' }).waitFor();
}

async function recordedEpisode(page) {
  await recording(page);
  await page.getByRole('button', { name: 'Stop', exact: true }).click();
  await page.getByRole('button', { name: 'Record again' }).waitFor();
}

const saveButton = (p) => p.getByRole('button', { name: 'Save file' });
const cancelButton = (p) => p.locator('.busy-bar').getByRole('button', { name: 'Cancel' });

// Each row: the set-up, the steps (a control pressed, or something the backend does), and where the focus lands
// after each step. `held`: the first press arms the control for a few seconds, so the page's clock stands still
// from the set-up on and moves only a frame at a time while the focus is awaited.
const CASES = [
  { name: 'Record → Stop', steps: [[(p) => press(p.getByRole('button', { name: 'Record', exact: true }), p), 'button Stop']] },
  { name: 'Stop → the episode heading', before: recording, steps: [[(p) => press(p.getByRole('button', { name: 'Stop', exact: true }), p), /^h1 Episode /]] },
  {
    name: 'Discard, twice → Record',
    held: true,
    before: recording,
    steps: [
      [(p) => press(p.getByRole('button', { name: 'Discard' }), p), 'button Press again to discard'],
      [(p) => p.keyboard.press('Enter'), 'button Record'],
    ],
  },
  {
    name: 'Record again, twice → Record',
    held: true,
    before: recordedEpisode,
    steps: [
      [(p) => press(p.getByRole('button', { name: 'Record again' }), p), /^button /],
      [(p) => p.keyboard.press('Enter'), 'button Record'],
    ],
  },
  {
    name: 'Show level → the meter',
    before: async (page) => {
      await waitForCall(page, 'mic_monitor_start');
      await emit(page, 'mic-level', { peakDb: -100, rmsDb: -100, live: false });
      await page.getByRole('button', { name: 'Show level' }).waitFor();
    },
    steps: [[(p) => press(p.getByRole('button', { name: 'Show level' }), p), 'meter Level']],
  },
  { name: 'Add show notes → the notes', before: episode, steps: [[(p) => press(p.getByRole('button', { name: 'Add show notes' }), p), 'textarea Show notes']] },
  {
    name: 'Save file → Cancel → the done card’s heading',
    answers: { enhance_audio: { hold: true } },
    before: episode,
    steps: [
      [(p) => press(saveButton(p), p), 'button Cancel'],
      [(p) => release(p, 'enhance_audio', { value: { outputPath: '/home/host/Documents/CorvoCast/Talk.m4a' } }), 'h1 Saved'],
    ],
    then: async (page) => {
      // The announcement follows the heading's focus by a frame at most.
      const region = page.locator('[role=status][aria-live=polite]').filter({ hasText: 'Saved' });
      await region.waitFor();
      assert.equal(await region.count(), 1, 'the end of the save is announced once');
    },
  },
  {
    name: 'Cancel → Save file',
    answers: { enhance_audio: { hold: true }, cancel_job: { value: null } },
    before: async (page) => {
      await episode(page);
      await press(saveButton(page), page);
      await cancelButton(page).waitFor();
    },
    steps: [
      [(p) => press(cancelButton(p), p), 'button Cancel'],
      [(p) => release(p, 'enhance_audio', { error: 'err.cancelled' }), 'button Save file'],
    ],
  },
  {
    name: 'Publish → Cancel → the done card’s heading',
    answers: { ch_account: { value: SIGNED_IN }, ch_list_shows: { value: SHOWS }, ch_publish_episode: { hold: true } },
    before: async (page) => {
      await page.locator('.avatar').waitFor();
      await episode(page);
      await page.getByRole('textbox', { name: 'Title' }).fill('Avsnitt ett');
    },
    steps: [
      [(p) => press(p.getByRole('button', { name: 'Publish' }), p), 'button Cancel'],
      [(p) => release(p, 'ch_publish_episode', { value: { id: 'e', slug: 'e', studioUrl: 'https://studio.example/e' } }), 'h1 Published'],
    ],
  },
  {
    name: 'New episode → Record',
    before: async (page) => {
      await episode(page);
      await saveButton(page).click();
      await page.getByRole('heading', { level: 1, name: 'Saved' }).waitFor();
    },
    steps: [[(p) => press(p.getByRole('button', { name: 'New episode' }), p), 'button Record']],
  },
  {
    name: 'Sign in → Cancel → signed in → Sign out',
    answers: { ch_login: { hold: true }, ch_account: [{ value: SIGNED_OUT }, { value: SIGNED_IN }] },
    before: async (page) => {
      await emit(page, 'menu', 'account');
      await page.getByRole('dialog', { name: 'Corvo Hub' }).waitFor();
    },
    steps: [
      [(p) => press(p.getByRole('dialog').getByRole('button', { name: 'Sign in to Corvo Hub' }), p), 'button Cancel'],
      [(p) => release(p, 'ch_login', { value: null }), 'button Sign out'],
    ],
  },
];

describe('the focus follows a control that replaces itself', { skip: SKIP_NO_CHROMIUM }, () => {
  for (const c of CASES) {
    test(c.name, async () => {
      const { page, context, errors } = await openPage(env.browser, env.url, { answers: c.answers || {}, clock: c.held ? { time: T0 } : null });
      await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
      if (c.before) await c.before(page);
      if (c.held) await holdClock(page);
      for (const [step, lands] of c.steps) {
        await step(page);
        await focusLands(page, lands, c.held);
      }
      if (c.then) await c.then(page);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

describe('Tab stays inside the page, and only the window going inactive pauses the meter', { skip: SKIP_NO_CHROMIUM }, () => {
  test('one Tab past the last control comes back to the first; Shift+Tab goes back', async () => {
    const { page, context, errors } = await openPage(env.browser, env.url);
    await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
    await waitForCall(page, 'mic_monitor_start');
    const ends = () =>
      page.evaluate(() => {
        const list = [...document.querySelectorAll('button:not([disabled]), input:not([disabled]), select:not([disabled])')].filter((e) => e.getClientRects().length);
        return [list[0].outerHTML, list.at(-1).outerHTML];
      });
    const [first, last] = await ends();
    const focusedHtml = () => page.evaluate(() => document.activeElement.outerHTML);
    await page.evaluate(() => {
      const list = [...document.querySelectorAll('button:not([disabled]), input:not([disabled]), select:not([disabled])')].filter((e) => e.getClientRects().length);
      list.at(-1).focus();
    });
    await page.keyboard.press('Tab');
    assert.equal(await focusedHtml(), first);
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focusedHtml(), last);
    // The document's blur (the focus leaving the page within the window) is no reason to stop the monitor; the
    // window going inactive is.
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    const stopsAfterBlur = (await page.evaluate(() => window.__fake.calls)).filter((c) => c.name === 'mic_monitor_stop').length;
    assert.equal(stopsAfterBlur, 0);
    await emit(page, 'window-focus', false);
    await waitForCall(page, 'mic_monitor_stop');
    assert.deepEqual(errors, []);
    await context.close();
  });
});
