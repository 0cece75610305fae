// Saving and publishing against the scripted fake: the requests, the first-save folder question, progress,
// cancelling (also when the answer comes late), failures, the done card and retrying an upload.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, emit, openPage, release, waitForCall } from '../harness/browser.mjs';
import { analysis, listenSet } from '../harness/fake-defaults.mjs';
import { browserSuite, SKIP_NO_CHROMIUM } from '../harness/suite.mjs';

const env = browserSuite();
const DIR = '/home/host/Documents/CorvoCast';
const FILE = '/home/host/Talk.wav';
const FALLBACK_NOTE = "The enhancement models aren't installed, so the file was saved with Volume only. Nothing was lost.";
const argsOf = async (page, name) => (await calls(page)).filter((c) => c.name === name).map((c) => c.args);
const names = async (page) => (await calls(page)).filter((c) => c.kind === 'invoke').map((c) => c.name);
const message = (page, id, progress, stage) =>
  page.evaluate(([i, m]) => window.__fake.message(i, m), [id, { progress, stage, etaSecs: null }]);

const SIGNED_IN = { signedIn: true, offline: false, name: 'Ada Lind', email: 'ada@example.org', workspace: { id: 'w1', name: 'W' }, workspaces: [] };
const SHOWS = [{ id: 's1', title: 'Kvällspodden', language: 'sv', nextEpisodeNumber: 12, currentSeason: 0 }];

async function openFile(options = {}) {
  const opened = await openPage(env.browser, env.url, options);
  const { page } = opened;
  await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
  await emit(page, 'open-file', FILE);
  await page.getByRole('heading', { level: 1, name: 'Talk' }).waitFor();
  await page.getByRole('slider', { name: 'End' }).waitFor();
  return opened;
}

async function recordTake(page, { call = false } = {}) {
  await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
  if (call) await page.getByRole('switch', { name: 'Call' }).check();
  await page.getByRole('button', { name: 'Record', exact: true }).click();
  await page.getByRole('button', { name: 'Stop', exact: true }).click();
  await page.getByRole('slider', { name: 'End' }).waitFor();
}

const setTitle = (page, title) => page.getByRole('textbox', { name: 'Title' }).fill(title);

