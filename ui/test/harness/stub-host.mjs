// A stand-in speaking the command host's JSON-lines protocol, for testing the relay itself.
import { createInterface } from 'node:readline';

const out = (msg) => process.stdout.write(`${JSON.stringify(msg)}\n`);

// Sent before any request, as the host does when the system hands it a file at start.
out({ event: 'open-file', payload: '/home/host/Early Bird.wav' });

createInterface({ input: process.stdin }).on('line', (line) => {
  const { id, cmd, args } = JSON.parse(line);
  switch (cmd) {
    case 'engine_ready':
      return out({ id, ok: true, value: true });
    case 'waveform_data':
      return out({ id, ok: true, value: { duration: 3, peaks: [0.5, 1, 0.25] } });
    case 'echo':
      return out({ id, ok: true, value: args });
    case 'listen_audio':
      return out({ id, ok: true, bytes: Buffer.from('RIFF1234').toString('base64') });
    case 'export_raw':
      for (const p of [0, 50, 100]) out({ channel: args.channel, message: { progress: p, stage: 'exporting', etaSecs: null } });
      return out({ id, ok: true, value: { outputPath: '/out/a.wav' } });
    case 'rec_start':
      return out({ id, ok: false, error: 'err.noMic' });
    case 'mcp_status':
      // as the host answers a command whose module is not built in
      return out({ id, ok: false, error: 'err.generic' });
    case 'burst':
      for (let i = 0; i < args.count; i += 1) out({ event: 'burst', payload: i });
      return out({ id, ok: true, value: args.count });
    case 'ping_event':
      out({ event: 'rec-meter', payload: { secs: 1, peak: 0.5 } });
      return out({ id, ok: true, value: null });
    default:
      return out({ id, ok: false, error: `unknown command ${cmd}` });
  }
});
