import { useEffect, useRef, useState } from 'preact/hooks';
import { translate as t } from '../i18n/index.js';
import { clock, spanClock } from '../lib/format.js';
import { clampEnd, clampStart, effectiveTrim } from '../lib/levels.js';
import { announcePlaying } from '../lib/players.js';
import * as shell from '../shell/index.js';
import { UndoIcon } from './icons.jsx';
import { prepareCanvas, useRedrawOnResize } from './canvas.js';

function drawWave(canvas, peaks) {
  const { ctx, width, height } = prepareCanvas(canvas);
  ctx.fillStyle = getComputedStyle(canvas).getPropertyValue('--primary').trim() || getComputedStyle(canvas).getPropertyValue('--accent').trim();
  const n = peaks.length;
  const mid = height / 2;
  for (let x = 0; x < width; x += 1) {
    const from = Math.floor((x / width) * n);
    const to = Math.max(from + 1, Math.floor(((x + 1) / width) * n));
    let peak = 0;
    for (let i = from; i < to && i < n; i += 1) peak = Math.max(peak, peaks[i]);
    const half = Math.max(0.75, peak * (height / 2 - 3));
    ctx.fillRect(x, mid - half, 1, half * 2);
  }
}

// The take's waveform with two handles for the kept range, and a player for the file.
export function TrimEditor({ path, waveform, trim, onChange, disabled }) {
  const canvas = useRef(null);
  const track = useRef(null);
  const audio = useRef(null);
  const self = useRef({});
  const [playing, setPlaying] = useState(false);
  const [playhead, setPlayhead] = useState(null);
  const live = useRef({});
  live.current = { trim, disabled, playhead };
  const duration = waveform ? Number(waveform.duration) : 0;

  const redraw = () => {
    if (waveform && canvas.current) drawWave(canvas.current, waveform.peaks);
  };
  useEffect(redraw, [waveform]);
  useRedrawOnResize(canvas, redraw, [waveform]);

  // The hidden player belongs to this file: it leaves the page with it.
  useEffect(
    () => () => {
      const a = audio.current;
      audio.current = null;
      if (!a) return;
      a.pause();
      a.removeAttribute('src');
      a.load();
      a.remove();
    },
    [path],
  );

  const stop = () => {
    const a = audio.current;
    if (a && !a.paused) a.pause();
    setPlaying(false);
  };

  useEffect(() => {
    if (disabled) stop();
  }, [disabled]);

  // A new file: the old player goes.
  useEffect(
    () => () => {
      if (audio.current) {
        audio.current.pause();
        audio.current.removeAttribute('src');
        audio.current = null;
      }
    },
    [path],
  );

  const timeAt = (clientX) => {
    const box = track.current.getBoundingClientRect();
    return Math.min(Math.max((clientX - box.left) / box.width, 0), 1) * duration;
  };

  // Moves that come faster than the page renders build on each other, not on the last render.
  const move = (which, seconds) => {
    const now = live.current.trim;
    const next = which === 'start' ? { start: clampStart(seconds, now), end: now.end } : { start: now.start, end: clampEnd(seconds, now, duration) };
    live.current.trim = next;
    onChange(next);
  };

  const drag = (which) => (ev) => {
    if (disabled) return;
    ev.preventDefault();
    ev.stopPropagation();
    const onMove = (e) => move(which, timeAt(e.clientX));
    const onUp = () => {
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('pointerup', onUp);
      window.removeEventListener('pointercancel', onUp);
    };
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', onUp);
    window.addEventListener('pointercancel', onUp);
  };

  const nudge = (which) => (ev) => {
    if (disabled) return;
    const step = ev.shiftKey ? 1 : 0.1;
    let by = 0;
    if (ev.key === 'ArrowRight') by = step;
    else if (ev.key === 'ArrowLeft') by = -step;
    else return;
    ev.preventDefault();
    const now = live.current.trim;
    move(which, (which === 'start' ? now.start : now.end) + by);
  };

  const onTrackClick = (ev) => {
    if (!waveform || ev.target.closest('.handle')) return;
    const at = timeAt(ev.clientX);
    setPlayhead(at);
    if (audio.current) audio.current.currentTime = at;
  };

  const ensureAudio = async () => {
    if (audio.current) return audio.current;
    const a = new Audio();
    a.preload = 'none';
    a.addEventListener('timeupdate', () => {
      const end = live.current.trim ? live.current.trim.end : duration;
      if (a.currentTime >= end) {
        a.pause();
        setPlaying(false);
        setPlayhead(null);
      } else {
        setPlayhead(a.currentTime);
      }
    });
    a.addEventListener('pause', () => setPlaying(false));
    a.addEventListener('ended', () => {
      setPlaying(false);
      setPlayhead(null);
    });
    a.src = await shell.mediaUrl(path);
    document.body.appendChild(a);
    a.hidden = true;
    audio.current = a;
    return a;
  };

  const toggle = async () => {
    if (playing) {
      stop();
      return;
    }
    if (disabled || !trim) return;
    try {
      const a = await ensureAudio();
      const head = live.current.playhead;
      const from = head !== null && head > trim.start && head < trim.end ? head : trim.start;
      announcePlaying(self.current, a);
      a.currentTime = from;
      await a.play();
      setPlaying(true);
    } catch {
      setPlaying(false);
    }
  };

  if (!waveform || !trim) return <div class="trim-editor shimmer" aria-hidden="true" />;

  const pct = (seconds) => `${(duration > 0 ? seconds / duration : 0) * 100}%`;
  const kept = effectiveTrim({ waveform, trim });
  const handle = (which, value) => (
    <div
      class={`handle ${which}`}
      role="slider"
      tabIndex={disabled ? -1 : 0}
      aria-label={t(`trim.${which}`)}
      aria-valuemin={0}
      aria-valuemax={duration}
      aria-valuenow={value}
      aria-valuetext={clock(value)}
      aria-disabled={disabled}
      style={{ left: pct(value) }}
      onPointerDown={drag(which)}
      onKeyDown={nudge(which)}
    />
  );
  return (
    <div class="trim-editor">
      <div class="trim-track" ref={track} onClick={onTrackClick}>
        <canvas ref={canvas} class="trim-wave" />
        <div class="dim" style={{ left: 0, width: pct(trim.start) }} />
        <div class="dim" style={{ left: pct(trim.end), right: 0 }} />
        {playhead !== null && <div class="playhead" style={{ left: pct(playhead) }} />}
        {handle('start', trim.start)}
        {handle('end', trim.end)}
      </div>
      <div class="trim-foot">
        <button class="button small" disabled={disabled} onClick={toggle}>
          {t(playing ? 'trim.pause' : 'trim.play')}
        </button>
        {kept && (
          <span class="trim-range">
            {clock(kept.start)} – {clock(kept.end)}
            {` · ${t('trim.kept', { d: spanClock(kept.start, kept.end) })}`}
          </span>
        )}
        {kept && !disabled ? (
          <button class="button small" onClick={() => onChange({ start: 0, end: duration })}>
            <UndoIcon /> {t('trim.reset')}
          </button>
        ) : (
          <span class="muted small">{t('trim.hint')}</span>
        )}
      </div>
    </div>
  );
}
