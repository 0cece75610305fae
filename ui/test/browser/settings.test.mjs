// The settings dialog and the sign-in sheet against the scripted fake: keyboard focus, sizes, two-step removal,
// workspaces and shows, the assistant server, updates, signing in and out. Text from the service is shown as text.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, emit, holdClock, openPage, release, setAnswer, waitForCall } from '../harness/browser.mjs';
import { browserSuite, SKIP_NO_CHROMIUM } from '../harness/suite.mjs';

const env = browserSuite();
const argsOf = async (page, name) => (await calls(page)).filter((c) => c.name === name).map((c) => c.args);
const count = async (page, name) => (await argsOf(page, name)).length;

const SIGNED_OUT = { signedIn: false, offline: false, name: '', email: '', workspace: null, workspaces: [] };
const W1 = { id: 'w1', slug: 'one', name: 'Lind Media', role: 'owner', canPodcast: true };
const W2 = { id: 'w2', slug: 'two', name: 'Kvällsbolaget', role: 'member', canPodcast: true };
const W3 = { id: 'w3', slug: 'three', name: 'Ingen podd', role: 'member', canPodcast: false };
const account = (extra = {}) => ({ signedIn: true, offline: false, name: 'Ada Lind', email: 'ada@example.org', workspace: W1, workspaces: [W1, W3], ...extra });
const SHOWS = [
  { id: 's1', title: 'Kvällspodden', language: 'sv', nextEpisodeNumber: 12, currentSeason: 2 },
  { id: 's2', title: 'Night Shift', language: 'en', nextEpisodeNumber: 3, currentSeason: 0 },
];
const T0 = new Date('2026-12-13T10:00:00Z'); // the page's clock where a case holds it
const MCP_ON = { enabled: true, chatApproval: false, running: true, url: 'http://127.0.0.1:47323/mcp', error: null, helper: false, claudeCommand: '', canInstall: true };

async function openSettings(options = {}) {
  const opened = await openPage(env.browser, env.url, options);
  const { page } = opened;
  await page.getByRole('button', { name: options.recordLabel || 'Record', exact: true }).waitFor();
  if (options.before) await options.before(page);
  await page.getByRole('button', { name: options.settingsLabel || 'Settings', exact: true }).click();
  await page.getByRole('dialog', { name: options.settingsLabel || 'Settings' }).waitFor();
  return opened;
}

