// Small text helpers shared by the screens: times, dates, file names.

export const AUDIO_EXTENSIONS = ['m4a', 'wav', 'flac', 'mp3', 'aac', 'aiff', 'aif', 'ogg', 'm4b', 'caf'];
export const VIDEO_EXTENSIONS = ['mp4', 'mov', 'm4v'];
export const ACCEPTED_EXTENSIONS = [...AUDIO_EXTENSIONS, ...VIDEO_EXTENSIONS];

// h:mm:ss from an hour on, else m:ss.
export function clock(seconds) {
  const total = Math.max(0, Math.floor(Number(seconds) || 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

// The length between two times as the clock shows it, so it always equals the difference of the two clocks shown
// for them (1.6 s to 5.3 s reads 0:01 – 0:05 and lasts 0:04, not 0:03).
export function spanClock(start, end) {
  const whole = (t) => Math.max(0, Math.floor(Number(t) || 0));
  return clock(Math.max(0, whole(end) - whole(start)));
}

export function fileName(path) {
  const text = String(path ?? '');
  return text.slice(Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\')) + 1);
}

// The file name without its extension: the title of an opened file.
export function fileTitle(path) {
  const name = fileName(path);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

export function extensionOf(path) {
  const name = fileName(path);
  const dot = name.lastIndexOf('.');
  return dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
}

export function isAcceptedFile(path) {
  return ACCEPTED_EXTENSIONS.includes(extensionOf(path));
}

// Dropped files arrive as file:// URLs; anything else is not a local path.
export function fileUrlToPath(url) {
  const text = String(url).trim();
  if (!text || text.startsWith('#')) return null;
  let parsed;
  try {
    parsed = new URL(text);
  } catch {
    return null;
  }
  if (parsed.protocol !== 'file:' || (parsed.host && parsed.host !== 'localhost')) return null;
  try {
    return decodeURIComponent(parsed.pathname);
  } catch {
    return null;
  }
}

export function pathsFromUriList(list) {
  return String(list ?? '')
    .split(/\r?\n/)
    .map(fileUrlToPath)
    .filter((p) => p);
}

const upperFirst = (text) => (text ? text[0].toLocaleUpperCase() + text.slice(1) : text);

// "Söndag 13 december" / "Sunday, December 13": the idle page's subtitle.
export function longDay(date, locale) {
  return upperFirst(new Intl.DateTimeFormat(locale, { weekday: 'long', day: 'numeric', month: 'long' }).format(date));
}

// "13 december" / "December 13": goes into the default episode name.
export function dayMonth(date, locale) {
  return new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'long' }).format(date);
}

// Day, short month, two-digit hour and minute: when a take was recorded.
export function recordedWhen(date, locale) {
  return new Intl.DateTimeFormat(locale, {
    day: 'numeric',
    month: 'short',
    hour: '2-digit',
    minute: '2-digit',
  }).format(date);
}

// First letters of the first two words of the name, else of the e-mail address split at blanks, "@" and ".".
export function initials(name, email) {
  const pick = (words) =>
    words
      .filter((w) => w)
      .slice(0, 2)
      .map((w) => w[0])
      .join('')
      .toLocaleUpperCase();
  return pick(String(name ?? '').split(/\s+/)) || pick(String(email ?? '').split(/[\s@.]+/)) || '?';
}
