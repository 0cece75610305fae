// The assistant server end to end: the official Model Context Protocol client against corvocast-host with the
// server switched on at a free port, in a private keyring session. The test plays the page: it answers every
// "mcp-call" event with mcp_reply.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { findHost } from '../harness/host.mjs';

const HOST = findHost();
const RIG = process.env.CORVOCAST_RIG_DIR || resolve(dirname(fileURLToPath(import.meta.url)), '../../../tests/rig');
const KEYRING = join(RIG, 'with-keyring.sh');
const SKIP = !HOST && 'corvocast-host is not built yet';
const NO_ANSWER = "CorvoCast didn't answer in time. Call get_status to see what it is doing.";
const ANSWER_WAIT_MS = 1500;
// A guard against a hang only: what the host has not sent by then fails the test by name.
const GUARD_MS = 300_000;

// Settles with `promise`, or fails naming `what` once the guard has passed.
function guarded(promise, what) {
  let timer;
  const guard = new Promise((_, fail) => {
    timer = setTimeout(() => fail(new Error(`corvocast-host: no ${what} within ${GUARD_MS / 1000} s`)), GUARD_MS);
  });
  return Promise.race([promise, guard]).finally(() => clearTimeout(timer));
}

// corvocast-host over JSON lines: requests answered by id, events collected and waited for.
class Host {
  constructor(env) {
    this.child = spawn(KEYRING, [HOST], { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'inherit'] });
    this.nextId = 1;
    this.pending = new Map();
    this.events = [];
    this.waiters = [];
    this.exited = new Promise((ok) => this.child.on('exit', ok));
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      const msg = JSON.parse(line);
      if (typeof msg.event === 'string') {
        this.events.push(msg);
        this.waiters = this.waiters.filter((w) => !w());
      } else if (this.pending.has(msg.id)) {
        this.pending.get(msg.id)(msg);
        this.pending.delete(msg.id);
      }
    });
  }
  invoke(cmd, args = {}) {
    const id = this.nextId++;
    this.child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    return guarded(new Promise((ok) => this.pending.set(id, ok)), `answer to ${cmd}`);
  }
  nextEvent(name) {
    return guarded(new Promise((ok) => {
      const check = () => {
        const at = this.events.findIndex((e) => e.event === name);
        if (at < 0) return false;
        ok(this.events.splice(at, 1)[0].payload);
        return true;
      };
      if (!check()) this.waiters.push(check);
    }), `"${name}" event`);
  }
  // The end of input ends the host once its commands are done; one that does not end is stopped.
  async close() {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 30_000);
    await this.exited;
    clearTimeout(timer);
  }
}

describe('assistant server through corvocast-host', { skip: SKIP }, () => {
  let home;
  let host;
  let connection;
  before(async () => {
    home = mkdtempSync(join(tmpdir(), 'corvo-mcp-'));
    for (const d of ['data', 'config']) mkdirSync(join(home, d), { recursive: true, mode: 0o700 });
    host = new Host({
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CONFIG_HOME: join(home, 'config'),
      CORVOCAST_TEST_HOOKS: '1',
      CORVOCAST_MCP_PORT: '0',
      CORVOCAST_MCP_ANSWER_WAIT_MS: String(ANSWER_WAIT_MS),
    });
  });
  after(async () => {
    await host?.close();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  test('switched on: running, with a private connection file and no bridge to install', async () => {
    let status = await host.invoke('mcp_set_enabled', { on: true });
    assert.equal(status.ok, true, status.error);
    // The switch answers after a short wait for the server; on a busy machine it may still be starting, and then the
    // status says so until it serves. The time-out is a guard against a hang only.
    for (const end = Date.now() + GUARD_MS; !status.value.running && !status.value.error && Date.now() < end;) {
      await new Promise((r) => setTimeout(r, 100));
      status = await host.invoke('mcp_status');
    }
    assert.equal(status.value.running, true);
    assert.equal(status.value.error, null);
    assert.equal(status.value.canInstall, false);
    const file = join(home, 'data/app.corvo.corvocast/mcp/corvocast.json');
    assert.equal(statSync(file).mode & 0o777, 0o600);
    connection = JSON.parse(readFileSync(file, 'utf8'));
    assert.equal(connection.url, status.value.url);
    assert.match(connection.token, /^[0-9a-f]{48}$/);
    const install = await host.invoke('mcp_install');
    assert.deepEqual({ ok: install.ok, error: install.error }, { ok: false, error: 'err.mcpNoHelper' });
  });

  test('the official client lists the 16 tools and its tool call is relayed to the page and back', async () => {
    const client = new Client({ name: 'corvocast-test', version: '1.0.0' });
    const transport = new StreamableHTTPClientTransport(new URL(connection.url), {
      requestInit: { headers: { Authorization: `Bearer ${connection.token}` } },
    });
    await client.connect(transport);
    try {
      assert.deepEqual(client.getServerVersion(), { name: 'corvocast', title: 'CorvoCast', version: '1.4.3' });
      const { tools } = await client.listTools();
      assert.equal(tools.length, 16);
      assert.equal(tools[0].name, 'get_episode');
      assert.equal(tools[12].name, 'publish_to_corvo');
      assert.equal(tools[12].annotations.destructiveHint, true);

      const called = client.callTool({ name: 'set_trim', arguments: { start: 1.5, end: null } });
      const call = await host.nextEvent('mcp-call');
      assert.equal(call.name, 'set_trim');
      assert.deepEqual(call.arguments, { end: null, start: 1.5 });
      const reply = await host.invoke('mcp_reply', { id: call.id, ok: true, result: { revision: 3, trim: [1.5, null] } });
      assert.equal(reply.value, null);
      const result = await called;
      assert.equal(result.isError, false);
      assert.deepEqual(result.content, [
        { type: 'text', text: '{\n  "revision": 3,\n  "trim": [\n    1.5,\n    null\n  ]\n}' },
      ]);

      // Nobody answers: after the (shortened) wait the assistant reads the no-answer text.
      const started = Date.now();
      const unanswered = client.callTool({ name: 'get_status', arguments: {} });
      const late = await host.nextEvent('mcp-call');
      const timedOut = await unanswered;
      assert.ok(Date.now() - started >= ANSWER_WAIT_MS - 100);
      assert.equal(timedOut.isError, true);
      assert.deepEqual(timedOut.content, [{ type: 'text', text: NO_ANSWER }]);
      // A late answer is harmless.
      assert.equal((await host.invoke('mcp_reply', { id: late.id, ok: true, result: 'idle' })).ok, true);
    } finally {
      await client.close();
    }
  });

  test('a wrong key is refused; switched off the file is gone', async () => {
    const client = new Client({ name: 'corvocast-test', version: '1.0.0' });
    const transport = new StreamableHTTPClientTransport(new URL(connection.url), {
      requestInit: { headers: { Authorization: `Bearer ${'0'.repeat(48)}` } },
    });
    await assert.rejects(client.connect(transport));
    const status = await host.invoke('mcp_set_enabled', { on: false });
    assert.equal(status.value.running, false);
    assert.equal(existsSync(join(home, 'data/app.corvo.corvocast/mcp/corvocast.json')), false);
  });
});
