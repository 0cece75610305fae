// The episode text card against the scripted fake: Write with AI through transcription (with a model download)
// and the service, cancelling each stage, the transcript going stale with the trim, and what publishing sends.
// Text from the service and transcripts is shown as text.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, emit, openPage, release, setAnswer, settled, waitForCall } from '../harness/browser.mjs';
import { browserSuite, SKIP_NO_CHROMIUM } from '../harness/suite.mjs';

const env = browserSuite();
const FILE = '/home/host/Samtal om ljud.wav';
const argsOf = async (page, name) => (await calls(page)).filter((c) => c.name === name).map((c) => c.args);
const count = async (page, name) => (await argsOf(page, name)).length;

const W1 = { id: 'w1', slug: 'one', name: 'Lind Media', role: 'owner', canPodcast: true };
const SIGNED_IN = { signedIn: true, offline: false, name: 'Ada Lind', email: 'ada@example.org', workspace: W1, workspaces: [W1] };
const SHOWS = [
  { id: 's1', title: 'Kvällspodden', language: 'sv', nextEpisodeNumber: 12, currentSeason: 2 },
  { id: 's2', title: 'Night Shift', language: 'en-GB', nextEpisodeNumber: 3, currentSeason: 0 },
];
const TEXT = {
  titles: ['Ljud i små rum', 'Mikrofoner <b>utan</b> brus', 'Tredje förslaget'],
  description: '<p>Hej</p><ul><li>A</li><li>B &amp;lt; C</li></ul>',
  showNotes: '<p>Länkar:<br>https://example.org/?a=1&amp;b=2</p>',
};

async function openEpisode(options = {}) {
  const opened = await openPage(env.browser, env.url, {
    ...options,
    answers: { ch_account: { value: SIGNED_IN }, ch_list_shows: { value: SHOWS }, ch_write_text: { value: TEXT }, ...(options.answers || {}) },
  });
  const { page } = opened;
  await page.locator('.avatar').waitFor();
  await emit(page, 'open-file', FILE);
  await page.getByRole('slider', { name: 'End' }).waitFor();
  return opened;
}

const write = (page) => page.locator('.episode-text .card-head button');
const field = (page, name) => page.getByRole('textbox', { name, exact: true });

