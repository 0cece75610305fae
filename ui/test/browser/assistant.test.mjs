// The assistant tool executor against the scripted fake: the harness emits "mcp-call" as the assistant server does
// and reads the page's mcp_reply. Revision, the trim table, undo and redo, the edit rule, the publish approval in
// the window and in the chat, import_audio's own refusals, and the content hash against node's crypto.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { calls, emit, holdClock, openPage, relayTool, release, setAnswer, settled, waitForCall } from '../harness/browser.mjs';
import { WAVEFORM } from '../harness/fake-defaults.mjs';
import { browserSuite, SKIP_NO_CHROMIUM } from '../harness/suite.mjs';
import { englishText } from '../../src/i18n/index.js';
import { a11yFaults } from '../harness/a11y.mjs';

const env = browserSuite();
const OUT = process.env.CORVOCAST_ARTIFACTS || join(tmpdir(), 'corvocast-ui-screens');
const FILE = '/home/host/Talk.wav';
const SIGNED_IN = { signedIn: true, offline: false, name: 'Ada Lind', email: 'ada@example.org', workspace: { id: 'w1', name: 'W' }, workspaces: [] };
const SHOWS = [
  { id: 's1', title: 'Kvällspodden', language: 'sv', nextEpisodeNumber: 12, currentSeason: 0 },
  { id: 's2', title: 'Morning <b>Show</b>', language: 'en', nextEpisodeNumber: 3, currentSeason: 2 },
];
const RANGE = 'start and end are seconds within 0–20.0, with end at least 1 s after start.';
const CHAT_OFF = "Approval in the chat is off (CorvoCast → Settings → AI). She approves in CorvoCast's window instead.";
const T0 = new Date('2026-12-13T10:00:00Z'); // the page's clock where a case holds it

const tool = relayTool;
const exactly = (text) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
// Waits until the question names this title and this show, each in an element of its own.
async function asks(dialog, title, show) {
  await dialog.locator('.approval-title').filter({ hasText: exactly(title) }).waitFor();
  await dialog.locator('.approval-show').filter({ hasText: exactly(show) }).waitFor();
}
const revision = async (page) => (await tool(page, 'get_episode')).result.revision;
const published = async (page) => (await calls(page)).filter((c) => c.name === 'ch_publish_episode');

async function openFile(options = {}) {
  const opened = await openPage(env.browser, env.url, options);
  const { page } = opened;
  await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
  await emit(page, 'open-file', FILE);
  await page.getByRole('slider', { name: 'End' }).waitFor();
  return opened;
}

const signedIn = (extra = {}) => ({ answers: { ch_account: { value: SIGNED_IN }, ch_refresh_if_due: { value: SIGNED_IN }, ch_list_shows: { value: SHOWS }, ...extra } });

