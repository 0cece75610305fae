// The sound level choice: stops, the analysis' recommendation, what the picker shows, the trim rules.
import { translate } from '../i18n/index.js';

export const STOPS = [0, 25, 50, 100];
export const MIN_TRIM = 0.3;
// A trim this close to the take's ends counts as the whole take.
export const TRIM_SLACK = 0.05;

export function quantise(x) {
  if (x <= 0) return 0;
  if (x >= 100) return 100;
  return x < 50 ? 25 : 50;
}

export function recommendedLevel(s) {
  if (s.analysisStatus !== 'ready' || !s.voices || s.voices.length === 0) return null;
  return quantise(Number(s.voices[0].analysis.recommendedStrength));
}

// Auto asks for more than Volume only: a voice's recommendation is above it, or none is known yet.
export function autoWantsModels(s) {
  if (s.analysisStatus !== 'ready' || !s.voices || s.voices.length === 0) return true;
  return s.voices.some((v) => quantise(Number(v.analysis.recommendedStrength)) > 0);
}

// The chosen level, or with Auto the recommendation (null without one). Without the enhancement models only
// Volume only can run: a recommendation or a remembered choice above it falls back to it.
export function effectiveLevel(s) {
  const level = s.level === 'auto' ? recommendedLevel(s) : s.level;
  return s.engineMissing && level !== null && level > 0 ? 0 : level;
}

export function effectiveTrim(s) {
  if (!s.waveform || !s.trim) return null;
  const { start, end } = s.trim;
  return start > TRIM_SLACK || end < s.waveform.duration - TRIM_SLACK ? { start, end } : null;
}

export const clampStart = (t, trim) => Math.min(Math.max(t, 0), trim.end - MIN_TRIM);
export const clampEnd = (t, trim, duration) => Math.max(Math.min(t, duration), trim.start + MIN_TRIM);

// Tone ("good", "warn", "bad") and the key after "lvl.heard." for one analysed voice.
export function verdict(a) {
  const strength = Number(a.recommendedStrength);
  const reasons = a.reasons || [];
  if (strength <= 0) return { tone: 'good', key: reasons.includes('levels') ? 'cleanLevels' : 'clean' };
  if (reasons.includes('clipping')) return { tone: strength >= 100 ? 'bad' : 'warn', key: 'clipping' };
  if (reasons.includes('noise')) return strength >= 100 ? { tone: 'bad', key: 'noiseHeavy' } : { tone: 'warn', key: 'noise' };
  if (reasons.includes('bandwidth')) return a.sampleRate <= 16000 ? { tone: 'bad', key: 'phone' } : { tone: 'warn', key: 'dull' };
  return { tone: 'warn', key: 'detail' };
}

// Everything the picker draws, from the analysis state and the chosen level ('auto' or a stop). Without the
// enhancement models (modelsMissing) the stops above Volume only are unavailable: Auto picks Volume only and a
// remembered higher choice falls back to it, and the note says so.
export function pickerModel(status, voices, level, modelsMissing = false) {
  const runnable = (stop) => (modelsMissing ? 0 : stop);
  const picks = status === 'ready' ? voices.map((v) => ({ level: runnable(quantise(Number(v.analysis.recommendedStrength))), who: v.who })) : [];
  const wanted = picks.length && voices.some((v) => quantise(Number(v.analysis.recommendedStrength)) > 0);
  const fellBack = modelsMissing && (level === 'auto' ? wanted : level > 0);
  level = level === 'auto' ? level : runnable(level);
  const recommended = [...new Set(picks.map((p) => p.level))].sort((a, b) => a - b);
  const split = recommended.length > 1;
  const auto = level === 'auto';
  const selected = auto ? (recommended.length ? recommended : [0]) : [level];
  const first = auto && split ? selected[0] : 0;
  const last = selected[selected.length - 1];
  const index = (stop) => STOPS.indexOf(stop);
  const stops = STOPS.map((stop) => {
    const chosen = selected.includes(stop);
    const inRange = index(stop) >= index(first) && index(stop) <= index(last);
    const between = auto && split && !chosen && stop > selected[0] && stop < last;
    const pickedHere = picks.filter((p) => p.level === stop);
    let tag = null;
    if (pickedHere.length) {
      tag = split ? [...new Set(pickedHere.map((p) => p.who || 'you'))].map((who) => translate(`lvl.tag.${who}`)).join(' · ') : translate('lvl.auto');
    }
    return { stop, chosen, past: inRange && !between, tag, focused: stop === last, unavailable: modelsMissing && stop > 0 };
  });
  const you = picks.find((p) => p.who === 'you');
  const guest = picks.find((p) => p.who === 'guest');
  const note = fellBack
    ? translate('lvl.noModels')
    : auto && split && you && guest
      ? translate('lvl.autoSplit', { you: translate(`lvl.${you.level}`), guest: translate(`lvl.${guest.level}`) })
      : translate(`lvl.${selected[0]}.note`);
  const useAuto = !auto && recommended.length > 0 && !(recommended.length === 1 && recommended[0] === level);
  return { picks, recommended, split, selected, first, last, stops, note, useAuto, fill: { offset: index(first) / 3, length: (index(last) - index(first)) / 3 } };
}

// The take to compare with the unprocessed excerpt: the chosen stop's, or with Auto the auto mix when there is one.
export function comparedTake(listen, level, selected) {
  if (!listen) return null;
  if (level === 'auto' && listen.auto) return listen.auto;
  return (listen.stops || [])[STOPS.indexOf(level === 'auto' ? selected[0] : level)] || null;
}

export function changeSummary(take, selected) {
  const parts = [];
  if (take.gainDb !== null && take.gainDb !== undefined) {
    const r = Math.round(take.gainDb);
    if (r >= 1) parts.push(translate('lvl.gainUp', { n: r }));
    else if (r <= -1) parts.push(translate('lvl.gainDown', { n: -r }));
    else parts.push(translate('lvl.gainSame'));
  }
  if (selected.some((stop) => stop > 0) && take.noiseDb !== null && take.noiseDb !== undefined) {
    const r = Math.round(-take.noiseDb);
    parts.push(r >= 2 ? translate('lvl.noiseDown', { n: r }) : translate('lvl.noiseNone'));
  }
  return parts.join(' · ');
}
