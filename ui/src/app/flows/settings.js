// The settings dialog, as methods of the Controller: save folder and options, stored files, the assistant server
// and updates.
import * as shell from '../../shell/index.js';
import { translate, uiLang } from '../../i18n/index.js';
import { copyText } from '../../lib/clipboard.js';
import { installMessage, siteLink } from '../../lib/settings.js';
import { fireAndForget } from '../../lib/fireAndForget.js';

export const STORAGE_ARM_MS = 3_500;

export const settingsState = () => ({
  storageArmed: null,
  mcpMessage: null,
  sheetAction: null,
  sheetError: null,
  sheetNote: null,
  recoveryFocus: false, // the recovery offer takes the focus once it is shown
});

export const settingsMethods = {
  // ---- the dialogs ----------------------------------------------------------------------------------------

  openSettings() {
    fireAndForget(shell.invoke('save_dir_info').then((info) => this.set({ saveDirInfo: info })), 'save_dir_info');
    fireAndForget(shell.invoke('storage_info').then((info) => this.set({ storageInfo: info })), 'storage_info');
    this.cancelLater(this.armTimers.storageArmed);
    this.set({ accountOpen: false, settingsOpen: true, storageArmed: null });
    this.refreshMcpStatus();
  },

  openAccount() {
    this.set({ settingsOpen: false, accountOpen: true });
  },

  // Kept unsaved recordings are offered on the record screen: the settings close and the focus goes to that offer
  // (from the done card by way of a new episode).
  showKeptTakes() {
    this.set({ settingsOpen: false });
    if (this.state.phase === 'done') this.newEpisode();
    return this.refreshRecoverable().then(() => this.set({ recoveryFocus: true }));
  },

  closeDialogs() {
    this.set({ settingsOpen: false, accountOpen: false });
  },

  // ---- files --------------------------------------------------------------------------------------------

  refreshSaveDirInfo() {
    return fireAndForget(
      shell.invoke('save_dir_info').then((info) => this.set({ saveDirInfo: info })),
      'save_dir_info',
    );
  },

  async changeSaveFolder() {
    const info = this.state.saveDirInfo;
    const picked = await shell
      .openDialog({ directory: true, title: translate('set.pickFolder'), defaultPath: (info && info.suggest) || '' })
      .catch(() => null);
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (typeof path !== 'string' || !path) return;
    try {
      await shell.invoke('set_save_dir', { path });
      this.set({ folderPrompted: true });
      await this.refreshSaveDirInfo();
    } catch (e) {
      this.set({ error: translate(shell.asFailure(e)) });
    }
  },

  async resetSaveFolder() {
    await fireAndForget(shell.invoke('clear_save_dir'), 'clear_save_dir');
    await this.refreshSaveDirInfo();
  },

  refreshStorageInfo() {
    return fireAndForget(shell.invoke('storage_info').then((info) => this.set({ storageInfo: info })), 'storage_info');
  },

  // ---- storage: two presses; the arming follows the row pressed last ------------------------------------

  async removeStored(row) {
    if (!this.confirmed('storageArmed', row, null, STORAGE_ARM_MS)) return;
    try {
      await shell.invoke(row === 'models' ? 'clear_transcription_models' : 'clear_recording_backups');
    } catch (e) {
      this.set({ error: translate(shell.asFailure(e)) });
    }
    await this.refreshStorageInfo();
  },

  // ---- assistant server -----------------------------------------------------------------------------------

  // Every answer is the server's status; while Settings shows it switched on but not (yet) serving, it is asked
  // for again each second, so the address and the header appear once the server serves.
  async mcpCommand(cmd, args, clearMessage) {
    if (clearMessage) this.set({ mcpMessage: null });
    try {
      const status = await shell.invoke(cmd, args);
      this.set({ mcp: status });
    } catch {
      // The last status stays.
    }
    const now = this.state.mcp;
    if (this.state.settingsOpen && now && now.enabled === true && now.running !== true && !now.error) {
      this.cancelLater(this.mcpPoll);
      this.mcpPoll = this.later(() => this.refreshMcpStatus(), 1000);
    }
  },

  refreshMcpStatus() {
    return this.mcpCommand('mcp_status', {}, false);
  },

  setAssistantsEnabled(on) {
    return this.mcpCommand('mcp_set_enabled', { on: !!on }, true);
  },

  setChatApproval(on) {
    return this.mcpCommand('mcp_set_chat_approval', { on: !!on }, false);
  },

  newAssistantKey() {
    return this.mcpCommand('mcp_new_token', {}, true);
  },

  async installAssistants() {
    this.set({ mcpMessage: null });
    let message;
    try {
      message = installMessage(true, await shell.invoke('mcp_install'));
    } catch (e) {
      message = installMessage(false, shell.asFailure(e));
    }
    this.set({ mcpMessage: message });
  },

  // Copies the command that adds the bridge, or without one the header line a streamable-HTTP client sends.
  async copyAssistantCommand() {
    const mcp = this.state.mcp || {};
    const command = mcp.claudeCommand || mcp.header;
    if (!command) return;
    try {
      await copyText(command);
      this.set({ mcpMessage: translate('ai.copied') });
    } catch {
      this.set({ mcpMessage: translate('err.generic') });
    }
  },

  // ---- updates and links ----------------------------------------------------------------------------------

  checkForUpdates() {
    fireAndForget(shell.invoke('check_for_updates'), 'check_for_updates');
  },

  openSite(page = '') {
    fireAndForget(shell.openUrl(siteLink(uiLang(), page)), 'open_url');
  },
};
