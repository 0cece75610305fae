// The shell of the page against the scripted fake: start-up, storage, events, menu, quit and the version gate.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { callNames, calls, emit, openPage, setAnswer, settled, waitForCall } from '../harness/browser.mjs';
import { browserSuite, SKIP_NO_CHROMIUM } from '../harness/suite.mjs';

const env = browserSuite();
const ready = (page) => page.getByRole('button', { name: /^(Record|Spela in)$/ }).waitFor();

describe('start-up', { skip: SKIP_NO_CHROMIUM }, () => {
  test('issues its queries in order, subscribes, and loads with no error or policy violation', async () => {
    const { page, errors, context } = await openPage(env.browser, env.url);
    await ready(page);
    await waitForCall(page, 'ch_account');
    const order = (await calls(page)).filter((c) => c.name !== 'set_busy').map((c) => c.name);
    const firsts = ['engine_ready', 'prewarm_engine', 'tap_supported', 'version_gate', 'is_appstore', 'version',
      'updates_supported', 'recoverable_recordings', 'rec_devices', 'take_pending_open', 'mcp_status'];
    assert.deepEqual(order.filter((n) => firsts.includes(n)), firsts);
    // The save folder is read once step 4 settled; the account once is_appstore settled.
    assert.ok(order.indexOf('save_dir_info') > order.indexOf('tap_supported'));
    assert.ok(order.indexOf('ch_account') > order.indexOf('is_appstore'));
    const busy = (await calls(page)).filter((c) => c.name === 'set_busy');
    assert.deepEqual(busy[0].args, { on: false });
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    assert.deepEqual(await page.evaluate(() => window.__csp), []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the page speaks the browser language: Swedish, English, or English for others', async () => {
    for (const [locale, lang, record] of [['sv-SE', 'sv', 'Spela in'], ['en-GB', 'en', 'Record'], ['de-DE', 'en', 'Record']]) {
      const { page, context } = await openPage(env.browser, env.url, { locale });
      await page.getByRole('button', { name: record, exact: true }).waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.lang), lang, locale);
      await context.close();
    }
  });

  test('preparing card until the warm-up settles; a failed warm-up disables Record and shows the toast', async () => {
    const { page, context } = await openPage(env.browser, env.url, { answers: { prewarm_engine: { hold: true } } });
    await page.getByText('Preparing the sound engine').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Record', exact: true }).count(), 0);
    await page.evaluate(() => window.__fake.release('prewarm_engine', { error: 'err.prepFailed' }));
    const record = page.getByRole('button', { name: 'Record', exact: true });
    await record.waitFor();
    assert.equal(await record.isDisabled(), true);
    await page.getByText("The sound engine couldn't start").waitFor();
    await context.close();
  });

  test('the preparing card promises a wait of minutes only when there is an engine to prepare', async () => {
    for (const [ready, promised] of [[true, 1], [false, 0]]) {
      const { page, context } = await openPage(env.browser, env.url, { answers: { engine_ready: { value: ready }, prewarm_engine: { hold: true } } });
      await page.getByText('Preparing the sound engine').waitFor();
      // The chip is drawn after engine_ready's answer was taken in: the card below shows what that answer made of it.
      await emit(page, 'app-update', { status: 'ready', version: '1.5.0', notes: null, error: null, requested: false });
      await page.locator('.topbar .chip').waitFor();
      assert.equal(await page.getByText('takes a few minutes').count(), promised, `engine_ready ${ready}`);
      await context.close();
    }
  });

  test('a late engine_ready answer still disables Record', async () => {
    const { page, context } = await openPage(env.browser, env.url, { answers: { engine_ready: { delay: 400, value: false } } });
    const record = page.getByRole('button', { name: 'Record', exact: true });
    await record.waitFor();
    await page.getByText("The sound engine couldn't start").waitFor();
    assert.equal(await record.isDisabled(), true);
    await context.close();
  });

  test('models that are simply not installed leave Record on', async () => {
    const { page, context } = await openPage(env.browser, env.url, {
      answers: { engine_ready: { value: false }, prewarm_engine: { error: 'err.engineMissing' } },
    });
    const record = page.getByRole('button', { name: 'Record', exact: true });
    await record.waitFor();
    await waitForCall(page, 'prewarm_engine');
    await settled(page);
    assert.equal(await record.isDisabled(), false);
    assert.equal(await page.getByText("The sound engine couldn't start").count(), 0);
    await context.close();
  });

  test('stored values are normalised; an old save folder is handed over and forgotten only on success', async () => {
    const storage = { cc_level_v1: '30', cc_savedir: '/home/host/Old', cc_mic: 'Gone Mic', cc_publish_now: 'x' };
    for (const [answer, kept] of [[{ value: '/home/host/Old' }, null], [{ error: 'err.saveFailed' }, '/home/host/Old']]) {
      const { page, context } = await openPage(env.browser, env.url, {
        storage,
        answers: { set_save_dir: answer, rec_devices: { value: [{ name: 'USB Mic', default: false, sampleRate: 48000 }, { name: 'Built-in', default: true, sampleRate: 48000 }] } },
      });
      await ready(page);
      const [setDir] = await waitForCall(page, 'set_save_dir');
      assert.deepEqual(setDir.args, { path: '/home/host/Old' });
      await waitForCall(page, 'save_dir_info');
      await page.waitForFunction(() => localStorage.getItem('cc_mic') === 'Built-in');
      const stored = await page.evaluate(() => ({ ...localStorage }));
      assert.equal(stored.cc_level_v1, 'auto');
      assert.equal(stored.cc_publish_now, '1');
      assert.equal(stored.cc_savedir ?? null, kept);
      assert.equal(await page.getByLabel('Microphone').inputValue(), 'Built-in');
      await context.close();
    }
  });

  test('the old treatment key gives the level when the new key is absent', async () => {
    const { page, context } = await openPage(env.browser, env.url, { storage: { cc_treatment_v1: 'ai' } });
    await ready(page);
    assert.equal(await page.evaluate(() => localStorage.getItem('cc_level_v1')), '50');
    await context.close();
  });

  test('a failing account read leaves the signed-out account; a signed-in one is refreshed', async () => {
    const account = { signedIn: true, offline: false, name: 'Ada Lovelace', email: 'ada@corvo.se', workspace: { id: 'w1' }, workspaces: [] };
    const { page, context } = await openPage(env.browser, env.url, {
      answers: { ch_account: { value: account }, ch_list_shows: { value: [{ id: 's1', title: 'Kvällspodden', language: 'sv' }] } },
    });
    await page.getByRole('button', { name: 'AL', exact: true }).waitFor();
    const reads = await waitForCall(page, 'ch_account', 2);
    assert.deepEqual(reads.map((c) => c.args.refresh), [false, true]);
    await page.getByRole('button', { name: 'Kvällspodden' }).waitFor();
    await context.close();

    const failed = await openPage(env.browser, env.url, { answers: { ch_account: { error: 'chErr.network' } } });
    await ready(failed.page);
    await waitForCall(failed.page, 'ch_account');
    assert.equal(await failed.page.locator('.avatar').count(), 0);
    assert.deepEqual(await callNames(failed.page).then((n) => n.filter((x) => x === 'ch_list_shows')), []);
    await failed.context.close();
  });

  test('the account is refreshed every hour', async () => {
    const { page, context } = await openPage(env.browser, env.url, { clock: { time: new Date('2026-12-13T10:00:00Z') } });
    await ready(page);
    assert.equal((await callNames(page)).filter((n) => n === 'ch_refresh_if_due').length, 0);
    await page.clock.runFor(3_600_000);
    await waitForCall(page, 'ch_refresh_if_due', 1);
    await context.close();
  });
});

