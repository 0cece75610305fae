import { useEffect, useRef, useState } from 'preact/hooks';
import { translate as t } from '../i18n/index.js';
import { clock } from '../lib/format.js';
import { barValues, CompareEngine, easeOutCubic } from '../lib/compare.js';
import { announcePlaying, inTextEntry, PLAYING_EVENT } from '../lib/players.js';
import * as shell from '../shell/index.js';
import { prepareCanvas, useRedrawOnResize } from './canvas.js';

const BAR = 3;
const MORPH_MS = 180;

function cssVar(el, name, fallback) {
  return getComputedStyle(el).getPropertyValue(name).trim() || fallback;
}

const reducedMotion = () => window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;

export function clipsOf(listen) {
  const clips = [listen.before, ...(listen.stops || []).map((s) => s.path)];
  if (listen.auto) clips.push(listen.auto.path);
  return clips;
}

// Before/after of one excerpt generation. The parent gives each generation a fresh player (keyed by its before path).
export function ComparePlayer({ listen, take, disabled }) {
  const engine = useRef(null);
  const canvas = useRef(null);
  const self = useRef({});
  const bars = useRef({ width: 0, values: new Map() });
  const morph = useRef(null);
  const frame = useRef(0);
  const [status, setStatus] = useState('loading');
  const [side, setSide] = useState('after');
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const current = side === 'before' ? listen.before : take.path;
  const live = useRef({});
  live.current = { status, playing, disabled, current };

  const fail = () => {
    if (engine.current) engine.current.pause();
    setPlaying(false);
    setStatus('failed');
  };

  useEffect(() => {
    const e = new CompareEngine(clipsOf(listen), (path) => shell.invoke('listen_audio', { path }));
    engine.current = e;
    e.open().then(
      () => setStatus('ready'),
      () => !e.closed && setStatus('failed'),
    );
    return () => {
      cancelAnimationFrame(frame.current);
      e.close();
    };
  }, []);

  // Side follows the compared excerpt: a new excerpt starts on "after".
  useEffect(() => setSide('after'), [take.path]);

  const draw = () => {
    const e = engine.current;
    const el = canvas.current;
    if (!e || !el || live.current.status !== 'ready') return false;
    const { ctx, width, height } = prepareCanvas(el);
    const count = Math.max(1, Math.floor(width / BAR));
    if (bars.current.width !== width) bars.current = { width, values: new Map() };
    const valuesOf = (path) => {
      if (!bars.current.values.has(path)) bars.current.values.set(path, barValues(e.buffers.get(path), count));
      return bars.current.values.get(path);
    };
    let values = valuesOf(live.current.current);
    let morphing = false;
    if (morph.current) {
      const u = Math.min(1, (performance.now() - morph.current.at) / MORPH_MS);
      const from = valuesOf(morph.current.from);
      const k = easeOutCubic(u);
      values = values.map((v, i) => from[i] + (v - from[i]) * k);
      if (u >= 1) morph.current = null;
      else morphing = true;
    }
    const played = (e.position() / e.loopLength) * width;
    const text = cssVar(el, '--text', '#111');
    const rest = cssVar(el, '--border-strong', '#ccc');
    for (let k = 0; k < count; k += 1) {
      const h = Math.max(2, values[k] * height);
      ctx.fillStyle = k * BAR < played ? text : rest;
      ctx.fillRect(k * BAR, (height - h) / 2, BAR - 1, h);
    }
    setPosition(e.position());
    return morphing || e.playing;
  };

  const animate = () => {
    cancelAnimationFrame(frame.current);
    const step = () => {
      if (draw()) frame.current = requestAnimationFrame(step);
    };
    frame.current = requestAnimationFrame(step);
  };

  // Crossfade to the current clip whenever it changes; the bars morph to it.
  const previous = useRef(null);
  useEffect(() => {
    const e = engine.current;
    if (status !== 'ready' || !e) return;
    e.setCurrent(current);
    if (previous.current && previous.current !== current && !reducedMotion()) {
      morph.current = { from: previous.current, at: performance.now() };
    }
    previous.current = current;
    animate();
  }, [current, status]);

  useRedrawOnResize(canvas, draw, [status]);

  const pause = () => {
    const e = engine.current;
    if (!e || !e.playing) return;
    e.pause();
    setPlaying(false);
    draw();
  };

  const play = async () => {
    const e = engine.current;
    if (!e || live.current.status !== 'ready' || live.current.disabled) return;
    try {
      await e.play();
    } catch {
      fail();
      return;
    }
    setPlaying(true);
    announcePlaying(self.current);
    animate();
  };

  const toggle = () => (engine.current && engine.current.playing ? pause() : play());

  const seek = (seconds) => {
    const e = engine.current;
    if (!e || live.current.status !== 'ready') return;
    e.seek(seconds);
    if (e.playing) animate();
    else draw();
  };

  useEffect(() => {
    if (disabled) pause();
  }, [disabled]);

  useEffect(() => {
    const other = (ev) => ev.detail !== self.current && pause();
    const keys = (ev) => {
      if (ev.metaKey || ev.ctrlKey || ev.altKey || ev.repeat || inTextEntry(ev.target)) return;
      if (ev.key === 'b' || ev.key === 'B') {
        ev.preventDefault();
        setSide((s) => (s === 'before' ? 'after' : 'before'));
      } else if (ev.key === ' ' && !(ev.target && ev.target.closest && ev.target.closest('button'))) {
        ev.preventDefault();
        toggle();
      }
    };
    window.addEventListener(PLAYING_EVENT, other);
    window.addEventListener('keydown', keys);
    return () => {
      window.removeEventListener(PLAYING_EVENT, other);
      window.removeEventListener('keydown', keys);
    };
  }, []);

  if (status === 'failed') return <p class="note warning">{t('lvl.playFailed')}</p>;

  const ready = status === 'ready';
  const loop = engine.current ? engine.current.loopLength : 8;
  const strip = {
    pointerdown(ev) {
      if (!ready) return;
      ev.currentTarget.setPointerCapture(ev.pointerId);
      const box = ev.currentTarget.getBoundingClientRect();
      seek(((ev.clientX - box.left) / box.width) * loop);
    },
    pointermove(ev) {
      if (!ev.currentTarget.hasPointerCapture(ev.pointerId)) return;
      const box = ev.currentTarget.getBoundingClientRect();
      seek(((ev.clientX - box.left) / box.width) * loop);
    },
    keydown(ev) {
      const at = engine.current ? engine.current.position() : 0;
      if (ev.key === 'ArrowRight') seek(at + 1);
      else if (ev.key === 'ArrowLeft') seek(at - 1);
      else if (ev.key === 'Home') seek(0);
      else return;
      ev.preventDefault();
    },
  };
  const inTake = clock(Number(listen.start) + position);
  return (
    <div class={`compare${ready ? '' : ' loading'}`}>
      <div class="compare-sides" role="group" aria-label={t('lvl.compare')}>
        {['before', 'after'].map((name) => (
          <button
            key={name}
            class={`seg${side === name ? ' on' : ''}`}
            aria-pressed={side === name}
            title={t('lvl.keyFlip')}
            onClick={() => setSide(name)}
          >
            {t(`lvl.${name}`)}
          </button>
        ))}
      </div>
      <div class="compare-row">
        <button
          class="button play"
          disabled={!ready || disabled}
          aria-label={t(playing ? 'lvl.pause' : 'lvl.play')}
          title={t('lvl.keyPlay')}
          onClick={toggle}
        >
          {t(playing ? 'lvl.pause' : 'lvl.play')}
        </button>
        <canvas
          ref={canvas}
          class="compare-strip"
          role="slider"
          tabIndex={0}
          aria-label={t('lvl.position')}
          aria-valuemin={0}
          aria-valuemax={Math.floor(loop)}
          aria-valuenow={Math.floor(position)}
          aria-valuetext={inTake}
          onPointerDown={strip.pointerdown}
          onPointerMove={strip.pointermove}
          onKeyDown={strip.keydown}
        />
        <span class="compare-time">{inTake}</span>
      </div>
    </div>
  );
}
