// The "Episode details" card: show, title with suggestions, description, show notes, numbers, and Write with AI.
// Generated text and transcripts only ever fill form fields and text nodes.
import { useRef } from 'preact/hooks';
import { translate as t } from '../i18n/index.js';
import { selectedShow, serviceUsable, writeEnabled, writeLabel } from './state.js';
import { staleTranscript } from '../lib/episodeText.js';
import { Choice } from './Choice.jsx';
import { SparkleIcon } from './icons.jsx';

const NOTE_KEYS = { writing: 'ai.writingNote', downloading: 'ai.downloadingNote', transcribing: 'ai.transcribingNote' };

function AiNote({ s, onCancel }) {
  const pct = s.aiStage === 'downloading' && s.downloadPct !== null && s.downloadPct >= 0 ? Math.min(100, s.downloadPct) : null;
  return (
    <div class="note info ai-note">
      <div class="ai-note-text">
        <div
          class={`thin-progress${pct === null ? ' indeterminate' : ''}`}
          role="progressbar"
          aria-label={t(`ai.${s.aiStage}`)}
          aria-valuemin={pct === null ? undefined : 0}
          aria-valuemax={pct === null ? undefined : 100}
          aria-valuenow={pct === null ? undefined : Math.round(pct)}
        >
          <div class="thin-progress-fill" style={pct === null ? undefined : { width: `${pct}%` }} />
        </div>
        <span>{t(NOTE_KEYS[s.aiStage])}</span>
      </div>
      <button class="button small" onClick={onCancel}>
        {t('btn.cancel')}
      </button>
    </div>
  );
}

export function EpisodeText({ state: s, c }) {
  const heading = useRef(null);
  const busy = s.phase === 'busy';
  const stale = staleTranscript(s);
  const shows = Array.isArray(s.shows) ? s.shows : [];
  const show = selectedShow(s);
  const titles = s.generated && !stale && s.generated.titles.length >= 2 ? s.generated.titles : [];
  let hint = 'ai.hintSignIn';
  if (serviceUsable(s)) hint = 'ai.hint';
  else if (s.account && s.account.signedIn) hint = 'ai.hintOffline';
  const cancel = () => {
    c.cancelTextWork({ announce: true });
    if (heading.current) heading.current.focus();
  };
  return (
    <div class="card episode-text">
      <div class="card-head">
        <h2 ref={heading} tabIndex={-1}>
          {t('ep.info')}
        </h2>
        <span class="visually-hidden" role="status">
          {s.aiAnnounce}
        </span>
        <button class="button" disabled={!writeEnabled(s)} title={t(hint)} onClick={() => c.writeWithAi()}>
          <SparkleIcon /> {t(writeLabel(s))}
        </button>
      </div>
      {s.aiStage && <AiNote s={s} onCancel={cancel} />}
      {s.aiError && (
        <div class="note warning" role="alert">
          {s.aiError}
        </div>
      )}
      {stale && !s.aiStage && !s.aiError && (
        <div class="note warning">{t('ai.stale', { button: t(s.generated ? 'ai.again' : 'ai.write') })}</div>
      )}
      {shows.length > 1 && (
        <label class="field">
          <span>{t('acct.show')}</span>
          <Choice items={shows} text={(x) => x.title} value={show && show.id} disabled={busy} onChange={(id) => c.chooseEpisodeShow(id)} />
        </label>
      )}
      <label class="field">
        <span>{t('ep.title')}</span>
        <input type="text" value={s.title} placeholder={t('ep.titlePh')} disabled={busy} onInput={(e) => c.setTitle(e.currentTarget.value)} />
      </label>
      {titles.length > 0 && (
        <div class="suggestions" role="group" aria-label={t('ep.suggestions')}>
          <span class="small muted">{t('ep.suggestions')}</span>
          {titles.map((title, i) => (
            <button key={i} class={`chip-button${title === s.title ? ' on' : ''}`} aria-pressed={title === s.title} disabled={busy}
              onClick={() => c.setTitle(title)}>
              {title}
            </button>
          ))}
        </div>
      )}
      <label class="field">
        <span>{t('ep.desc')}</span>
        <textarea rows={6} value={s.description} placeholder={t('ep.descPh')} disabled={busy}
          onInput={(e) => c.setDescription(e.currentTarget.value)} />
      </label>
      {s.notesShown || s.showNotes ? (
        <label class="field">
          <span>{t('ep.notes')}</span>
          <textarea rows={5} data-focus="show-notes" value={s.showNotes} placeholder={t('ep.notesPh')} disabled={busy}
            onInput={(e) => c.setShowNotes(e.currentTarget.value)} />
        </label>
      ) : (
        <button class="link-button small add-notes" data-focus="add-notes" disabled={busy} onClick={() => c.showNotesField()}>
          {t('ep.addNotes')}
        </button>
      )}
      <div class="numbers">
        <label class="field">
          <span>{t('ep.number')}</span>
          <input type="number" min="1" inputMode="numeric" value={s.episodeNumber} disabled={busy}
            onInput={(e) => c.setNumbers({ episodeNumber: e.currentTarget.value })} />
        </label>
        <label class="field">
          <span>{t('ep.season')}</span>
          <input type="number" min="1" inputMode="numeric" value={s.season} disabled={busy}
            onInput={(e) => c.setNumbers({ season: e.currentTarget.value })} />
        </label>
      </div>
    </div>
  );
}
