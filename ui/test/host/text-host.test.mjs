// End to end in Swedish: the page in Chromium drives corvocast-host (private keyring) against the stand-in service
// and the model hub stand-in serving the small weighted whisper model the build makes from the shared fixture (its
// words mean nothing, but it returns text). An espeak-ng take is opened; the sign-in goes through the stand-in
// browser; Write with AI downloads the speech model (with progress), transcribes the take and asks the service for
// the text: first refused as too short (the warning shows), then written, its titles becoming the title and its
// suggestions; the settings' Storage group shows the sizes the backend answers and removes the model in two presses.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildPage, launch, openPage, serve } from '../harness/browser.mjs';
import { findHost, HostRelay } from '../harness/host.mjs';
import { startModelHub } from '../harness/model-hub.mjs';
import { startService } from '../harness/service.mjs';
import { SKIP_NO_CHROMIUM } from '../harness/suite.mjs';
import { sv } from '../../src/i18n/sv.js';

const HERE = dirname(fileURLToPath(import.meta.url));
const RIG = process.env.CORVOCAST_RIG_DIR || resolve(HERE, '../../../tests/rig');
// The weighted whisper test model the build writes (tests/cckit/weighted_whisper_model.cpp).
const MODEL = process.env.CORVOCAST_WEIGHTED_WHISPER || resolve(HERE, '../../../build/fixtures/weighted-whisper.bin');
// Where the Swedish speech model lands under the data folder.
const MODEL_DIR = 'CorvoCast/models/KBLab/kb-whisper-medium/medium';
const TRANSCRIPT = 'Avsnitt om ljud – transkript.txt';
const METADATA = '/api/integrations/corvocast/v1/metadata';
const MB = 1024 * 1024;
const GB = 1024 * MB;
const HOST = findHost();
const tool = (name, arg = '--version') => spawnSync(name, [arg]).status === 0;
const SKIP =
  SKIP_NO_CHROMIUM ||
  (!HOST && 'corvocast-host is not built') ||
  (!existsSync(MODEL) && `the weighted whisper test model is not built: ${MODEL}`) ||
  (!tool('espeak-ng') && 'espeak-ng is not installed') ||
  (!tool('openssl', 'version') && 'openssl is not installed') ||
  (!tool('gnome-keyring-daemon') && 'gnome-keyring is not installed');

