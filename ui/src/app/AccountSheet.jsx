// The sign-in sheet for Corvo Hub: sign in through the browser, wait, cancel, sign out. It cannot be closed while
// the browser sign-in waits; Cancel ends the wait.
import { translate as t } from '../i18n/index.js';
import { Modal } from './Modal.jsx';

export function AccountSheet({ state: s, c }) {
  const account = s.account;
  const signedIn = !!(account && account.signedIn);
  const signingIn = s.sheetAction === 'login';

  let body;
  if (signedIn) {
    const shown = account.name || account.email;
    const email = account.name && account.email ? account.email : '';
    const sub = [email, account.offline ? t('acct.offline') : ''].filter(Boolean).join(' · ');
    body = (
      <div class="sheet-account">
        <div class="set-text">
          <div class="set-label">{shown}</div>
          {sub && <div class="set-sub">{sub}</div>}
        </div>
        <button class="button" data-focus="sign-out" disabled={!!s.sheetAction} onClick={() => c.sheetSignOut()}>
          {t('acct.logout')}
        </button>
      </div>
    );
  } else if (signingIn) {
    body = (
      <>
        <p>{t('gate.waitingNote')}</p>
        <div class="modal-actions">
          <button class="button" data-focus="sign-in-cancel" onClick={() => c.cancelSignIn()}>
            {t('btn.cancel')}
          </button>
        </div>
      </>
    );
  } else {
    body = (
      <>
        <p>{t('pay.chPitchPublish')}</p>
        <div class="modal-actions">
          <button class="button primary" data-focus="sign-in" disabled={!!s.sheetAction} onClick={() => c.sheetSignIn()}>
            {t('gate.login')}
          </button>
        </div>
      </>
    );
  }
  return (
    <Modal onClose={() => c.closeSheet()} canClose={!signingIn} labelledBy="sheet-title" className="sheet">
      <h2 id="sheet-title">Corvo Hub</h2>
      {body}
      {s.sheetNote && (
        <p class="set-sub" role="status">
          {s.sheetNote}
        </p>
      )}
      {s.sheetError && (
        <p class="alert error" role="alert">
          {s.sheetError}
        </p>
      )}
      <div class="sheet-foot">
        <button class="link-button small" onClick={() => c.openSite('privacy/')}>
          {t('pay.privacy')}
        </button>
        <span class="spacer" />
        <button class="link-button small" disabled={signingIn} onClick={() => c.closeSheet()}>
          {t('set.close')}
        </button>
      </div>
    </Modal>
  );
}
