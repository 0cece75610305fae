import { translate as t, locale } from '../i18n/index.js';
import { clock, recordedWhen } from '../lib/format.js';
import { meterLevels, meterPosition, micSignal, remoteSignal, verdict } from '../lib/meter.js';
import { TakeView } from './TakeView.jsx';
import { engineBroken, recordedAtMs } from './state.js';
import { UploadIcon } from './icons.jsx';
import { useEffect, useRef } from 'preact/hooks';

const MIC_COLOUR = '#2F5FE0';
const REMOTE_COLOUR = '#1A9A5B';

function RecoveryBanner({ state, c }) {
  const list = state.recoverable;
  const many = list.length > 1;
  const heading = useRef(null);
  useEffect(() => {
    if (!state.recoveryFocus) return;
    if (heading.current) heading.current.focus();
    c.set({ recoveryFocus: false });
  }, [state.recoveryFocus]);
  return (
    <section class="card recovery" aria-live="polite">
      <h2 ref={heading} tabIndex={-1}>{t(many ? 'recovery.titleMany' : 'recovery.title')}</h2>
      <p class="muted">{t(many ? 'recovery.noteMany' : 'recovery.note')}</p>
      <ul class="recovery-list">
        {list.map((rec) => {
          const time = clock(rec.durationSecs);
          const at = recordedAtMs(rec);
          const when = at ? recordedWhen(new Date(at), locale()) : '';
          const armed = state.recoveryArmed === rec.path;
          return (
            <li key={rec.path} class="recovery-row">
              {many && <span class="small muted">{when}</span>}
              <button class="button primary" data-focus="recovery-open" aria-label={t('recovery.openOne', { when, time })} onClick={() => c.openRecovered(rec)}>
                {t('recovery.open', { time })}
              </button>
              <button
                class={`button${armed ? ' danger' : ''}`}
                aria-label={armed ? t('rec.confirmDiscard') : t('recovery.discardOne', { when, time })}
                onClick={() => c.discardRecovered(rec)}
              >
                {armed ? t('rec.confirmDiscard') : t('recovery.discard')}
              </button>
            </li>
          );
        })}
      </ul>
    </section>
  );
}

export function LevelMeter({ current, hold }) {
  const fill = meterPosition(current);
  return (
    <div class="level-meter" tabIndex={-1} data-focus="level-meter" role="meter" aria-label={t('mic.level')} aria-valuemin="-60" aria-valuemax="0" aria-valuenow={Math.round(current)}>
      <div class="level-zone" />
      <div class={`level-fill${current > -3 ? ' hot' : ''}`} style={{ width: `${fill * 100}%` }} />
      <div class="level-hold" style={{ left: `${meterPosition(hold) * 100}%` }} />
    </div>
  );
}

// Keys that open a select's list.
const opensList = (e) => e.key === ' ' || e.key === 'Enter' || e.key === 'F4' || (e.altKey && (e.key === 'ArrowDown' || e.key === 'ArrowUp'));

function Note({ kind, text, action }) {
  return (
    <div class={`note ${kind}`} role={kind === 'alert' ? 'alert' : undefined}>
      <span>{text}</span>
      {action}
    </div>
  );
}

