// The settings dialog (each group), the sign-in sheet and the episode text card in Swedish and English at the
// window's smallest size: nothing sticks out, is cut off or is drawn over its neighbour, and axe-core finds no
// serious or critical fault. Screenshots go to
// CORVOCAST_ARTIFACTS (build artifacts, not committed).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { emit, openPage, waitForCall } from '../harness/browser.mjs';
import { barFaults, layoutFaults } from '../harness/layout.mjs';
import { browserSuite, SKIP_NO_CHROMIUM } from '../harness/suite.mjs';
import { a11yFaults } from '../harness/a11y.mjs';

const env = browserSuite();
const OUT = process.env.CORVOCAST_ARTIFACTS || join(tmpdir(), 'corvocast-ui-screens');
const SMALLEST = { width: 820, height: 600 };

const W1 = { id: 'w1', slug: 'one', name: 'Lind Media AB', role: 'owner', canPodcast: true };
const W2 = { id: 'w2', slug: 'two', name: 'Kvällsbolaget med ett mycket långt namn på arbetsytan', role: 'member', canPodcast: true };
const ACCOUNT = { signedIn: true, offline: false, name: 'Ada Lind-Johansson', email: 'ada.lind-johansson@exempel-forlaget.se', workspace: W1, workspaces: [W1, W2] };
const SHOWS = [
  { id: 's1', title: 'Kvällspodden om ljud, rum och mikrofoner', language: 'sv', nextEpisodeNumber: 12, currentSeason: 2 },
  { id: 's2', title: 'Night Shift', language: 'en', nextEpisodeNumber: 3, currentSeason: 1 },
];
const COMMAND = 'claude mcp add --transport http corvocast http://127.0.0.1:47323/mcp --header "Authorization: Bearer 8f1c2e…"';
const ANSWERS = {
  ch_account: { value: ACCOUNT },
  ch_list_shows: { value: SHOWS },
  updates_supported: { value: true },
  save_dir_info: { value: { path: '/home/host/Dokument/Poddar/Kvällspodden – färdiga avsnitt', custom: true, hiddenDefault: false, suggest: '/home/host/Dokument' } },
  storage_info: { value: { freeBytes: 1_610_612_736, recordingsBytes: 734_003_200, keptTakes: 3, keptBytes: 524_288_000, transcriptionModelsBytes: 573_571_072 } },
  mcp_status: { value: { enabled: true, chatApproval: true, running: true, url: 'http://127.0.0.1:47323/mcp', error: null, helper: false, claudeCommand: COMMAND, canInstall: false } },
  ch_write_text: {
    value: {
      titles: ['Ljud i små rum – så låter din podd bättre', 'Mikrofonen är viktigare än rummet', 'Tre knep för jämn nivå'],
      description: '<p>Vi pratar om rum, mikrofoner och nivåer.</p><ul><li>Dämpa rummet</li><li>Håll avståndet</li></ul>',
      showNotes: '<p>Länkar: https://example.org/ett-mycket-langt-namn-pa-en-sida-som-inte-bryts-av-sig-sjalv</p>',
    },
  },
};

const LANGS = [
  { locale: 'sv-SE', lang: 'sv', settings: 'Inställningar', record: 'Spela in', write: 'Skriv med AI', again: 'Skriv igen' },
  { locale: 'en-US', lang: 'en', settings: 'Settings', record: 'Record', write: 'Write with AI', again: 'Write again' },
];

