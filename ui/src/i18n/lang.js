// The UI language: the first browser language whose primary subtag is "sv" or "en", else English.
// The backend applies the same rule to the system's languages, so page and menu agree.

export function resolveLang(tags) {
  for (const tag of tags || []) {
    const primary = String(tag).toLowerCase().split(/[-_]/)[0];
    if (primary === 'sv' || primary === 'en') return primary;
  }
  return 'en';
}

export function browserLanguages(nav = globalThis.navigator) {
  if (!nav) return [];
  if (Array.isArray(nav.languages) && nav.languages.length > 0) return nav.languages;
  return nav.language ? [nav.language] : [];
}
