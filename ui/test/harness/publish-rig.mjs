// What the publishing flows through corvocast-host share: a private home with its data, configuration and episode
// folders, the stand-in service, the built page served on loopback, and Chromium. `close()` stops them all.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildPage, launch, serve } from './browser.mjs';
import { startService } from './service.mjs';

export async function startPublishRig(prefix) {
  const rig = { home: mkdtempSync(join(tmpdir(), prefix)) };
  rig.close = async () => {
    await rig.browser?.close();
    rig.server?.close();
    await rig.hub?.stop();
    rmSync(rig.home, { recursive: true, force: true });
  };
  for (const d of ['data', 'config', 'Episodes']) mkdirSync(join(rig.home, d), { recursive: true, mode: 0o700 });
  rig.hub = await startService();
  rig.server = await serve(buildPage());
  rig.browser = await launch();
  return rig;
}
