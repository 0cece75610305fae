// A placeholder page until the real one lands: it exercises the bridge (a command, events, a progress channel and
// an audio file played through the media server).
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';

const corvo = window.__corvo;

function App() {
  const [log, setLog] = useState([]);
  const [audio, setAudio] = useState(null);
  const add = (line) => setLog((lines) => [...lines.slice(-19), line]);

  useEffect(() => {
    if (!corvo) return undefined;
    const stops = ['open-file', 'menu', 'close-blocked', 'quit-requested', 'app-update'].map((name) =>
      corvo.listen(name, (payload) => {
        add(`event ${name}: ${JSON.stringify(payload)}`);
        if (name === 'open-file') play(payload);
      }));
    corvo.invoke('take_pending_open', {}).then((path) => path && play(path));
    corvo.invoke('version_gate', {}).then((gate) => add(`version_gate: ${JSON.stringify(gate)}`));
    return () => stops.forEach((stop) => stop());
  }, []);

  const play = async (path) => {
    try {
      setAudio(await corvo.service('media_url', { path }));
      add(`playing ${path}`);
    } catch (error) {
      add(`cannot play ${path}: ${error}`);
    }
  };

  const open = async () => {
    const path = await corvo.service('dialog_open', {
      filters: [{ name: 'Audio', extensions: ['wav', 'flac', 'm4a', 'mp3'] }],
    });
    if (path) play(path);
  };

  const exportRaw = async () => {
    const channel = corvo.channel((m) => add(`progress ${m.stage} ${m.progress}`));
    try {
      add(`export_raw: ${JSON.stringify(await corvo.invoke('export_raw', { req: {}, channel }))}`);
    } catch (error) {
      add(`export_raw failed: ${error}`);
    } finally {
      corvo.closeChannel(channel);
    }
  };

  return (
    <main>
      <h1>CorvoCast</h1>
      <p>
        <button onClick={open}>Open audio…</button> <button onClick={exportRaw}>Export (progress)</button>
      </p>
      {audio && <audio controls autoplay src={audio} />}
      <pre>{log.join('\n')}</pre>
    </main>
  );
}

render(<App />, document.getElementById('app'));
