// The question before a file takes the place of a take recorded here that has not been saved: keeping the take
// holds the focus (Escape or a press beside it keeps it too); replacing leaves the take in the recordings, where
// the record screen offers it.
import { translate as t } from '../i18n/index.js';
import { fileName } from '../lib/format.js';
import { Modal } from './Modal.jsx';

export function ReplaceDialog({ ask, c }) {
  return (
    <Modal onClose={() => c.keepTake()} role="alertdialog" labelledBy="replace-title" describedBy="replace-body" className="replace">
      <h2 id="replace-title">{t('replace.title')}</h2>
      <p id="replace-body">{t('replace.body', { name: fileName(ask.path) })}</p>
      <div class="modal-actions">
        <button class="button" onClick={() => c.keepTake()}>
          {t('replace.keep')}
        </button>
        <button class="button danger" onClick={() => c.confirmReplace()}>
          {t('replace.open')}
        </button>
      </div>
    </Modal>
  );
}
