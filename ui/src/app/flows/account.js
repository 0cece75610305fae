// The account on the online service, as methods of the Controller: reading and refreshing it, its shows and
// workspaces, signing out from the settings, and the sign-in sheet.
import * as shell from '../../shell/index.js';
import { translate } from '../../i18n/index.js';
import { SIGNED_OUT } from '../state.js';
import { fireAndForget } from '../../lib/fireAndForget.js';

export const accountMethods = {
  // ---- the account --------------------------------------------------------------------------------------------

  loadAccount() {
    shell
      .invoke('ch_account', { refresh: false })
      .then((account) => {
        this.set({ account });
        if (account && account.signedIn) {
          fireAndForget(
            shell.invoke('ch_account', { refresh: true }).then((fresh) => this.set({ account: fresh })),
            'ch_account',
          );
        }
      })
      .catch(() => this.set({ account: { ...SIGNED_OUT } }));
  },

  refreshAccountIfDue() {
    fireAndForget(shell.invoke('ch_refresh_if_due').then((account) => this.set({ account })), 'ch_refresh_if_due');
  },

  loadShows() {
    shell
      .invoke('ch_list_shows')
      .then((shows) => this.set({ shows: Array.isArray(shows) ? shows : [] }))
      .catch(() => this.set({ shows: [] }));
  },

  async signOutFromSettings() {
    await fireAndForget(shell.invoke('ch_logout'), 'ch_logout');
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
    return fireAndForget(
      shell.invoke('ch_account', { refresh: false }).then((account) => this.set({ account })),
      'ch_account',
    );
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
    fireAndForget(shell.invoke('ch_cancel_login'), 'ch_cancel_login');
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
};
