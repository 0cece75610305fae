// The settings: Files, Storage, Account, AI, Updates and About. Everything from the backend and the service is put
// into text nodes and attributes, never into markup.
import { translate as t, uiLang } from '../i18n/index.js';
import { fileName, initials } from '../lib/format.js';
import { formatBytes, SITE, updateLine } from '../lib/settings.js';
import { selectedShow } from './state.js';
import { Choice } from './Choice.jsx';
import { Modal } from './Modal.jsx';
import { CloseIcon, ExternalIcon } from './icons.jsx';

const size = (bytes) => formatBytes(bytes, uiLang());

function Row({ label, sub, children, className = '' }) {
  return (
    <div class={`set-row ${className}`}>
      <div class="set-text">
        <div class="set-label">{label}</div>
        {sub}
      </div>
      {children && <div class="set-actions">{children}</div>}
    </div>
  );
}

const Sub = ({ children, role }) => (
  <div class="set-sub" role={role}>
    {children}
  </div>
);

function Toggle({ label, sub, checked, onChange, disabled = false }) {
  return (
    <label class="set-row toggle">
      <span class="set-text">
        <span class="set-label">{label}</span>
        {sub && <span class="set-sub">{sub}</span>}
      </span>
      <input type="checkbox" role="switch" checked={!!checked} disabled={disabled} onChange={(e) => onChange(e.currentTarget.checked)} />
    </label>
  );
}

function Group({ id, title, children }) {
  return (
    <section class="set-group" aria-labelledby={id}>
      <h3 id={id}>{title}</h3>
      {children}
    </section>
  );
}

function FilesGroup({ s, c }) {
  const info = s.saveDirInfo;
  const folder = info ? fileName(String(info.path).replace(/\/+$/, '')) || String(info.path) : '…';
  return (
    <Group id="set-files" title={t('set.files')}>
      <Row label={folder} sub={info && <Sub>{info.hiddenDefault ? t('set.folderHint') : info.path}</Sub>} className="folder">
        {info && info.custom && (
          <button class="button small" onClick={() => c.resetSaveFolder()}>
            {t('set.reset')}
          </button>
        )}
        <button class="button small" onClick={() => c.changeSaveFolder()}>
          {t('set.change')}
        </button>
      </Row>
      <Toggle label={t('opts.raw')} sub={t('opts.rawSub')} checked={s.saveRaw} onChange={(on) => c.set({ saveRaw: on })} />
      <Toggle label={t('opts.tracks')} sub={t('opts.tracksSub')} checked={s.saveTracks} onChange={(on) => c.set({ saveTracks: on })} />
    </Group>
  );
}

function RemoveButton({ row, s, c, disabled, label }) {
  const armed = s.storageArmed === row;
  return (
    <button class={`button small${armed ? ' danger' : ''}`} disabled={disabled} aria-label={`${t(armed ? 'storage.confirm' : 'storage.clear')}: ${label}`}
      onClick={() => c.removeStored(row)}>
      {t(armed ? 'storage.confirm' : 'storage.clear')}
    </button>
  );
}

function StorageGroup({ s, c }) {
  const info = s.storageInfo;
  if (!info) return null;
  const kept = Number(info.keptTakes) || 0;
  const keptText = kept > 0 ? t(kept === 1 ? 'storage.kept' : 'storage.keptMany', { n: kept, size: size(info.keptBytes) }) : null;
  const recordings = Number(info.recordingsBytes) || 0;
  // The row's size is every recording on disk; Remove takes only the backups, the kept takes stay.
  const onDisk = recordings + (Number(info.keptBytes) || 0);
  const offered = kept > 0 && s.recoverable.length > 0 && (s.phase === 'idle' || s.phase === 'done');
  const models = Number(info.transcriptionModelsBytes) || 0;
  return (
    <Group id="set-storage" title={`${t('storage.title')} · ${t('storage.free', { size: size(info.freeBytes) })}`}>
      <Row label={`${t('storage.recordings')} · ${size(onDisk)}`} sub={keptText && <Sub>{keptText}</Sub>}>
        {offered && (
          <button class="button small" onClick={() => c.showKeptTakes()}>
            {t('storage.showKept')}
          </button>
        )}
        {recordings > 0 && (
          <RemoveButton row="recordings" s={s} c={c} label={t('storage.recordings')} disabled={s.phase === 'rec' || s.phase === 'busy'} />
        )}
      </Row>
      <Row label={`${t('storage.models')} · ${size(models)}`}>
        {models > 0 && (
          <RemoveButton row="models" s={s} c={c} label={t('storage.models')} disabled={s.phase === 'busy' || !!s.aiStage || s.textStopping} />
        )}
      </Row>
    </Group>
  );
}

function AccountGroup({ s, c }) {
  const account = s.account;
  if (!account) return <Group id="set-account" title={t('acct.title')} />;
  if (!account.signedIn) {
    return (
      <Group id="set-account" title={t('acct.title')}>
        <Row label={t('pay.chPitch')}>
          <button class="button small primary" onClick={() => c.openAccount()}>
            {t('gate.login')}
          </button>
        </Row>
      </Group>
    );
  }
  const workspaces = (account.workspaces || []).filter((w) => w && w.canPodcast);
  const shows = Array.isArray(s.shows) ? s.shows : [];
  const show = selectedShow(s);
  const sub = [account.email, account.offline ? t('acct.offline') : ''].filter(Boolean).join(' · ');
  return (
    <Group id="set-account" title={t('acct.title')}>
      <div class="set-row">
        <span class="avatar static" aria-hidden="true">
          {initials(account.name, account.email)}
        </span>
        <div class="set-text">
          <div class="set-label">{account.name || account.email}</div>
          {sub && <Sub>{sub}</Sub>}
        </div>
        <div class="set-actions">
          <button class="button small" onClick={() => c.signOutFromSettings()}>
            {t('acct.logout')}
          </button>
        </div>
      </div>
      {workspaces.length > 1 && (
        <label class="set-row select-row">
          <span class="set-label">{t('acct.workspace')}</span>
          <Choice items={workspaces} text={(w) => w.name} value={account.workspace && account.workspace.id} disabled={s.phase === 'busy'}
            onChange={(id) => c.selectWorkspace(id)} />
        </label>
      )}
      {shows.length > 1 && (
        <label class="set-row select-row">
          <span class="set-label">{t('acct.show')}</span>
          <Choice items={shows} text={(x) => x.title} value={show && show.id} onChange={(id) => c.chooseShow(id)} />
        </label>
      )}
    </Group>
  );
}

