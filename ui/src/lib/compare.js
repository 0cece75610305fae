// The before/after player's sound: every clip of one excerpt generation decoded once, all looping in step through
// their own gains, so that switching sides only moves gains and never loses the place.
import { fireAndForget } from './fireAndForget.js';

export const FADE = 0.02;
export const CROSSFADE = 0.04;
export const DEFAULT_LOOP = 8;

export class CompareEngine {
  // clips: paths, the unprocessed excerpt first; load(path) answers the file's bytes.
  constructor(clips, load) {
    this.clips = clips;
    this.load = load;
    this.ctx = null;
    this.buffers = new Map();
    this.gains = new Map();
    this.sources = [];
    this.current = null;
    this.playing = false;
    this.offset = 0;
    this.startTime = 0;
    this.closed = false;
  }

  async open() {
    const ctx = new AudioContext({ sampleRate: 48000 });
    this.ctx = ctx;
    this.master = ctx.createGain();
    this.master.gain.value = 0;
    this.master.connect(ctx.destination);
    for (const path of this.clips) {
      const gain = ctx.createGain();
      gain.gain.value = 0;
      gain.connect(this.master);
      this.gains.set(path, gain);
    }
    await Promise.all(
      this.clips.map(async (path) => {
        const bytes = await this.load(path);
        if (this.closed) return;
        this.buffers.set(path, await ctx.decodeAudioData(bytes));
      }),
    );
    if (this.closed) throw new Error('closed');
  }

  get loopLength() {
    const before = this.buffers.get(this.clips[0]);
    return before && before.duration > 0 ? before.duration : DEFAULT_LOOP;
  }

  position() {
    if (!this.playing) return this.offset;
    const length = this.loopLength;
    const at = this.offset + (this.ctx.currentTime - this.startTime);
    return ((at % length) + length) % length;
  }

  ramp(param, to, at, end) {
    param.cancelScheduledValues(at);
    param.setValueAtTime(param.value, at);
    param.linearRampToValueAtTime(to, end);
  }

  stopSources(at) {
    for (const source of this.sources) {
      try {
        source.stop(at);
      } catch {
        // Already stopped.
      }
    }
    this.sources = [];
  }

  startAt(offset) {
    const t = this.ctx.currentTime;
    this.ramp(this.master.gain, 0, t, t + FADE);
    this.stopSources(t + FADE);
    for (const path of this.clips) {
      const buffer = this.buffers.get(path);
      const source = this.ctx.createBufferSource();
      source.buffer = buffer;
      source.loop = true;
      source.connect(this.gains.get(path));
      source.start(t + FADE, buffer.duration > 0 ? offset % buffer.duration : 0);
      this.sources.push(source);
    }
    this.master.gain.linearRampToValueAtTime(1, t + 2 * FADE);
    this.startTime = t + FADE;
    this.offset = offset;
  }

  // The clip that is heard; the others keep running silently.
  setCurrent(path) {
    this.current = path;
    const t = this.ctx.currentTime;
    for (const [clip, gain] of this.gains) this.ramp(gain.gain, clip === path ? 1 : 0, t, t + CROSSFADE);
  }

  async play() {
    await this.ctx.resume();
    this.startAt(this.offset);
    this.playing = true;
  }

  pause() {
    if (!this.playing) return;
    const at = this.position();
    const t = this.ctx.currentTime;
    this.ramp(this.master.gain, 0, t, t + FADE);
    this.stopSources(t + FADE);
    this.playing = false;
    this.offset = at;
  }

  seek(seconds) {
    const to = Math.min(Math.max(seconds, 0), this.loopLength - 0.01);
    if (this.playing) this.startAt(to);
    else this.offset = to;
  }

  close() {
    this.closed = true;
    this.stopSources(0);
    if (this.ctx) fireAndForget(this.ctx.close(), 'closing the audio context');
  }
}

// One value 0..1 per bar of the strip: the RMS over all channels of the bar's samples, on a 48 dB scale.
export function barValues(buffer, count) {
  const channels = [];
  for (let c = 0; c < buffer.numberOfChannels; c += 1) channels.push(buffer.getChannelData(c));
  const length = buffer.length;
  const values = new Float32Array(count);
  for (let k = 0; k < count; k += 1) {
    const from = Math.floor((k * length) / count);
    const to = Math.max(from + 1, Math.floor(((k + 1) * length) / count));
    let sum = 0;
    let n = 0;
    for (const data of channels) {
      for (let i = from; i < to && i < length; i += 1) {
        sum += data[i] * data[i];
        n += 1;
      }
    }
    const r = n ? Math.sqrt(sum / n) : 0;
    values[k] = Math.min(1, Math.max(0, 1 + (20 * Math.log10(r + 1e-9)) / 48));
  }
  return values;
}

export const easeOutCubic = (u) => 1 - (1 - u) ** 3;
