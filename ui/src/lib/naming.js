// Names of the files a save writes, and the texts a publish sends.

// Longest episode name in UTF-8 bytes: with the longest suffix the file name stays well below the 255 bytes
// file systems allow.
export const NAME_BYTES = 150;

const encoder = new TextEncoder();

// Characters that cannot stand in a file name on every system the file may travel to.
function cleaned(text) {
  return String(text ?? '')
    .replace(/[/\\:*?"<>|]/g, '–')
    .replace(/\s+/g, ' ')
    .trim();
}

// At most `limit` bytes, cut between characters; no leading dots (a hidden file, or a "." or ".." name).
function bounded(text, limit = NAME_BYTES) {
  let out = '';
  let bytes = 0;
  for (const ch of text.replace(/^[.\s]+/, '')) {
    const size = encoder.encode(ch).length;
    if (bytes + size > limit) break;
    out += ch;
    bytes += size;
  }
  return out.trim();
}

// The episode's file name: the title, else the default name of the day, else the fallback.
export function episodeFileName(title, defaultName, fallbackName) {
  for (const candidate of [title, defaultName, fallbackName]) {
    const name = bounded(cleaned(candidate));
    if (name) return name;
  }
  return 'avsnitt';
}

export function joinPath(folder, name) {
  const base = String(folder);
  return base.endsWith('/') ? `${base}${name}` : `${base}/${name}`;
}

const DASH = ' – ';

// Every file a save may write, as paths in the folder; the optional ones are null when their option is off.
export function outputPaths(folder, name, { call, raw, tracks, you, remote, orig }) {
  const at = (n) => joinPath(folder, `${n}.m4a`);
  return {
    main: at(name),
    micOut: call && tracks ? at(`${name}${DASH}${you}`) : null,
    remoteOut: call && tracks ? at(`${name}${DASH}${remote}`) : null,
    rawMixOut: raw ? at(`${name} (${orig})`) : null,
    rawMicOut: call && raw && tracks ? at(`${name}${DASH}${you} (${orig})`) : null,
    rawRemoteOut: call && raw && tracks ? at(`${name}${DASH}${remote} (${orig})`) : null,
  };
}

const PATH_KEYS = ['main', 'micOut', 'remoteOut', 'rawMixOut', 'rawMicOut', 'rawRemoteOut'];

// The paths of outputPaths as one list, main first, and back: the backend numbers the list as one set.
export const pathList = (paths) => PATH_KEYS.map((key) => paths[key] ?? null);
export function fromPathList(paths, list) {
  if (!Array.isArray(list) || list.length !== PATH_KEYS.length || typeof list[0] !== 'string') return paths;
  const out = {};
  PATH_KEYS.forEach((key, i) => {
    out[key] = paths[key] && typeof list[i] === 'string' ? list[i] : paths[key] ?? null;
  });
  return out;
}

// Season and episode fields: the leading digits as a whole number above 0, else null.
export function leadingNumber(text) {
  const digits = /^\d+/.exec(String(text ?? '').trim());
  if (!digits) return null;
  const n = Number.parseInt(digits[0], 10);
  return Number.isFinite(n) && n > 0 ? n : null;
}

const escapeHtml = (text) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
const BULLET = /^[•\-*]\s/;

// Plain text as the service's episode HTML: paragraphs with line breaks, and bullet blocks as lists.
export function publishingHtml(text) {
  const blocks = String(text ?? '')
    .replace(/\r\n?/g, '\n')
    .trim()
    .split(/\n\s*\n/)
    .map((block) =>
      block
        .split('\n')
        .map((line) => line.trim())
        .filter((line) => line),
    )
    .filter((lines) => lines.length);
  return blocks
    .map((lines) =>
      lines.every((line) => BULLET.test(line))
        ? `<ul>${lines.map((line) => `<li>${escapeHtml(line.replace(BULLET, '').trim())}</li>`).join('')}</ul>`
        : `<p>${lines.map(escapeHtml).join('<br>')}</p>`,
    )
    .join('\n');
}
