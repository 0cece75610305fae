// The window's question before an assistant publishes, against the scripted fake: it names the show that
// receives the episode on a line of its own (a look-alike name carries its id), a question replaced in place takes
// no click meant for the one before, a question answered while another save or upload runs waits and says why,
// and a call the server has given up on is dropped without acting.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, emit, openPage, relayTool, release, setAnswer, settled, waitForCall } from '../harness/browser.mjs';
import { browserSuite, SKIP_NO_CHROMIUM } from '../harness/suite.mjs';

const env = browserSuite();
const FILE = '/home/host/Talk.wav';
const APPROVE_DELAY_MS = 1000; // how long a replacing question holds its Approve back
const SIGNED_IN = { signedIn: true, offline: false, name: 'Ada Lind', email: 'ada@example.org', workspace: { id: 'w1', name: 'W' }, workspaces: [] };
const SHOWS = [
  { id: 's1', title: 'Evening Show', language: 'en', nextEpisodeNumber: 4, currentSeason: 1 },
  { id: 's2', title: 'Morning Show', language: 'en', nextEpisodeNumber: 9, currentSeason: 2 },
  { id: 's3', title: 'Morning Sh\u043ew', language: 'en', nextEpisodeNumber: 1, currentSeason: 1 }, // a Cyrillic o
];
const CHAT_ON = { enabled: true, chatApproval: true, running: true, url: '', error: null, helper: false, claudeCommand: '', canInstall: false };
const JOB_RUNNING = 'An episode is being saved or published. Wait until it has finished, or call cancel.';
const WAIT_TEXT = 'Another save or upload is running. You can approve this once it has finished.';

const tool = relayTool;
const uploads = async (page) => (await calls(page)).filter((c) => c.name === 'ch_publish_episode').map((c) => c.args.req);

async function openEpisode(extra = {}, options = {}) {
  const opened = await openPage(env.browser, env.url, {
    answers: { ch_account: { value: SIGNED_IN }, ch_refresh_if_due: { value: SIGNED_IN }, ch_list_shows: { value: SHOWS }, ...extra },
    ...options,
  });
  const { page } = opened;
  await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
  await emit(page, 'open-file', FILE);
  await page.getByRole('slider', { name: 'End' }).waitFor();
  await page.getByRole('button', { name: 'Evening Show' }).waitFor();
  return opened;
}

// What the question names, read from its own elements.
const question = (page) =>
  page.evaluate(() => {
    const box = document.querySelector('[role=alertdialog]');
    if (!box) return null;
    const text = (sel) => (box.querySelector(sel) ? box.querySelector(sel).textContent : null);
    const approve = box.querySelector('.modal-actions .primary');
    return {
      heading: text('h2'),
      title: text('.approval-title'),
      show: text('.approval-show'),
      id: text('.approval-id'),
      waiting: text('.approval-wait'),
      approveDisabled: approve.disabled,
    };
  });
const approveEnabled = (page) => page.waitForFunction(() => {
  const b = document.querySelector('[role=alertdialog] .modal-actions .primary');
  return b && !b.disabled;
});
// A click of the pointer where Approve is, as a hand would give it (no waiting for the button to be enabled).
async function pressApprove(page) {
  const box = await page.locator('[role=alertdialog] .modal-actions .primary').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
}

