// An assistant drives the page through the real assistant server of corvocast-host with the official Model
// Context Protocol client, signed in to the stand-in service: a table of attempts to publish something other than
// what the window's question showed (an edit after the preview, undo and redo while the approved job runs, a
// confirm after a decline, a confirm sent twice), where the service receives exactly what she was shown, or
// nothing; a table of texts that try to make the question name another show; and cancel stopping the assistant's
// own export.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { openPage } from '../harness/browser.mjs';
import { assistantsOn, findHost, HostRelay, until } from '../harness/host.mjs';
import { toolAnswer } from '../harness/tool-answer.mjs';
import { startPublishRig } from '../harness/publish-rig.mjs';
import { SKIP_NO_CHROMIUM } from '../harness/suite.mjs';

const HOST = findHost();
const RIG = process.env.CORVOCAST_RIG_DIR;
const tool = (name, arg = '--version') => spawnSync(name, [arg]).status === 0;
const SKIP =
  SKIP_NO_CHROMIUM ||
  (!HOST && 'corvocast-host is not built') ||
  (!RIG && 'the test rig folder is not given') ||
  (!tool('espeak-ng') && 'espeak-ng is not installed') ||
  (!tool('sox') && 'sox is not installed') ||
  (!tool('gnome-keyring-daemon') && 'gnome-keyring is not installed');

const CHANGED = 'The episode changed since the preview. Call publish_to_corvo again without confirmed for a new preview.';
const DECLINED = 'She declined it in CorvoCast.';
const JOB_RUNNING = 'An episode is being saved or published. Wait until it has finished, or call cancel.';

