// Every error key the backend can return must have a text: scans the C++ sources for key literals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { en } from '../../src/i18n/en.js';

const ROOT = process.env.CORVOCAST_SOURCE_DIR || join(dirname(fileURLToPath(import.meta.url)), '../../..');

function files(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return files(path);
    return /\.(c|cc|cpp|cxx|h|hh|hpp|mm|inc)$/.test(name) ? [path] : [];
  });
}

test('every error key in the C++ sources is in the tables', () => {
  const sources = [...files(join(ROOT, 'src')), ...files(join(ROOT, 'CCKit'))];
  assert.ok(sources.length > 0, `no C++ sources under ${ROOT}`);
  const missing = [];
  let found = 0;
  for (const file of sources) {
    const text = readFileSync(file, 'utf8');
    // Literals appear plain ("err.x") and inside JSON text (\"err.x\").
    for (const m of text.matchAll(/\\?"((?:err|chErr|upd)\.[A-Za-z][A-Za-z0-9]*(?:\.[A-Za-z][A-Za-z0-9]*)*)\\?"/g)) {
      found += 1;
      if (!(m[1] in en)) missing.push(`${relative(ROOT, file)}: ${m[1]}`);
    }
  }
  assert.ok(found > 0, 'no error key found in the C++ sources');
  assert.deepEqual(missing, []);
});
