import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Controller } from './controller.js';
import { engineBroken, selectedShow } from './state.js';
import { translate as t, locale } from '../i18n/index.js';
import { fileName, initials, longDay, recordedWhen } from '../lib/format.js';
import * as shell from '../shell/index.js';
import { RecordScreen } from './RecordScreen.jsx';
import { ActionBar, EpisodeScreen } from './EpisodeScreen.jsx';
import { DoneCard } from './DoneCard.jsx';
import { SettingsDialog } from './SettingsDialog.jsx';
import { AccountSheet } from './AccountSheet.jsx';
import { ApprovalDialog } from '../assistant/ApprovalDialog.jsx';
import { jobRunning } from '../assistant/executor.js';
import { ReplaceDialog } from './ReplaceDialog.jsx';
import { GearIcon, MicIcon, CheckIcon } from './icons.jsx';
import { fireAndForget } from '../lib/fireAndForget.js';
import { useFocusHandOver, useTabStaysInPage } from './focus.js';

function useController() {
  const controller = useMemo(() => new Controller(), []);
  const [state, setState] = useState(controller.state);
  useEffect(() => {
    const off = controller.subscribe(setState);
    controller.start();
    // Keys are heard before any other handler so a focused control cannot swallow Ctrl+R.
    const down = (e) => controller.onKeyDown(e);
    const up = (e) => controller.onKeyUp(e);
    window.addEventListener('keydown', down, true);
    window.addEventListener('keyup', up, true);
    return () => {
      off();
      window.removeEventListener('keydown', down, true);
      window.removeEventListener('keyup', up, true);
      controller.dispose();
    };
  }, [controller]);
  return [state, controller];
}

function TopBar({ state, c }) {
  const show = selectedShow(state);
  const update = state.update;
  const v = update && update.version ? update.version : '';
  const account = state.account;
  return (
    <header class="topbar">
      <div class="brand">
        <img class="corvo-mark" src="corvo-mark.svg" width="22" height="22" alt="" />
        <span class="brand-name">
          Corvo<span class="brand-sub">Cast</span>
        </span>
      </div>
      <div class="topbar-right">
        {update && update.status === 'ready' && (
          <span class="chip info" title={t('upd.ready', { v })}>
            {t('upd.chip', { v })}
          </span>
        )}
        {show && (
          <button class="pill" title={t('acct.show')} onClick={() => c.openSettings()}>
            <MicIcon /> <span>{show.title}</span>
          </button>
        )}
        <button class="icon-button" aria-label={t('set.title')} title={t('set.title')} onClick={() => c.openSettings()}>
          <GearIcon />
        </button>
        {account && account.signedIn && (
          <button class="avatar" title={account.email} onClick={() => c.openSettings()}>
            {initials(account.name, account.email)}
          </button>
        )}
      </div>
    </header>
  );
}

function pageHeading(state) {
  const now = new Date();
  const show = selectedShow(state);
  const today = [longDay(now, locale()), show && show.title].filter(Boolean).join(' · ');
  switch (state.phase) {
    case 'idle':
      return { title: t('page.new'), sub: today };
    case 'rec':
      return { title: t(state.paused ? 'page.paused' : 'page.recording'), sub: today };
    case 'edit':
    case 'busy': {
      let sub = '';
      if (state.recordedHere && state.recordedAt) sub = t('page.recordedAt', { when: recordedWhen(state.recordedAt, locale()) });
      else if (!state.recordedHere && state.takePath) sub = fileName(state.takePath);
      return { title: state.title.trim() || t('page.new'), sub };
    }
    case 'done': {
      const done = state.doneResult || { kind: 'file' };
      if (done.error) return { title: t('done.failedTitle'), sub: done.error, subError: true };
      const word = done.kind === 'publish' ? 'published' : done.kind === 'draft' ? 'drafted' : 'saved';
      return { title: t(`done.${word}`), sub: t(`done.${word}Sub`) };
    }
    default:
      return { title: t('page.new'), sub: '' };
  }
}

