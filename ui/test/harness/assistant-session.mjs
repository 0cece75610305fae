// An assistant's session with the real backend, as the host tests play it: corvocast-host in a private keyring
// session with the assistant server on a free port, the page in Chromium signed in to the stand-in service with
// `take` opened, and the official Model Context Protocol client connected through the connection file.
// `close()` stops what the session started.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { openPage } from './browser.mjs';
import { HostRelay } from './host.mjs';

// rig: {home, hub, server, browser} of startPublishRig; host: the corvocast-host binary; rigDir: tests/rig.
export async function assistantSession(rig, { host, rigDir, take }) {
  const { home, hub, server, browser } = rig;
  const relay = new HostRelay([join(rigDir, 'with-keyring.sh'), 'env', `HOME=${home}`, host], {
    env: {
      XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'), PULSE_SERVER: 'unix:/nonexistent',
      CORVOCAST_TEST_HOOKS: '1', CORVOCAST_MCP_PORT: '0', LANGUAGE: 'en_US', ...hub.hostEnv(join(home, 'browser.log')),
    },
  });
  relay.start();
  const opened = await openPage(browser, server.url, { host: relay, services: { dialog_open: { value: take } } });
  const { page } = opened;
  await page.getByRole('button', { name: 'Record', exact: true }).waitFor({ timeout: 30_000 });
  await page.evaluate((path) => window.__corvo.invoke('set_save_dir', { path }), join(home, 'Episodes'));
  const status = await page.evaluate(() => window.__corvo.invoke('mcp_set_enabled', { on: true }));
  assert.equal(status.running, true, JSON.stringify(status));
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  const signIn = page.getByRole('button', { name: 'Sign in to Corvo Hub' });
  if (await signIn.count()) {
    await signIn.click();
    const sheet = page.getByRole('dialog', { name: 'Corvo Hub' });
    await sheet.getByRole('button', { name: 'Sign in to Corvo Hub' }).click();
    await sheet.getByText('ada@example.org', { exact: true }).waitFor({ timeout: 60_000 });
    await page.keyboard.press('Escape');
    await sheet.waitFor({ state: 'detached' });
  } else {
    await page.keyboard.press('Escape');
  }
  await page.getByRole('button', { name: 'Open audio file…' }).click();
  await page.getByRole('slider', { name: 'End' }).waitFor({ timeout: 60_000 });

  const connection = JSON.parse(readFileSync(join(home, 'data/app.corvo.corvocast/mcp/corvocast.json'), 'utf8'));
  const client = new Client({ name: 'corvocast-assistant-test', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(connection.url), {
    requestInit: { headers: { Authorization: `Bearer ${connection.token}` } },
  }));
  // One tool call: {ok, value} with the text parsed as JSON when it is JSON.
  const call = async (name, args = {}) => {
    const answer = await client.callTool({ name, arguments: args }, undefined, { timeout: 300_000 });
    const text = answer.content[0].text;
    let value = text;
    try {
      value = JSON.parse(text);
    } catch {
      // A refusal is plain text.
    }
    return { ok: answer.isError !== true, value };
  };
  const close = async () => {
    await client.close();
    await opened.context.close();
    await relay.stop();
  };
  return { page, relay, call, close, errors: opened.errors };
}

// The episodes the service made, as {title, show, publish} (a draft sends no publish field).
export async function serviceEpisodes(hub) {
  return (await hub.control('/_test/episodes')).map((e) => {
    const fields = Object.fromEntries(e.fields);
    return { title: fields.title, show: fields.show_id, publish: fields.publish === 'true' };
  });
}
