import { translate as t } from '../i18n/index.js';
import { changeSummary, comparedTake, pickerModel, STOPS, verdict } from '../lib/levels.js';
import { ComparePlayer } from './ComparePlayer.jsx';

function Heard({ status, voices }) {
  if (status === 'listening') return <p class="heard">{t('lvl.heard.listening')}</p>;
  if (status === 'failed') return <p class="heard warn">{t('lvl.heard.failed')}</p>;
  if (status !== 'ready') return null;
  return voices.map((v, i) => {
    const { tone, key } = verdict(v.analysis);
    return (
      <p key={i} class={`heard ${tone}`}>
        {v.who && <span class="heard-who">{t(`lvl.who.${v.who}`)}</span>}
        {t(`lvl.heard.${key}`)}
      </p>
    );
  });
}

// level: 'auto' or a stop; onPick(null) chooses Auto.
export function SoundPicker({ status, voices, listen, level, onPick, disabled, modelsMissing = false }) {
  const model = pickerModel(status, voices, level, modelsMissing);
  const focusedIndex = STOPS.indexOf(model.last);
  const keys = (ev) => {
    if (disabled) return;
    let to = null;
    if (ev.key === 'ArrowRight' || ev.key === 'ArrowUp') to = Math.min(3, focusedIndex + 1);
    else if (ev.key === 'ArrowLeft' || ev.key === 'ArrowDown') to = Math.max(0, focusedIndex - 1);
    if (to === null) return;
    ev.preventDefault();
    if (model.stops[to].unavailable) return;
    onPick(STOPS[to]);
    const buttons = ev.currentTarget.querySelectorAll('[role=radio]');
    if (buttons[to]) buttons[to].focus();
  };
  const take = comparedTake(listen, modelsMissing && level !== 'auto' ? 0 : level, model.selected);
  return (
    <div class="picker">
      <div class="scale" role="radiogroup" aria-label={t('lvl.label')} onKeyDown={keys}>
        <div class="rail">
          <div class="rail-fill" style={{ left: `${model.fill.offset * 100}%`, width: `${model.fill.length * 100}%` }} />
        </div>
        {model.stops.map((s, i) => (
          <button
            key={s.stop}
            role="radio"
            aria-checked={s.chosen}
            tabIndex={s.focused ? 0 : -1}
            class={`stop${s.chosen ? ' on' : ''}${s.past ? ' past' : ''}${s.unavailable ? ' unavailable' : ''}`}
            style={{ left: `${(i / 3) * 100}%` }}
            disabled={disabled || s.unavailable}
            title={s.unavailable ? t('lvl.needsModels') : undefined}
            onClick={() => onPick(s.stop)}
          >
            <span class="knob" aria-hidden="true" />
            <span class="stop-name">{t(`lvl.${s.stop}`)}</span>
            {s.tag && <span class="auto-tag">{s.tag}</span>}
          </button>
        ))}
      </div>
      {modelsMissing && <p class="picker-reason muted small">{t('lvl.needsModels')}</p>}
      <p class="picker-note">
        <span>{model.note}</span>
        {model.useAuto && (
          <button class="button small" disabled={disabled} onClick={() => onPick(null)}>
            {t('lvl.useAuto')}
          </button>
        )}
      </p>
      <div class="heard-lines" aria-live="polite">
        <Heard status={status} voices={voices} />
      </div>
      {status === 'listening' && <div class="waiting">{t('lvl.preparing')}</div>}
      {listen && take && (
        <div class="compare-box">
          <ComparePlayer key={listen.before} listen={listen} take={take} disabled={disabled} />
          <p class="change-summary">{changeSummary(take, model.selected)}</p>
        </div>
      )}
    </div>
  );
}