describe('Write with AI', { skip: SKIP_NO_CHROMIUM }, () => {
  test('downloads the model, transcribes, writes; fields fill as plain text and the suggestions set the title', async () => {
    const { page, context, errors } = await openEpisode({
      answers: { stt_status: { value: { cached: false, sizeMb: 547, aiAvailable: false } }, stt_download: { hold: true }, transcribe_export: { hold: true } },
    });
    await page.getByRole('combobox', { name: 'Show' }).selectOption('s2');
    assert.equal(await page.getByRole('spinbutton', { name: 'Episode' }).inputValue(), '3');
    await field(page, 'Title').fill('  Arbetstitel  ');
    assert.equal(await write(page).innerText(), 'Write with AI');
    assert.equal(await write(page).getAttribute('title'), 'The AI listens to the episode and writes a title, a description and show notes.');
    await write(page).click();
    await waitForCall(page, 'stt_download');
    assert.deepEqual(await argsOf(page, 'stt_status'), [{ lang: 'en' }]);
    assert.deepEqual(await argsOf(page, 'stt_download'), [{ lang: 'en' }]);
    assert.equal(await write(page).innerText(), 'Downloading…');
    assert.equal(await write(page).isDisabled(), true);
    await page.getByText('Downloading the speech model. This happens once.').waitFor();
    const bar = page.locator('.ai-note [role=progressbar]');
    assert.equal(await bar.getAttribute('aria-valuenow'), null);
    await emit(page, 'stt-progress', { stage: 'downloading', frac: 0.25 });
    await page.waitForFunction(() => document.querySelector('.ai-note [role=progressbar]').getAttribute('aria-valuenow') === '25');
    assert.equal(await page.locator('.thin-progress-fill').evaluate((e) => e.style.width), '25%');
    await emit(page, 'stt-progress', { stage: 'downloading' });
    await page.waitForFunction(() => document.querySelector('.ai-note [role=progressbar]').getAttribute('aria-valuenow') === null);
    // Publishing waits while the text is being made; saving does not.
    assert.equal(await page.getByRole('button', { name: 'Publish' }).isDisabled(), true);
    await release(page, 'stt_download', { value: null });
    const [transcribe] = await waitForCall(page, 'transcribe_export');
    assert.deepEqual(transcribe.args, {
      audioPath: FILE, lang: 'en', episode: 'Samtal om ljud', speakerLabel: 'Speaker', micPath: null, remotePath: null, micStartMs: null,
      remoteStartMs: null, trimStart: null, trimEnd: null, hostLabel: null, guestLabel: null, localText: false,
    });
    await page.getByText('Turning the speech into text on this computer.').waitFor();
    await release(page, 'transcribe_export', { value: { transcript: 'Speaker 1: Hello <script>x</script>', titles: [], description: '' } });
    const [asked] = await waitForCall(page, 'ch_write_text');
    assert.deepEqual(asked.args, { transcript: 'Speaker 1: Hello <script>x</script>', showId: 's2', workingTitle: 'Arbetstitel' });
    await page.waitForFunction(() => document.querySelector('.episode-text .card-head button').textContent.trim() === 'Write again');
    assert.equal(await field(page, 'Title').inputValue(), 'Ljud i små rum');
    assert.equal(await field(page, 'Description').inputValue(), 'Hej\n\n• A\n• B &lt; C');
    assert.equal(await field(page, 'Show notes').inputValue(), 'Länkar:\nhttps://example.org/?a=1&b=2');
    const chips = page.getByRole('group', { name: 'Suggestions' }).getByRole('button');
    assert.deepEqual(await chips.allInnerTexts(), TEXT.titles);
    assert.equal(await chips.nth(0).getAttribute('aria-pressed'), 'true');
    assert.equal(await page.locator('.episode-text b').count(), 0);
    await chips.nth(1).click();
    assert.equal(await field(page, 'Title').inputValue(), 'Mikrofoner <b>utan</b> brus');
    assert.equal(await chips.nth(1).getAttribute('aria-pressed'), 'true');
    // The transcript goes out with the episode; the texts as the service's HTML.
    await field(page, 'Description').fill('Intro\n\n- one\n- two <3');
    await page.getByRole('button', { name: 'Publish' }).click();
    const [published] = await waitForCall(page, 'ch_publish_episode');
    assert.equal(published.args.req.description, '<p>Intro</p>\n<ul><li>one</li><li>two &lt;3</li></ul>');
    assert.equal(published.args.req.showNotes, '<p>Länkar:<br>https://example.org/?a=1&amp;b=2</p>');
    assert.equal(published.args.req.transcript, 'Speaker 1: Hello <script>x</script>');
    assert.equal(published.args.req.episodeNumber, 3);
    assert.equal(published.args.req.season, null);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('an empty title goes as a null working title; a failure shows its text; signed out the button says why', async () => {
    const { page, context, errors } = await openEpisode({ answers: { ch_write_text: [{ error: 'chErr.shortTranscript' }, { value: { titles: [], description: '', showNotes: '' } }] } });
    await field(page, 'Title').fill('   ');
    await write(page).click();
    await page.getByRole('alert').filter({ hasText: 'The episode is too short for the AI to write about' }).waitFor();
    assert.deepEqual((await argsOf(page, 'ch_write_text')).map((a) => a.workingTitle), [null]);
    assert.deepEqual(await argsOf(page, 'stt_status'), [{ lang: 'sv' }]);
    assert.equal(await count(page, 'stt_download'), 0);
    // The transcript made for this trim is used again: no second transcription.
    await field(page, 'Title').fill('Min titel');
    await write(page).click();
    await waitForCall(page, 'ch_write_text', 2);
    assert.deepEqual((await argsOf(page, 'ch_write_text'))[1].workingTitle, 'Min titel');
    assert.equal(await count(page, 'transcribe_export'), 1);
    await page.getByRole('alert').waitFor({ state: 'detached' });
    assert.equal(await field(page, 'Title').inputValue(), 'Min titel');
    assert.equal(await page.getByRole('group', { name: 'Suggestions' }).count(), 0);
    assert.deepEqual(errors, []);
    await context.close();

    for (const [account, hint] of [
      [{ ...SIGNED_IN, offline: true }, "Corvo Hub can't be reached right now. Try again in a moment."],
      [{ signedIn: false, offline: false, name: '', email: '', workspace: null, workspaces: [] }, 'Sign in to Corvo Hub to write with AI.'],
    ]) {
      const other = await openPage(env.browser, env.url, { answers: { ch_account: { value: account } } });
      await other.page.getByRole('button', { name: 'Record', exact: true }).waitFor();
      await emit(other.page, 'open-file', FILE);
      await write(other.page).waitFor();
      await other.page.waitForFunction((h) => document.querySelector('.episode-text .card-head button').title === h, hint);
      assert.equal(await write(other.page).isDisabled(), true);
      await other.context.close();
    }
  });

  test('a changed trim makes the transcript stale: warning, no suggestions, no transcript published, a new one next time', async () => {
    const { page, context } = await openEpisode();
    await write(page).click();
    await page.getByRole('group', { name: 'Suggestions' }).waitFor();
    const start = page.getByRole('slider', { name: 'Start' });
    await start.focus();
    await page.keyboard.press('Shift+ArrowRight');
    await page.getByText("The trim changed after the transcript was made, so it won't be published with the episode. Press Write again for a new one.").waitFor();
    assert.equal(await page.getByRole('group', { name: 'Suggestions' }).count(), 0);
    // Back to the exact earlier trim: the transcript is valid again.
    await page.keyboard.press('Shift+ArrowLeft');
    await page.getByRole('group', { name: 'Suggestions' }).waitFor();
    assert.equal(await page.locator('.episode-text .note.warning').count(), 0);
    await page.keyboard.press('Shift+ArrowRight');
    await page.locator('.episode-text .note.warning').waitFor();
    await page.getByRole('button', { name: 'Publish' }).click();
    const [published] = await waitForCall(page, 'ch_publish_episode');
    assert.equal(published.args.req.transcript, '');
    assert.notEqual(published.args.req.description, '');
    await context.close();

    const again = await openEpisode();
    await write(again.page).click();
    await again.page.getByRole('group', { name: 'Suggestions' }).waitFor();
    await again.page.getByRole('slider', { name: 'End' }).focus();
    await again.page.keyboard.press('Shift+ArrowLeft');
    await again.page.locator('.episode-text .note.warning').waitFor();
    await write(again.page).click();
    const calls2 = await waitForCall(again.page, 'transcribe_export', 2);
    assert.equal(calls2[1].args.trimStart, 0);
    assert.ok(calls2[1].args.trimEnd > 18 && calls2[1].args.trimEnd < 20, String(calls2[1].args.trimEnd));
    await again.page.locator('.episode-text .note.warning').waitFor({ state: 'detached' });
    await again.context.close();
  });
});

describe('cancelling text work', { skip: SKIP_NO_CHROMIUM }, () => {
  test('Cancel during the download stops the speech job; the button says Stopping until it has ended', async () => {
    const { page, context, errors } = await openEpisode({
      answers: { stt_status: { value: { cached: false, sizeMb: 547, aiAvailable: false } }, stt_download: { hold: true } },
    });
    await write(page).click();
    await waitForCall(page, 'stt_download');
    await page.locator('.ai-note').getByRole('button', { name: 'Cancel' }).click();
    await waitForCall(page, 'stt_cancel');
    assert.equal(await write(page).innerText(), 'Stopping…');
    assert.equal(await write(page).isDisabled(), true);
    assert.equal(await page.locator('.ai-note').count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Episode info');
    await page.getByRole('status').filter({ hasText: 'Stopped.' }).waitFor();
    await release(page, 'stt_download', { error: 'err.sttDownload' });
    await page.waitForFunction(() => document.querySelector('.episode-text .card-head button').textContent.trim() === 'Write with AI');
    assert.equal(await write(page).isDisabled(), false);
    assert.equal(await count(page, 'transcribe_export'), 0);
    assert.equal(await page.getByRole('alert').count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('Cancel while writing sends nothing; the late answer changes no field', async () => {
    const { page, context } = await openEpisode({ answers: { ch_write_text: { hold: true } } });
    await field(page, 'Title').fill('Min titel');
    await write(page).click();
    await waitForCall(page, 'ch_write_text');
    await page.getByText('Corvo Hub is writing the text.').waitFor();
    await page.locator('.ai-note').getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await count(page, 'stt_cancel'), 0);
    assert.equal(await write(page).innerText(), 'Write with AI');
    await release(page, 'ch_write_text', { value: TEXT });
    await settled(page);
    assert.equal(await field(page, 'Title').inputValue(), 'Min titel');
    assert.equal(await field(page, 'Description').inputValue(), '');
    assert.equal(await page.getByRole('textbox', { name: 'Show notes' }).count(), 0);
    assert.equal(await write(page).innerText(), 'Write with AI');
    // A new episode cancels a running transcription too.
    await emit(page, 'open-file', '/home/host/Annat.wav');
    await page.getByRole('heading', { level: 1, name: 'Annat' }).waitFor();
    await page.getByRole('slider', { name: 'End' }).waitFor();
    setAnswer(page, 'transcribe_export', { hold: true });
    await write(page).click();
    await waitForCall(page, 'transcribe_export', 2);
    await emit(page, 'open-file', '/home/host/Tredje.wav');
    await page.getByRole('heading', { level: 1, name: 'Tredje' }).waitFor();
    await waitForCall(page, 'stt_cancel');
    await release(page, 'transcribe_export', { value: { transcript: 'late' } });
    await page.waitForFunction(() => document.querySelector('.episode-text .card-head button').textContent.trim() === 'Write with AI');
    assert.equal(await page.locator('.episode-text .note').count(), 0);
    await context.close();
  });
});