describe('save as file', { skip: SKIP_NO_CHROMIUM }, () => {
  test('the first save asks for the folder once; the request, progress on the busy bar, the done card', async () => {
    const hidden = { path: DIR, custom: false, hiddenDefault: true, suggest: '/home/host/Documents' };
    const { page, context, errors } = await openFile({
      answers: { save_dir_info: { value: hidden }, enhance_audio: { hold: true }, set_save_dir: { value: null }, save_dir: { value: '/home/host/Poddar' } },
      services: { dialog_open: { value: '/home/host/Poddar' } },
    });
    await waitForCall(page, 'analyze_quality');
    await page.getByText('Noise in the recording.').waitFor();
    await setTitle(page, 'Avsnitt 3: Hej/Då');
    await page.getByRole('button', { name: 'Save file' }).click();
    const [held] = await waitForCall(page, 'enhance_audio');
    const dialog = (await calls(page)).find((c) => c.name === 'dialog_open');
    assert.deepEqual(dialog.args, { directory: true, multiple: false, filters: [], title: 'Choose a folder for finished episodes', defaultPath: '/home/host/Documents' });
    assert.deepEqual(await argsOf(page, 'set_save_dir'), [{ path: '/home/host/Poddar' }]);
    assert.deepEqual(held.args.req, {
      inputPath: FILE,
      strength: 50,
      format: 'm4a',
      outputPath: '/home/host/Poddar/Avsnitt 3– Hej–Då.m4a',
      outputDir: null,
      trimStart: null,
      trimEnd: null,
      bitrate: 192,
    });
    assert.equal(typeof held.args.channel, 'number');
    await page.getByText('Sound', { exact: true }).waitFor();
    await message(page, held.args.channel, 41.6, 'restoring');
    await page.getByText('Sound · 42 %').waitFor();
    assert.equal(await page.locator('.bar-fill').evaluate((e) => e.style.width), '42%');
    assert.deepEqual((await argsOf(page, 'set_busy')).at(-1), { on: true });
    assert.equal(await page.getByRole('textbox', { name: 'Title' }).isDisabled(), true);
    await release(page, 'enhance_audio', { value: { outputPath: '/home/host/Poddar/Avsnitt 3– Hej–Då (2).m4a', autoFallback: 'err.engineMissing' } });
    await page.getByRole('heading', { level: 1, name: 'Saved' }).waitFor();
    await page.getByText('The finished file is in your save folder.').waitFor();
    await page.getByText('Avsnitt 3– Hej–Då (2).m4a').waitFor();
    await page.getByText(FALLBACK_NOTE).waitFor();
    assert.equal(await page.locator('.file-player-label').innerText(), 'Avsnitt 3: Hej/Då');
    await page.locator('.file-player-time', { hasText: '0:00 / 0:02' }).waitFor(); // its metadata came through the media address
    assert.deepEqual((await argsOf(page, 'set_busy')).at(-1), { on: false });
    assert.deepEqual(await argsOf(page, 'acknowledge_recovery'), []); // an opened file has no recovery mark
    assert.equal(await page.evaluate(() => localStorage.getItem('cc_folder_prompted')), '1');
    await page.getByRole('button', { name: 'Show in folder' }).last().click();
    assert.deepEqual((await calls(page)).filter((c) => c.name === 'reveal').map((c) => c.args), [{ path: '/home/host/Poddar/Avsnitt 3– Hej–Då (2).m4a' }]);

    // New episode, same file again: no second question.
    await page.getByRole('button', { name: 'New episode' }).click();
    await emit(page, 'open-file', FILE);
    await page.getByRole('button', { name: 'Save file' }).click();
    await waitForCall(page, 'enhance_audio', 2);
    assert.equal((await calls(page)).filter((c) => c.name === 'dialog_open').length, 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('without the models Auto leaves the strength to the backend, and its fallback shows on the done card', async () => {
    const { page, context, errors } = await openFile({
      answers: { engine_ready: { value: false }, prewarm_engine: { error: 'err.engineMissing' }, enhance_audio: { hold: true } },
    });
    await waitForCall(page, 'analyze_quality');
    await page.getByText('Noise in the recording.').waitFor(); // the analysis still shows
    // Only Volume only can run: Auto picks it, the other stops are unavailable and the note says why.
    assert.equal(await page.getByRole('radio', { name: /Volume only/ }).getAttribute('aria-checked'), 'true');
    for (const name of [/Light AI/, /Strong AI/, /Rebuild/]) assert.equal(await page.getByRole('radio', { name }).isDisabled(), true);
    await page.getByText("The enhancement models aren't installed, so Volume only is used. Your voice is untouched.").waitFor();
    await page.getByRole('button', { name: 'Save file' }).click();
    const [held] = await waitForCall(page, 'enhance_audio');
    assert.equal(held.args.req.strength, null);
    await release(page, 'enhance_audio', { value: { outputPath: `${DIR}/Talk.m4a`, autoFallback: 'err.engineMissing' } });
    await page.getByRole('heading', { level: 1, name: 'Saved' }).waitFor();
    await page.getByText(FALLBACK_NOTE).waitFor();
    assert.equal(await page.getByText("The sound engine wasn't found.").count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('without the models Auto on a clean take saves Volume only and says nothing about models', async () => {
    const { page, context, errors } = await openFile({
      answers: {
        engine_ready: { value: false },
        prewarm_engine: { error: 'err.engineMissing' },
        analyze_quality: { value: { ...analysis(0), listen: listenSet(1) } },
        // What the backend's own Auto answers without the models, whatever the take.
        enhance_audio: { value: { outputPath: `${DIR}/Talk.m4a`, autoFallback: 'err.engineMissing' } },
      },
    });
    await waitForCall(page, 'analyze_quality');
    await page.getByText('Clean recording', { exact: false }).first().waitFor();
    await page.getByRole('button', { name: 'Save file' }).click();
    const [save] = await waitForCall(page, 'enhance_audio');
    assert.equal(save.args.req.strength, 0);
    await page.getByRole('heading', { level: 1, name: 'Saved' }).waitFor();
    assert.equal(await page.getByText(FALLBACK_NOTE).count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('without the models a remembered AI level falls back to Volume only and the save goes through', async () => {
    const { page, context, errors } = await openPage(env.browser, env.url, {
      storage: { cc_level_v1: '50' },
      answers: { engine_ready: { value: false }, prewarm_engine: { error: 'err.engineMissing' } },
    });
    await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
    await emit(page, 'open-file', FILE);
    await waitForCall(page, 'analyze_quality');
    assert.equal(await page.getByRole('radio', { name: /Volume only/ }).getAttribute('aria-checked'), 'true');
    await page.getByText("The enhancement models aren't installed, so Volume only is used. Your voice is untouched.").waitFor();
    await page.getByRole('button', { name: 'Save file' }).click();
    const [save] = await waitForCall(page, 'enhance_audio');
    assert.equal(save.args.req.strength, 0);
    await page.getByRole('heading', { level: 1, name: 'Saved' }).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a long title, a leading dot and a blank title give bounded names in the save folder', async () => {
    const cases = [
      ['x'.repeat(300), `${DIR}/${'x'.repeat(150)}.m4a`],
      ['.config', `${DIR}/config.m4a`],
      ['   ', /^\/home\/host\/Documents\/CorvoCast\/Episode \w+ \d+\.m4a$/],
    ];
    const { page, context } = await openFile();
    for (const [i, [title, want]] of cases.entries()) {
      await setTitle(page, title);
      await page.getByRole('button', { name: 'Save file' }).click();
      const found = await waitForCall(page, 'enhance_audio', i + 1);
      const path = found[i].args.req.outputPath;
      if (want instanceof RegExp) assert.match(path, want);
      else assert.equal(path, want);
      await page.getByRole('button', { name: 'New episode' }).click();
      await emit(page, 'open-file', FILE);
      await page.getByRole('slider', { name: 'End' }).waitFor();
    }
    await context.close();
  });

  test('a recorded take with the unprocessed copy: two commands on one channel, then its recovery mark goes', async () => {
    const { page, context } = await openPage(env.browser, env.url, {
      storage: { cc_save_raw: '1', cc_level_v1: '0' },
      answers: { recoverable_recordings: { value: [{ path: '/data/recordings/rec_1.wav', durationSecs: 12, modifiedMs: 1 }] } },
    });
    await recordTake(page);
    await page.getByRole('slider', { name: 'Start' }).focus();
    await page.keyboard.press('Shift+ArrowRight');
    await page.getByRole('button', { name: 'Save file' }).click();
    await page.getByRole('heading', { level: 1, name: 'Saved' }).waitFor();
    const [enhance] = await argsOf(page, 'enhance_audio');
    const [raw] = await argsOf(page, 'export_raw');
    assert.equal(enhance.req.strength, 0);
    assert.equal(enhance.req.trimStart, 1);
    assert.equal(enhance.req.trimEnd, 20);
    assert.deepEqual(raw.req, { inputPath: '/data/recordings/rec_1.wav', outputPath: enhance.req.outputPath.replace(/\.m4a$/, ' (original).m4a'), format: 'm4a', trimStart: 1, trimEnd: 20 });
    assert.equal(raw.channel, enhance.channel);
    assert.deepEqual(await argsOf(page, 'acknowledge_recovery'), [{ path: '/data/recordings/rec_1.wav' }]);
    assert.deepEqual(await page.locator('.written-name').allInnerTexts(), ['episode.m4a', 'episode (original).m4a']);
    await context.close();
  });

  test('Cancel: a late success of the running command counts as cancelled and every written file is discarded', async () => {
    const { page, context } = await openFile({ storage: { cc_save_raw: '1' }, answers: { export_raw: { hold: true } } });
    await page.getByRole('button', { name: 'Save file' }).click();
    await waitForCall(page, 'export_raw');
    await page.getByRole('button', { name: 'Cancel' }).click();
    await waitForCall(page, 'ch_cancel_publish');
    await waitForCall(page, 'cancel_job');
    await release(page, 'export_raw', { value: { outputPath: `${DIR}/episode (original).m4a` } });
    await page.getByRole('button', { name: 'Save file' }).waitFor();
    assert.deepEqual(await argsOf(page, 'discard_exports'), [{ paths: [`${DIR}/episode.m4a`, `${DIR}/episode (original).m4a`] }]);
    assert.equal(await page.getByRole('alert').count(), 0);
    assert.equal(await page.getByRole('heading', { level: 1, name: 'Talk' }).count(), 1);
    await context.close();
  });

  test('a failing pipeline discards what this job wrote and shows the error; the episode stays open', async () => {
    const { page, context } = await openFile({ storage: { cc_save_raw: '1' }, answers: { export_raw: { error: 'err.encodeFailed' } } });
    await setTitle(page, 'Kept title');
    await page.getByRole('button', { name: 'Save file' }).click();
    await page.getByRole('alert').filter({ hasText: "Couldn't save the finished file." }).waitFor();
    assert.deepEqual(await argsOf(page, 'discard_exports'), [{ paths: [`${DIR}/episode.m4a`] }]);
    assert.equal(await page.getByRole('textbox', { name: 'Title' }).inputValue(), 'Kept title');
    // A message that is no error key shows the generic text.
    await page.evaluate(() => window.__fake.setAnswer('enhance_audio', { error: 'missing field `inputPath`' }));
    await page.getByRole('button', { name: 'Save file' }).click();
    await page.getByRole('alert').filter({ hasText: 'Something went wrong' }).waitFor();
    await context.close();
  });

  test('a call with raw and tracks on asks for six outputs; Auto sends each voice\'s recommendation, or nulls without an analysis or the models', async () => {
    for (const [analysed, missing] of [[true, false], [false, false], [true, true]]) {
      const engine = missing ? { engine_ready: { value: false }, prewarm_engine: { error: 'err.engineMissing' } } : {};
      const { page, context } = await openPage(env.browser, env.url, {
        storage: { cc_save_raw: '1', cc_save_tracks: '1' },
        answers: {
          ...engine,
          rec_stop: { value: { path: '/r/rec_6.wav', remotePath: '/r/rec_6_remote.wav', durationSecs: 30, micStartMs: 100, remoteStartMs: 50 } },
          analyze_call: analysed ? { value: { you: analysis(0), guest: analysis(60), listen: listenSet(1) } } : { error: 'err.engineFailed' },
        },
      });
      await recordTake(page, { call: true });
      await page.getByText(analysed ? 'Noise in the recording.' : "Couldn't analyze the recording.").waitFor();
      await setTitle(page, 'Ep');
      await page.getByRole('button', { name: 'Save file' }).click();
      const [call] = await waitForCall(page, 'enhance_call');
      const at = (n) => `${DIR}/${n}.m4a`;
      assert.deepEqual(call.args.req, {
        micPath: '/r/rec_6.wav',
        remotePath: '/r/rec_6_remote.wav',
        micStartMs: 100,
        remoteStartMs: 50,
        outputPath: at('Ep'),
        trimStart: null,
        trimEnd: null,
        bitrate: 192,
        strength: null,
        ai: false,
        strengthMic: analysed && !missing ? 0 : null,
        strengthRemote: analysed && !missing ? 60 : null,
        micOut: at('Ep – you'),
        remoteOut: at('Ep – call'),
        rawMixOut: at('Ep (original)'),
        rawMicOut: at('Ep – you (original)'),
        rawRemoteOut: at('Ep – call (original)'),
      });
      await page.getByRole('heading', { level: 1, name: 'Saved' }).waitFor();
      await context.close();
    }
  });
});

describe('a job of the page before this one', { skip: SKIP_NO_CHROMIUM }, () => {
  const RUNNING = { kind: 'file', input: FILE, running: true, progress: { progress: 40, stage: 'restoring', etaSecs: null }, outcome: null };
  const ENDS = [
    ['saved', { ok: true, value: { outputPath: `${DIR}/Talk.m4a` } }, async (page) => {
      await page.getByRole('heading', { level: 1, name: 'Saved' }).waitFor();
      await page.getByText('Talk.m4a').first().waitFor();
    }],
    ['failed', { ok: false, error: 'err.saveFailed' }, async (page) => {
      await page.getByRole('button', { name: 'Save file' }).waitFor();
      await page.getByRole('alert').first().waitFor();
    }],
  ];
  for (const [name, outcome, shown] of ENDS) {
    test(`a page started under a running save shows its busy bar with Cancel, then its end (${name})`, async () => {
      // The job runs on until the test has seen it running: the page's next look at it waits for the test.
      const { page, context, errors } = await openPage(env.browser, env.url, {
        services: { running_job: [{ value: RUNNING }, { hold: true }] },
      });
      await page.getByText('Sound · 40 %').waitFor();
      await page.getByRole('button', { name: 'Cancel' }).waitFor();
      assert.deepEqual((await argsOf(page, 'set_busy')).at(-1), { on: true });
      await page.waitForFunction(() => window.__fake.held('running_job') > 0);
      assert.equal(await release(page, 'running_job', { value: { ...RUNNING, running: false, outcome } }), true);
      await shown(page);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  test('a quit asked while the page learns of the running save asks first', async () => {
    const { page, context } = await openPage(env.browser, env.url, {
      services: { running_job: { value: RUNNING, delay: 300 }, dialog_message: { value: false } },
      early: [['quit-requested', null]],
    });
    await page.getByText('Sound · 40 %').waitFor();
    await waitForCall(page, 'dialog_message');
    assert.equal((await calls(page)).filter((c) => c.name === 'quit_app').length, 0);
    await context.close();
  });
});

// A save planned as a whole by a page whose web process was ended part-way: the next page shows the episode as it
// was, waits for the step that was running and carries out the rest with what was planned.
describe('a save of the page before this one, taken over', { skip: SKIP_NO_CHROMIUM }, () => {
  const MAIN = { inputPath: FILE, strength: 0, format: 'm4a', outputPath: `${DIR}/Talk.m4a`, outputDir: null, trimStart: 1, trimEnd: 2, bitrate: 192 };
  const RAW = { inputPath: FILE, outputPath: `${DIR}/Talk (original).m4a`, format: 'm4a', trimStart: 1, trimEnd: 2 };
  const episode = (over = {}) => ({
    takePath: FILE, callInfo: null, roughMixPath: null, recordedHere: false, recordedAt: null, title: 'Talk', description: '',
    showNotes: '', episodeNumber: '', season: '', showId: null, level: 0, trim: { start: 1, end: 2 }, ...over,
  });

  test('a save with the original copy: the treated file it was writing, then the copy, both on the done card', async () => {
    const steps = (main) => [
      { command: 'enhance_audio', args: { req: MAIN }, ...main },
      { command: 'export_raw', args: { req: RAW }, state: 'waiting' },
    ];
    const running = { kind: 'file', name: 'Talk', episode: episode(), publish: null, progress: { progress: 40, stage: 'restoring', etaSecs: null } };
    const { page, context, errors } = await openPage(env.browser, env.url, {
      answers: { export_raw: { value: { outputPath: `${DIR}/Talk (original).m4a` } } },
      // The treated file is written on until the test has seen it: the page's next look waits for the test.
      services: { save_request: [{ value: { ...running, adopted: true, steps: steps({ state: 'running' }) } }, { hold: true }] },
    });
    await page.getByText('Sound · 40 %').waitFor();
    await page.getByRole('button', { name: 'Cancel' }).waitFor();
    await page.waitForFunction(() => window.__fake.held('save_request') > 0);
    const done = { ...running, progress: undefined, steps: steps({ state: 'done', value: { outputPath: `${DIR}/Talk.m4a` } }) };
    assert.equal(await release(page, 'save_request', { value: done }), true);
    await page.getByRole('heading', { level: 1, name: 'Saved' }).waitFor();
    const [raw] = await waitForCall(page, 'export_raw');
    assert.deepEqual(raw.args.req, RAW);
    assert.equal(typeof raw.args.channel, 'number');
    await page.getByText('Talk (original).m4a').waitFor();
    assert.deepEqual(await page.locator('.written-name').allInnerTexts(), ['Talk.m4a', 'Talk (original).m4a']);
    assert.equal((await argsOf(page, 'enhance_audio')).length, 0); // the treated file was not written twice
    assert.equal((await argsOf(page, 'running_job')).length, 0);
    assert.deepEqual((await argsOf(page, 'save_request')).at(-1), { request: null }); // finished, so forgotten
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('an approved upload of a recorded take: acknowledged once, uploaded with what was approved, its title back', async () => {
    const publish = {
      showId: 's1', title: 'Avsnitt 12', description: '<p>Om fåglar.</p>', showNotes: '', transcript: '', season: null,
      episodeNumber: 12, publish: true, clientRequestId: '4a2d8c1e-5b7f-4e21-9c3a-0d6f1b2e3c4d',
    };
    const take = '/home/host/.local/share/app.corvo.corvocast/recordings/rec_1.wav';
    const request = {
      kind: 'publish', name: 'Avsnitt 12', adopted: true, publish,
      episode: episode({ takePath: take, recordedHere: true, title: 'Avsnitt 12', description: 'Om fåglar.', episodeNumber: '12', showId: 's1' }),
      steps: [
        { command: 'enhance_audio', args: { req: { ...MAIN, inputPath: take } }, state: 'done', value: { outputPath: `${DIR}/Avsnitt 12.m4a` } },
        { command: 'acknowledge_recovery', args: { path: take }, state: 'waiting' },
        { command: 'ch_publish_episode', state: 'waiting' },
      ],
    };
    const { page, context, errors } = await openPage(env.browser, env.url, {
      answers: { recoverable_recordings: { value: [{ path: take, durationSecs: 3, modifiedMs: 1 }] } },
      services: { save_request: [{ value: request }, { value: null }] },
    });
    await page.getByRole('heading', { level: 1, name: 'Published' }).waitFor();
    assert.deepEqual(await argsOf(page, 'acknowledge_recovery'), [{ path: take }]);
    const [sent] = await argsOf(page, 'ch_publish_episode');
    assert.deepEqual(sent.req, { ...publish, audioPath: `${DIR}/Avsnitt 12.m4a` });
    assert.equal(await page.locator('.file-player-label').innerText(), 'Avsnitt 12');
    await page.getByRole('button', { name: 'New episode' }).click();
    await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
    assert.equal(await page.getByText("A recording wasn't saved").count(), 0); // not offered again
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('an upload that had failed for the page before: the done card says so and offers the retry', async () => {
    const request = {
      kind: 'draft', name: 'Talk', adopted: true, episode: episode({ showId: 's1' }),
      publish: { showId: 's1', title: 'Talk', description: '', showNotes: '', transcript: '', season: null, episodeNumber: null, publish: false, clientRequestId: 'x' },
      steps: [
        { command: 'enhance_audio', args: { req: MAIN }, state: 'done', value: { outputPath: `${DIR}/Talk.m4a` } },
        { command: 'ch_publish_episode', state: 'failed', error: 'chErr.network' },
      ],
    };
    const { page, context } = await openPage(env.browser, env.url, { services: { save_request: [{ value: request }, { value: null }] } });
    await page.getByRole('heading', { level: 1, name: "The upload didn't finish" }).waitFor();
    await page.getByRole('button', { name: 'Try upload again' }).waitFor();
    assert.equal((await argsOf(page, 'ch_publish_episode')).length, 0);
    await context.close();
  });
});

describe('publish', { skip: SKIP_NO_CHROMIUM }, () => {
  const signedIn = { ch_account: { value: SIGNED_IN }, ch_list_shows: { value: SHOWS } };

  test('publish, a deleted episode then a network failure: Retry takes a new id once, then keeps it', async () => {
    const { page, context } = await openFile({
      answers: {
        ...signedIn,
        ch_publish_episode: [{ error: 'chErr.deletedEpisode' }, { error: 'chErr.network' }, { error: 'chErr.signedOut' }, { value: { id: 'e', slug: 'e', studioUrl: 'https://studio.example/e' } }],
      },
    });
    const publish = page.getByRole('button', { name: 'Publish', exact: true });
    await setTitle(page, '  Line one\u00a0');
    await page.getByRole('textbox', { name: 'Title' }).fill('');
    assert.equal(await publish.isDisabled(), true);
    await page.getByText('Give the episode a title to publish it.').waitFor();
    await setTitle(page, ' Avsnitt 12 ');
    await publish.click();
    const [first] = await waitForCall(page, 'ch_publish_episode');
    const id = first.args.req.clientRequestId;
    assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.deepEqual(first.args.req, {
      audioPath: `${DIR}/episode.m4a`,
      showId: 's1',
      title: 'Avsnitt 12',
      description: '',
      showNotes: '',
      transcript: '',
      season: null,
      episodeNumber: 12,
      publish: true,
      clientRequestId: id,
    });
    await page.getByRole('heading', { level: 1, name: "The upload didn't finish" }).waitFor();
    await page.getByText('Your file is saved. Only the upload failed.').waitFor();
    await page.locator('.page-sub.error', { hasText: 'deleted in Studio' }).waitFor();
    await page.getByRole('button', { name: 'Try upload again' }).click();
    const second = (await waitForCall(page, 'ch_publish_episode', 2))[1].args.req.clientRequestId;
    assert.notEqual(second, id);
    await page.locator('.page-sub.error', { hasText: "Couldn't reach Corvo Hub" }).waitFor();
    await page.getByRole('button', { name: 'Try upload again' }).click();
    const third = (await waitForCall(page, 'ch_publish_episode', 3))[2].args.req.clientRequestId;
    assert.equal(third, second);
    await waitForCall(page, 'ch_account', 3); // signed out: the account is read again
    assert.deepEqual((await argsOf(page, 'ch_account')).at(-1), { refresh: true });
    await page.getByRole('button', { name: 'Try upload again' }).click();
    await page.getByRole('heading', { level: 1, name: 'Published' }).waitFor();
    await page.getByRole('button', { name: 'Open in Studio' }).click();
    assert.deepEqual((await calls(page)).filter((c) => c.name === 'open_url').map((c) => c.args), [{ url: 'https://studio.example/e' }]);
    assert.equal((await argsOf(page, 'ch_publish_episode'))[3].req.clientRequestId, second);
    assert.equal((await argsOf(page, 'enhance_audio')).length, 1);
    await context.close();
  });

  test('a draft cancelled while uploading ends as a plain save, even when the upload answers success late', async () => {
    const { page, context } = await openFile({ storage: { cc_publish_now: '0' }, answers: { ...signedIn, ch_publish_episode: { hold: true } } });
    await page.getByRole('button', { name: 'Upload draft' }).click();
    const [held] = await waitForCall(page, 'ch_publish_episode');
    assert.equal(held.args.req.publish, false);
    await page.getByText('Uploading · 0 %').waitFor();
    await emit(page, 'ch-progress', { stage: 'uploading', frac: 0.5 });
    await page.getByText('Uploading · 50 %').waitFor();
    await emit(page, 'ch-progress', { stage: 'finishing', frac: 1 });
    await page.getByText('Corvo Hub is receiving the episode').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Cancel' }).count(), 0);
    await emit(page, 'ch-progress', { stage: 'uploading', frac: 0.9 });
    await page.getByRole('button', { name: 'Cancel' }).click();
    await waitForCall(page, 'ch_cancel_publish');
    await release(page, 'ch_publish_episode', { value: { id: 'e', slug: 'e', studioUrl: 'https://studio.example/e' } });
    await page.getByRole('heading', { level: 1, name: 'Saved' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Open in Studio' }).count(), 0);
    assert.deepEqual(await argsOf(page, 'discard_exports'), []);
    await context.close();
  });
});