describe('settings dialog', { skip: SKIP_NO_CHROMIUM }, () => {
  test('Tab and Shift+Tab stay inside; Escape and the backdrop close it and focus goes back', async () => {
    // No frame of the page passes once it has loaded: the focus is in the dialog as it shows.
    const { page, context, errors } = await openSettings({ answers: { mcp_status: { value: MCP_ON }, updates_supported: { value: true } }, clock: { time: T0 }, before: holdClock });
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    const inside = () => page.evaluate(() => !!document.activeElement.closest('[role=dialog]'));
    const focusables = await dialog.evaluate((d) => {
      const list = [...d.querySelectorAll('button:not([disabled]), input:not([disabled]), select:not([disabled])')];
      list.forEach((el, i) => { el.dataset.tabOrder = String(i); });
      return list.length;
    });
    assert.ok(focusables >= 10, String(focusables));
    // The close button has the focus first; a full round brings it back.
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Close');
    const seen = new Set();
    for (let i = 0; i < focusables; i += 1) {
      await page.keyboard.press('Tab');
      assert.ok(await inside(), `Tab ${i + 1} left the dialog`);
      seen.add(await page.evaluate(() => document.activeElement.dataset.tabOrder));
    }
    assert.equal(seen.size, focusables);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Close');
    await page.keyboard.press('Shift+Tab');
    assert.ok(await inside());
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Open: Privacy Policy');
    // A click on the page behind cannot take the focus out.
    await page.evaluate(() => document.querySelector('.topbar button').focus());
    assert.ok(await inside());
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Settings');
    // The backdrop closes it; a press inside the dialog does not.
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await dialog.getByRole('heading', { name: 'Files' }).click();
    assert.equal(await dialog.count(), 1);
    await page.mouse.click(5, 300);
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a kept unsaved recording counts in the recordings row, and Show leads to it on the record screen', async () => {
    const take = { path: '/r/rec_9.wav', durationSecs: 95, modifiedMs: Date.UTC(2026, 11, 13, 9, 0) };
    const storage = { freeBytes: 1_610_612_736, recordingsBytes: 0, keptTakes: 1, keptBytes: 2_097_152, transcriptionModelsBytes: 0 };
    const { page, context, errors } = await openSettings({ answers: { storage_info: { value: storage }, recoverable_recordings: { value: [take] } } });
    const row = page.locator('.set-row', { hasText: 'Recordings' });
    await row.getByText('Recordings · 2 MB', { exact: true }).waitFor();
    await row.getByText("1 recording you haven't saved yet is kept (2 MB).", { exact: false }).waitFor();
    assert.equal(await row.getByRole('button', { name: /^Remove/ }).count(), 0, 'nothing to remove: the kept take stays');
    await row.getByRole('button', { name: 'Show' }).click();
    await page.getByRole('dialog', { name: 'Settings' }).waitFor({ state: 'detached' });
    await page.waitForFunction(() => document.activeElement && document.activeElement.closest('.recovery') && document.activeElement.tagName === 'H2');
    assert.deepEqual(errors, []);
    await context.close();
  });

  // The recordings row counts every recording on disk: the backups Remove takes and the kept takes it leaves.
  test('sizes are written in GB, MB and KB by language; the removal arming follows the row pressed last', async () => {
    const storage = { freeBytes: 1_610_612_736, recordingsBytes: 5_000, keptTakes: 1, keptBytes: 2_097_152, transcriptionModelsBytes: 2_097_152 };
    for (const [locale, free, recordings, kept] of [
      ['sv-SE', 'Lagring · 1,5 GB ledigt', 'Inspelningar · 2 MB', '1 inspelning som du inte har sparat finns kvar (2 MB).'],
      ['en-US', 'Storage · 1.5 GB free', 'Recordings · 2 MB', "1 recording you haven't saved yet is kept (2 MB)."],
    ]) {
      const sv = locale === 'sv-SE';
      const { page, context } = await openSettings({
        locale,
        recordLabel: sv ? 'Spela in' : 'Record',
        settingsLabel: sv ? 'Inställningar' : 'Settings',
        answers: { storage_info: { value: storage } },
      });
      await page.getByRole('heading', { name: free }).waitFor();
      await page.getByText(recordings, { exact: true }).waitFor();
      await page.getByText(kept, { exact: false }).waitFor();
      await page.getByText(sv ? 'Talmodeller · 2 MB' : 'Speech models · 2 MB', { exact: true }).waitFor();
      await context.close();
    }

    const { page, context } = await openSettings({ clock: { time: T0 }, answers: { storage_info: { value: storage } } });
    // Time stands still between the steps, so only runFor moves it.
    await holdClock(page);
    const button = (row) => page.locator('.set-row', { hasText: row }).getByRole('button');
    await button('Recordings').click();
    assert.equal(await button('Recordings').innerText(), 'Press again to delete');
    await button('Speech models').click();
    assert.equal(await button('Speech models').innerText(), 'Press again to delete');
    assert.equal(await button('Recordings').innerText(), 'Remove');
    await page.clock.runFor(3_400);
    assert.equal(await button('Speech models').innerText(), 'Press again to delete');
    await page.clock.runFor(200);
    await page.waitForFunction(() => ![...document.querySelectorAll('button')].some((b) => b.textContent === 'Press again to delete'));
    assert.equal(await count(page, 'clear_transcription_models'), 0);
    // Armed and pressed again: the models go, and the sizes are asked again.
    const asked = await count(page, 'storage_info');
    setAnswer(page, 'storage_info', { value: { ...storage, transcriptionModelsBytes: 0 } });
    await button('Speech models').click();
    await button('Speech models').click();
    await waitForCall(page, 'clear_transcription_models');
    await waitForCall(page, 'storage_info', asked + 1);
    await page.getByText('Speech models · 0 KB', { exact: true }).waitFor();
    assert.equal(await button('Speech models').count(), 0);
    assert.equal(await count(page, 'clear_recording_backups'), 0);
    // A failed removal shows its text in the page's alert; the dialog stays.
    setAnswer(page, 'clear_recording_backups', { error: 'err.recActive' });
    await button('Recordings').click();
    await button('Recordings').click();
    await page.getByRole('alert').filter({ hasText: 'A recording is already running.' }).waitFor();
    await page.getByRole('dialog', { name: 'Settings' }).waitFor();
    await context.close();
  });

  test('folder row: the hidden default shows its hint; Change and Use default', async () => {
    const hidden = { path: '/home/host/.var/app/Documents/CorvoCast', custom: false, hiddenDefault: true, suggest: '/home/host/Documents' };
    const custom = { path: '/home/host/Poddar', custom: true, hiddenDefault: false, suggest: '/home/host/Documents' };
    const { page, context } = await openSettings({
      answers: { save_dir_info: [{ value: hidden }, { value: hidden }, { value: custom }] },
      services: { dialog_open: { value: '/home/host/Poddar' } },
    });
    const row = page.locator('.set-row.folder');
    await row.getByText('Finished episodes are saved here.').waitFor();
    assert.equal(await row.getByRole('button', { name: 'Use default' }).count(), 0);
    await row.getByRole('button', { name: 'Change…' }).click();
    await waitForCall(page, 'set_save_dir');
    assert.deepEqual((await argsOf(page, 'set_save_dir')).at(-1), { path: '/home/host/Poddar' });
    await row.getByText('/home/host/Poddar', { exact: true }).waitFor();
    assert.equal(await row.locator('.set-label').innerText(), 'Poddar');
    assert.equal(await page.evaluate(() => localStorage.getItem('cc_folder_prompted')), '1');
    setAnswer(page, 'save_dir_info', { value: hidden });
    await row.getByRole('button', { name: 'Use default' }).click();
    await waitForCall(page, 'clear_save_dir');
    await row.getByText('Finished episodes are saved here.').waitFor();
    // The save options are switches kept in local storage.
    await page.getByRole('switch', { name: /Also save the original/ }).check();
    assert.equal(await page.evaluate(() => localStorage.getItem('cc_save_raw')), '1');
    await context.close();
  });

  test('workspace select only with two podcast workspaces; choosing one empties the shows until they come again', async () => {
    const one = await openSettings({ answers: { ch_account: { value: account() }, ch_list_shows: { value: SHOWS } } });
    await one.page.getByText('ada@example.org').waitFor();
    await one.page.getByRole('combobox', { name: 'Show' }).waitFor();
    assert.equal(await one.page.getByRole('combobox', { name: 'Workspace' }).count(), 0);
    await one.context.close();

    const two = account({ workspaces: [W1, W2, W3] });
    const { page, context } = await openSettings({
      answers: {
        ch_account: { value: two },
        ch_list_shows: [{ value: SHOWS }, { hold: true }],
        ch_select_workspace: { value: { ...two, workspace: W2 } },
      },
    });
    const select = page.getByRole('combobox', { name: 'Workspace' });
    await select.waitFor();
    assert.deepEqual(await select.locator('option').allInnerTexts(), ['Lind Media', 'Kvällsbolaget']);
    await page.getByRole('combobox', { name: 'Show' }).waitFor();
    const listed = await count(page, 'ch_list_shows');
    await select.selectOption('w2');
    assert.deepEqual((await argsOf(page, 'ch_select_workspace')).at(-1), { id: 'w2' });
    await waitForCall(page, 'ch_list_shows', listed + 1);
    assert.equal(await page.getByRole('combobox', { name: 'Show' }).count(), 0);
    assert.equal(await page.locator('.topbar .pill').count(), 0);
    await release(page, 'ch_list_shows', { value: [{ id: 's9', title: 'Bolagspodden', language: 'sv' }, SHOWS[1]] });
    await page.getByRole('combobox', { name: 'Show' }).selectOption('s2');
    await page.locator('.topbar .pill', { hasText: 'Night Shift' }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('cc_ch_show_id')), 's2');
    // A refused choice says why in the page's alert.
    setAnswer(page, 'ch_select_workspace', { error: 'chErr.permission' });
    await select.selectOption('w1');
    await page.getByRole('alert').filter({ hasText: "Your account can't publish podcasts in this workspace." }).waitFor();
    await context.close();
  });

  test('signing out from the settings forgets the account and closes the dialog', async () => {
    const { page, context } = await openSettings({
      answers: { ch_account: { value: account({ offline: true }) }, ch_list_shows: { value: SHOWS } },
      before: (p) => p.locator('.avatar').waitFor(),
    });
    await page.getByText('ada@example.org · Offline').waitFor();
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await waitForCall(page, 'ch_logout');
    assert.equal(await page.locator('.avatar').count(), 0);
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByText('Are you an Corvo Hub creator? Sign in to publish to your show.').waitFor();
    await context.close();
  });

  test('updates: the automatic check\'s failure stays quiet, the user\'s own shows its error', async () => {
    const { page, context } = await openSettings({ answers: { updates_supported: { value: true } } });
    const group = page.locator('section', { has: page.getByRole('heading', { name: 'Updates' }) });
    await group.getByText('CorvoCast 1.4.3').waitFor();
    await emit(page, 'app-update', { status: 'failed', version: null, notes: null, error: 'upd.errNetwork', requested: false });
    await group.getByText('CorvoCast updates itself in the background.').waitFor();
    await group.getByRole('button', { name: 'Check for updates' }).click();
    await waitForCall(page, 'check_for_updates');
    await emit(page, 'app-update', { status: 'checking', version: null, notes: null, error: null, requested: true });
    await group.getByText('Checking for updates…').waitFor();
    assert.equal(await group.getByRole('button', { name: 'Check for updates' }).isDisabled(), true);
    await emit(page, 'app-update', { status: 'failed', version: null, notes: null, error: 'upd.errNetwork', requested: true });
    await group.getByText("Couldn't reach the update server. Check your internet.").waitFor();
    assert.equal(await group.getByRole('button', { name: 'Check for updates' }).isDisabled(), false);
    // Without updates the version sits in About; the links go to the maker's pages in the UI language.
    await context.close();
    const plain = await openSettings({ locale: 'sv-SE', recordLabel: 'Spela in', settingsLabel: 'Inställningar' });
    assert.equal(await plain.page.getByRole('heading', { name: 'Uppdateringar' }).count(), 0);
    const about = plain.page.locator('section', { has: plain.page.getByRole('heading', { name: 'Om' }) });
    await about.getByText('CorvoCast 1.4.3').waitFor();
    await about.getByRole('button', { name: 'Öppna: Integritetspolicy' }).click();
    await about.getByRole('button', { name: 'Öppna: Support' }).click();
    assert.deepEqual(await argsOf(plain.page, 'open_url'), [{ url: 'https://corvo.app/sv/apps/privacy/' }, { url: 'https://corvo.app/sv/apps/' }]);
    await plain.context.close();
  });
});

