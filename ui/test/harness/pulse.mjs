// A private PulseAudio for the end-to-end tests, configured like the C++ rig: "speakers" is the default output,
// "mic" the default input, fed by whatever is played into "micsink".
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const RIG_DIR = process.env.CORVOCAST_RIG_DIR || resolve(dirname(fileURLToPath(import.meta.url)), '../../../tests/rig');

export const pulseAvailable = () => spawnSync('pulseaudio', ['--version']).status === 0;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function startPulse() {
  const dir = mkdtempSync(join(tmpdir(), 'corvo-pulse-'));
  const socket = join(dir, 'native');
  writeFileSync(join(dir, 'pulse.pa'), readFileSync(join(RIG_DIR, 'pulse.pa'), 'utf8').replaceAll('@SOCKET@', socket));
  mkdirSync(join(dir, 'runtime'), { mode: 0o700 });
  const daemon = spawn(
    'pulseaudio',
    ['-n', '-F', join(dir, 'pulse.pa'), '--daemonize=no', '--exit-idle-time=-1', '--disallow-exit', '--disable-shm=yes', '--use-pid-file=no', '--log-target=stderr', '--log-level=error'],
    { env: { ...process.env, HOME: dir, XDG_RUNTIME_DIR: join(dir, 'runtime'), PULSE_RUNTIME_PATH: join(dir, 'runtime'), DBUS_SESSION_BUS_ADDRESS: '', PULSE_SERVER: '' }, stdio: ['ignore', 'ignore', 'inherit'] },
  );
  const server = `unix:${socket}`;
  const exited = new Promise((ok) => daemon.on('exit', ok));
  let ok = false;
  for (let i = 0; i < 200 && daemon.exitCode === null; i += 1) {
    if (existsSync(socket) && spawnSync('pactl', [`--server=${server}`, 'info']).status === 0) {
      ok = true;
      break;
    }
    await sleep(25);
  }
  const children = new Set();
  return {
    ok,
    server,
    // Plays a file into a sink; the child ends with the file or at stop().
    play(file, sink = 'micsink') {
      const child = spawn('paplay', [`--server=${server}`, `--device=${sink}`, file], { stdio: 'ignore' });
      children.add(child);
      child.on('exit', () => children.delete(child));
      return child;
    },
    async stop() {
      for (const child of children) child.kill('SIGTERM');
      if (daemon.exitCode === null) {
        daemon.kill('SIGTERM');
        const timer = setTimeout(() => daemon.kill('SIGKILL'), 3000);
        await exited;
        clearTimeout(timer);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
