import { wavBase64 } from './wav.mjs';

const SAVE_DIR = '/home/host/Documents/CorvoCast';
export const MEDIA_PATH = '/__media/tone.wav';

// One analysed voice: a take that the analysis would treat with the given strength.
export function analysis(recommendedStrength, extra = {}) {
  return {
    recommendedStrength,
    quality: recommendedStrength === 0 ? 'clean' : 'balanced',
    confidence: 0.8,
    reasons: recommendedStrength === 0 ? ['preserve'] : ['noise'],
    envelopeSimilarity: 0.9,
    clippingRatio: 0,
    highBandRatio: 0.01,
    spectralFlatness: 0.2,
    frameDynamicDb: 20,
    sampleRate: 48000,
    snrDb: 30,
    ...extra,
  };
}

// An excerpt generation: the unprocessed file and four stops (and an auto take when given).
export function listenSet(gen, { auto = null, gains = [0.4, 0.4, 0.4, 0.4], noises = [-1.6, -1.6, -1.6, -1.6] } = {}) {
  const dir = '/tmp/corvo_listen_1';
  return {
    start: 12,
    before: `${dir}/${gen}_before.wav`,
    stops: [0, 25, 50, 100].map((s, i) => ({ path: `${dir}/${gen}_stop${s}.wav`, gainDb: gains[i], noiseDb: noises[i] })),
    auto: auto && { path: `${dir}/${gen}_auto.wav`, ...auto },
  };
}

export const WAVEFORM = { duration: 20, peaks: Array.from({ length: 1200 }, (_, i) => Math.abs(Math.sin(i / 17)) * 0.9 + 0.05) };

// What the scripted fake answers when a test does not say otherwise: a ready machine with one microphone,
// signed out, nothing to recover.
export const DEFAULT_ANSWERS = {
  set_busy: { value: null },
  engine_ready: { value: true },
  prewarm_engine: { value: null },
  tap_supported: { value: true },
  set_save_dir: { value: '/home/host/Documents/CorvoCast' },
  save_dir_info: { value: { path: '/home/host/Documents/CorvoCast', custom: false, hiddenDefault: false, suggest: '/home/host/Documents' } },
  storage_info: { value: { freeBytes: 50e9, recordingsBytes: 0, keptTakes: 0, keptBytes: 0, transcriptionModelsBytes: 0 } },
  version_gate: { value: null },
  is_appstore: { value: false },
  ch_account: { value: { signedIn: false, offline: false, name: '', email: '', workspace: null, workspaces: [] } },
  ch_refresh_if_due: { value: { signedIn: false, offline: false, name: '', email: '', workspace: null, workspaces: [] } },
  ch_list_shows: { value: [] },
  updates_supported: { value: false },
  recoverable_recordings: { value: [] },
  rec_devices: { value: [{ name: 'Test Mic', default: true, sampleRate: 48000, gain: true }] },
  take_pending_open: { value: null },
  mcp_status: { value: { enabled: false, chatApproval: false, running: false, url: '', error: null, helper: false, claudeCommand: '', canInstall: false } },
  mcp_reply: { value: null },
  mcp_claim: { value: true },
  mic_monitor_start: { value: null },
  mic_monitor_stop: { value: null },
  mic_gain_get: { value: 0.5 },
  mic_gain_set: { value: 0.5 },
  open_mic_settings: { value: null },
  rec_start: { value: '/data/recordings/rec_1.wav' },
  rec_pause: { value: null },
  rec_cancel: { value: null },
  rec_stop: { value: { path: '/data/recordings/rec_1.wav', durationSecs: 12.5, micStartMs: 0, remoteStartMs: 0 } },
  discard_recording: { value: null },
  call_rough_mix: { value: '/data/recordings/rec_1_mix.wav' },
  quit_app: { value: null },
  waveform_data: { value: WAVEFORM },
  analyze_quality: { value: { ...analysis(50), listen: listenSet(1) } },
  analyze_call: { value: { you: analysis(0), guest: analysis(50), listen: listenSet(1, { auto: { gainDb: 3.2, noiseDb: -6 } }) } },
  listen_audio: { bytes: wavBase64(2) },
  save_dir: { value: SAVE_DIR },
  enhance_audio: { value: { outputPath: `${SAVE_DIR}/episode.m4a` } },
  enhance_call: { value: { outputPath: `${SAVE_DIR}/episode.m4a`, extraPaths: [] } },
  export_raw: { value: { outputPath: `${SAVE_DIR}/episode (original).m4a` } },
  discard_exports: { value: null },
  cancel_job: { value: null },
  ch_cancel_publish: { value: null },
  acknowledge_recovery: { value: null },
  ch_publish_episode: { value: { id: 'e1', slug: 'e1', studioUrl: 'https://studio.example/e1' } },
  clear_save_dir: { value: null },
  clear_recording_backups: { value: null },
  clear_transcription_models: { value: null },
  ch_login: { value: null },
  ch_cancel_login: { value: null },
  ch_logout: { value: null },
  ch_select_workspace: { value: null },
  check_for_updates: { value: null },
  stt_status: { value: { cached: true, sizeMb: 547, aiAvailable: false } },
  stt_download: { value: null },
  stt_cancel: { value: null },
  transcribe_export: { value: { transcriptPath: '/t.txt', podinfoPath: '/p.md', transcript: 'Talare 1: Hej och välkommen.', titles: [], description: '', aiAvailable: false, speakers: 1 } },
  ch_write_text: { value: { titles: ['Hej och välkommen', 'Ett andra förslag'], description: '<p>Om avsnittet.</p>', showNotes: '' } },
  mcp_set_enabled: { value: null },
  mcp_set_chat_approval: { value: null },
  mcp_new_token: { value: null },
  mcp_install: { value: '{"done":[]}' },
};

export const DEFAULT_SERVICES = {
  version: { value: '1.4.3' },
  home_dir: { value: '/home/host' },
  dialog_open: { value: null },
  dialog_message: { value: false },
  notify: { value: null },
  open_url: { value: null },
  reveal: { value: null },
  media_url: { value: MEDIA_PATH },
  clipboard_write: { value: null },
  running_job: { value: null },
  export_names: { value: null },
  save_request: { value: null },
  stopped_take: { value: null },
};
