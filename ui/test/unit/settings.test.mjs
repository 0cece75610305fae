// What the settings show: byte sizes, the update line, the answers of adding CorvoCast to assistant apps.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatBytes, installMessage, updateLine } from '../../src/lib/settings.js';
import { setUiLang } from '../../src/i18n/index.js';

test('byte sizes in GB with one decimal, MB rounded, KB rounded up', () => {
  const cases = [
    [1_610_612_736, '1,5 GB', '1.5 GB'],
    [1024 ** 3, '1,0 GB', '1.0 GB'],
    [1024 ** 3 - 1, '1024 MB', '1024 MB'],
    [5_000, '5 KB', '5 KB'],
    [2_097_152, '2 MB', '2 MB'],
    [1024 ** 2 - 1, '1024 KB', '1024 KB'],
    [1, '1 KB', '1 KB'],
    [0, '0 KB', '0 KB'],
    [Number.NaN, '0 KB', '0 KB'],
    [52_000_000_000, '48,4 GB', '48.4 GB'],
  ];
  for (const [bytes, sv, en] of cases) {
    assert.equal(formatBytes(bytes, 'sv'), sv, `${bytes} sv`);
    assert.equal(formatBytes(bytes, 'en'), en, `${bytes} en`);
  }
});

test('the update line shows the user\'s own checks and hides the automatic ones', () => {
  setUiLang('en');
  const cases = [
    [null, 'CorvoCast updates itself in the background.'],
    [{ status: 'checking', requested: false }, 'Checking for updates…'],
    [{ status: 'downloading', version: '1.5.0' }, 'Downloading version 1.5.0…'],
    [{ status: 'ready', version: '1.5.0' }, 'Version 1.5.0 installs when you quit CorvoCast.'],
    [{ status: 'failed', error: 'upd.errNetwork', requested: false }, 'CorvoCast updates itself in the background.'],
    [{ status: 'failed', error: 'upd.errNetwork', requested: true }, "Couldn't reach the update server. Check your internet."],
    [{ status: 'failed', error: null, requested: true }, "The update couldn't be completed."],
    [{ status: 'up_to_date', requested: false }, 'CorvoCast updates itself in the background.'],
    [{ status: 'up_to_date', requested: true }, 'You have the latest version.'],
    [{ status: 'something', requested: true }, 'CorvoCast updates itself in the background.'],
  ];
  for (const [update, want] of cases) assert.equal(updateLine(update), want, JSON.stringify(update));
});

test('install answers name the apps, or say none was found, or show the failure', () => {
  setUiLang('en');
  const cases = [
    [true, '{"done":["claude-code","cursor"]}', 'Added to Claude Code, Cursor.'],
    [true, '{"done":["claude-desktop","zed"]}', 'Added to Claude Desktop, zed.'],
    [true, '{"done":[]}', 'No assistant apps were found on this computer.'],
    [true, 'not json', 'No assistant apps were found on this computer.'],
    [true, { done: ['codex'] }, 'Added to Codex.'],
    [false, '{"done":["codex"],"failed":["cursor"]}', 'Added to Codex.'],
    [false, 'err.mcpNoHelper', 'The helper is missing from the app. Reinstall CorvoCast.'],
    [false, 'install: permission denied', 'install: permission denied'],
    [false, '{"done": "codex"}', '{"done": "codex"}'],
  ];
  for (const [ok, output, want] of cases) assert.equal(installMessage(ok, output), want, `${ok} ${JSON.stringify(output)}`);
  setUiLang('sv');
  assert.equal(installMessage(false, '{"done":["codex"]}'), 'Tillagd i Codex.');
  assert.equal(installMessage(false, 'err.mcpNoHelper'), 'Hjälpprogrammet saknas i appen. Installera om CorvoCast.');
});
