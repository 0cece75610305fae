import { useEffect, useRef } from 'preact/hooks';
import { translate as t } from '../i18n/index.js';
import { clock } from '../lib/format.js';
import { dB, rulerStep, visibleSpan } from '../lib/meter.js';
import { prepareCanvas, useRedrawOnResize } from './canvas.js';

const LABEL_FONT = '500 11px Geist, -apple-system, sans-serif';
const IDLE_BAR = 'rgba(47, 95, 224, 0.38)';

function cssVar(el, name, fallback) {
  const v = getComputedStyle(el).getPropertyValue(name).trim();
  return v || fallback;
}

function drawRuler(canvas, span) {
  const { ctx, width, height } = prepareCanvas(canvas);
  const step = rulerStep(span);
  ctx.font = LABEL_FONT;
  ctx.fillStyle = cssVar(canvas, '--wave-label', '#8a94a6');
  ctx.strokeStyle = cssVar(canvas, '--wave-grid', '#d5dae3');
  ctx.lineWidth = 1;
  for (let at = 0; at <= span; at += step) {
    const x = Math.round((at / span) * width) + 0.5;
    ctx.beginPath();
    ctx.moveTo(x, height - 6);
    ctx.lineTo(x, height);
    ctx.stroke();
    if (at > 0) ctx.fillText(clock(at), x + 4, height - 6);
  }
}

const magnitude = (x) => Math.min(1, Math.max(0, (dB(x) + 54) / 54));

function drawLane(canvas, lane, idle, seconds, span) {
  const { ctx, width, height } = prepareCanvas(canvas);
  const mid = height / 2;
  ctx.fillStyle = cssVar(canvas, '--wave-mid', '#d5dae3');
  ctx.fillRect(0, Math.floor(mid), width, 1);
  const peaks = lane.peaks;
  if (idle) {
    ctx.fillStyle = IDLE_BAR;
    const count = Math.min(peaks.length, Math.floor(width / 5));
    for (let i = 0; i < count; i += 1) {
      const value = peaks[peaks.length - 1 - i];
      const half = Math.max(1, magnitude(value) * (height / 2 - 4));
      const x = width - 3 - i * 5;
      ctx.beginPath();
      if (ctx.roundRect) ctx.roundRect(x, mid - half, 3, half * 2, 1.5);
      else ctx.rect(x, mid - half, 3, half * 2);
      ctx.fill();
    }
    return;
  }
  ctx.fillStyle = lane.colour;
  const perColumn = (span * 20) / width;
  for (let x = 0; x < width; x += 1) {
    const from = Math.floor(x * perColumn);
    const to = Math.min(peaks.length, Math.floor((x + 1) * perColumn));
    if (from >= peaks.length) break;
    let max = peaks[from];
    for (let i = from + 1; i < to; i += 1) if (peaks[i] > max) max = peaks[i];
    const half = Math.max(0.75, magnitude(max) * (height / 2 - 3));
    ctx.fillRect(x, mid - half, 1, half * 2);
  }
  ctx.fillStyle = cssVar(canvas, '--text', '#111');
  ctx.fillRect(Math.min(width - 1.5, (seconds / span) * width), 0, 1.5, height);
}

export function TakeView({ lanes, idle, seconds, showChips }) {
  const rulerRef = useRef(null);
  const laneRefs = useRef([]);
  const boxRef = useRef(null);
  const span = visibleSpan(idle, seconds);

  const draw = () => {
    if (rulerRef.current) drawRuler(rulerRef.current, span);
    lanes.forEach((lane, i) => {
      const canvas = laneRefs.current[i];
      if (canvas) drawLane(canvas, lane, idle, seconds, span);
    });
  };

  useEffect(draw);
  useRedrawOnResize(boxRef, draw);

  return (
    <div class="take-view" ref={boxRef}>
      {!idle && <canvas class="ruler" ref={rulerRef} aria-hidden="true" />}
      {lanes.map((lane, i) => (
        <div class="lane" key={lane.label}>
          <div class="lane-label">
            <span class="lane-swatch" style={{ background: lane.colour }} />
            <span>{lane.label}</span>
            {lane.sub && <span class="muted small">{lane.sub}</span>}
            {showChips && lane.signal === 'low' && <span class="chip warning">{t('signal.low')}</span>}
            {showChips && lane.signal === 'clip' && <span class="chip error">{t('signal.clip')}</span>}
          </div>
          <canvas class="lane-wave" ref={(el) => (laneRefs.current[i] = el)} aria-hidden="true" />
        </div>
      ))}
    </div>
  );
}