describe('the approval question', { skip: SKIP_NO_CHROMIUM }, () => {
  test('names the show that receives the episode, each part isolated; a look-alike show name carries its id', async () => {
    const { page, context, errors } = await openEpisode();
    const rows = [
      { show: 's1', title: 'Weekly notes\u201d to Morning Show. \u201cBonus', id: null },
      { show: 's1', title: 'Weekly \u202enotes', id: null },
      { show: 's2', title: 'Vinterf\u00e5glar', id: 'id s2' },
      { show: 's3', title: 'Vinterf\u00e5glar', id: 'id s3' },
    ];
    for (const row of rows) {
      // The title is typed by the host here (an assistant's direction controls are refused before the page).
      await tool(page, 'set_show', { show_id: row.show });
      await page.getByRole('textbox', { name: 'Title' }).fill(row.title);
      await tool(page, 'publish_to_corvo', { mode: 'draft' });
      await page.waitForFunction((t) => document.querySelector('.approval-title')?.textContent === t, row.title);
      const shown = await question(page);
      const want = SHOWS.find((x) => x.id === row.show).title;
      assert.equal(shown.show, want, row.title);
      assert.equal(shown.id, row.id && ` · ${row.id}`, row.title);
      // The title cannot reach the show's line: both are isolated elements, the show on a line of its own.
      const layout = await page.evaluate(() => {
        const t = document.querySelector('.approval-title');
        const s = document.querySelector('.approval-show');
        return { tag: t.tagName + s.tagName, apart: t.getBoundingClientRect().bottom <= s.getBoundingClientRect().top + 1 };
      });
      assert.deepEqual(layout, { tag: 'BDIBDI', apart: true }, row.title);
      await page.keyboard.press('Escape');
      await page.getByRole('alertdialog').waitFor({ state: 'detached' });
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a question replaced in place (draft, then publish) takes no click until a moment has passed', async () => {
    // The page's clock stands still while the question is replaced and clicked, however slow the machine.
    const T0 = new Date('2026-03-02T09:00:00');
    const { page, context, errors } = await openEpisode({}, { clock: { time: T0 } });
    await page.clock.pauseAt(new Date(T0.getTime() + 3_600_000));
    await tool(page, 'set_episode_text', { title: 'Ett' });
    await tool(page, 'publish_to_corvo', { mode: 'draft' });
    await page.getByRole('alertdialog', { name: 'AI wants to upload the episode as a draft' }).waitFor();
    // Past the moment (the question starts counting once drawn, a frame after it was put up).
    await page.clock.runFor(APPROVE_DELAY_MS + 100);
    await settled(page);
    assert.equal((await question(page)).approveDisabled, false, 'the first question takes clicks after its moment');
    const asked = await tool(page, 'publish_to_corvo', { mode: 'publish' });
    await page.getByRole('alertdialog', { name: 'AI wants to publish the episode' }).waitFor();
    assert.equal((await question(page)).approveDisabled, true, 'the replacing question is held back');
    await pressApprove(page);
    await settled(page);
    const after = await question(page);
    assert.ok(after, 'a click during the moment does not answer the question');
    assert.equal(after.approveDisabled, true);
    await page.clock.runFor(APPROVE_DELAY_MS - 1);
    assert.equal((await question(page)).approveDisabled, true, 'held back for the whole moment');
    await page.clock.runFor(101);
    await settled(page);
    assert.equal((await question(page)).approveDisabled, false, 'takes clicks once its moment has passed');
    await page.clock.resume();
    assert.equal((await calls(page)).filter((c) => c.name === 'enhance_audio').length, 0, 'nothing started');
    await pressApprove(page);
    await page.getByRole('alertdialog').waitFor({ state: 'detached' });
    await waitForCall(page, 'ch_publish_episode');
    assert.deepEqual((await uploads(page)).map((r) => [r.title, r.publish]), [['Ett', true]]);
    // The approval goes with the save's plan: a page that takes the save over answers its confirmation.
    const plans = (await calls(page)).filter((c) => c.name === 'save_request' && c.args.request).map((c) => c.args.request.approval);
    assert.deepEqual(plans, [{ where: 'window', hash: asked.result.content_hash }]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  // Approve pressed while something else saves or uploads: the question stays, says why, and is answered once that
  // has ended; or the assistant is told at once that a save is running. Every row ends with the approved upload.
  test('overlaps: approve during an export, during another publish, during her own save', async () => {
    const rows = [
      {
        name: 'during the assistant\'s export',
        async start(page) {
          await setAnswer(page, 'enhance_audio', { hold: true });
          this.exported = tool(page, 'export');
          await waitForCall(page, 'enhance_audio');
        },
        async finish(page) {
          await setAnswer(page, 'enhance_audio', { value: { outputPath: '/home/host/Documents/CorvoCast/Ett (2).m4a' } });
          await release(page, 'enhance_audio', { value: { outputPath: '/home/host/Documents/CorvoCast/Ett.m4a' } });
          assert.equal((await this.exported).ok, true);
        },
        asksFirst: true,
        want: [['Ett', true]],
      },
      {
        name: 'during another publish approved in the chat',
        async start(page) {
          await setAnswer(page, 'mcp_status', { value: CHAT_ON });
          await setAnswer(page, 'ch_publish_episode', { hold: true });
          const draft = await tool(page, 'publish_to_corvo', { mode: 'draft' });
          await tool(page, 'publish_to_corvo', { mode: 'publish' });
          this.drafted = tool(page, 'publish_to_corvo', { mode: 'draft', confirmed: true, content_hash: draft.result.content_hash });
          await waitForCall(page, 'ch_publish_episode');
        },
        async finish(page) {
          await setAnswer(page, 'ch_publish_episode', { value: { id: 'e2', slug: 'e2', studioUrl: 'https://studio.example/e2' } });
          await release(page, 'ch_publish_episode', { value: { id: 'e1', slug: 'e1', studioUrl: 'https://studio.example/e1' } });
          assert.equal((await this.drafted).ok, true);
        },
        asksFirst: false,
        want: [['Ett', false], ['Ett', true]],
      },
      {
        name: 'during her own save',
        async start(page) {
          await setAnswer(page, 'enhance_audio', { hold: true });
          await page.getByRole('button', { name: 'Save file' }).click();
          await waitForCall(page, 'enhance_audio');
          // Asked while her save runs: the assistant is told, and no question is shown.
          assert.deepEqual(await tool(page, 'publish_to_corvo', { mode: 'publish' }), { ok: false, result: JOB_RUNNING });
          assert.equal(await question(page), null);
        },
        async finish(page) {
          await setAnswer(page, 'enhance_audio', { value: { outputPath: '/home/host/Documents/CorvoCast/Ett (2).m4a' } });
          await release(page, 'enhance_audio', { value: { outputPath: '/home/host/Documents/CorvoCast/Ett.m4a' } });
          await page.getByRole('heading', { level: 1, name: 'Saved' }).waitFor();
          await tool(page, 'publish_to_corvo', { mode: 'publish' });
        },
        asksFirst: false,
        want: [['Ett', true]],
      },
    ];
    for (const row of rows) {
      const { page, context, errors } = await openEpisode();
      await tool(page, 'set_episode_text', { title: 'Ett' });
      if (row.asksFirst) {
        await tool(page, 'publish_to_corvo', { mode: 'publish' });
        await approveEnabled(page);
      }
      await row.start(page);
      if (await question(page)) {
        await page.getByText(WAIT_TEXT).waitFor();
        await pressApprove(page);
        const shown = await question(page);
        assert.deepEqual([shown.title, shown.show, shown.approveDisabled, shown.waiting], ['Ett', 'Evening Show', true, WAIT_TEXT], row.name);
      }
      await row.finish(page);
      await page.getByRole('alertdialog', { name: 'AI wants to publish the episode' }).waitFor();
      await approveEnabled(page);
      assert.equal((await question(page)).waiting, null, row.name);
      await pressApprove(page);
      await page.getByRole('alertdialog').waitFor({ state: 'detached' });
      await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.name === 'ch_publish_episode').length === n, row.want.length);
      await page.getByRole('heading', { level: 1, name: 'Published' }).waitFor();
      assert.deepEqual((await uploads(page)).map((r) => [r.title, r.publish]), row.want, row.name);
      assert.deepEqual(errors, [], row.name);
      await context.close();
    }
  });

  test('editing tools during a save say that a save is running', async () => {
    const { page, context } = await openEpisode({ enhance_audio: { hold: true } });
    const exported = tool(page, 'export');
    await waitForCall(page, 'enhance_audio');
    const edits = [
      ['set_trim', { start: 1, end: 5 }],
      ['set_sound', { level: 'light' }],
      ['set_episode_text', { title: 'Nytt' }],
      ['set_show', { show_id: 's2' }],
      ['write_with_ai', {}],
      ['export', {}],
      ['get_transcript', {}],
    ];
    for (const [name, args] of edits) assert.deepEqual(await tool(page, name, args), { ok: false, result: JOB_RUNNING }, name);
    await release(page, 'enhance_audio', { value: { outputPath: '/home/host/Documents/CorvoCast/Talk.m4a' } });
    assert.equal((await exported).ok, true);
    await context.close();
  });

  test('a call the server no longer waits for is dropped unanswered and changes nothing', async () => {
    const { page, context } = await openEpisode({ mcp_claim: { value: false } });
    const id = 1_000_000; // apart from the ids of relayTool's calls
    await emit(page, 'mcp-call', { arguments: { title: 'Aldrig' }, id, name: 'set_episode_text' });
    await page.waitForFunction((n) => window.__fake.calls.some((c) => c.name === 'mcp_claim' && c.args.id === n), id);
    await setAnswer(page, 'mcp_claim', { value: true });
    // A later call is carried out: the dropped one had its turn before it.
    const read = await tool(page, 'get_episode');
    assert.equal(read.result.title, 'Talk');
    assert.equal((await calls(page)).some((c) => c.name === 'mcp_reply' && c.args.id === id), false);
    await context.close();
  });
});
