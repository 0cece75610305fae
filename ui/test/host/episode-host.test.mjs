// End to end: the page in Chromium opens a spoken file through the real backend (corvocast-host, no enhancement
// models installed), shows its waveform and the analysis' recommendation, trims it and saves it as m4a; the file
// is measured with ffmpeg.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { openPage } from '../harness/browser.mjs';
import { findHost, HostRelay } from '../harness/host.mjs';
import { hostSuite, SKIP_NO_CHROMIUM } from '../harness/suite.mjs';

const HOST = findHost();
const tool = (name, arg = '-version') => spawnSync(name, [arg]).status === 0;
const SKIP =
  SKIP_NO_CHROMIUM ||
  (!HOST && 'corvocast-host is not built') ||
  (!tool('espeak-ng', '--version') && 'espeak-ng is not installed') ||
  (!tool('ffmpeg') && 'ffmpeg is not installed');

// Integrated loudness (LUFS) from ffmpeg's ebur128 summary, and the duration ffprobe reads.
function measure(file) {
  const run = spawnSync('ffmpeg', ['-nostats', '-hide_banner', '-i', file, '-filter_complex', 'ebur128', '-f', 'null', '-'], { encoding: 'utf8' });
  const found = [...run.stderr.matchAll(/I:\s+(-?[\d.]+) LUFS/g)];
  assert.ok(found.length, run.stderr);
  const duration = Number(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file], { encoding: 'utf8' }).trim());
  return { lufs: Number(found.at(-1)[1]), duration };
}

describe('an opened file saved as m4a through corvocast-host', { skip: SKIP }, () => {
  const env = hostSuite('corvo-e2e-', ['data', 'config', 'runtime', 'Documents', 'Episodes']);

  test('waveform, recommendation, trim, save: the file is in the chosen folder at −16 LUFS with the trimmed length', async (t) => {
    const { browser, home, url } = env;
    const speech = join(home, 'Interview take.wav');
    execFileSync('espeak-ng', ['-v', 'en-us', '-s', '140', '-w', speech,
      'Welcome back to the show. Today we talk about recording podcasts at home, how to find a quiet room, ' +
      'and why the level of your voice matters more than the price of your microphone. Let us begin.']);
    const folder = join(home, 'Episodes');
    const relay = new HostRelay(HOST, {
      env: { HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'), XDG_RUNTIME_DIR: join(home, 'runtime'), PULSE_SERVER: 'unix:/nonexistent' },
      // The online client is not part of this flow; the audio path itself is never stood in for.
      fallbacks: { mcp_status: null, ch_account: null, ch_refresh_if_due: null },
    });
    relay.start();
    try {
      const { page, context } = await openPage(browser, url, {
        host: relay,
        services: { dialog_open: { value: speech } },
      });
      await page.getByRole('button', { name: 'Open audio file…' }).click();
      await page.getByRole('heading', { level: 1, name: 'Interview take' }).waitFor();
      const end = page.getByRole('slider', { name: 'End' });
      await end.waitFor();
      const duration = Number(await end.getAttribute('aria-valuenow'));
      assert.ok(duration > 8 && duration < 30, String(duration));
      // The waveform was drawn: the canvas holds painted pixels.
      const painted = await page.locator('.trim-wave').evaluate((c) => c.getContext('2d').getImageData(0, 0, c.width, c.height).data.some((v, i) => i % 4 === 3 && v > 0));
      assert.ok(painted);
      // The recommendation: one line of what was heard and the Auto mark on a stop.
      await page.locator('.heard.good, .heard.warn, .heard.bad').first().waitFor();
      assert.equal(await page.getByText("Couldn't analyze the recording.").count(), 0);
      assert.equal(await page.locator('.auto-tag').count(), 1);
      // Without models only the volume stop can be rendered and heard.
      await page.getByRole('radio', { name: /Volume only/ }).click();
      await page.waitForFunction(() => document.querySelector('.compare .play') && !document.querySelector('.compare .play').disabled);

      await page.getByRole('slider', { name: 'Start' }).focus();
      await page.keyboard.press('Shift+ArrowRight');
      await page.keyboard.press('ArrowRight');
      await end.focus();
      await page.keyboard.press('Shift+ArrowLeft');
      await page.keyboard.press('Shift+ArrowLeft');
      const start = Number(await page.getByRole('slider', { name: 'Start' }).getAttribute('aria-valuenow'));
      const stop = Number(await end.getAttribute('aria-valuenow'));
      assert.ok(Math.abs(start - 1.1) < 1e-4 && Math.abs(stop - (duration - 2)) < 1e-4, `${start} ${stop}`);

      // The folder chosen as the settings would choose it.
      await page.evaluate((path) => window.__corvo.invoke('set_save_dir', { path }), folder);
      await page.getByRole('textbox', { name: 'Title' }).fill('Home studio: part 1/2');
      await page.getByRole('button', { name: 'Save file' }).click();
      await page.getByRole('heading', { level: 1, name: 'Saved' }).waitFor();
      await page.getByText('Home studio– part 1–2.m4a').waitFor();
      const saved = join(folder, 'Home studio– part 1–2.m4a');
      assert.ok(existsSync(saved), `not in ${folder}: ${readdirSync(folder)}`);
      assert.deepEqual(readdirSync(folder).filter((n) => !n.startsWith('.')), ['Home studio– part 1–2.m4a']);
      const { lufs, duration: length } = measure(saved);
      t.diagnostic(`saved ${lufs} LUFS, ${length} s for a trim of ${(stop - start).toFixed(3)} s`);
      assert.ok(Math.abs(lufs + 16) <= 0.5, `integrated loudness ${lufs} LUFS`);
      assert.ok(Math.abs(length - (stop - start)) <= 0.05, `length ${length} s, trim ${stop - start} s`);
      // The done card's player reads the file's length.
      await page.locator('.file-player-label', { hasText: 'Home studio: part 1/2' }).waitFor();
      await context.close();
    } finally {
      await relay.stop();
      if (relay.stderr) process.stderr.write(relay.stderr);
    }
  });
});