describe('settings, sign-in and Write with AI through corvocast-host', { skip: SKIP }, () => {
  let home;
  let service;
  let hub;
  let server;
  let browser;
  let relay;
  let page;
  let context;
  let errors;
  const dataDir = () => join(home, 'data');
  const modelFiles = () => (existsSync(join(dataDir(), MODEL_DIR)) ? readdirSync(join(dataDir(), MODEL_DIR)) : []);
  const settingsDialog = () => page.getByRole('dialog', { name: sv['set.title'] });
  const storage = () => settingsDialog().locator('#set-storage').locator('..');
  const modelsRow = () => settingsDialog().locator('.set-row', { hasText: sv['storage.models'] });

  before(async () => {
    home = mkdtempSync(join(tmpdir(), 'corvo-text-e2e-'));
    for (const d of ['data', 'config', 'runtime']) mkdirSync(join(home, d), { recursive: true, mode: 0o700 });
    service = await startService();
    // The download stops half-way until the test has seen its progress.
    hub = await startModelHub(MODEL, { holdAfter: Math.floor(statSync(MODEL).size / 2) });
    server = await serve(buildPage());
    browser = await launch();
    const take = join(home, 'Avsnitt om ljud.wav');
    execFileSync('espeak-ng', ['-v', 'sv', '-s', '150', '-w', take,
      'Välkommen tillbaka till podden. I dag pratar vi om att spela in hemma, om tysta rum och om mikrofoner.']);
    relay = new HostRelay([join(RIG, 'with-keyring.sh'), HOST], {
      env: {
        XDG_DATA_HOME: dataDir(),
        XDG_CONFIG_HOME: join(home, 'config'),
        PULSE_SERVER: 'unix:/nonexistent',
        CORVOCAST_MODEL_HUB: hub.url,
        LANGUAGE: 'sv_SE',
        LANG: 'sv_SE.UTF-8',
        ...service.hostEnv(join(home, 'browser.log')),
      },
      // Shows are not part of this flow; without one the take is transcribed in the page's language.
      fallbacks: { ch_list_shows: [] },
    });
    relay.start();
    ({ page, context, errors } = await openPage(browser, server.url, { host: relay, locale: 'sv-SE', services: { dialog_open: { value: take } } }));
    await page.getByRole('button', { name: sv['act.openFile'] }).click();
    await page.getByRole('heading', { level: 1, name: 'Avsnitt om ljud' }).waitFor();
  });

  after(async () => {
    await context?.close();
    await relay?.stop();
    if (relay?.stderr) process.stderr.write(relay.stderr);
    await browser?.close();
    server?.close();
    await hub?.close();
    await service?.stop();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  test('before the download the Storage group holds no speech model and offers no removal', async () => {
    await page.getByRole('button', { name: sv['set.title'] }).click();
    await settingsDialog().locator('#set-storage').waitFor();
    assert.equal(await modelsRow().locator('.set-label').textContent(), `${sv['storage.models']} · 0 KB`);
    assert.equal(await modelsRow().getByRole('button').count(), 0);
    await page.keyboard.press('Escape');
    await settingsDialog().waitFor({ state: 'detached' });
    assert.deepEqual(modelFiles(), []);
  });

  test('sign-in through the stand-in browser: the sheet shows the account and Write with AI becomes usable', async () => {
    const write = page.locator('.episode-text .card-head button');
    assert.equal(await write.isDisabled(), true);
    await page.getByRole('button', { name: sv['pub.hintSignIn'] }).click();
    const sheet = page.getByRole('dialog', { name: 'Corvo Hub' });
    await sheet.getByRole('button', { name: sv['gate.login'] }).click();
    await sheet.getByText('Ada Host').waitFor();
    await sheet.getByText('ada@example.org').waitFor();
    assert.equal(await sheet.getByRole('alert').count(), 0);
    await sheet.getByRole('button', { name: sv['set.close'] }).click();
    await sheet.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'AH' }).waitFor();
    // The code was exchanged once and the account read with the access token.
    assert.equal((await service.requests('/oauth/token')).length, 1);
    assert.ok((await service.requests('/api/integrations/apps/v1/me')).length >= 1);
    await page.waitForFunction(() => !document.querySelector('.episode-text .card-head button').disabled);
  });

  test('Write with AI downloads the speech model with progress, transcribes the take, and shows the service refusing it as too short', async () => {
    // The model's words mean nothing and are few; the service is set to find any transcript too short.
    await service.configure({ minTranscript: 100_000 });
    const write = page.locator('.episode-text .card-head button');
    await page.getByRole('textbox', { name: sv['ep.title'] }).fill('');
    await write.click();
    // The download shows a determinate bar at the reported percentage.
    const bar = page.locator('.ai-note [role=progressbar][aria-valuenow]');
    await bar.waitFor();
    await page.getByText(sv['ai.downloadingNote']).waitFor();
    const pct = Number(await bar.getAttribute('aria-valuenow'));
    assert.ok(pct >= 0 && pct <= 100, String(pct));
    hub.release();
    // The run ends: the note goes away.
    await page.locator('.ai-note').waitFor({ state: 'detached' });

    const progress = relay.events.filter((e) => e.event === 'stt-progress').map((e) => e.payload);
    const downloads = progress.filter((p) => p.stage === 'downloading');
    assert.ok(downloads.length >= 2, JSON.stringify(progress));
    assert.equal(downloads.at(-1).frac, 1);
    assert.ok(progress.some((p) => p.stage === 'transcribing'), JSON.stringify(progress));
    assert.ok(modelFiles().includes('ggml-model-q5_0.bin'), String(modelFiles()));
    assert.equal(hub.requests.filter((r) => r.startsWith('GET /cdn/')).length, 1);

    // The service refused the transcript as too short, and the card says so.
    assert.deepEqual(await page.locator('.episode-text .note.warning[role=alert]').allTextContents(), [sv['chErr.shortTranscript']]);
    const words = readFileSync(join(home, TRANSCRIPT), 'utf8').trim();
    assert.notEqual(words, '');
    // The transcript went to the service as the file holds it, with no working title.
    const asked = await service.requests(METADATA);
    assert.equal(asked.length, 1);
    const sent = JSON.parse(asked[0].body);
    assert.equal(sent.transcript.trim(), words, asked[0].body);
    assert.equal(sent.working_title, null, asked[0].body);
    assert.equal((await page.locator('.episode-text .card-head button').textContent()).trim(), sv['ai.write']);
  });

  test('the service writes the text: the first title becomes the title, all of them are suggestions', async () => {
    // The service now takes the transcript; the next run sends the same one without transcribing again.
    await service.configure({ minTranscript: 1 });
    const transcribed = relay.events.filter((e) => e.event === 'stt-progress').length;
    await page.locator('.episode-text .card-head button').click();
    const chips = page.getByRole('group', { name: sv['ep.suggestions'] }).getByRole('button');
    await chips.first().waitFor();
    assert.deepEqual(await page.locator('.episode-text .note.warning[role=alert]').allTextContents(), []);
    const asked = await service.requests(METADATA);
    assert.equal(asked.length, 2);
    assert.equal(asked[1].body, asked[0].body);
    assert.equal(relay.events.filter((e) => e.event === 'stt-progress').length, transcribed);
    assert.deepEqual(readdirSync(home).filter((n) => n.includes('transkript')), [TRANSCRIPT]);

    // The stand-in's titles for a text with no working title.
    const title = page.getByRole('textbox', { name: sv['ep.title'] });
    assert.equal(await title.inputValue(), 'Avsnittet: samtalet');
    assert.deepEqual(await chips.allTextContents(), ['Avsnittet: samtalet', 'Avsnittet i korthet']);
    assert.equal(await chips.first().getAttribute('aria-pressed'), 'true');
    await chips.nth(1).click();
    assert.equal(await page.getByRole('textbox', { name: sv['ep.title'] }).inputValue(), await chips.nth(1).textContent());
    assert.match(await page.getByRole('textbox', { name: sv['ep.desc'] }).inputValue(), /^Ett avsnitt om .+\.$/);
    assert.equal(await page.getByRole('textbox', { name: sv['ep.notes'] }).inputValue(), '- Inledning\n- Samtal\n- Avslutning');
    assert.equal((await page.locator('.episode-text .card-head button').textContent()).trim(), sv['ai.again']);
  });

  test('the Storage group shows the model and removes it in two presses', async () => {
    await page.getByRole('button', { name: sv['set.title'] }).click();
    await settingsDialog().locator('#set-storage').waitFor();
    // The backend's own sizes in the dialog: the model (several MiB) in whole MB, no recordings as 0 KB, and the free
    // space, which moves as the machine works, in GB with a decimal comma.
    const info = (await relay.call({ cmd: 'storage_info', args: {} })).value;
    const stored = info.transcriptionModelsBytes;
    assert.ok(stored >= hub.size && hub.size >= 2 * MB, `${stored} bytes stored, ${hub.size} served`);
    await page.waitForFunction((label) => [...document.querySelectorAll('.settings .set-label')].some((e) => e.textContent === label),
      `${sv['storage.models']} · ${Math.round(stored / MB)} MB`);
    assert.equal(info.recordingsBytes, 0);
    assert.equal(await settingsDialog().locator('.set-row', { hasText: sv['storage.recordings'] }).locator('.set-label').textContent(),
      `${sv['storage.recordings']} · 0 KB`);
    const heading = await settingsDialog().locator('#set-storage').textContent();
    if (info.freeBytes >= 2 * GB) {
      const free = heading.match(/^Lagring · (\d+),(\d) GB ledigt$/);
      assert.ok(free, heading);
      const shown = Number(`${free[1]}.${free[2]}`);
      assert.ok(Math.abs(shown - info.freeBytes / GB) <= Math.max(0.5, 0.05 * shown), `${heading} / ${info.freeBytes} bytes`);
    }
    const remove = modelsRow().getByRole('button');
    assert.equal(await remove.textContent(), sv['storage.clear']);
    await remove.click();
    assert.equal(await remove.textContent(), sv['storage.confirm']);
    assert.ok(modelFiles().includes('ggml-model-q5_0.bin'));
    await remove.click();
    await page.waitForFunction((label) => [...document.querySelectorAll('.settings .set-label')].some((e) => e.textContent === label),
      `${sv['storage.models']} · 0 KB`);
    assert.equal(await modelsRow().getByRole('button').count(), 0);
    assert.equal(modelFiles().filter((n) => n.startsWith('ggml')).length, 0, String(modelFiles()));
    const status = await relay.call({ cmd: 'stt_status', args: { lang: 'sv' } });
    assert.equal(status.value.cached, false);
    // No failure in the page's error alert.
    assert.equal(await page.locator('.main > .alert.error').count(), 0);
    await page.keyboard.press('Escape');
    // A frame and a task on the page's own clock: whatever Escape set going has run by then.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    assert.deepEqual(errors.filter((e) => !/Failed to load resource/.test(e)), []);
  });
});
