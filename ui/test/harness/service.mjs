// The online service's loopback stand-in (tests/corvohub/standin.mjs) for the page's end-to-end tests: a
// throw-away certificate authority and server certificate made with openssl, the node process started and stopped
// by its pid, and its control endpoints. The host is pointed at it with `hostEnv()`; the sign-in's browser is the
// stand-in browser (tests/corvohub/fake-browser.mjs).
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { request } from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const HUB_TESTS = resolve(dirname(fileURLToPath(import.meta.url)), '../../../tests/corvohub');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function makeCertificates(dir) {
  const file = (name) => join(dir, name);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  writeFileSync(file('ext.cnf'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n');
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl('req', '-x509', ...ec, '-keyout', file('ca.key'), '-out', file('ca.pem'), '-days', '2',
    '-subj', '/CN=CorvoCast throw-away test CA', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign');
  openssl('req', ...ec, '-keyout', file('server.key'), '-out', file('server.csr'), '-subj', '/CN=127.0.0.1');
  openssl('x509', '-req', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'), '-CAcreateserial',
    '-out', file('server.pem'), '-days', '2', '-extfile', file('ext.cnf'));
}

export async function startService() {
  const dir = mkdtempSync(join(tmpdir(), 'corvo-service-'));
  makeCertificates(dir);
  const portFile = join(dir, 'port');
  const child = spawn(process.execPath, [join(HUB_TESTS, 'standin.mjs'), '--cert', join(dir, 'server.pem'), '--key', join(dir, 'server.key'), '--port-file', portFile], {
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const exited = new Promise((ok) => child.on('exit', ok));
  for (let i = 0; i < 1200 && !existsSync(portFile) && child.exitCode === null; i += 1) await sleep(25);
  if (!existsSync(portFile)) throw new Error('the stand-in service did not start');
  const origin = `https://127.0.0.1:${readFileSync(portFile, 'utf8').trim()}`;
  const ca = readFileSync(join(dir, 'ca.pem'));

  // Control endpoints answer any method; each is posted with a JSON body.
  const control = (path, body = {}) =>
    new Promise((ok, fail) => {
      const req = request(`${origin}${path}`, { method: 'POST', ca, headers: { 'Content-Type': 'application/json' } }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => ok(JSON.parse(Buffer.concat(chunks).toString('utf8') || 'null')));
      });
      req.on('error', fail);
      req.end(JSON.stringify(body));
    });

  return {
    origin,
    control,
    configure: (settings) => control('/_test/config', settings),
    // The logged requests, or those to one path.
    requests: async (path) => (await control('/_test/log')).filter((r) => !path || r.path === path),
    // What the host needs to reach the service and sign in through the stand-in browser.
    hostEnv: (browserLog) => ({
      CORVOCAST_TEST_HOOKS: '1',
      CORVOCAST_HUB_API: origin,
      CORVOCAST_HUB_STUDIO: origin,
      CORVOCAST_HUB_CA: join(dir, 'ca.pem'),
      CORVOCAST_TEST_URL_OPENER: join(HUB_TESTS, 'fake-browser.mjs'),
      FAKE_BROWSER_CA: join(dir, 'ca.pem'),
      FAKE_BROWSER_LOG: browserLog,
    }),
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
