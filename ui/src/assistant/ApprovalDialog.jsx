// The window's question before an assistant publishes: title and show of what is asked for, Decline or the
// approving button of its kind. It is the topmost modal layer, over Settings or the account sheet when those are
// open; Decline holds the focus, and Escape or a press beside it declines. Texts from the assistant and the
// service are shown as text only.
import { useEffect, useRef } from 'preact/hooks';
import { translate as t } from '../i18n/index.js';
import { Modal } from '../app/Modal.jsx';

export function ApprovalDialog({ pending, c }) {
  const deny = useRef(null);
  // A new question in place of the old one starts at Decline again.
  useEffect(() => {
    if (deny.current) deny.current.focus();
  }, [pending.hash]);
  const draft = pending.kind === 'draft';
  return (
    <Modal onClose={() => c.declineApproval()} role="alertdialog" labelledBy="approval-title" describedBy="approval-body" className="approval">
      <h2 id="approval-title">{t(draft ? 'mcpPub.titleDraft' : 'mcpPub.titlePublish')}</h2>
      <p id="approval-body">{t('mcpPub.body', { title: pending.title, show: pending.show })}</p>
      <div class="modal-actions">
        <button ref={deny} class="button" onClick={() => c.declineApproval()}>
          {t('mcpPub.deny')}
        </button>
        <button class="button primary" onClick={() => c.approveApproval()}>
          {t(draft ? 'mcpPub.approveDraft' : 'mcpPub.approvePublish')}
        </button>
      </div>
    </Modal>
  );
}
