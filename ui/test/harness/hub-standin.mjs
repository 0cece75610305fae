// The online service's loopback stand-in (tests/corvohub/standin.mjs) for the page's end-to-end tests: a throw-away
// certificate authority and server certificate made with the openssl tool, the node process started and stopped by
// its pid, and its control endpoints.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const HUB_TEST_DIR = join(REPO, 'tests/corvohub');

const openssl = (...args) => spawnSync('openssl', args, { stdio: 'ignore' }).status === 0;

export class HubStandIn {
  async start() {
    this.dir = mkdtempSync(join(tmpdir(), 'corvo-hub-'));
    const f = (name) => join(this.dir, name);
    this.ca = f('ca.pem');
    writeFileSync(f('ext.cnf'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n');
    const made =
      openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', f('ca.key'), '-out', this.ca,
        '-days', '2', '-subj', '/CN=CorvoCast throw-away test CA', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign') &&
      openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', f('server.key'), '-out', f('server.csr'), '-subj', '/CN=127.0.0.1') &&
      openssl('x509', '-req', '-in', f('server.csr'), '-CA', this.ca, '-CAkey', f('ca.key'), '-CAcreateserial', '-out', f('server.pem'), '-days', '2', '-extfile', f('ext.cnf'));
    if (!made) throw new Error('openssl could not make the test certificates');
    this.child = spawn(process.execPath, [join(HUB_TEST_DIR, 'standin.mjs'), '--cert', f('server.pem'), '--key', f('server.key'), '--port-file', f('port')], { stdio: ['ignore', 'inherit', 'inherit'] });
    for (let i = 0; i < 600 && !existsSync(f('port')); i++) await new Promise((r) => setTimeout(r, 50));
    if (!existsSync(f('port'))) throw new Error('the stand-in service did not start');
    this.port = Number(readFileSync(f('port'), 'utf8'));
    this.origin = `https://127.0.0.1:${this.port}`;
    return this;
  }

  // The host's settings that point the online client at this stand-in, with the stand-in browser as URL opener.
  hostEnv(browserLog) {
    return {
      CORVOCAST_HUB_API: this.origin,
      CORVOCAST_HUB_STUDIO: this.origin,
      CORVOCAST_HUB_CA: this.ca,
      CORVOCAST_TEST_URL_OPENER: join(HUB_TEST_DIR, 'fake-browser.mjs'),
      FAKE_BROWSER_CA: this.ca,
      FAKE_BROWSER_LOG: browserLog,
    };
  }

  control(path, body = {}) {
    return new Promise((ok, fail) => {
      const req = https.request(`${this.origin}${path}`, { method: 'POST', ca: readFileSync(this.ca) }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => ok(JSON.parse(Buffer.concat(chunks).toString('utf8'))));
      });
      req.on('error', fail);
      req.end(JSON.stringify(body));
    });
  }

  async stop() {
    if (this.child && this.child.exitCode === null) {
      const exited = new Promise((r) => this.child.on('exit', r));
      this.child.kill('SIGTERM');
      await exited;
    }
    if (this.dir) rmSync(this.dir, { recursive: true, force: true });
  }
}
