// What the busy bar shows while a save or upload runs.
import { translate as t } from '../i18n/index.js';

// The numbers the busy bar shows: which step, the percentage (null when unknown) and the label.
export function busyModel(kind, jobProgress, upload) {
  const steps = kind === 'file' ? ['processing'] : ['processing', 'uploading'];
  const current = upload ? 1 : 0;
  let pct = null;
  if (upload) pct = upload.stage === 'finishing' ? null : Math.round(Number(upload.frac) * 100);
  else if (jobProgress && jobProgress.pct >= 0) pct = Math.round(jobProgress.pct);
  const finishing = !!upload && upload.stage === 'finishing';
  const word = finishing ? 'step.finishing' : upload ? 'step.uploading' : 'step.processing';
  const label = t(word) + (pct !== null ? ` · ${pct} %` : '');
  return { steps, current, pct, label, finishing };
}

// Volume only treats a take in seconds and the encoding takes nearly all the rest, while the backend's own values
// give the treatment 96 of 100: for that cheap treatment the bar gives the treatment this share and the export
// the remainder. A treatment with the models keeps the backend's values (the model pass is the long part).
export const CHEAP_TREATMENT_SHARE = 10;
const TREATMENT_END = 96;

// The bar's progress {pct, stage, exportFrom} after one channel message; it never moves back.
export function weighedProgress(prev, message, cheap) {
  const raw = Number(message && message.progress);
  const stage = message ? message.stage : undefined;
  if (!cheap || !Number.isFinite(raw)) return { pct: raw, stage };
  const exportFrom = stage === 'exporting' ? (prev && prev.stage === 'exporting' ? prev.exportFrom : raw) : null;
  let pct;
  if (stage === 'done') pct = 100;
  else if (exportFrom !== null && exportFrom < 100) {
    pct = CHEAP_TREATMENT_SHARE + ((100 - CHEAP_TREATMENT_SHARE) * (raw - exportFrom)) / (100 - exportFrom);
  } else pct = (CHEAP_TREATMENT_SHARE * Math.min(raw, TREATMENT_END)) / TREATMENT_END;
  const before = prev && Number.isFinite(prev.pct) ? prev.pct : 0;
  return { pct: Math.max(pct, before), stage, exportFrom };
}