// The header line with the key cut short: the Copy button copies it whole, the screen does not show it.
const maskedHeader = (line) => line.replace(/(Bearer\s+)(\S{6})\S+/, '$1$2…');

function AiGroup({ s, c }) {
  const mcp = s.mcp || {};
  const enabled = mcp.enabled === true;
  // Without the bridge, an assistant that speaks streamable HTTP connects with the address and this header.
  const header = !mcp.canInstall && !mcp.claudeCommand && mcp.running && typeof mcp.header === 'string' ? mcp.header : '';
  // One state: a server that serves is running, and a fault beside it (a key the keyring would not keep, a
  // connection file that could not be written) is said as such, never as a failed start.
  const running = mcp.running === true;
  let addSub;
  if (mcp.error && !running) addSub = t('ai.failed', { error: String(mcp.error) });
  else if (mcp.canInstall) addSub = t('ai.addSub');
  else if (mcp.claudeCommand || header) addSub = t('ai.command');
  else addSub = t('ai.devBuild');
  return (
    <Group id="set-ai" title={t('ai.title')}>
      <Toggle label={t('ai.enable')} sub={t('ai.enableSub')} checked={enabled} onChange={(on) => c.setAssistantsEnabled(on)} />
      {enabled && (
        <>
          <Row
            label={t('ai.add')}
            sub={
              <>
                <Sub>{addSub}</Sub>
                {!mcp.canInstall && mcp.claudeCommand && <code class="set-code">{String(mcp.claudeCommand)}</code>}
                {running && mcp.url && <Sub>{t('ai.running', { url: String(mcp.url) })}</Sub>}
                {running && mcp.error && <Sub>{t('ai.runsBut', { error: String(mcp.error) })}</Sub>}
                {header && <code class="set-code">{maskedHeader(header)}</code>}
                {header && <Sub>{t('ai.headerNote')}</Sub>}
                <Sub role="status">{s.mcpMessage || ''}</Sub>
              </>
            }
          >
            {mcp.canInstall ? (
              <button class="button small" onClick={() => c.installAssistants()}>
                {t('ai.addButton')}
              </button>
            ) : (
              (mcp.claudeCommand || header) && (
                <button class="button small" onClick={() => c.copyAssistantCommand()}>
                  {t('ai.copy')}
                </button>
              )
            )}
          </Row>
          <Toggle label={t('ai.chatApproval')} sub={t('ai.chatApprovalSub')} checked={mcp.chatApproval === true}
            onChange={(on) => c.setChatApproval(on)} />
          <Row label={t('ai.newKey')} sub={<Sub>{t('ai.newKeySub')}</Sub>}>
            <button class="button small" onClick={() => c.newAssistantKey()}>
              {t('ai.newKey')}
            </button>
          </Row>
        </>
      )}
    </Group>
  );
}

function UpdatesGroup({ s, c }) {
  if (!s.updatesSupported) return null;
  const status = s.update && s.update.status;
  return (
    <Group id="set-updates" title={t('set.updates')}>
      <Row label={t('upd.versionLine', { v: s.version })} sub={<Sub role="status">{updateLine(s.update)}</Sub>}>
        <button class="button small" disabled={status === 'checking' || status === 'downloading'} onClick={() => c.checkForUpdates()}>
          {t('upd.check')}
        </button>
      </Row>
    </Group>
  );
}

function AboutGroup({ s, c }) {
  const open = (page, label) => (
    <button class="button small" aria-label={`${t('set.supportOpen')}: ${label}`} onClick={() => c.openSite(page)}>
      <ExternalIcon /> {t('set.supportOpen')}
    </button>
  );
  return (
    <Group id="set-about" title={t('set.about')}>
      {!s.updatesSupported && <Row label={t('upd.versionLine', { v: s.version })} />}
      <Row label={t('set.support')} sub={<Sub>{SITE}</Sub>}>
        {open('', t('set.support'))}
      </Row>
      <Row label={t('pay.privacy')} sub={<Sub>{t('set.privacy')}</Sub>}>
        {open('privacy/', t('pay.privacy'))}
      </Row>
    </Group>
  );
}

export function SettingsDialog({ state: s, c }) {
  return (
    <Modal onClose={() => c.closeDialogs()} labelledBy="settings-title" className="settings">
      <div class="modal-head">
        <h2 id="settings-title">{t('set.title')}</h2>
        <button class="icon-button" aria-label={t('set.close')} title={t('set.close')} onClick={() => c.closeDialogs()}>
          <CloseIcon />
        </button>
      </div>
      <div class="settings-body">
        <FilesGroup s={s} c={c} />
        <StorageGroup s={s} c={c} />
        <AccountGroup s={s} c={c} />
        <AiGroup s={s} c={c} />
        <UpdatesGroup s={s} c={c} />
        <AboutGroup s={s} c={c} />
      </div>
    </Modal>
  );
}
