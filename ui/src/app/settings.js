// The settings dialog and the sign-in sheet, as methods of the Controller: save folder and options, stored files,
// the account, the assistant server and updates.
import * as shell from '../shell/index.js';
import { translate, uiLang } from '../i18n/index.js';
import { copyText } from '../lib/clipboard.js';
import { installMessage, siteLink } from '../lib/settings.js';
import { SIGNED_OUT } from './controller.js';

export const STORAGE_ARM_MS = 3_500;

export const settingsState = () => ({
  storageArmed: null,
  mcpMessage: null,
  sheetAction: null,
  sheetError: null,
  sheetNote: null,
});

export const settingsMethods = {
  // ---- files --------------------------------------------------------------------------------------------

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
    await shell.invoke('clear_save_dir').catch(() => {});
    await this.refreshSaveDirInfo();
  },

  refreshStorageInfo() {
    return shell
      .invoke('storage_info')
      .then((info) => this.set({ storageInfo: info }))
      .catch(() => {});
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

  // ---- account --------------------------------------------------------------------------------------------

  async signOutFromSettings() {
    await shell.invoke('ch_logout').catch(() => {});
    this.set({ account: { ...SIGNED_OUT }, shows: null, settingsOpen: false });
  },

  async selectWorkspace(id) {
    this.set({ shows: null });
    try {
      const account = await shell.invoke('ch_select_workspace', { id: String(id) });
      this.set({ account });
    } catch (e) {
      this.set({ error: translate(shell.asFailure(e)) });
    }
  },

  chooseShow(id) {
    this.set({ showId: id === null || id === undefined ? null : String(id) });
  },

  readAccount() {
    return shell
      .invoke('ch_account', { refresh: false })
      .then((account) => this.set({ account }))
      .catch(() => {});
  },

  // ---- the sign-in sheet ----------------------------------------------------------------------------------

  async sheetSignIn() {
    if (this.state.sheetAction) return;
    this.set({ sheetAction: 'login', sheetError: null, sheetNote: null });
    try {
      await shell.invoke('ch_login');
      await this.readAccount();
    } catch (e) {
      const error = shell.asFailure(e);
      if (error !== 'chErr.cancelled') this.set({ sheetError: translate(error) });
    } finally {
      this.set({ sheetAction: null });
    }
  },

  cancelSignIn() {
    shell.invoke('ch_cancel_login').catch(() => {});
  },

  async sheetSignOut() {
    if (this.state.sheetAction) return;
    this.set({ sheetAction: 'logout', sheetError: null, sheetNote: null });
    try {
      await shell.invoke('ch_logout');
      await this.readAccount();
    } catch {
      // Signing out failed: the account stays as it was.
    } finally {
      this.set({ sheetAction: null });
    }
  },

  // The sheet stays open while the browser sign-in waits.
  closeSheet() {
    if (this.state.sheetAction === 'login') return;
    this.set({ accountOpen: false });
  },

  // ---- assistant server -----------------------------------------------------------------------------------

  async mcpCommand(cmd, args, clearMessage) {
    if (clearMessage) this.set({ mcpMessage: null });
    try {
      const status = await shell.invoke(cmd, args);
      this.set({ mcp: status });
    } catch {
      // The last status stays.
    }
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

  async copyAssistantCommand() {
    const command = this.state.mcp && this.state.mcp.claudeCommand;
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
    shell.invoke('check_for_updates').catch(() => {});
  },

  openSite(page = '') {
    shell.openUrl(siteLink(uiLang(), page)).catch(() => {});
  },
};
