// The translator: every text the page shows, and the error vocabulary of the backend.
import { en } from './en.js';
import { sv } from './sv.js';
import { browserLanguages, resolveLang } from './lang.js';

const tables = { en, sv };
let lang = resolveLang(browserLanguages());

export function uiLang() {
  return lang;
}

// Tests pick the language directly; the page decides once when its script loads.
export function setUiLang(code) {
  lang = code === 'sv' ? 'sv' : 'en';
}

export function locale() {
  return lang === 'sv' ? 'sv-SE' : 'en-US';
}

const own = (table, key) => Object.prototype.hasOwnProperty.call(table, key);

export function hasKey(key) {
  return typeof key === 'string' && (own(tables[lang], key) || own(en, key));
}

function asText(value) {
  return typeof value === 'number' ? String(value) : `${value}`;
}

export function translate(key, params) {
  let text = own(tables[lang], key) ? tables[lang][key] : own(en, key) ? en[key] : String(key);
  if (params) {
    for (const [name, value] of Object.entries(params)) {
      text = text.split(`{${name}}`).join(asText(value));
    }
  }
  return text;
}

export function errorText(error) {
  const key = typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
  if (hasKey(key)) return translate(key);
  console.error('[corvocast]', error);
  return translate('err.generic');
}

export function englishText(key) {
  const text = typeof key === 'string' ? key : String(key);
  return own(en, text) ? en[text] : text;
}