function PageHead({ state, c }) {
  const { title, sub, subError } = pageHeading(state);
  return (
    <div class="page-head">
      <div class="page-titles">
        <h1 tabIndex={-1} data-focus={`heading-${state.phase}`}>
          {state.phase === 'rec' && <span class={`rec-dot${state.paused ? ' paused' : ''}`} aria-hidden="true" />}
          {state.phase === 'done' && !(state.doneResult && state.doneResult.error) && <CheckIcon />}
          <span class="page-title">{title}</span>
        </h1>
        {sub && <p class={`page-sub${subError ? ' error' : ''}`}>{sub}</p>}
      </div>
      {state.phase === 'idle' && (
        <button class="button" onClick={() => c.chooseFile()}>
          {t('act.openFile')}
        </button>
      )}
      {state.phase === 'edit' && <span class="chip">{t('chip.notPublished')}</span>}
    </div>
  );
}

// Says that a save or upload ended ("Saved", "Published", "Upload failed") to a screen-reader user wherever the
// focus is. The region is always there, so that the change of its text is what is announced.
function JobEnd({ state }) {
  const before = useRef(state.phase);
  const [text, setText] = useState('');
  useEffect(() => {
    if (before.current === 'busy' && state.phase === 'done') setText(pageHeading(state).title);
    else if (state.phase !== 'done') setText('');
    before.current = state.phase;
  }, [state.phase]);
  return (
    <div class="visually-hidden" role="status" aria-live="polite">
      {text}
    </div>
  );
}

function VersionGateDialog({ url }) {
  return (
    <div class="modal-backdrop">
      <div class="modal" role="alertdialog" aria-modal="true" aria-labelledby="vgate-title">
        <h2 id="vgate-title">{t('vgate.title')}</h2>
        <p>{t('vgate.body')}</p>
        <div class="modal-actions">
          <button class="button primary" onClick={() => fireAndForget(shell.openUrl(url), 'open_url')}>
            {t('vgate.open')}
          </button>
        </div>
      </div>
    </div>
  );
}

export function App() {
  const [state, c] = useController();
  useFocusHandOver(state);
  useTabStaysInPage();
  return (
    <div class={`app${state.dragOver ? ' dragging' : ''}`}>
      <TopBar state={state} c={c} />
      <div class="page-scroll">
        {state.preparing ? (
          <main class="main">
            <div class="card preparing" role="status">
              <div class="spinner" aria-hidden="true" />
              <h2>{t('prep.title')}</h2>
              {/* The wait is promised only once there is an engine to prepare. */}
              {state.engineReady === true && <p>{t('prep.sub')}</p>}
            </div>
          </main>
        ) : (
          <main class="main">
            <PageHead state={state} c={c} />
            {state.error && (
              <div class="alert error" role="alert">
                {state.error}
              </div>
            )}
            {(state.phase === 'idle' || state.phase === 'rec') && <RecordScreen state={state} c={c} />}
            {(state.phase === 'edit' || state.phase === 'busy') && <EpisodeScreen state={state} c={c} />}
            {state.phase === 'done' && <DoneCard state={state} c={c} />}
          </main>
        )}
      </div>
      {!state.preparing && (state.phase === 'edit' || state.phase === 'busy') && (
        <footer class="action-foot">
          <ActionBar state={state} c={c} />
        </footer>
      )}
      <JobEnd state={state} />
      {engineBroken(state) && !state.preparing && <div class="toast warn">{t('foot.warn')}</div>}
      {state.gateUrl !== null && <VersionGateDialog url={state.gateUrl} />}
      {state.accountOpen && <AccountSheet state={state} c={c} />}
      {state.settingsOpen && <SettingsDialog state={state} c={c} />}
      {state.replaceAsk && state.phase === 'edit' && <ReplaceDialog ask={state.replaceAsk} c={c} />}
      {state.pendingApproval && <ApprovalDialog pending={state.pendingApproval} shows={state.shows} busy={jobRunning(state)} c={c} />}
    </div>
  );
}

