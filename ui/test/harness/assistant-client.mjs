// An assistant on this computer, as the window test plays one: the official Model Context Protocol client reads
// the URL and the token from the connection file and drives the open episode. Prints one JSON object: every
// step's {ok, value} (the tool's text parsed as JSON when it is JSON).
// Usage: node assistant-client.mjs CONNECTION_FILE AUDIO_FILE
import { existsSync, readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [connectionFile, audio] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

for (let waited = 0; !existsSync(connectionFile); waited += 100) {
  if (waited > 60_000) throw new Error(`no connection file at ${connectionFile}`);
  await sleep(100);
}
const connection = JSON.parse(readFileSync(connectionFile, 'utf8'));
const client = new Client({ name: 'corvocast-window-test', version: '1.0.0' });
await client.connect(
  new StreamableHTTPClientTransport(new URL(connection.url), { requestInit: { headers: { Authorization: `Bearer ${connection.token}` } } }),
);

const steps = {};
async function call(label, name, args = {}) {
  const answer = await client.callTool({ name, arguments: args }, undefined, { timeout: 600_000 });
  const text = answer.content[0].text;
  let value = text;
  try {
    value = JSON.parse(text);
  } catch {
    // A refusal is plain text.
  }
  steps[label] = { ok: answer.isError !== true, value };
  return steps[label];
}

try {
  await call('import', 'import_audio', { path: audio });
  let episode;
  for (let i = 0; i < 600; i += 1) {
    episode = await call('episode', 'get_episode');
    if (episode.value.take && episode.value.take.duration_seconds !== null && episode.value.trim) break;
    await sleep(100);
  }
  const { revision, take } = episode.value;
  await call('trim', 'set_trim', { start: 0.4, end: take.duration_seconds - 0.4, expected_revision: revision });
  await call('sound', 'set_sound', { level: 'volume_only' });
  await call('undo', 'undo');
  steps.afterUndo = (await call('read', 'get_episode')).value.sound.level;
  await call('redo', 'redo');
  steps.afterRedo = (await call('read', 'get_episode')).value;
  await call('check', 'check_audio');
  await call('export', 'export');
  await call('checkExport', 'check_audio', { which: 'export' });
  await call('publish', 'publish_to_corvo', { mode: 'publish', confirmed: true, content_hash: '0'.repeat(64) });
  steps.final = (await call('read', 'get_episode')).value;
} finally {
  await client.close();
}
process.stdout.write(`${JSON.stringify(steps)}\n`);
