// Assistant tool calls, as methods of the Controller: each call arrives as the event "mcp-call" and is answered
// through mcp_reply. The tools themselves are in assistant/.
import * as shell from '../../shell/index.js';
import { englishText } from '../../i18n/index.js';
import { fireAndForget } from '../../lib/fireAndForget.js';
import { toolMethods } from '../../assistant/executor.js';

export { assistantMemory, assistantState } from '../../assistant/executor.js';

export const assistantMethods = {
  // Assistant tool calls: the tool executor answers through mcp_reply; a thrown failure goes back in English.
  // Each call is claimed first: one the server no longer waits for (the assistant cancelled it or went away, or
  // its wait ended while this page was busy) is dropped without acting, so a retried call never acts twice.
  async onMcpCall(callInfo) {
    const { id, name, arguments: args } = callInfo || {};
    const claimed = await shell.invoke('mcp_claim', { id }).catch(() => false);
    if (claimed !== true) return;
    let reply;
    try {
      const answer = await this.executeTool(String(name), args || {});
      reply = { id, ok: !!answer.ok, result: answer.result ?? null };
    } catch (e) {
      reply = { id, ok: false, result: englishText(typeof e === 'string' ? e : e && e.message ? e.message : String(e)) };
    }
    fireAndForget(shell.invoke('mcp_reply', reply), 'mcp_reply');
  },

  ...toolMethods,
};
