// Calls an assistant has given up on, through the real server of corvocast-host and the real page in Chromium,
// with the official Model Context Protocol client: the page hangs (its events wait in the relay) while the call's
// client times out, cancels it, closes its connection, or the server stops waiting first. When the page runs again
// none of them reaches the episode; a later call does.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { request } from 'node:http';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { openPage } from '../harness/browser.mjs';
import { assistantsOn, findHost, HostRelay, until } from '../harness/host.mjs';
import { hostSuite, SKIP_NO_CHROMIUM } from '../harness/suite.mjs';

const HOST = findHost();
const RIG = process.env.CORVOCAST_RIG_DIR;
const SKIP =
  SKIP_NO_CHROMIUM ||
  (!HOST && 'corvocast-host is not built') ||
  (!RIG && 'the test rig folder is not given') ||
  (spawnSync('sox', ['--version']).status !== 0 && 'sox is not installed') ||
  (spawnSync('gnome-keyring-daemon', ['--version']).status !== 0 && 'gnome-keyring is not installed');
const ANSWER_WAIT_MS = 15000;
// The official client's own time-out in the row where it gives up: long enough for the call to reach the hung page
// first on a crowded machine, and well before the server's own wait ends (which would answer the call instead).
const CLIENT_TIMEOUT_MS = 8_000;
const NO_ANSWER = "CorvoCast didn't answer in time. Call get_status to see what it is doing.";