export function RecordScreen({ state, c }) {
  const recording = state.phase === 'rec';
  const idle = state.phase === 'idle';
  const values = recording ? state.micPeaks : state.monitorPeaks;
  const { current, hold } = meterLevels(values, recording);
  const levelVerdict = verdict(hold);
  const device = state.devices.find((d) => d.name === state.mic);
  const twoLanes = recording && state.recIsCall;
  const micLane = {
    label: t('rec.you'),
    sub: state.mic || '',
    peaks: values,
    colour: MIC_COLOUR,
    signal: recording ? micSignal(hold, state.seconds, state.loudSeen) : 'ok',
  };
  const lanes = [micLane];
  if (twoLanes) {
    lanes.push({
      label: t('rec.remote'),
      peaks: state.remotePeaks,
      colour: REMOTE_COLOUR,
      signal: remoteSignal(state.remotePeaks, state.seconds, state.remoteSeen),
    });
  }
  const micSilent = recording && !state.recIsCall && state.seconds >= 5 && !state.soundSeen;
  const callShown = state.tapSupported !== false;
  const settingsButton = (pane) => (
    <button class="button small" onClick={() => c.openMicSettings(pane)}>
      {t('mic.openSettings')}
    </button>
  );

  return (
    <div class="record-screen">
      {idle && state.recoverable.length > 0 && <RecoveryBanner state={state} c={c} />}
      <section class="card rec-card">
        <div class="card-head">
          <h2>{t('rec.cardTitle')}</h2>
          <div class="card-head-tools">
            {state.devices.length > 0 && (
              <label class="select-wrap" title={t('start.mic')}>
                <span class="visually-hidden">{t('start.mic')}</span>
                <select
                  aria-label={t('start.mic')}
                  value={state.mic ?? ''}
                  disabled={!idle}
                  onPointerDown={() => c.dropDownOpening()}
                  onKeyDown={(e) => opensList(e) && c.dropDownOpening()}
                  onChange={(e) => c.chooseDevice(e.currentTarget.value)}
                >
                  {state.devices.map((d) => (
                    <option key={d.name} value={d.name}>
                      {d.name}
                    </option>
                  ))}
                </select>
              </label>
            )}
            {callShown && (
              <label class="switch" title={t('mode.callTip')}>
                <input
                  type="checkbox"
                  role="switch"
                  checked={recording ? state.recIsCall : state.callMode}
                  disabled={!idle}
                  onChange={(e) => c.set({ callMode: e.currentTarget.checked })}
                />
                <span>{t('mode.call')}</span>
              </label>
            )}
          </div>
        </div>
        <div class="notes">
          {state.callMode && idle && <Note kind="info" text={t('mode.callDisclosure')} />}
          {idle && device && device.sampleRate > 0 && device.sampleRate <= 24000 && (
            <Note kind="warning" text={t('mic.phoneQuality')} />
          )}
          {((state.micDenied && idle) || micSilent) && (
            <Note kind="alert" text={t(micSilent ? 'rec.micSilent' : 'err.micDenied')} action={settingsButton()} />
          )}
          {state.tapDenied && !state.micDenied && state.callMode && idle && (
            <Note kind="alert" text={t('err.tapDenied')} action={settingsButton('audio')} />
          )}
        </div>
        <TakeView lanes={lanes} idle={idle} seconds={state.seconds} showChips={twoLanes} />
        {idle && <p class="lane-note muted">{t(state.monitorEnded ? 'rec.monitorPaused' : 'rec.previewNote')}</p>}
        <div class="card-foot">
          {idle ? (
            <button
              class="button record"
              data-focus="record"
              title={t('rec.keyRecord')}
              aria-keyshortcuts="Control+R"
              disabled={state.starting || engineBroken(state)}
              onClick={() => c.startTake()}
            >
              <span class="red-dot" aria-hidden="true" />
              {t('rec.start')}
            </button>
          ) : (
            <>
              <button class="button stop" data-focus="stop-recording" title={t('rec.keyRecord')} aria-keyshortcuts="Control+R" onClick={() => c.stopTake()}>
                {t('rec.stop')}
              </button>
              <button class="button" title={t('rec.keyPause')} aria-keyshortcuts="Space" onClick={() => c.togglePause()}>
                {t(state.paused ? 'rec.resume' : 'rec.pause')}
              </button>
            </>
          )}
          <span class={`elapsed${recording ? ' live' : ''}`}>{clock(recording ? state.seconds : 0)}</span>
          <div class="level-box">
            <div class="level-verdict">
              <span class="muted">{t('mic.level')}</span> <span class={`verdict ${levelVerdict}`}>{t(`mic.${levelVerdict}`)}</span>
              {idle && state.monitorEnded && (
                <button class="button small" data-focus="show-level" onClick={() => c.resumeMonitor()}>
                  {t('rec.monitorResume')}
                </button>
              )}
            </div>
            <LevelMeter current={current} hold={hold} />
            {state.volume !== null && state.volume !== undefined && (
              <label class="gain">
                <span class="muted small">{t('mic.gain')}</span>
                <input
                  type="range"
                  min="0"
                  max="100"
                  step="1"
                  aria-label={t('mic.gain')}
                  value={Math.round(state.volume * 100)}
                  onInput={(e) => c.setVolume(Number(e.currentTarget.value))}
                />
              </label>
            )}
          </div>
        </div>
        {recording && (
          <div class="card-foot second">
            <span class="muted small">{t('rec.hint')}</span>
            <button class={`button${state.discardArmed ? ' danger' : ''}`} data-focus="discard" onClick={() => c.discardTake()}>
              {t(state.discardArmed ? 'rec.confirmDiscard' : 'rec.discard')}
            </button>
          </div>
        )}
      </section>
      {idle && (
        <button class="drop-zone" onClick={() => c.chooseFile()}>
          <UploadIcon />
          <strong>{t('drop.title')}</strong>
          <span class="muted">{t('drop.sub')}</span>
        </button>
      )}
    </div>
  );
}
