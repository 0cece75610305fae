import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, translate as t } from '../i18n/index.js';
import { clock, fileName, fileTitle } from '../lib/format.js';
import { announcePlaying } from '../lib/players.js';
import * as shell from '../shell/index.js';
import { FileIcon, FolderIcon } from './icons.jsx';
import { fireAndForget } from '../lib/fireAndForget.js';

export function FilePlayer({ path, label }) {
  const audio = useRef(null);
  const self = useRef({});
  const [src, setSrc] = useState(null);
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [duration, setDuration] = useState(null);

  useEffect(() => {
    let current = true;
    fireAndForget(
      shell.mediaUrl(path).then((url) => current && setSrc(url)),
      'media_url',
    );
    return () => {
      current = false;
    };
  }, [path]);

  const toggle = async () => {
    const a = audio.current;
    if (!a) return;
    if (!a.paused) {
      a.pause();
      return;
    }
    announcePlaying(self.current, a);
    try {
      await a.play();
    } catch {
      setPlaying(false);
    }
  };

  const max = duration || 1;
  return (
    <div class="file-player">
      <audio
        ref={audio}
        src={src || undefined}
        preload="metadata"
        onPlay={() => setPlaying(true)}
        onPause={() => setPlaying(false)}
        onEnded={() => setPlaying(false)}
        onTimeUpdate={(e) => setPosition(e.currentTarget.currentTime)}
        onLoadedMetadata={(e) => Number.isFinite(e.currentTarget.duration) && setDuration(e.currentTarget.duration)}
      />
      <button class="button play" disabled={!src} onClick={toggle}>
        {t(playing ? 'trim.pause' : 'trim.play')}
      </button>
      <div class="file-player-body">
        <span class="file-player-label">{label}</span>
        <input
          type="range"
          min={0}
          max={max}
          step={0.1}
          value={Math.min(position, max)}
          aria-label={label}
          style={{ '--fill': `${(Math.min(position, max) / max) * 100}%` }}
          onInput={(e) => {
            const a = audio.current;
            const v = Number(e.currentTarget.value);
            if (a) a.currentTime = v;
            setPosition(v);
          }}
        />
      </div>
      <span class="file-player-time">
        {clock(position)}
        {duration !== null && ` / ${clock(duration)}`}
      </span>
    </div>
  );
}

export function DoneCard({ state, c }) {
  const done = state.doneResult || { kind: 'file', studioUrl: null, error: null };
  const reveal = (path) => c.revealFile(path);
  return (
    <section class="card done-card">
      {state.lastExport && <FilePlayer path={state.lastExport} label={state.title.trim() || fileTitle(state.lastExport)} />}
      {done.error && (
        <div class="alert error" role="alert">
          {t('done.failedNote')}
        </div>
      )}
      {state.autoFallback && (
        <p class="note warning">{state.autoFallback === 'err.engineMissing' ? t('done.autoFallback') : errorText(state.autoFallback)}</p>
      )}
      <ul class="written">
        {state.writtenFiles.map((path) => (
          <li key={path}>
            <button class="written-row" onClick={() => reveal(path)}>
              <FileIcon />
              <span class="written-name">{fileName(path)}</span>
              <span class="muted small">{t('act.reveal')}</span>
            </button>
          </li>
        ))}
      </ul>
      <div class="card-foot">
        {done.error ? (
          <button class="button primary" data-focus="retry" onClick={() => c.retryUpload()}>
            {t('done.retry')}
          </button>
        ) : (
          done.studioUrl && (
            <button class="button primary" onClick={() => fireAndForget(shell.openUrl(done.studioUrl), 'open_url')}>
              {t('done.openStudio')}
            </button>
          )
        )}
        {state.lastExport && (
          <button class="button" onClick={() => reveal(state.lastExport)}>
            <FolderIcon /> {t('act.reveal')}
          </button>
        )}
        <span class="spacer" />
        <button class="button" data-focus="new-episode" onClick={() => c.newEpisode()}>
          {t('done.new')}
        </button>
      </div>
    </section>
  );
}
