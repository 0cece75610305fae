import { translate as t } from '../i18n/index.js';
import { busyModel } from '../lib/progress.js';
import { CheckIcon } from './icons.jsx';

export function BusyBar({ state, c }) {
  const m = busyModel(state.jobKind, state.jobProgress, state.chProgress);
  return (
    <div class="busy-bar" role="status">
      <ol class="steps">
        {m.steps.map((step, i) => (
          <li key={step} class={`step${i < m.current ? ' past' : ''}${i === m.current ? ' now' : ''}`}>
            <span class="step-mark">{i < m.current ? <CheckIcon /> : i + 1}</span>
            {t(`step.${step}`)}
          </li>
        ))}
      </ol>
      <div class="busy-progress">
        <div class="busy-label">{m.label}</div>
        <div class={`bar${m.pct === null ? ' indeterminate' : ''}`}>
          <div class="bar-fill" style={m.pct === null ? undefined : { width: `${Math.max(3, m.pct)}%` }} />
        </div>
      </div>
      {!m.finishing && (
        <button class="button" data-focus="cancel-job" onClick={() => c.cancelJob()}>
          {t('btn.cancel')}
        </button>
      )}
    </div>
  );
}