describe('events and menu', { skip: SKIP_NO_CHROMIUM }, () => {
  test('an "open-file" sent before the page subscribed is not lost', async () => {
    const { page, context } = await openPage(env.browser, env.url, { early: [['open-file', '/home/host/Intervju med Eva.mp3']] });
    await page.getByRole('heading', { name: 'Intervju med Eva' }).waitFor();
    await page.locator('.page-sub', { hasText: 'Intervju med Eva.mp3' }).waitFor();
    await context.close();
  });

  test('a pending file from the system is opened at start', async () => {
    const { page, context } = await openPage(env.browser, env.url, { answers: { take_pending_open: { value: '/x/Samtal.m4a' } } });
    await page.getByRole('heading', { name: 'Samtal' }).waitFor();
    await context.close();
  });

  test('"close-blocked" shows its text; "app-update" ready shows the chip', async () => {
    const { page, context } = await openPage(env.browser, env.url);
    await ready(page);
    await emit(page, 'close-blocked', 'err.closeWhileRecording');
    await page.getByRole('alert').filter({ hasText: 'Finish or discard the recording before closing CorvoCast' }).waitFor();
    await emit(page, 'app-update', { status: 'ready', version: '1.5.0', notes: '', error: null, requested: false });
    await page.getByText('Update 1.5.0 ready').waitFor();
    await context.close();
  });

  test('menu: settings and account sheets replace each other; open-file only in idle and not while preparing', async () => {
    const { page, context } = await openPage(env.browser, env.url, { answers: { prewarm_engine: { hold: true } } });
    await page.getByText('Preparing the sound engine').waitFor();
    await emit(page, 'menu', 'open-file');
    assert.equal((await calls(page)).filter((c) => c.name === 'dialog_open').length, 0);
    await page.evaluate(() => window.__fake.release('prewarm_engine', { value: null }));
    await ready(page);
    await emit(page, 'menu', 'account');
    await page.getByRole('dialog', { name: 'Corvo Hub', exact: true }).waitFor();
    await emit(page, 'menu', 'settings');
    await page.getByRole('dialog', { name: 'Settings' }).waitFor();
    assert.equal(await page.getByRole('dialog', { name: 'Corvo Hub', exact: true }).count(), 0);
    await waitForCall(page, 'storage_info');
    await page.getByRole('button', { name: 'Close' }).click();
    await emit(page, 'menu', 'open-file');
    const [dialog] = await waitForCall(page, 'dialog_open');
    assert.equal(dialog.args.multiple, false);
    assert.deepEqual(dialog.args.filters, [{ name: 'Audio and video', extensions: ['m4a', 'wav', 'flac', 'mp3', 'aac', 'aiff', 'aif', 'ogg', 'm4b', 'caf', 'mp4', 'mov', 'm4v'] }]);
    await context.close();
  });

  test('"quit-requested" while not busy quits at once', async () => {
    const { page, context } = await openPage(env.browser, env.url);
    await ready(page);
    await emit(page, 'quit-requested', null);
    await waitForCall(page, 'quit_app');
    assert.equal((await calls(page)).filter((c) => c.name === 'dialog_message').length, 0);
    await context.close();
  });

  test('assistant calls are answered through mcp_reply in English', async () => {
    const { page, context } = await openPage(env.browser, env.url, { locale: 'sv-SE' });
    await ready(page);
    await emit(page, 'mcp-call', { id: 7, name: 'get_state', arguments: {} });
    const [reply] = await waitForCall(page, 'mcp_reply');
    assert.deepEqual(reply.args, { id: 7, ok: false, result: 'Unknown tool get_state.' });
    await emit(page, 'mcp-call', { id: 8, name: 'write_with_ai', arguments: {} });
    const replies = await waitForCall(page, 'mcp_reply', 2);
    assert.deepEqual(replies[1].args, { id: 8, ok: false, result: 'Sign in to Corvo Hub to publish.' });
    await context.close();
  });

  test('the version gate cannot be dismissed and opens the update link', async () => {
    const { page, context } = await openPage(env.browser, env.url, {
      answers: { version_gate: { value: { supported: false, updateUrl: 'https://updates.corvo.example/linux' } } },
    });
    const gate = page.getByRole('alertdialog', { name: 'Update CorvoCast' });
    await gate.waitFor();
    assert.equal(await gate.getByRole('button').count(), 1);
    await gate.getByRole('button', { name: 'Download the update' }).click();
    const [open] = await waitForCall(page, 'open_url');
    assert.deepEqual(open.args, { url: 'https://updates.corvo.example/linux' });
    await context.close();
  });
});
