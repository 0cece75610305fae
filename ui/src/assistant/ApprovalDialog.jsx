// The window's question before an assistant publishes: title and show of what is asked for, Decline or the
// approving button of its kind. Texts from the assistant and the service are shown as text only.
import { useEffect, useRef } from 'preact/hooks';
import { translate as t } from '../i18n/index.js';

export function ApprovalDialog({ pending, c }) {
  const deny = useRef(null);
  useEffect(() => {
    if (deny.current) deny.current.focus();
  }, [pending.hash]);
  const draft = pending.kind === 'draft';
  return (
    <div class="modal-backdrop">
      <div class="modal approval" role="alertdialog" aria-modal="true" aria-labelledby="approval-title" aria-describedby="approval-body">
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
      </div>
    </div>
  );
}
