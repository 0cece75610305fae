import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserLanguages, resolveLang } from '../../src/i18n/lang.js';

test('the first Swedish or English tag decides, else English', () => {
  const cases = [
    [['sv-SE', 'en-US'], 'sv'],
    [['en-GB', 'sv-SE'], 'en'],
    [['de-DE', 'fr-FR'], 'en'],
    [['SV_se'], 'sv'],
    [['nb-NO', 'sv'], 'sv'],
    [['svenska'], 'en'],
    [['-sv', 'sv'], 'sv'],
    [['de-DE', 'sv-SE', 'en-US'], 'sv'],
    [[], 'en'],
  ];
  for (const [tags, want] of cases) assert.equal(resolveLang(tags), want, tags.join(','));
});

test('the language list comes from navigator.languages, else navigator.language', () => {
  assert.deepEqual(browserLanguages({ languages: ['sv-SE'], language: 'en' }), ['sv-SE']);
  assert.deepEqual(browserLanguages({ languages: [], language: 'sv' }), ['sv']);
  assert.deepEqual(browserLanguages(null), []);
});

test('without an argument the navigator of the page is read', () => {
  const had = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
  Object.defineProperty(globalThis, 'navigator', { value: { languages: ['sv-SE', 'en'] }, configurable: true });
  try {
    assert.deepEqual(browserLanguages(), ['sv-SE', 'en']);
  } finally {
    if (had) Object.defineProperty(globalThis, 'navigator', had);
    else delete globalThis.navigator;
  }
});
