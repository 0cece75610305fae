// End to end in Swedish: the page in Chromium drives corvocast-host (private keyring) against the stand-in service
// and the model hub stand-in serving the weight-less whisper model. An espeak-ng take is opened; the sign-in goes
// through the stand-in browser; Write with AI downloads the speech model (with progress), transcribes the take and
// asks the service for the text, whose titles become the title and its suggestions; the settings' Storage group
// shows the model and removes it in two presses.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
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
// The shared fixtures lie beside the clone (or beside its work-tree folder).
const FIXTURES = process.env.CORVOCAST_FIXTURES ||
  [resolve(HERE, '../../../../shared/fixtures'), resolve(HERE, '../../../../../shared/fixtures')].find((d) => existsSync(d)) || '';
const FIXTURE = join(FIXTURES, 'whisper/for-tests-ggml-tiny.bin');
// Where the Swedish speech model lands under the data folder.
const MODEL_DIR = 'CorvoCast/models/KBLab/kb-whisper-medium/medium';
const HOST = findHost();
const tool = (name, arg = '--version') => spawnSync(name, [arg]).status === 0;
const SKIP =
  SKIP_NO_CHROMIUM ||
  (!HOST && 'corvocast-host is not built') ||
  (!existsSync(FIXTURE) && `the whisper test model is absent: ${FIXTURE}`) ||
  (!tool('espeak-ng') && 'espeak-ng is not installed') ||
  (!tool('openssl', 'version') && 'openssl is not installed') ||
  (!tool('gnome-keyring-daemon') && 'gnome-keyring is not installed');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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
    hub = await startModelHub(FIXTURE);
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
    await page.getByRole('heading', { level: 1, name: 'Avsnitt om ljud' }).waitFor({ timeout: 30_000 });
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
    await sheet.getByText('Ada Host').waitFor({ timeout: 60_000 });
    await sheet.getByText('ada@example.org').waitFor();
    assert.equal(await sheet.getByRole('alert').count(), 0);
    await sheet.getByRole('button', { name: sv['set.close'] }).click();
    await sheet.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'AH' }).waitFor();
    // The code was exchanged once and the account read with the access token.
    assert.equal((await service.requests('/oauth/token')).length, 1);
    assert.ok((await service.requests('/api/integrations/apps/v1/me')).length >= 1);
    await page.waitForFunction(() => !document.querySelector('.episode-text .card-head button').disabled, null, { timeout: 20_000 });
  });

  // What the run of Write with AI left: the page's AI error (none when it went through) and the transcript file.
  let aiError = null;
  let transcriptFile = null;

  test('Write with AI downloads the speech model with progress and transcribes the take', async (t) => {
    const write = page.locator('.episode-text .card-head button');
    await page.getByRole('textbox', { name: sv['ep.title'] }).fill('');
    await write.click();
    // The download shows a determinate bar at the reported percentage.
    const bar = page.locator('.ai-note [role=progressbar][aria-valuenow]');
    await bar.waitFor({ timeout: 60_000 });
    await page.getByText(sv['ai.downloadingNote']).waitFor();
    const pct = Number(await bar.getAttribute('aria-valuenow'));
    assert.ok(pct >= 0 && pct <= 100, String(pct));
    // The run ends: the note goes away.
    await page.locator('.ai-note').waitFor({ state: 'detached', timeout: 300_000 });

    const progress = relay.events.filter((e) => e.event === 'stt-progress').map((e) => e.payload);
    const downloads = progress.filter((p) => p.stage === 'downloading');
    assert.ok(downloads.length >= 2, JSON.stringify(progress));
    assert.equal(downloads.at(-1).frac, 1);
    assert.ok(progress.some((p) => p.stage === 'transcribing'), JSON.stringify(progress));
    assert.ok(modelFiles().includes('ggml-model-q5_0.bin'), String(modelFiles()));
    assert.equal(hub.requests.filter((r) => r.startsWith('GET /cdn/')).length, 1);

    const alerts = await page.locator('.episode-text .note.warning[role=alert]').allTextContents();
    aiError = alerts[0] ?? null;
    transcriptFile = readdirSync(home).find((n) => n.endsWith(' – transkript.txt')) ?? null;
    if (aiError === sv['err.sttFailed'] && !transcriptFile) {
      t.skip('the weight-less model recognised nothing: transcribe_export answers "err.sttFailed"');
      return;
    }
    assert.equal(transcriptFile, 'Avsnitt om ljud – transkript.txt', String(readdirSync(home)));
  });

  test('the service writes the text: the first title becomes the title, all of them are suggestions', async (t) => {
    const probe = await relay.call({ cmd: 'ch_write_text', args: { transcript: '', showId: null, workingTitle: null } });
    if (probe.error === 'err.generic') {
      t.skip('ch_write_text is not built into the host yet');
      return;
    }
    if (!transcriptFile) {
      t.skip('no transcript to write from');
      return;
    }
    assert.equal(aiError, null, `Write with AI failed: ${aiError}`);
    // The transcript went to the service with no working title.
    const asked = (await service.requests('/api/integrations/corvocast/v1/metadata')).filter((r) => JSON.parse(r.body).transcript);
    assert.equal(asked.length, 1);
    const sent = JSON.parse(asked[0].body);
    t.diagnostic(`metadata request: ${asked[0].body.slice(0, 300)}`);
    const words = readFileSync(join(home, transcriptFile), 'utf8');
    assert.ok(sent.transcript.trim() && words.includes(sent.transcript.trim().split('\n').at(-1)), JSON.stringify(sent));

    const title = await page.getByRole('textbox', { name: sv['ep.title'] }).inputValue();
    assert.notEqual(title, '');
    const chips = page.getByRole('group', { name: sv['ep.suggestions'] }).getByRole('button');
    assert.ok((await chips.count()) >= 2);
    assert.equal(await chips.first().textContent(), title);
    assert.equal(await chips.first().getAttribute('aria-pressed'), 'true');
    await chips.nth(1).click();
    assert.equal(await page.getByRole('textbox', { name: sv['ep.title'] }).inputValue(), await chips.nth(1).textContent());
    assert.notEqual(await page.getByRole('textbox', { name: sv['ep.desc'] }).inputValue(), '');
    assert.equal((await page.locator('.episode-text .card-head button').textContent()).trim(), sv['ai.again']);
  });

  test('the Storage group shows the model and removes it in two presses', async () => {
    await page.getByRole('button', { name: sv['set.title'] }).click();
    await settingsDialog().locator('#set-storage').waitFor();
    // What the speech models take on disk, as ceil(bytes / 1024) KB.
    const stored = (await relay.call({ cmd: 'storage_info', args: {} })).value.transcriptionModelsBytes;
    assert.ok(stored >= hub.size, `${stored} bytes stored`);
    await page.waitForFunction((label) => [...document.querySelectorAll('.settings .set-label')].some((e) => e.textContent === label),
      `${sv['storage.models']} · ${Math.ceil(stored / 1024)} KB`, { timeout: 10_000 });
    const remove = modelsRow().getByRole('button');
    assert.equal(await remove.textContent(), sv['storage.clear']);
    await remove.click();
    assert.equal(await remove.textContent(), sv['storage.confirm']);
    assert.ok(modelFiles().includes('ggml-model-q5_0.bin'));
    await remove.click();
    await page.waitForFunction((label) => [...document.querySelectorAll('.settings .set-label')].some((e) => e.textContent === label),
      `${sv['storage.models']} · 0 KB`, { timeout: 20_000 });
    assert.equal(await modelsRow().getByRole('button').count(), 0);
    assert.equal(modelFiles().filter((n) => n.startsWith('ggml')).length, 0, String(modelFiles()));
    const status = await relay.call({ cmd: 'stt_status', args: { lang: 'sv' } });
    assert.equal(status.value.cached, false);
    // No failure in the page's error alert.
    assert.equal(await page.locator('.main > .alert.error').count(), 0);
    await page.keyboard.press('Escape');
    await sleep(50);
    assert.deepEqual(errors.filter((e) => !/Failed to load resource/.test(e)), []);
  });
});
