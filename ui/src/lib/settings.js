// What the settings show: byte sizes, the update line, the answers of adding CorvoCast to assistant apps, links.
import { hasKey, translate } from '../i18n/index.js';

export const INSTALL_TARGETS = {
  'claude-code': 'Claude Code',
  'claude-desktop': 'Claude Desktop',
  codex: 'Codex',
  cursor: 'Cursor',
};

// The ids in the helper's {"done": [...]} output, or null when the text is no such output.
export function installedIds(output) {
  let value = output;
  if (typeof output === 'string') {
    try {
      value = JSON.parse(output);
    } catch {
      return null;
    }
  }
  if (!value || typeof value !== 'object' || !Array.isArray(value.done)) return null;
  return value.done.map((id) => String(id));
}

function doneMessage(ids) {
  if (!ids.length) return translate('ai.noneFound');
  return translate('ai.added', { apps: ids.map((id) => INSTALL_TARGETS[id] || id).join(', ') });
}

// The message after the install answered (`ok`) or failed with `output`. A failure that is no helper output shows as
// its translation when it is a key, else as the text itself.
export function installMessage(ok, output) {
  const ids = installedIds(output);
  if (ids) return doneMessage(ids);
  if (ok) return translate('ai.noneFound');
  const text = typeof output === 'string' ? output : String(output);
  return hasKey(text) ? translate(text) : text;
}

// The update line of the settings for the last "app-update" state. Results of the automatic checks are not shown.
export function updateLine(update) {
  const status = update && update.status;
  const v = update && update.version ? String(update.version) : '';
  switch (status) {
    case 'checking':
      return translate('upd.checking');
    case 'downloading':
      return translate('upd.downloading', { v });
    case 'ready':
      return translate('upd.ready', { v });
    case 'failed':
      if (update.requested) return translate(update.error ? String(update.error) : 'upd.errOther');
      break;
    case 'up_to_date':
      if (update.requested) return translate('upd.latest');
      break;
    default:
      break;
  }
  return translate('upd.auto');
}
const KB = 1024;
const MB = 1024 ** 2;
const GB = 1024 ** 3;

// From a gibibyte up with one decimal (a decimal comma in Swedish), from a mebibyte up in whole MB, below that in
// whole KB rounded up, so a file of a few bytes never reads as nothing.
export function formatBytes(bytes, lang) {
  const n = Math.max(0, Number(bytes) || 0);
  if (n >= GB) {
    const text = (n / GB).toFixed(1);
    return `${lang === 'sv' ? text.replace('.', ',') : text} GB`;
  }
  if (n >= MB) return `${Math.round(n / MB)} MB`;
  return `${Math.ceil(n / KB)} KB`;
}

// The maker's web site: shown in the About group and the base of its links.
export const SITE = 'https://corvo.app';

export const siteLink = (lang, page = '') => `${SITE}/${lang}/apps/${page}`;
