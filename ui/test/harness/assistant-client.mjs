// An assistant on this computer, as the window tests play one: the official Model Context Protocol client reads
// the URL and the token from the connection file and drives the open episode. Prints one JSON object: every
// step's {ok, value} (the tool's text parsed as JSON when it is JSON).
// Usage: node assistant-client.mjs CONNECTION_FILE SCENARIO [ARGUMENT]
//   drive AUDIO   imports the file, edits, undoes and redoes, checks and exports it, then publishes unasked
//   ask SHOW_ID   waits until the host can publish, picks the show and a title, asks to publish (the window shows
//                 its question), then confirms with the preview's hash without a click in the window
//   confirm HASH  calls get_status (the window test's cue to click Approve), waits until the episode is being
//                 published, then confirms with the hash twice
//   calls STEPS   carries out a JSON array of steps in turn: [label, tool, args] calls a tool, ["ready", PATH]
//                 waits until the take at PATH (any take without it) has loaded and the host can publish
import { existsSync, readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { toolAnswer } from './tool-answer.mjs';

const [connectionFile, scenario, argument] = process.argv.slice(2);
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
  steps[label] = toolAnswer(await client.callTool({ name, arguments: args }, undefined, { timeout: 600_000 }));
  return steps[label];
}

// Reads the episode every 100 ms until `ready` holds for it or `ms` have passed; answers the last reading.
async function episodeWhen(ready, ms = 600_000) {
  const end = Date.now() + ms;
  let episode = await call('episode', 'get_episode');
  while (!ready(episode.value) && Date.now() < end) {
    await sleep(100);
    episode = await call('episode', 'get_episode');
  }
  return episode;
}

async function drive(audio) {
  await call('import', 'import_audio', { path: audio });
  const episode = await episodeWhen((e) => e.take && e.take.duration_seconds !== null && e.trim);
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
}

async function ask(showId) {
  await episodeWhen((e) => e.take && e.take.duration_seconds !== null && e.account.can_publish && e.shows.some((s) => s.id === showId));
  await call('show', 'set_show', { show_id: showId });
  await call('text', 'set_episode_text', { title: 'Vinterfåglar: del 2' });
  const preview = await call('preview', 'publish_to_corvo', { mode: 'publish' });
  await call('confirmed', 'publish_to_corvo', { mode: 'publish', confirmed: true, content_hash: preview.value.content_hash });
  steps.after = (await call('read', 'get_episode')).value;
}

async function confirm(hash) {
  await call('cue', 'get_status');
  steps.clicked = (await episodeWhen((e) => e.phase !== 'episode_page', 300_000)).value.phase;
  await call('publish', 'publish_to_corvo', { mode: 'publish', confirmed: true, content_hash: hash });
  await call('again', 'publish_to_corvo', { mode: 'publish', confirmed: true, content_hash: hash });
  steps.final = (await call('read', 'get_episode')).value;
}

async function calls(list) {
  for (const [label, tool, args] of JSON.parse(list)) {
    if (label !== 'ready') await call(label, tool, args);
    else {
      const ready = (e) => e.take && e.take.duration_seconds !== null && (!tool || e.take.path === tool) && e.account.can_publish && e.shows.length > 0;
      if (!ready((await episodeWhen(ready)).value)) throw new Error(`the episode did not become ready: ${JSON.stringify(steps.episode)}`);
    }
  }
}

try {
  const scenarios = { drive, ask, confirm, calls };
  if (!scenarios[scenario]) throw new Error(`unknown scenario ${scenario}`);
  await scenarios[scenario](argument);
} finally {
  await client.close();
}
process.stdout.write(`${JSON.stringify(steps)}\n`);