describe('assistant tools against the fake', { skip: SKIP_NO_CHROMIUM }, () => {
  test('the revision is 1 at first and rises by exactly one per change, the host\'s own typing included', async () => {
    const { page, context, errors } = await openPage(env.browser, env.url, { answers: { ch_account: { value: SIGNED_IN }, ch_list_shows: { hold: true } } });
    await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
    assert.equal(await revision(page), 1);
    await waitForCall(page, 'ch_list_shows');
    await release(page, 'ch_list_shows', { value: SHOWS });
    await page.getByRole('button', { name: 'Kvällspodden' }).waitFor();
    assert.equal(await revision(page), 2, 'the shows arriving select a show');
    await emit(page, 'open-file', FILE);
    await page.getByRole('slider', { name: 'End' }).waitFor();
    const opened = await revision(page);
    await page.getByRole('textbox', { name: 'Title' }).press('End');
    await page.getByRole('textbox', { name: 'Title' }).press('x');
    assert.equal(await revision(page), opened + 1);
    assert.equal((await tool(page, 'set_sound', { level: 'strong' })).ok, true);
    assert.equal(await revision(page), opened + 2);
    assert.deepEqual(await tool(page, 'set_sound', { level: 'strong', expected_revision: opened }), {
      ok: false,
      result: `The episode changed since revision ${opened} (she is editing too). Call get_episode and try again.`,
    });
    assert.deepEqual(await tool(page, 'set_sound', { level: 'light', expected_revision: opened + 2 }), {
      ok: true,
      result: { changed: true, note: 'Shows in CorvoCast now; undo takes it back.' },
    });
    assert.equal(await revision(page), opened + 3);
    await tool(page, 'undo');
    assert.equal(await revision(page), opened + 4);
    assert.deepEqual(await tool(page, 'get_transcript', {}), { ok: true, result: { language: 'sv', transcript: 'Talare 1: Hej och välkommen.' } });
    assert.equal(await revision(page), opened + 4, 'a transcript is no snapshot change');
    assert.deepEqual(await tool(page, 'teleport'), { ok: false, result: 'Unknown tool teleport.' });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('set_trim: the waveform first, then the table of starts and ends', async () => {
    const { page, context } = await openPage(env.browser, env.url, { answers: { waveform_data: { hold: true } } });
    await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
    await emit(page, 'open-file', FILE);
    await waitForCall(page, 'waveform_data');
    assert.deepEqual(await tool(page, 'set_trim', { start: 1, end: 5 }), { ok: false, result: "The take's waveform hasn't loaded yet. Try again in a moment." });
    await release(page, 'waveform_data', { value: WAVEFORM });
    await page.getByRole('slider', { name: 'End' }).waitFor();
    const cases = [
      [{ start: 0, end: 0.5 }, RANGE],
      [{ start: null, end: 5 }, RANGE],
      [{ start: -0.1, end: 5 }, RANGE],
      [{ start: 2, end: 20.02 }, RANGE],
      [{ start: 2, end: 2.99 }, RANGE],
      [{ start: '1', end: 5 }, RANGE],
      [{ start: 0, end: 20.005 }, { start: 0, end: 20 }],
      [{ start: 2.345, end: 3.345 }, { start: 2.35, end: 3.35 }],
      [{ start: null, end: null }, { start: 0, end: 20 }],
    ];
    for (const [args, want] of cases) {
      const answer = await tool(page, 'set_trim', args);
      if (typeof want === 'string') {
        assert.deepEqual(answer, { ok: false, result: want }, JSON.stringify(args));
      } else {
        assert.equal(answer.ok, true, JSON.stringify(args));
        assert.deepEqual((await tool(page, 'get_episode')).result.trim, want, JSON.stringify(args));
      }
    }
    assert.equal(await page.getByRole('slider', { name: 'End' }).getAttribute('aria-valuenow'), '20');
    await context.close();
  });

  test('undo and redo: a level comes back and goes again, then nothing to redo; 51 edits keep 50', async () => {
    const { page, context } = await openFile();
    const before = (await tool(page, 'get_episode')).result.sound.level;
    await tool(page, 'set_sound', { level: 'strong' });
    assert.deepEqual(await tool(page, 'undo'), { ok: true, result: { undone: true } });
    assert.equal((await tool(page, 'get_episode')).result.sound.level, before);
    assert.deepEqual(await tool(page, 'redo'), { ok: true, result: { redone: true } });
    assert.equal((await tool(page, 'get_episode')).result.sound.level, 'strong');
    assert.deepEqual(await tool(page, 'redo'), { ok: false, result: 'Nothing to redo.' });

    assert.deepEqual(await tool(page, 'set_episode_text', { episode_number: 7.5 }), {
      ok: false,
      result: 'Pass at least one of title, description, show_notes, episode_number, season.',
    });
    for (let i = 1; i <= 51; i += 1) assert.equal((await tool(page, 'set_episode_text', { title: `Take ${i}` })).ok, true);
    let undone = 0;
    while ((await tool(page, 'undo')).ok) undone += 1;
    assert.equal(undone, 50);
    // 50 steps back from the 51st edit is the first one: the step before it was dropped.
    assert.equal((await tool(page, 'get_episode')).result.title, 'Take 1');
    assert.equal(await page.getByRole('textbox', { name: 'Title' }).inputValue(), 'Take 1');
    assert.deepEqual(await tool(page, 'undo'), { ok: false, result: 'Nothing to undo.' });

    await tool(page, 'set_episode_text', { show_notes: 'Links <script>alert(1)</script>', season: null, episode_number: 4 });
    const record = (await tool(page, 'get_episode')).result;
    assert.deepEqual([record.show_notes, record.season, record.episode_number], ['Links <script>alert(1)</script>', null, 4]);
    assert.equal(await page.getByRole('textbox', { name: 'Show notes' }).inputValue(), 'Links <script>alert(1)</script>');
    assert.equal(await page.locator('script:not([src])').count(), 0);
    assert.deepEqual(await tool(page, 'new_episode'), { ok: true, result: { phase: 'record_screen', note: 'She records herself; AI never starts a recording.' } });
    assert.deepEqual(await tool(page, 'undo'), { ok: false, result: 'Nothing to undo.' });
    assert.deepEqual(await tool(page, 'set_sound', { level: 'strong' }), { ok: false, result: 'No episode is open. Record one, or open a file with import_audio.' });
    await context.close();
  });

  test('import_audio: the page\'s own refusals, then the file opens', async () => {
    const { page, context } = await openPage(env.browser, env.url);
    await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
    const outside = 'Give an absolute path inside her home folder.';
    const cases = [
      ['/home/hostess/Talk.wav', outside],
      ['/home/ho/Talk.wav', outside],
      ['Talk.wav', outside],
      ['/home/host/../alice/Talk.wav', outside],
      [42, outside],
      ['/home/host/notes.txt', "That audio format isn't supported."],
    ];
    for (const [path, want] of cases) assert.deepEqual(await tool(page, 'import_audio', { path }), { ok: false, result: want }, String(path));
    assert.deepEqual(await tool(page, 'import_audio', { path: FILE }), { ok: true, result: { opened: FILE, note: 'Call get_episode once the waveform has loaded.' } });
    await page.getByRole('slider', { name: 'End' }).waitFor();
    const take = (await tool(page, 'get_episode')).result.take;
    assert.deepEqual(take, { path: FILE, duration_seconds: 20, kind: 'solo', recorded_here: false });
    await context.close();
  });

  test('publish: preview, an edit, the old hash refused; Approve then confirm publishes once', async () => {
    const { page, context, errors } = await openFile(signedIn({ ch_publish_episode: { hold: true } }));
    await page.getByRole('button', { name: 'Kvällspodden' }).waitFor();
    await page.getByRole('textbox', { name: 'Title' }).fill('  Avsnitt <i>ett</i>  ');
    const asked = await tool(page, 'publish_to_corvo', { mode: 'publish' });
    assert.equal(asked.ok, true);
    assert.equal(asked.result.status, 'needs_confirmation');
    assert.match(asked.result.content_hash, /^[0-9a-f]{64}$/);
    assert.deepEqual(asked.result.preview, {
      action: 'publish now',
      show: 'Kvällspodden',
      title: '  Avsnitt <i>ett</i>  ',
      description: '',
      episode_number: '12',
      season: null,
      length_seconds: 20,
      sound: 'auto',
    });
    const dialog = page.getByRole('alertdialog', { name: 'AI wants to publish the episode' });
    await asks(dialog, 'Avsnitt <i>ett</i>', 'Kvällspodden');
    assert.equal(await dialog.locator('i').count(), 0, 'the title is text, not markup');
    mkdirSync(OUT, { recursive: true });
    await page.screenshot({ path: join(OUT, 'approval-publish-en.png') });
    assert.deepEqual(await a11yFaults(page), []);

    // The host edits the description after the preview: the assistant's old hash no longer holds.
    await page.getByRole('textbox', { name: 'Description' }).fill('New words.');
    assert.deepEqual(await tool(page, 'publish_to_corvo', { mode: 'publish', confirmed: true, content_hash: asked.result.content_hash }), {
      ok: false,
      result: 'The episode changed since the preview. Call publish_to_corvo again without confirmed for a new preview.',
    });
    const again = await tool(page, 'publish_to_corvo', { mode: 'publish' });
    assert.notEqual(again.result.content_hash, asked.result.content_hash);
    await dialog.getByRole('button', { name: 'Publish' }).click();
    await dialog.waitFor({ state: 'detached' });
    await waitForCall(page, 'ch_publish_episode');
    const confirmed = tool(page, 'publish_to_corvo', { mode: 'publish', confirmed: true, content_hash: again.result.content_hash });
    // The page has taken the confirmation (it waits for the running upload) before the upload ends.
    await settled(page);
    await release(page, 'ch_publish_episode', { value: { id: 'e1', slug: 'e1', studioUrl: 'https://studio.example/e1' } });
    assert.deepEqual(await confirmed, { ok: true, result: { status: 'done', approved_in: 'CorvoCast', studio_url: 'https://studio.example/e1' } });
    // Asked once more with the same hash: the same job's outcome, no second upload.
    assert.equal((await tool(page, 'publish_to_corvo', { mode: 'publish', confirmed: true, content_hash: again.result.content_hash })).result.approved_in, 'CorvoCast');
    const uploads = await published(page);
    assert.equal(uploads.length, 1);
    assert.equal(uploads[0].args.req.publish, true);
    assert.equal(uploads[0].args.req.description, '<p>New words.</p>');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('publish: declined in the window; chat approval off refuses without a click; on, the chat approves', async () => {
    const { page, context } = await openFile(signedIn());
    await page.getByRole('button', { name: 'Kvällspodden' }).waitFor();
    const asked = await tool(page, 'publish_to_corvo', { mode: 'draft' });
    const dialog = page.getByRole('alertdialog', { name: 'AI wants to upload the episode as a draft' });
    await dialog.getByRole('button', { name: 'Decline' }).click();
    await dialog.waitFor({ state: 'detached' });
    const confirm = { mode: 'draft', confirmed: true, content_hash: asked.result.content_hash };
    assert.deepEqual(await tool(page, 'publish_to_corvo', confirm), { ok: false, result: 'She declined it in CorvoCast.' });

    // Asked again (which forgets the decline) and left unanswered in the window: chat approval is off by default.
    await tool(page, 'publish_to_corvo', { mode: 'draft' });
    await dialog.waitFor();
    assert.deepEqual(await tool(page, 'publish_to_corvo', confirm), { ok: false, result: CHAT_OFF });
    await dialog.waitFor();
    assert.equal((await published(page)).length, 0);

    await setAnswer(page, 'mcp_status', { value: { enabled: true, chatApproval: true, running: true, url: '', error: null, helper: false, claudeCommand: '', canInstall: false } });
    assert.deepEqual(await tool(page, 'publish_to_corvo', confirm), { ok: true, result: { status: 'done', studio_url: 'https://studio.example/e1' } });
    await dialog.waitFor({ state: 'detached' });
    const uploads = await published(page);
    assert.equal(uploads.length, 1);
    assert.equal(uploads[0].args.req.publish, false);
    await context.close();
  });

  test('publish refusals, and the content hash is SHA-256 of the compact content text', async () => {
    const { page, context } = await openFile(signedIn());
    assert.deepEqual(await tool(page, 'publish_to_corvo', { mode: 'live' }), { ok: false, result: 'mode is publish or draft.' });
    await page.getByRole('button', { name: 'Kvällspodden' }).waitFor();
    await tool(page, 'set_show', { show_id: 's2' });
    assert.deepEqual(await tool(page, 'set_show', { show_id: 's9' }), { ok: false, result: 'No show with that id. get_episode lists her shows.' });
    await tool(page, 'set_episode_text', { title: 'Hej då ✓', description: 'Om "allt" & lite till', show_notes: 'Länkar', episode_number: 5, season: null });
    await tool(page, 'set_trim', { start: 1.25, end: 12.5 });
    await tool(page, 'set_sound', { level: 'light' });
    const asked = await tool(page, 'publish_to_corvo', { mode: 'draft' });
    const text =
      '{"kind":"draft","file":"/home/host/Talk.wav","trim":{"start":1.25,"end":12.5},"level":25,"title":"Hej då ✓",' +
      '"desc":"Om \\"allt\\" & lite till","notes":"Länkar","epNo":"5","season":"","show":"s2"}';
    assert.equal(asked.result.content_hash, createHash('sha256').update(text, 'utf8').digest('hex'));
    assert.equal(asked.result.preview.length_seconds, 11.3);
    assert.equal(asked.result.preview.show, 'Morning <b>Show</b>');
    await asks(page.getByRole('alertdialog'), 'Hej då ✓', 'Morning <b>Show</b>');
    await tool(page, 'set_episode_text', { title: '   ' });
    assert.deepEqual(await tool(page, 'publish_to_corvo', { mode: 'draft' }), { ok: false, result: 'The episode needs a title first (set_episode_text).' });
    await context.close();
  });

  test('signed out: the service refusals; export and check_audio', async () => {
    const { page, context } = await openFile({ answers: { mcp_check_audio: { value: { durationSeconds: 20, integratedLufs: -16 } } } });
    assert.deepEqual(await tool(page, 'publish_to_corvo', { mode: 'draft' }), { ok: false, result: 'Sign in to Corvo Hub to publish.' });
    assert.deepEqual(await tool(page, 'write_with_ai'), { ok: false, result: 'Sign in to Corvo Hub to publish.' });
    assert.deepEqual(await tool(page, 'check_audio', { which: 'export' }), { ok: false, result: 'Nothing has been saved yet. Call export first.' });
    assert.deepEqual(await tool(page, 'cancel'), { ok: false, result: 'Nothing is being saved or published.' });
    await setAnswer(page, 'enhance_audio', { hold: true });
    const first = tool(page, 'export');
    const [held] = await waitForCall(page, 'enhance_audio');
    await page.evaluate(([id]) => window.__fake.message(id, { progress: 41.6, stage: 'restoring', etaSecs: null }), [held.args.channel]);
    await page.getByText('Sound · 42 %').waitFor();
    assert.deepEqual(await tool(page, 'get_status'), { ok: true, result: { state: 'saving', progress: 42 } });
    assert.deepEqual(await tool(page, 'cancel'), { ok: true, result: { cancelled: true } });
    await waitForCall(page, 'cancel_job');
    await release(page, 'enhance_audio', { error: 'err.cancelled' });
    assert.deepEqual(await first, { ok: false, result: englishText('err.cancelled') });
    await setAnswer(page, 'enhance_audio', { value: { outputPath: '/home/host/Documents/CorvoCast/episode.m4a' } });
    assert.deepEqual(await tool(page, 'export'), { ok: true, result: { files: ['/home/host/Documents/CorvoCast/episode.m4a'] } });
    const checked = await tool(page, 'check_audio', { which: 'export' });
    assert.deepEqual(checked.result, {
      path: '/home/host/Documents/CorvoCast/episode.m4a',
      durationSeconds: 20,
      integratedLufs: -16,
      note: 'Podcasts usually sit at -16 LUFS (stereo) or -19 LUFS (mono) with true peak below -1 dBTP.',
    });
    assert.equal((await tool(page, 'get_episode')).result.phase, 'done');
    await setAnswer(page, 'mcp_check_audio', { error: 'err.badAudio' });
    assert.deepEqual(await tool(page, 'check_audio', {}), { ok: false, result: "That doesn't seem to be a readable audio file." });
    await context.close();
  });
  test('the approval is the topmost modal layer: alone, over Settings, over the account sheet', async () => {
    const cases = [
      { name: 'alone', menu: null, beneath: null },
      { name: 'over Settings', menu: 'settings', beneath: 'Settings' },
      { name: 'over the account sheet', menu: 'account', beneath: 'Corvo Hub' },
    ];
    for (const c of cases) {
      const { page, context, errors } = await openFile({ ...signedIn(), clock: { time: T0 } });
      await page.getByRole('button', { name: 'Kvällspodden' }).waitFor();
      await page.getByRole('textbox', { name: 'Title' }).fill('Ett');
      // No frame of the page passes from here on: each layer has the focus as it shows, before it is drawn, so a
      // key pressed at that moment cannot reach the layer beneath.
      await holdClock(page);
      if (c.menu) {
        await emit(page, 'menu', c.menu);
        await page.getByRole('dialog', { name: c.beneath }).waitFor();
      }
      const asked = await tool(page, 'publish_to_corvo', { mode: 'publish' });
      const dialog = page.getByRole('alertdialog', { name: 'AI wants to publish the episode' });
      await dialog.waitFor();
      const focus = () =>
        page.evaluate(() => {
          const el = document.activeElement;
          return { text: el ? el.textContent.trim() : null, approval: !!(el && el.closest('[role=alertdialog]')), layer: !!(el && el.closest('[role=dialog]')) };
        });
      assert.deepEqual(await focus(), { text: 'Decline', approval: true, layer: false }, c.name);
      const walk = [];
      for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
        await page.keyboard.press(key);
        walk.push((await focus()).approval);
      }
      assert.deepEqual(walk, [true, true, true, true, true, true], `${c.name}: Tab stays in the question`);
      // Escape answers the question (declined); the layer beneath stays open and has the focus back.
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      if (c.beneath) {
        assert.equal(await page.getByRole('dialog', { name: c.beneath }).count(), 1, `${c.name}: the layer beneath is still open`);
        assert.equal((await focus()).layer, true, `${c.name}: focus is back in the layer beneath`);
        await page.keyboard.press('Escape');
        await page.getByRole('dialog', { name: c.beneath }).waitFor({ state: 'detached' });
      }
      const confirm = { mode: 'publish', confirmed: true, content_hash: asked.result.content_hash };
      assert.deepEqual(await tool(page, 'publish_to_corvo', confirm), { ok: false, result: 'She declined it in CorvoCast.' }, c.name);
      assert.equal((await published(page)).length, 0);
      assert.deepEqual(errors, []);
      await context.close();
    }
  });
  test('what the question shows is what is sent: an edit withdraws it, the running job cannot be edited, a repeated chat confirm sends once', async () => {
    const { page, context, errors } = await openFile(signedIn({ ch_publish_episode: { hold: true } }));
    await page.getByRole('button', { name: 'Kvällspodden' }).waitFor();
    await tool(page, 'set_episode_text', { title: 'Ett' });
    await tool(page, 'publish_to_corvo', { mode: 'publish' });
    const dialog = page.getByRole('alertdialog', { name: 'AI wants to publish the episode' });
    await asks(dialog, 'Ett', 'Kvällspodden');
    // The assistant edits after its preview: the question is withdrawn at once.
    await tool(page, 'set_show', { show_id: 's2' });
    await dialog.waitFor({ state: 'detached' });
    await tool(page, 'set_episode_text', { title: 'Två' });
    await tool(page, 'publish_to_corvo', { mode: 'publish' });
    await asks(dialog, 'Två', 'Morning <b>Show</b>');
    await dialog.getByRole('button', { name: 'Publish' }).click();
    await waitForCall(page, 'ch_publish_episode');
    // While the approved job runs nothing that it publishes can change.
    const running = 'An episode is being saved or published. Wait until it has finished, or call cancel.';
    for (const name of ['undo', 'undo', 'redo']) assert.deepEqual(await tool(page, name), { ok: false, result: running }, name);
    assert.equal((await tool(page, 'set_episode_text', { title: 'Tre' })).ok, false);
    await release(page, 'ch_publish_episode', { value: { id: 'e1', slug: 'e1', studioUrl: 'https://studio.example/e1' } });
    await page.getByRole('heading', { level: 1, name: 'Published' }).waitFor();
    let uploads = await published(page);
    assert.equal(uploads.length, 1);
    assert.equal(uploads[0].args.req.title, 'Två');
    assert.equal(uploads[0].args.req.showId, 's2');

    // Approved in the chat and confirmed twice: one upload, the same answer twice.
    await setAnswer(page, 'mcp_status', { value: { enabled: true, chatApproval: true, running: true, url: '', error: null, helper: false, claudeCommand: '', canInstall: false } });
    await setAnswer(page, 'ch_publish_episode', { value: { id: 'e2', slug: 'e2', studioUrl: 'https://studio.example/e2' } });
    await tool(page, 'set_episode_text', { title: 'Fyra' });
    const asked = await tool(page, 'publish_to_corvo', { mode: 'draft' });
    const confirm = { mode: 'draft', confirmed: true, content_hash: asked.result.content_hash };
    const first = await tool(page, 'publish_to_corvo', confirm);
    assert.deepEqual(first, { ok: true, result: { status: 'done', studio_url: 'https://studio.example/e2' } });
    assert.deepEqual(await tool(page, 'publish_to_corvo', confirm), first);
    uploads = await published(page);
    assert.equal(uploads.length, 2);
    assert.equal(uploads[1].args.req.title, 'Fyra');
    assert.deepEqual(errors, []);
    await context.close();
  });

});
