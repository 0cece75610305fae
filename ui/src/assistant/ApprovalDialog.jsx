// The window's question before an assistant publishes: what is published and where, each on a line of its own,
// and Decline or the approving button of its kind. It is the topmost modal layer, over Settings or the account
// sheet when those are open; Decline holds the focus, and Escape or a press beside it declines. Texts from the
// assistant and the service are shown as text only.
//
// The title comes from the assistant, so it must not be able to blur where the episode goes: the show is its own
// element, never part of a sentence the title could close early, and the title and the show name are each
// isolated so a character that turns the writing direction cannot reach past them. A show whose name looks like
// another of her shows carries its id. Approve takes a click only a moment after a question appears or replaces
// the one before in place, so a click meant for the earlier question does not approve the new one; and while a
// save or an upload runs it waits, saying why, instead of closing as if it had started.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { translate as t } from '../i18n/index.js';
import { Modal } from '../app/Modal.jsx';
import { lookalikeShow } from './record.js';

export const APPROVE_DELAY_MS = 1000;

export function ApprovalDialog({ pending, shows, busy, c }) {
  const deny = useRef(null);
  const [ready, setReady] = useState(null); // the hash whose Approve takes clicks
  // A new question in place of the old one starts at Decline again, with Approve held back for a moment; the focus
  // is on Decline before the question is painted.
  useLayoutEffect(() => {
    if (deny.current) deny.current.focus();
    setReady(null);
    const timer = setTimeout(() => setReady(pending.hash), APPROVE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [pending.hash]);
  const draft = pending.kind === 'draft';
  const twin = lookalikeShow(shows, pending.showId);
  return (
    <Modal onClose={() => c.declineApproval()} role="alertdialog" labelledBy="approval-title" describedBy="approval-body" className="approval">
      <h2 id="approval-title">{t(draft ? 'mcpPub.titleDraft' : 'mcpPub.titlePublish')}</h2>
      <dl id="approval-body" class="approval-what">
        <dt>{t('mcpPub.episode')}</dt>
        <dd>
          <bdi class="approval-title" dir="auto">{pending.title}</bdi>
        </dd>
        <dt>{t('mcpPub.show')}</dt>
        <dd>
          <bdi class="approval-show" dir="auto">{pending.show}</bdi>
          {twin && <span class="approval-id"> · {t('mcpPub.showId', { id: String(pending.showId) })}</span>}
        </dd>
      </dl>
      {busy && (
        <p class="approval-wait" role="status">
          {t('mcpPub.waitJob')}
        </p>
      )}
      <div class="modal-actions">
        <button ref={deny} class="button" onClick={() => c.declineApproval()}>
          {t('mcpPub.deny')}
        </button>
        <button class="button primary" disabled={busy || ready !== pending.hash} onClick={() => c.approveApproval(pending.hash)}>
          {t(draft ? 'mcpPub.approveDraft' : 'mcpPub.approvePublish')}
        </button>
      </div>
    </Modal>
  );
}
