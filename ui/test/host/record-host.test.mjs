// End to end: the page in Chromium drives the real backend through the headless command host, on a private
// PulseAudio whose microphone hears the speech the test plays.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { buildPage, launch, openPage, serve, waitForCall } from '../harness/browser.mjs';
import { findHost, HostRelay } from '../harness/host.mjs';
import { pulseAvailable, startPulse } from '../harness/pulse.mjs';
import { SKIP_NO_CHROMIUM } from '../harness/suite.mjs';

const HOST = findHost();
const SKIP =
  SKIP_NO_CHROMIUM ||
  (!HOST && 'corvocast-host is not built yet: the end-to-end page tests run once the command host exists') ||
  (!pulseAvailable() && 'pulseaudio is not installed') ||
  (spawnSync('espeak-ng', ['--version']).status !== 0 && 'espeak-ng is not installed');

const BUNDLE_ID = 'app.corvo.corvocast';

describe('recording end to end through corvocast-host', { skip: SKIP }, () => {
  let browser;
  let server;
  let pulse;
  let home;
  before(async () => {
    home = mkdtempSync(join(tmpdir(), 'corvo-e2e-'));
    for (const d of ['data', 'config', 'runtime', 'Documents']) mkdirSync(join(home, d), { recursive: true, mode: 0o700 });
    pulse = await startPulse();
    assert.ok(pulse.ok, 'the private PulseAudio did not start');
    server = await serve(buildPage());
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    server?.close();
    await pulse?.stop();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  test('Record, the meter moves while speech plays, Stop opens the episode with the take', async () => {
    const speech = join(home, 'speech.wav');
    execFileSync('espeak-ng', ['-v', 'en-us', '-s', '150', '-w', speech,
      'Welcome to the show. Today we talk about recording podcasts on Linux, and how the level meter follows my voice.']);
    const relay = new HostRelay(HOST, {
      env: {
        HOME: home,
        XDG_DATA_HOME: join(home, 'data'),
        XDG_CONFIG_HOME: join(home, 'config'),
        XDG_RUNTIME_DIR: join(home, 'runtime'),
        PULSE_SERVER: pulse.server,
      },
      // Commands of parts the host may not serve yet; the recording path itself is never stood in for.
      fallbacks: { mcp_status: null, ch_account: null, ch_refresh_if_due: null },
    });
    relay.start();
    try {
      const { page, context } = await openPage(browser, server.url, { host: relay });
      const record = page.getByRole('button', { name: 'Record', exact: true });
      await record.waitFor();
      await page.waitForFunction(() => !document.querySelector('button.record')?.disabled);
      await record.click();
      await page.getByRole('button', { name: 'Stop', exact: true }).waitFor();

      // The meter's value is the newest microphone peak in dB; silence sits at the floor. The page keeps the loudest
      // value it showed, so a reading between two looks of the test is not missed, and the speech plays again until
      // it was seen; the time-outs are guards against a hang only.
      await page.evaluate(() => {
        window.__loudest = -Infinity;
        const look = () => {
          const value = Number(document.querySelector('.level-meter')?.getAttribute('aria-valuenow'));
          if (value > window.__loudest) window.__loudest = value;
        };
        new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['aria-valuenow'] });
      });
      let player = null;
      const speak = () => {
        player = pulse.play(speech);
        player.on('exit', (code) => code === 0 && speak());
      };
      speak();
      await page.waitForFunction(() => window.__loudest > -40);
      // At least three seconds recorded, however late the test looks at the clock.
      try {
        await page.waitForFunction(() => {
          const parts = (document.querySelector('.elapsed.live')?.textContent || '').match(/(\d+):(\d\d)/);
          return parts && Number(parts[1]) * 60 + Number(parts[2]) >= 3;
        });
      } catch (e) {
        // Whether the take's meters stopped coming from the host or stopped reaching the page.
        const meters = relay.events.filter((m) => m.event === 'rec-meter');
        const clock = await page.locator('.elapsed').textContent().catch(() => '?');
        assert.fail(`the clock shows ${clock}; the host sent ${meters.length} meters, the last ${JSON.stringify(meters.at(-1))}; ` +
          `${relay.events.length} events in all (${e.message})`);
      }
      player.kill('SIGTERM');

      try {
        await page.getByRole('button', { name: 'Stop', exact: true }).click();
      } catch (e) {
        // The take ended before Stop: whether the host ended it (and why) or the page did.
        const faults = relay.events.filter((m) => m.event === 'rec-error').map((m) => JSON.stringify(m.payload ?? m));
        const said = await page.locator('[role=alert], .alert').allInnerTexts().catch(() => []);
        assert.fail(`no Stop to press: the host sent rec-error ${faults.join(', ') || 'none'}; the page says ${JSON.stringify(said)} (${e.message})`);
      }
      await page.getByRole('heading', { level: 1, name: /^Episode / }).waitFor();
      const [wave] = await waitForCall(page, 'waveform_data');
      const takeName = basename(wave.args.path);
      assert.match(takeName, /^rec_\d+\.wav$/);
      const recordings = join(home, 'data', BUNDLE_ID, 'recordings');
      assert.ok(existsSync(join(recordings, takeName)), `${takeName} not in ${recordings}: ${existsSync(recordings) ? readdirSync(recordings) : 'missing'}`);
      await context.close();
    } finally {
      await relay.stop();
      if (relay.stderr) process.stderr.write(relay.stderr);
    }
  });
});
