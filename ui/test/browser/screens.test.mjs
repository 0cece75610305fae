// The record screen in both languages, at the window's default and minimum size: no policy violation, no console
// error, nothing wider than the window, no serious or critical fault an accessibility checker (axe-core) finds. Screenshots go to CORVOCAST_ARTIFACTS (build artifacts, not committed).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { emit, openPage } from '../harness/browser.mjs';
import { browserSuite, SKIP_NO_CHROMIUM } from '../harness/suite.mjs';
import { a11yFaults } from '../harness/a11y.mjs';

const env = browserSuite();
const OUT = process.env.CORVOCAST_ARTIFACTS || join(tmpdir(), 'corvocast-ui-screens');
const T0 = new Date('2026-12-13T09:30:00Z');

const recoverable = [
  { path: '/r/rec_1.wav', remotePath: '/r/rec_1_remote.wav', durationSecs: 1834, modifiedMs: T0.getTime() - 86_400_000 },
  { path: '/r/rec_2.wav', durationSecs: 95, modifiedMs: T0.getTime() - 3_600_000 },
];

describe('record screen screenshots', { skip: SKIP_NO_CHROMIUM }, () => {
  for (const [locale, lang, record, stop] of [['sv-SE', 'sv', 'Spela in', 'Stoppa'], ['en-US', 'en', 'Record', 'Stop']]) {
    for (const viewport of [{ width: 1080, height: 760 }, { width: 820, height: 600 }]) {
      test(`${lang} at ${viewport.width}×${viewport.height}`, async () => {
        mkdirSync(OUT, { recursive: true });
        const { page, context, errors } = await openPage(env.browser, env.url, {
          locale,
          viewport,
          answers: {
            recoverable_recordings: { value: recoverable },
            rec_devices: { value: [{ name: 'Shure MV7', default: true, sampleRate: 48000, gain: true }, { name: 'Headset', default: false, sampleRate: 16000, gain: false }] },
          },
        });
        await page.getByRole('button', { name: record, exact: true }).waitFor();
        for (let i = 0; i < 80; i += 1) {
          const db = -40 + 25 * Math.abs(Math.sin(i / 5));
          await emit(page, 'mic-level', { peakDb: db, rmsDb: db - 8, live: true });
        }
        await page.evaluate(() => document.fonts.ready);
        const size = `${viewport.width}x${viewport.height}`;
        await page.screenshot({ path: join(OUT, `record-idle-${lang}-${size}.png`), fullPage: true });
        assert.deepEqual(await a11yFaults(page), []);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `idle page ${overflow}px wider than the window`);

        await page.getByRole('switch').check();
        await page.getByRole('button', { name: record, exact: true }).click();
        await page.getByRole('button', { name: stop, exact: true }).waitFor();
        for (let i = 0; i < 200; i += 1) {
          await emit(page, 'rec-meter', { secs: i / 20, peak: 0.05 + 0.4 * Math.abs(Math.sin(i / 7)), remotePeak: 0.3 * Math.abs(Math.cos(i / 11)) });
        }
        await page.screenshot({ path: join(OUT, `record-call-${lang}-${size}.png`), fullPage: true });
        assert.deepEqual(await a11yFaults(page), []);
        assert.ok((await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)) <= 0, 'recording page wider than the window');
        assert.deepEqual(await page.evaluate(() => window.__csp), []);
        assert.deepEqual(errors, []);
        await context.close();
      });
    }
  }
});

describe('episode screenshots', { skip: SKIP_NO_CHROMIUM }, () => {
  for (const [locale, lang, save, saved] of [['sv-SE', 'sv', 'Spara fil', 'Sparat'], ['en-US', 'en', 'Save file', 'Saved']]) {
    test(`${lang}: a call's episode page and its done card fit the smallest window`, async () => {
      mkdirSync(OUT, { recursive: true });
      const { page, context, errors } = await openPage(env.browser, env.url, {
        locale,
        viewport: { width: 820, height: 600 },
        answers: { rec_stop: { value: { path: '/r/rec_6.wav', remotePath: '/r/rec_6_remote.wav', durationSecs: 1834, micStartMs: 1, remoteStartMs: 2 } } },
        storage: { cc_save_tracks: '1' },
      });
      await page.getByRole('switch').check();
      await page.locator('button.record').click();
      await page.locator('button.stop').click();
      await page.locator('.compare .play:not([disabled])').waitFor();
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(OUT, `episode-call-${lang}.png`), fullPage: true });
      assert.deepEqual(await a11yFaults(page), []);
      assert.ok((await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)) <= 0, 'episode page wider than the window');
      await page.getByRole('button', { name: save }).click();
      await page.getByRole('heading', { level: 1, name: saved }).waitFor();
      await page.screenshot({ path: join(OUT, `done-${lang}.png`), fullPage: true });
      assert.deepEqual(await a11yFaults(page), []);
      assert.ok((await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)) <= 0, 'done card wider than the window');
      assert.deepEqual(await page.evaluate(() => window.__csp), []);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});
