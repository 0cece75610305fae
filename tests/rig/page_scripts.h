// Script shared by the window suites' injected page scripts (which define `c` and `sleep` first).
#pragma once

namespace rig {

// Switches the assistant server on. The switch waits only a moment for the server, so on a busy machine it may
// answer while the server still starts; the status then says so until it serves.
inline constexpr const char *kAssistantsOnJs = R"JS(
async function assistantsOn() {
  let status = await c.invoke('mcp_set_enabled', {on: true});
  for (const end = Date.now() + 240000; !status.running && !status.error; status = await c.invoke('mcp_status', {})) {
    if (Date.now() > end) throw new Error('the assistant server did not start: ' + JSON.stringify(status));
    await sleep(100);
  }
  return status;
}
)JS";

}  // namespace rig