describe('assistant group', { skip: SKIP_NO_CHROMIUM }, () => {
  test('enabling, install answers as text, chat approval and a new key', async () => {
    const off = { ...MCP_ON, enabled: false, running: false, url: '' };
    const { page, context, errors } = await openSettings({
      answers: {
        mcp_status: { value: off },
        mcp_set_enabled: { value: MCP_ON },
        mcp_install: [{ error: '{"done":["codex"]}' }, { error: 'err.mcpNoHelper' }, { value: '{"done":[]}' }, { error: '<b>bold</b> failure' }],
        mcp_set_chat_approval: { value: { ...MCP_ON, chatApproval: true } },
        mcp_new_token: { error: 'err.generic' },
      },
    });
    assert.equal(await page.getByRole('button', { name: 'Add', exact: true }).count(), 0);
    await page.getByRole('switch', { name: /Let AI assistants work in CorvoCast/ }).check();
    assert.deepEqual(await argsOf(page, 'mcp_set_enabled'), [{ on: true }]);
    await page.getByText('Running on http://127.0.0.1:47323/mcp').waitFor();
    const message = () => page.locator('.settings [role=status]').first().innerText();
    for (const want of ['Added to Codex.', 'The helper is missing from the app. Reinstall CorvoCast.', 'No assistant apps were found on this computer.', '<b>bold</b> failure']) {
      await page.getByRole('button', { name: 'Add', exact: true }).click();
      await page.waitForFunction((w) => document.querySelector('.settings [role=status]').textContent === w, want);
      assert.equal(await message(), want);
    }
    assert.equal(await page.locator('.settings b').count(), 0);
    await page.getByRole('switch', { name: /Approve publishing in the chat/ }).check();
    assert.deepEqual(await argsOf(page, 'mcp_set_chat_approval'), [{ on: true }]);
    assert.equal(await page.getByRole('switch', { name: /Approve publishing in the chat/ }).isChecked(), true);
    // A failed new key keeps the last status and clears the message.
    await page.getByRole('button', { name: 'New key', exact: true }).click();
    await waitForCall(page, 'mcp_new_token');
    await page.waitForFunction(() => document.querySelector('.settings [role=status]').textContent === '');
    assert.equal(await page.getByRole('switch', { name: /Approve publishing in the chat/ }).isChecked(), true);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('without the helper the command is shown and copied; the window copies when the page cannot', async () => {
    const command = 'claude mcp add --transport http corvocast http://127.0.0.1:47323/mcp --header "Authorization: Bearer <key>"';
    const status = { ...MCP_ON, canInstall: false, claudeCommand: command, running: false, url: null, error: 'port 47323 is taken' };
    const opened = await openPage(env.browser, env.url, { answers: { mcp_status: { value: status } } });
    const { page, context } = opened;
    // No page clipboard, as in a window that does not offer one.
    await page.evaluate(() => Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true }));
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByText("Couldn't start: port 47323 is taken").waitFor();
    assert.equal(await page.locator('.set-code').innerText(), command);
    await page.getByRole('button', { name: 'Copy', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('.settings [role=status]').textContent === 'Copied');
    assert.deepEqual(await argsOf(page, 'clipboard_write'), [{ text: command }]);
    await context.close();

    const dev = await openSettings({ answers: { mcp_status: { value: { ...MCP_ON, canInstall: false, claudeCommand: '' } } } });
    await dev.page.getByText('This is a development build. Adding works only in the installed app.').waitFor();
    assert.equal(await dev.page.getByRole('button', { name: /^(Add|Copy)$/ }).count(), 0);
    await dev.context.close();
  });
  test('one state at a time: serving with a key the keyring would not keep says it runs, and why; a failed start says only that', async () => {
    const token = '0123456789abcdef0123456789abcdef0123456789abcdef';
    const fault = 'the token could not be stored in the keyring: no login collection';
    const serving = { ...MCP_ON, canInstall: false, error: fault, header: `Authorization: Bearer ${token}` };
    const { page, context, errors } = await openSettings({ answers: { mcp_status: { value: serving } } });
    await page.getByText('Running on http://127.0.0.1:47323/mcp').waitFor();
    await page.getByText(`It runs, but ${fault}.`).waitFor();
    // Whoever listens on the port while CorvoCast is off would receive a copied header line.
    await page.getByText(/While CorvoCast is off, any program on this computer that listens at this address receives it/).waitFor();
    assert.equal(await page.getByText(/Couldn't start/).count(), 0);
    await page.keyboard.press('Escape');
    await setAnswer(page, 'mcp_status', { value: { ...serving, running: false, url: null, header: null, error: 'port 47323: [::1]: Address already in use' } });
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByText("Couldn't start: port 47323: [::1]: Address already in use").waitFor();
    assert.equal(await page.getByText(/Running on|It runs, but/).count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });
  test('without the bridge: the status is asked for on opening and while not yet serving, then the address and the header line show and copy', async () => {
    const token = '0123456789abcdef0123456789abcdef0123456789abcdef';
    const starting = { ...MCP_ON, canInstall: false, running: false, url: null };
    const { page, context, errors } = await openSettings({ answers: { mcp_status: { value: starting } } });
    const before = await count(page, 'mcp_status');
    assert.ok(before >= 2, 'asked at start and again when Settings opened');
    await setAnswer(page, 'mcp_status', { value: { ...starting, running: true, url: 'http://127.0.0.1:47323/mcp', header: `Authorization: Bearer ${token}` } });
    await page.getByText('Running on http://127.0.0.1:47323/mcp').waitFor();
    await page.getByText('Assistants that speak streamable HTTP connect to the address below and send this header line:').waitFor();
    const shown = await page.locator('.set-code').innerText();
    assert.equal(shown, 'Authorization: Bearer 012345…');
    assert.equal((await page.content()).includes(token), false, 'the key is not on the screen');
    const asked = await count(page, 'mcp_status');
    await page.evaluate(() => Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true }));
    await page.getByRole('button', { name: 'Copy', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('.settings [role=status]').textContent === 'Copied');
    assert.deepEqual(await argsOf(page, 'clipboard_write'), [{ text: `Authorization: Bearer ${token}` }]);
    // Serving: no more asking. A page timer set now for longer than the page's one-second poll fires after any poll
    // still due, on the page's own clock however slow the machine.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 1100)));
    assert.equal(await count(page, 'mcp_status'), asked);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('sign-in sheet', { skip: SKIP_NO_CHROMIUM }, () => {
  test('Escape and the backdrop do not end a waiting sign-in; Cancel does, and says nothing', async () => {
    // No frame of the page passes once it has loaded: the focus goes to Cancel as Cancel shows.
    const { page, context, errors } = await openSettings({ answers: { ch_login: { hold: true } }, clock: { time: T0 }, before: holdClock });
    await page.getByRole('button', { name: 'Sign in to Corvo Hub' }).click();
    const sheet = page.getByRole('dialog', { name: 'Corvo Hub' });
    await sheet.waitFor();
    assert.equal(await page.getByRole('dialog', { name: 'Settings' }).count(), 0);
    await sheet.getByRole('button', { name: 'Sign in to Corvo Hub' }).click();
    await sheet.getByText('Finish signing in in your browser. CorvoCast waits here.').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 300);
    await page.keyboard.press('Tab');
    assert.equal(await sheet.count(), 1);
    assert.ok(await page.evaluate(() => !!document.activeElement.closest('[role=dialog]')));
    assert.equal(await sheet.getByRole('button', { name: 'Close' }).isDisabled(), true);
    await sheet.getByRole('button', { name: 'Cancel' }).click();
    await waitForCall(page, 'ch_cancel_login');
    await release(page, 'ch_login', { error: 'chErr.cancelled' });
    await sheet.getByRole('button', { name: 'Sign in to Corvo Hub' }).waitFor();
    assert.equal(await sheet.getByRole('alert').count(), 0);
    // Now the sheet closes with Escape.
    await page.keyboard.press('Escape');
    await sheet.waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a failed sign-in shows its text in the sheet; a good one reads the account and stays open', async () => {
    const { page, context } = await openPage(env.browser, env.url, {
      answers: { ch_login: [{ error: 'chErr.timeout' }, { value: null }], ch_account: { value: SIGNED_OUT }, ch_list_shows: { value: SHOWS } },
    });
    await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
    await emit(page, 'menu', 'account');
    const sheet = page.getByRole('dialog', { name: 'Corvo Hub' });
    await sheet.getByText('Are you an Corvo Hub creator? Sign in to publish to your show.').waitFor();
    await sheet.getByRole('button', { name: 'Sign in to Corvo Hub' }).click();
    await sheet.getByRole('alert').filter({ hasText: 'The sign-in took too long. Try again.' }).waitFor();
    const reads = await count(page, 'ch_account');
    setAnswer(page, 'ch_account', { value: account({ name: '<img src=x onerror="window.__pwned=1">' }) });
    await sheet.getByRole('button', { name: 'Sign in to Corvo Hub' }).click();
    await waitForCall(page, 'ch_account', reads + 1);
    assert.deepEqual((await argsOf(page, 'ch_account')).at(-1), { refresh: false });
    await sheet.getByText('<img src=x onerror="window.__pwned=1">', { exact: true }).waitFor();
    await sheet.getByText('ada@example.org', { exact: true }).waitFor();
    assert.equal(await sheet.getByRole('alert').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await sheet.locator('img').count(), 0);
    // Signing out in the sheet reads the account again.
    setAnswer(page, 'ch_account', { value: SIGNED_OUT });
    await sheet.getByRole('button', { name: 'Sign out' }).click();
    await waitForCall(page, 'ch_logout');
    await sheet.getByRole('button', { name: 'Sign in to Corvo Hub' }).waitFor();
    await sheet.getByRole('button', { name: 'Privacy Policy' }).click();
    assert.deepEqual((await argsOf(page, 'open_url')).at(-1), { url: 'https://corvo.app/en/apps/privacy/' });
    await context.close();
  });
});
