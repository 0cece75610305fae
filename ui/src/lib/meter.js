// Level arithmetic behind the record screen's meters and lane signals.

export const dB = (x) => 20 * Math.log10(Math.max(x, 0.00001));

// The last two seconds of values at the given rate.
export function meterWindow(values, recording) {
  const rate = recording ? 20 : 15;
  const n = Math.round(rate * 2);
  return values.slice(Math.max(0, values.length - n));
}

export function meterLevels(values, recording) {
  const win = meterWindow(values, recording);
  const current = values.length ? dB(values[values.length - 1]) : -100;
  const hold = win.length ? dB(Math.max(...win)) : -100;
  return { current, hold };
}

export function verdict(holdDb) {
  if (holdDb < -50) return 'silent';
  if (holdDb < -24) return 'low';
  if (holdDb > -3) return 'hot';
  return 'good';
}

// Position of a dB value on the meter, 0..1 over −60..0 dB.
export const meterPosition = (db) => Math.min(1, Math.max(0, (db + 60) / 60));

export function micSignal(holdDb, seconds, loudSeen) {
  if (holdDb > -0.2) return 'clip';
  if (seconds >= 5 && !loudSeen) return 'low';
  return 'ok';
}

export function remoteSignal(remotePeaks, seconds, seen) {
  const last = remotePeaks.slice(Math.max(0, remotePeaks.length - 40));
  if (last.length && Math.max(...last) >= 0.98) return 'clip';
  if (seconds >= 5 && !seen) return 'low';
  return 'ok';
}

// Ruler step: the first whose span holds at most eight steps.
export function rulerStep(span) {
  for (const step of [5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600]) {
    if (span / step <= 8) return step;
  }
  return 7200;
}

export const visibleSpan = (idle, seconds) => (idle ? 10 : Math.max(60, seconds * 1.08));
