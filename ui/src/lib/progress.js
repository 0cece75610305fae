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
