import { translate as t } from '../i18n/index.js';
import { clock } from '../lib/format.js';
import { audioPath, selectedShow, serviceUsable } from './state.js';
import { BusyBar } from './BusyBar.jsx';
import { SoundPicker } from './SoundPicker.jsx';
import { TrimEditor } from './TrimEditor.jsx';
import { EpisodeText } from './EpisodeText.jsx';
import { UploadIcon } from './icons.jsx';

function publishHint(s) {
  const account = s.account;
  if (!account || !account.signedIn) return { key: 'pub.hintSignIn', link: !!account };
  if (account.offline) return { key: 'pub.hintOffline' };
  if (Array.isArray(s.shows) && s.shows.length === 0) return { key: 'chErr.noShow' };
  if (!s.title.trim()) return { key: 'pub.hintTitle' };
  return null;
}

export const canPublish = (s) => serviceUsable(s) && !!selectedShow(s) && !!s.title.trim() && !!s.takePath && !s.aiStage;

// The bar under the page (phases "edit" and "busy"): the page scrolls above it, so it never covers the cards.
export function ActionBar({ state: s, c }) {
  if (s.phase === 'busy') return <div class="action-bar busy"><BusyBar state={s} c={c} /></div>;
  const label = s.recordedHere ? (s.redoArmed ? 'edit.redoConfirm' : 'edit.redo') : 'edit.pickOther';
  const hint = publishHint(s);
  return (
    <div class="action-bar">
      <button class={`button${s.redoArmed ? ' danger' : ''}`} data-focus="record-again" onClick={() => c.recordAgain()}>
        {t(label)}
      </button>
      <span class="spacer" />
      {hint &&
        (hint.link ? (
          <button class="link-button small" onClick={() => c.openAccount()}>
            {t(hint.key)}
          </button>
        ) : (
          <span class="publish-hint small muted">{t(hint.key)}</span>
        ))}
      <button class="button" data-focus="save-file" disabled={!s.takePath} onClick={() => c.runJob('file')}>
        {t('act.saveFile')}
      </button>
      <label class="switch" title={t('pub.liveTip')}>
        <input type="checkbox" role="switch" checked={s.publishNow} onChange={(e) => c.set({ publishNow: e.currentTarget.checked })} />
        {t('pub.live')}
      </label>
      <button class="button primary" data-focus="publish" disabled={!canPublish(s)} onClick={() => c.runJob(s.publishNow ? 'publish' : 'draft')}>
        <UploadIcon /> {t(s.publishNow ? 'pub.publish' : 'pub.draft')}
      </button>
    </div>
  );
}

export function EpisodeScreen({ state: s, c }) {
  const busy = s.phase === 'busy';
  return (
    <section class="episode">
      <div class="card audio-card">
        <div class="card-head">
          <h2>{t('ep.audio')}</h2>
          {s.waveform && <span class="muted small">{clock(s.waveform.duration)}</span>}
        </div>
        <TrimEditor path={audioPath(s)} waveform={s.waveform} trim={s.trim} onChange={(trim) => c.setTrim(trim)} disabled={busy} />
        <SoundPicker
          status={s.analysisStatus}
          voices={s.voices}
          listen={s.listen}
          level={s.level}
          onPick={(level) => c.pickLevel(level)}
          disabled={busy}
          modelsMissing={s.engineMissing === true}
        />
      </div>
      <EpisodeText state={s} c={c} />
    </section>
  );
}