describe('settings and episode text at the smallest window', { skip: SKIP_NO_CHROMIUM }, () => {
  for (const L of LANGS) {
    test(`${L.lang}: every settings group, the sign-in sheet`, async () => {
      mkdirSync(OUT, { recursive: true });
      const { page, context, errors } = await openPage(env.browser, env.url, { locale: L.locale, viewport: SMALLEST, answers: ANSWERS });
      await page.locator('.avatar').waitFor();
      await emit(page, 'app-update', { status: 'ready', version: '1.5.0', notes: null, error: null, requested: false });
      await page.getByRole('button', { name: L.settings, exact: true }).click();
      const dialog = page.getByRole('dialog', { name: L.settings });
      await dialog.locator('.set-code').waitFor();
      await dialog.getByRole('combobox').nth(1).waitFor();
      await page.evaluate(() => document.fonts.ready);
      const box = await dialog.boundingBox();
      assert.ok(box.y >= 0 && box.y + box.height <= SMALLEST.height, `dialog ${JSON.stringify(box)} does not fit`);
      assert.ok(box.x >= 0 && box.x + box.width <= SMALLEST.width, `dialog ${JSON.stringify(box)} does not fit`);
      const groups = await dialog.locator('section h3').allInnerTexts();
      assert.equal(groups.length, 6, groups.join(', '));
      for (const [i, title] of groups.entries()) {
        const group = dialog.locator('section').nth(i);
        await group.evaluate((g) => g.scrollIntoView({ block: 'start' }));
        // The group's heading is inside the dialog's visible part, under its head.
        const visible = await group.evaluate((g) => {
          const body = g.closest('.settings-body').getBoundingClientRect();
          const h = g.querySelector('h3').getBoundingClientRect();
          return h.top >= body.top - 0.5 && h.bottom <= body.bottom + 0.5;
        });
        assert.ok(visible, `${title} heading not visible`);
        await page.screenshot({ path: join(OUT, `settings-${i + 1}-${L.lang}.png`) });
        assert.deepEqual(await a11yFaults(page), []);
      }
      assert.deepEqual(await page.evaluate(layoutFaults, '.modal.settings'), []);
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth), 0);

      await page.keyboard.press('Escape');
      await emit(page, 'menu', 'account');
      const sheet = page.getByRole('dialog', { name: 'Corvo Hub' });
      await sheet.waitFor();
      await page.screenshot({ path: join(OUT, `account-sheet-${L.lang}.png`) });
      assert.deepEqual(await a11yFaults(page), []);
      assert.deepEqual(await page.evaluate(layoutFaults, '.modal.sheet'), []);
      assert.deepEqual(errors, []);
      await context.close();
    });

    test(`${L.lang}: the episode text card while downloading and with written text`, async () => {
      mkdirSync(OUT, { recursive: true });
      const { page, context, errors } = await openPage(env.browser, env.url, {
        locale: L.locale,
        viewport: SMALLEST,
        answers: { ...ANSWERS, stt_status: { value: { cached: false, sizeMb: 547 } }, stt_download: { hold: true } },
      });
      await page.locator('.avatar').waitFor();
      await emit(page, 'open-file', '/home/host/Samtal om ljud i små rum.wav');
      await page.getByRole('slider').nth(1).waitFor();
      const write = page.locator('.episode-text .card-head button');
      await write.click();
      await waitForCall(page, 'stt_download');
      await emit(page, 'stt-progress', { stage: 'downloading', frac: 0.4 });
      await page.waitForFunction(() => document.querySelector('.ai-note [role=progressbar]')?.getAttribute('aria-valuenow') === '40');
      await page.evaluate(() => document.fonts.ready);
      await page.locator('.episode-text').evaluate((e) => e.scrollIntoView({ block: 'start' }));
      await page.screenshot({ path: join(OUT, `episode-text-downloading-${L.lang}.png`) });
      assert.deepEqual(await a11yFaults(page), []);
      assert.deepEqual(await page.evaluate(layoutFaults, '.episode-text'), []);
      await page.evaluate(() => window.__fake.release('stt_download', { value: null }));
      await page.waitForFunction((again) => document.querySelector('.episode-text .card-head button').textContent.trim() === again, L.again);
      await page.locator('.suggestions').waitFor();
      await page.locator('.episode-text').evaluate((e) => e.scrollIntoView({ block: 'start' }));
      await page.screenshot({ path: join(OUT, `episode-text-${L.lang}.png`), fullPage: true });
      assert.deepEqual(await a11yFaults(page), []);
      assert.deepEqual(await page.evaluate(layoutFaults, '.episode-text'), []);
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth), 0);
      // Scrolled from top to bottom, the action bar stays in sight and never covers the card's controls.
      assert.deepEqual(await page.evaluate(barFaults, { card: '.episode-text', bar: '.action-bar' }), []);
      assert.deepEqual(await page.evaluate(layoutFaults, '.action-foot'), []);
      // Only the page between the top bar and the action bar scrolls; the window itself does not.
      assert.equal(await page.evaluate(() => document.documentElement.scrollHeight - window.innerHeight), 0);
      // The card sits inside the page column, clear of the sound card above it.
      const [audio, text] = await Promise.all([page.locator('.audio-card').boundingBox(), page.locator('.episode-text').boundingBox()]);
      assert.ok(text.y >= audio.y + audio.height, 'the text card overlaps the sound card');
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});