describe('abandoned calls through the real server', { skip: SKIP }, () => {
  const env = hostSuite('corvo-abandoned-', ['data', 'config']);

  test('closed connection, cancelled notification, client time-out, server time-out: none reaches the episode', async () => {
    const { browser, home, url } = env;
    const take = join(home, 'Kvällssnack.wav');
    execFileSync('sox', ['-n', '-r', '48000', '-c', '1', take, 'synth', '6', 'sine', '220', 'vol', '0.3']);
    const relay = new HostRelay([join(RIG, 'with-keyring.sh'), 'env', `HOME=${home}`, HOST], {
      env: {
        XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'), PULSE_SERVER: 'unix:/nonexistent',
        CORVOCAST_TEST_HOOKS: '1', CORVOCAST_MCP_PORT: '0', CORVOCAST_MCP_ANSWER_WAIT_MS: String(ANSWER_WAIT_MS), LANGUAGE: 'en_US',
      },
    });
    relay.start();
    const { page, context, errors } = await openPage(browser, url, { host: relay, services: { dialog_open: { value: take } } });
    const clients = [];
    try {
      await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
      const status = await assistantsOn((cmd, args) => page.evaluate(([c, a]) => window.__corvo.invoke(c, a), [cmd, args]));
      assert.equal(status.running, true, JSON.stringify(status));
      await page.getByRole('button', { name: 'Open audio file…' }).click();
      await page.getByRole('slider', { name: 'End' }).waitFor();
      const connection = JSON.parse(readFileSync(join(home, 'data/app.corvo.corvocast/mcp/corvocast.json'), 'utf8'));
      const connect = async () => {
        const client = new Client({ name: 'corvocast-abandon-test', version: '1.0.0' });
        await client.connect(new StreamableHTTPClientTransport(new URL(connection.url), {
          requestInit: { headers: { Authorization: `Bearer ${connection.token}` } },
        }));
        clients.push(client);
        return client;
      };
      const assistant = await connect();
      const episode = async () => JSON.parse((await assistant.callTool({ name: 'get_episode', arguments: {} })).content[0].text);
      const relayed = () => relay.events.filter((e) => e.event === 'mcp-call').map((e) => e.payload);
      const claims = () => relay.commands.filter((c) => c.cmd === 'mcp_claim' && c.answer);
      const seen = () => JSON.stringify({ relayed: relayed(), claims: claims().map((c) => [c.args.id, c.answer.value]) });
      const relayedOne = (title) => until(() => relayed().some((c) => c.arguments.title === title), `${title} relayed`, seen);

      // Each way of giving up, with the page hung meanwhile. `settled` resolves once the server has withdrawn the
      // call (or answered it), so the page is let go only then.
      const rows = [
        {
          name: 'the official client timed out (and said so)',
          title: 'Timed out',
          async giveUp(args) {
            const timedOut = (await connect()).callTool({ name: 'set_episode_text', arguments: args }, undefined, { timeout: CLIENT_TIMEOUT_MS });
            await relayedOne(args.title);
            await assert.rejects(timedOut, /timed out/i);
          },
        },
        {
          name: 'the assistant cancelled it',
          title: 'Cancelled',
          async giveUp(args) {
            const abort = new AbortController();
            const cancelled = (await connect()).callTool({ name: 'set_episode_text', arguments: args }, undefined, { signal: abort.signal });
            await relayedOne(args.title);
            abort.abort('changed my mind');
            await assert.rejects(cancelled);
          },
        },
        {
          name: 'its client closed the connection',
          title: 'Closed',
          async giveUp(args) {
            const body = JSON.stringify({ jsonrpc: '2.0', id: 77, method: 'tools/call', params: { name: 'set_episode_text', arguments: args } });
            const url = new URL(connection.url);
            const req = request({
              host: url.hostname, port: url.port, path: url.pathname, method: 'POST',
              headers: { Authorization: `Bearer ${connection.token}`, 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) },
            });
            const closed = new Promise((ok) => req.on('close', ok));
            req.on('error', () => {});
            req.end(body);
            await relayedOne(args.title);
            req.destroy();
            await closed;
          },
        },
      ];
      for (const row of rows) {
        relay.hold();
        await row.giveUp({ title: row.title });
        // The edit lock passes to the next editing call only once the abandoned one has been withdrawn. The next
        // call shares its request id with the abandoned one (each client numbers from 0) and may reach the server
        // before that one's cancellation: it must not be withdrawn with it. While the page is held, an answer to
        // it before it was relayed is a failure, reported at once.
        const abandonedId = relayed().find((c) => c.arguments.title === row.title).id;
        let early;
        const next = assistant.callTool({ name: 'set_sound', arguments: { level: 'light' } });
        next.then((a) => { early = a.content?.[0]?.text ?? JSON.stringify(a); }, (e) => { early = String(e); });
        const nextRelayed = () => relayed().some((c) => c.name === 'set_sound' && c.id > abandonedId);
        await until(() => nextRelayed() || early !== undefined, `${row.name}: the next edit relayed`, seen);
        assert.ok(nextRelayed(), `${row.name}: the next edit was answered without reaching the page: ${early}`);
        relay.resume();
        const answered = await next;
        assert.equal(answered.isError, false, `${row.name}: ${answered.content[0].text}`);
        await until(() => claims().some((c) => c.args.id === abandonedId), `${row.name}: the page looked at the call`, seen);
        assert.equal(claims().find((c) => c.args.id === abandonedId).answer.value, false, row.name);
        const now = await episode();
        assert.notEqual(now.title, row.title, row.name);
        assert.equal(now.sound.level, 'light', row.name);
        await assistant.callTool({ name: 'set_sound', arguments: { level: 'auto' } });
      }

      // The server stops waiting first: the assistant reads that it did not answer, and the hung page, once it
      // runs, drops the call.
      relay.hold();
      const late = await assistant.callTool({ name: 'set_episode_text', arguments: { title: 'Too late' } });
      assert.deepEqual(late.content, [{ type: 'text', text: NO_ANSWER }]);
      relay.resume();
      const lateId = relayed().find((c) => c.arguments.title === 'Too late').id;
      await until(() => claims().some((c) => c.args.id === lateId), 'the page looked at the late call', seen);
      assert.equal(claims().find((c) => c.args.id === lateId).answer.value, false);
      assert.notEqual((await episode()).title, 'Too late');
      // Nothing acted twice: a call asked again is carried out once.
      const retried = await assistant.callTool({ name: 'set_episode_text', arguments: { title: 'Too late' } });
      assert.equal(retried.isError, false);
      assert.equal((await episode()).title, 'Too late');
      assert.deepEqual(errors, []);
    } finally {
      for (const client of clients) await client.close().catch(() => {});
      await context.close();
      await relay.stop();
      if (relay.stderr) process.stderr.write(relay.stderr.slice(-3000));
    }
  });
});