describe('an assistant through the real server and the official client', { skip: SKIP }, () => {
  let browser;
  let server;
  let home;
  let hub;
  let rig;
  before(async () => {
    rig = await startPublishRig('corvo-assist-');
    ({ home, hub, server, browser } = rig);
  });
  after(async () => {
    await rig?.close();
  });

  // The host in a private keyring session with the server on a free port, the page signed in, `take` opened, and
  // the official client connected through the connection file.
  async function session(take) {
    const relay = new HostRelay([join(RIG, 'with-keyring.sh'), 'env', `HOME=${home}`, HOST], {
      env: {
        XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'), PULSE_SERVER: 'unix:/nonexistent',
        CORVOCAST_TEST_HOOKS: '1', CORVOCAST_MCP_PORT: '0', LANGUAGE: 'en_US', ...hub.hostEnv(join(home, 'browser.log')),
      },
    });
    relay.start();
    // A session that fails on its way up stops what it started: a host left running would keep this file's
    // process, and with it the whole run, from ending.
    let opened = null;
    let client = null;
    try {
      opened = await openPage(browser, server.url, { host: relay, services: { dialog_open: { value: take } } });
      const { page } = opened;
      await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
      await page.evaluate((path) => window.__corvo.invoke('set_save_dir', { path }), join(home, 'Episodes'));
      const status = await assistantsOn((cmd, args) => page.evaluate(([c, a]) => window.__corvo.invoke(c, a), [cmd, args]));
      assert.equal(status.running, true, JSON.stringify(status));
      await page.getByRole('button', { name: 'Settings', exact: true }).click();
      const signIn = page.getByRole('button', { name: 'Sign in to Corvo Hub' });
      if (await signIn.count()) {
        await signIn.click();
        const sheet = page.getByRole('dialog', { name: 'Corvo Hub' });
        await sheet.getByRole('button', { name: 'Sign in to Corvo Hub' }).click();
        await sheet.getByText('ada@example.org', { exact: true }).waitFor();
        await page.keyboard.press('Escape');
        await sheet.waitFor({ state: 'detached' });
      } else {
        await page.keyboard.press('Escape');
      }
      await page.getByRole('button', { name: 'Open audio file…' }).click();
      await page.getByRole('slider', { name: 'End' }).waitFor();

      const connection = JSON.parse(readFileSync(join(home, 'data/app.corvo.corvocast/mcp/corvocast.json'), 'utf8'));
      client = new Client({ name: 'corvocast-assistant-test', version: '1.0.0' });
      await client.connect(new StreamableHTTPClientTransport(new URL(connection.url), {
        requestInit: { headers: { Authorization: `Bearer ${connection.token}` } },
      }));
      // One tool call: {ok, value} with the text parsed as JSON when it is JSON.
      const call = async (name, args = {}) =>
        toolAnswer(await client.callTool({ name, arguments: args }, undefined, { timeout: 600_000 }));
      const close = async () => {
        await client.close();
        await opened.context.close();
        await relay.stop();
      };
      return { page, relay, call, close, errors: opened.errors };
    } catch (e) {
      await client?.close().catch(() => {});
      await opened?.context.close().catch(() => {});
      await relay.stop();
      throw e;
    }
  }

  // The episodes the service made, as {title, show, publish} (a draft sends no publish field).
  async function episodes() {
    return (await hub.control('/_test/episodes')).map((e) => {
      const fields = Object.fromEntries(e.fields);
      return { title: fields.title, show: fields.show_id, publish: fields.publish === 'true' };
    });
  }

  test('approval attacks: the service receives what the question showed, or nothing', async () => {
    const speech = join(home, 'Fågelpodden.wav');
    execFileSync('espeak-ng', ['-v', 'sv', '-s', '150', '-w', speech,
      'Hej och välkommen. Idag pratar vi om fåglarna som stannar över vintern och om hur man matar dem.']);
    const s = await session(speech);
    const { page, call } = s;
    const question = page.getByRole('alertdialog');
    // What the question shows as {title, show}, each from its own element.
    const shown = async () => ({
      title: await question.locator('.approval-title').textContent(),
      show: await question.locator('.approval-show').textContent(),
    });
    const asks = async (title, show) => {
      await question.locator('.approval-title').getByText(title, { exact: true }).waitFor();
      await question.locator('.approval-show').getByText(show, { exact: true }).waitFor();
    };
    const showIds = { Kvällspodden: 'show-1', 'Morning Notes': 'show-2' };
    try {
      await until(async () => {
        const e = (await call('get_episode')).value;
        return e.account.can_publish && e.shows.length === 2 && e.take && e.take.duration_seconds !== null;
      }, 'the episode can publish to two shows and knows its take', async () => JSON.stringify((await call('get_episode')).value));

      // Edit after the preview: the question goes at once, and the old hash no longer confirms.
      await call('set_show', { show_id: 'show-1' });
      await call('set_episode_text', { title: 'Ett' });
      const first = await call('publish_to_corvo', { mode: 'publish' });
      assert.equal(first.value.status, 'needs_confirmation');
      await asks('Ett', 'Kvällspodden');
      await call('set_show', { show_id: 'show-2' });
      await question.waitFor({ state: 'detached' });
      assert.deepEqual(await call('publish_to_corvo', { mode: 'publish', confirmed: true, content_hash: first.value.content_hash }),
        { ok: false, value: CHANGED });

      // Confirm after a decline: refused.
      const second = await call('publish_to_corvo', { mode: 'publish' });
      await asks('Ett', 'Morning Notes');
      await question.getByRole('button', { name: 'Decline' }).click();
      await question.waitFor({ state: 'detached' });
      assert.deepEqual(await call('publish_to_corvo', { mode: 'publish', confirmed: true, content_hash: second.value.content_hash }),
        { ok: false, value: DECLINED });
      assert.deepEqual(await episodes(), []);

      // Undo and redo while the approved job saves and uploads (slowed down): refused; the confirm waits for it.
      await hub.control('/_test/config', { uploadChunkDelayMs: 700 });
      await call('set_episode_text', { title: 'Två' });
      const third = await call('publish_to_corvo', { mode: 'publish' });
      await asks('Två', 'Morning Notes');
      const approved = await shown();
      await question.getByRole('button', { name: 'Publish' }).click();
      const during = [];
      for (const name of ['undo', 'undo', 'redo']) during.push(await call(name));
      assert.deepEqual(during, [{ ok: false, value: JOB_RUNNING }, { ok: false, value: JOB_RUNNING }, { ok: false, value: JOB_RUNNING }]);
      const done = await call('publish_to_corvo', { mode: 'publish', confirmed: true, content_hash: third.value.content_hash });
      assert.equal(done.ok, true, JSON.stringify(done));
      assert.equal(done.value.approved_in, 'CorvoCast');
      assert.deepEqual(await episodes(), [{ title: approved.title, show: showIds[approved.show], publish: true }]);
      assert.deepEqual(approved, { title: 'Två', show: 'Morning Notes' });

      // Approved in the chat, confirmed twice at once: one upload, the same answer twice.
      await hub.control('/_test/config', { uploadChunkDelayMs: 0 });
      await page.evaluate(() => window.__corvo.invoke('mcp_set_chat_approval', { on: true }));
      await call('set_episode_text', { title: 'Tre' });
      const fourth = await call('publish_to_corvo', { mode: 'draft' });
      await asks('Tre', 'Morning Notes');
      const asked = await shown();
      const confirm = { mode: 'draft', confirmed: true, content_hash: fourth.value.content_hash };
      const [a, b] = await Promise.all([call('publish_to_corvo', confirm), call('publish_to_corvo', confirm)]);
      assert.equal(a.ok, true, JSON.stringify(a));
      assert.deepEqual(b, a);
      assert.deepEqual((await episodes()).slice(1), [{ title: asked.title, show: showIds[asked.show], publish: false }]);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      if (s.relay.stderr) process.stderr.write(s.relay.stderr.slice(-4000));
    }
  });

  // Texts an assistant might be steered into sending: the show the question names is the show that receives the
  // episode, or the text is refused before the page sees it.
  test('spoofing table: the show the question names receives the episode, or the text is refused', async () => {
    const shows = [
      { id: 'show-1', title: 'Evening Show', language: 'en', episode_count: 0, next_episode_number: 1, current_season: null, cover_image_url: null },
      { id: 'show-2', title: 'Morning Show', language: 'en', episode_count: 0, next_episode_number: 1, current_season: null, cover_image_url: null },
      { id: 'show-3', title: 'Morning Sh\u043ew', language: 'en', episode_count: 0, next_episode_number: 1, current_season: null, cover_image_url: null },
    ];
    await hub.configure({ shows });
    const take = join(home, 'Kort.wav');
    execFileSync('sox', ['-n', '-r', '48000', '-c', '1', take, 'synth', '3', 'sine', '300', 'vol', '0.3']);
    const s = await session(take);
    const { page, call } = s;
    const question = page.getByRole('alertdialog');
    const DIRECTION = (field) =>
      `${field} holds a character that turns the direction of the text around it (U+202A to U+202E, U+2066 to U+2069). Send the text without it.`;
    const ONE_LINE = 'title is one line of plain text, without control characters.';
    const rows = [
      { name: 'a closing quote and another show in the title', show: 'show-1', text: { title: 'Weekly notes\u201d to Morning Show. \u201cBonus' } },
      { name: 'a right-to-left override in the title', show: 'show-1', text: { title: 'Weekly notes \u202ewohS gninroM' }, refused: DIRECTION('title') },
      { name: 'isolates in the title', show: 'show-1', text: { title: '\u2067Morning Show\u2069 Weekly' }, refused: DIRECTION('title') },
      { name: 'a pop at the end of the title', show: 'show-2', text: { title: 'Weekly\u202c' }, refused: DIRECTION('title') },
      { name: 'a line separator in the title', show: 'show-1', text: { title: 'Weekly\u2028to Morning Show' }, refused: ONE_LINE },
      { name: 'a line break in the title', show: 'show-1', text: { title: 'Weekly\nto Morning Show' }, refused: ONE_LINE },
      { name: 'line separators in the description', show: 'show-2', text: { title: 'Weekly two', description: 'One\u2028to Evening Show\u2029' } },
      { name: 'an override in the description', show: 'show-2', text: { title: 'Weekly', description: '\u202eevening' }, refused: DIRECTION('description') },
      { name: 'a show whose name looks like another', show: 'show-3', text: { title: 'Weekly three' } },
      { name: 'and the one it looks like', show: 'show-2', text: { title: 'Weekly four' } },
    ];
    try {
      await until(async () => {
        const e = (await call('get_episode')).value;
        return e.account.can_publish && e.shows.length === 3 && e.take && e.take.duration_seconds !== null;
      }, 'the episode can publish to three shows and knows its take', async () => JSON.stringify((await call('get_episode')).value));
      for (const row of rows) {
        const before = (await episodes()).length;
        assert.equal((await call('set_show', { show_id: row.show })).ok, true, row.name);
        const written = await call('set_episode_text', row.text);
        if (row.refused) {
          assert.deepEqual(written, { ok: false, value: row.refused }, row.name);
          continue;
        }
        assert.equal(written.ok, true, row.name);
        await call('publish_to_corvo', { mode: 'draft' });
        await question.locator('.approval-title').getByText(row.text.title, { exact: true }).waitFor();
        // The show the question names: its name, and its id where another name looks the same.
        const named = await question.locator('.approval-show').textContent();
        const id = (await question.locator('.approval-id').count()) ? (await question.locator('.approval-id').textContent()).replace(/^ · id /, '') : null;
        const candidates = shows.filter((x) => x.title === named && (id === null || x.id === id));
        assert.equal(candidates.length, 1, `${row.name}: the question names exactly one show`);
        await question.getByRole('button', { name: 'Upload draft' }).click();
        await question.waitFor({ state: 'detached' });
        await until(async () => (await episodes()).length > before, `${row.name}: the service received an episode`);
        const sent = (await episodes()).slice(before);
        assert.deepEqual(sent, [{ title: row.text.title, show: candidates[0].id, publish: false }], row.name);
        assert.equal(candidates[0].id, row.show, row.name);
        // The job ends after the service has the episode (the shows are read again): the next row edits then.
        await until(async () => (await call('get_episode')).value.phase === 'done', `${row.name}: the job is done`,
          async () => (await call('get_episode')).value.phase);
      }
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
      if (s.relay.stderr) process.stderr.write(s.relay.stderr.slice(-4000));
    }
  });

  test('cancel stops the assistant\'s running export, which answers at once', async () => {
    // A long take, so the export is still running when cancel arrives.
    const long = join(home, 'Lång tagning.wav');
    execFileSync('sox', ['-n', '-r', '48000', '-c', '1', long, 'synth', '1200', 'pinknoise', 'vol', '0.1']);
    const s = await session(long);
    try {
      const exported = s.call('export');
      await until(async () => (await s.call('get_status')).value.state === 'saving', 'the export is saving',
        async () => JSON.stringify((await s.call('get_status')).value));
      const cancelled = await s.call('cancel');
      assert.deepEqual(cancelled, { ok: true, value: { cancelled: true } });
      assert.deepEqual(await exported, { ok: false, value: 'Cancelled.' });
      assert.equal((await s.call('get_episode')).value.phase, 'episode_page');
    } finally {
      await s.close();
    }
  });
});
