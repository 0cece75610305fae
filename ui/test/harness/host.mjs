// Relay between a test page and the headless command host: the page's bridge stand-in hands each command to
// this process, which writes it as one JSON line to the host and routes the host's answers, events and channel
// messages back into the page.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const ERROR_KEY = /^(err|chErr|upd)\./;
// What the host answers for a command whose module is not built into it yet.
const NOT_BUILT = 'err.generic';
// A guard against a hang only: longer than any command of the host waits (the sign-in's 300 s) on a busy machine.
// A command still unanswered then fails with its name, so a test never waits in silence.
export const ANSWER_GUARD_MS = 900_000;
// How long a test waits for the host or its page to reach a state before it fails; a guard against a hang only.
const UNTIL_GUARD_MS = 300_000;

// Waits until `ready()` holds, checking after every turn of the event loop; the guard only stops a hang, and fails
// with what was awaited and what `seen()` tells had happened instead.
export async function until(ready, what, seen = () => '') {
  const guard = Date.now() + UNTIL_GUARD_MS;
  while (!(await ready())) {
    if (Date.now() > guard) throw new Error(`never happened within ${UNTIL_GUARD_MS / 1000} s: ${what}; seen: ${await seen()}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Switches the assistant server on through `invoke` (the page's own, answering values). The switch waits only a
// moment for the server, so on a busy machine it may answer while the server still starts; the status then says
// so until it serves, as Settings asks again.
export async function assistantsOn(invoke) {
  let status = await invoke('mcp_set_enabled', { on: true });
  await until(async () => {
    if (status.running || status.error) return true;
    status = await invoke('mcp_status');
    return false;
  }, 'the assistant server serving or failing', () => JSON.stringify(status));
  return status;
}

// The host binary from CTest, else from the usual build folder; null when it is not built.
export function findHost() {
  const candidates = [process.env.CORVOCAST_HOST, join(REPO, 'build/src/corvocast-host'), join(REPO, 'build/corvocast-host')];
  return candidates.find((p) => p && existsSync(p)) || null;
}

export class HostRelay {
  // fallbacks: answers for commands the host does not serve yet (it answers them with NOT_BUILT, or with a text
  // that is no error key); any other error key passes through, and each use is reported on standard error, so a
  // test never hides a real failure behind them.
  // command: the host's path, or [program, ...arguments].
  constructor(command, { env = {}, fallbacks = {} } = {}) {
    this.command = Array.isArray(command) ? command : [command];
    this.env = env;
    this.fallbacks = fallbacks;
    this.nextId = 1;
    this.pending = new Map();
    this.queue = [];
    this.outbox = [];
    this.flushing = null;
    this.page = null;
    this.ready = false;
    this.stderr = '';
    this.events = [];
    this.commands = [];
    this.held = false;
  }

  // A page that hangs: events from the host wait here until `resume` (commands the page sends still pass).
  hold() {
    this.held = true;
  }

  resume() {
    this.held = false;
    for (const item of this.queue.splice(0)) this.deliver(item);
  }

  start() {
    const [program, ...args] = this.command;
    this.child = spawn(program, args, { env: { ...process.env, ...this.env }, stdio: ['pipe', 'pipe', 'pipe'] });
    this.child.stderr.on('data', (d) => {
      this.stderr += d;
    });
    this.exited = new Promise((ok) => this.child.on('exit', (code, signal) => ok({ code, signal })));
    this.exited.then(() => {
      for (const { resolve: answer, guard } of this.pending.values()) {
        clearTimeout(guard);
        answer({ ok: false, error: 'host exited' });
      }
      this.pending.clear();
    });
    createInterface({ input: this.child.stdout }).on('line', (line) => this.onLine(line));
  }

  onLine(line) {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      process.stderr.write(`[host relay] not JSON: ${line}\n`);
      return;
    }
    if (typeof msg.id === 'number' && this.pending.has(msg.id)) {
      const { resolve: answer, cmd, guard, seen } = this.pending.get(msg.id);
      clearTimeout(guard);
      this.pending.delete(msg.id);
      const error = String(msg.error);
      let reply = msg;
      if (!msg.ok && cmd in this.fallbacks && (error === NOT_BUILT || !ERROR_KEY.test(error))) {
        process.stderr.write(`[host relay] ${cmd} not served by the host (${msg.error}); the test's stand-in answers\n`);
        reply = { ok: true, value: this.fallbacks[cmd] };
      }
      seen.answer = reply;
      this.afterDelivered(() => answer(reply));
    } else if (typeof msg.event === 'string') {
      this.events.push(msg);
      this.deliver(['event', msg.event, msg.payload ?? null]);
    } else if (typeof msg.channel === 'number') {
      this.deliver(['channel', msg.channel, msg.message]);
    }
  }

  // Events and channel messages reach the page in the order the host sent them, one evaluation at a time with all
  // that came meanwhile: an evaluation per event (twenty meters a second) piles up without end on a busy machine and
  // keeps the page's main thread from ever drawing a frame.
  deliver(item) {
    if (!this.ready || this.held) {
      this.queue.push(item);
      return;
    }
    this.outbox.push(item);
    if (!this.flushing) this.flushing = this.flush();
  }

  async flush() {
    while (this.outbox.length > 0) {
      const batch = this.outbox.splice(0);
      const failed = await this.page
        .evaluate((items) => {
          const errors = [];
          for (const [kind, a, b] of items) {
            try {
              if (kind === 'event') window.__corvo._emit(a, b);
              else window.__corvo._message(a, b);
            } catch (e) {
              errors.push(`${kind} ${a}: ${e}`);
            }
          }
          return errors;
        }, batch)
        .catch(() => []);
      for (const error of failed) process.stderr.write(`[host relay] the page threw on ${error}\n`);
    }
    this.flushing = null;
  }

  // An answer reaches the page after the events the host sent before it, as it would in the window.
  afterDelivered(fn) {
    if (this.flushing) this.flushing.then(fn);
    else fn();
  }

  call({ cmd, args }) {
    const id = this.nextId++;
    const seen = { cmd, args: args || {}, answer: undefined };
    this.commands.push(seen);
    return new Promise((answer) => {
      const guard = setTimeout(() => {
        this.pending.delete(id);
        const error = `corvocast-host did not answer ${cmd} (request ${id}) within ${ANSWER_GUARD_MS / 1000} s`;
        process.stderr.write(`[host relay] ${error}\n`);
        answer({ ok: false, error });
      }, ANSWER_GUARD_MS);
      guard.unref();
      this.pending.set(id, { resolve: answer, cmd, guard, seen });
      this.child.stdin.write(`${JSON.stringify({ id, cmd, args: args || {} })}\n`);
    });
  }

  // Called by openPage before the page loads.
  async attach(page) {
    this.page = page;
    await page.exposeFunction('__hostCall', (msg) => this.call(msg));
    await page.exposeFunction('__hostReady', () => {
      this.ready = true;
      if (!this.held) for (const item of this.queue.splice(0)) this.deliver(item);
    });
  }

  // The end of input ends the host once its running commands are done, which a busy machine may take a while for;
  // the terminate signal (which the keyring wrapper passes on) is a guard against a hang, the kill a last resort.
  async stop() {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGTERM'), 60_000);
    const killer = setTimeout(() => this.child.kill('SIGKILL'), 120_000);
    await this.exited;
    clearTimeout(timer);
    clearTimeout(killer);
  }
}
