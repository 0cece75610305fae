// The record screen against the scripted fake: the take's lifecycle, faults, arming, meters and opening files.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, emit, holdClock, openPage, release, settled, waitForCall } from '../harness/browser.mjs';
import { browserSuite, SKIP_NO_CHROMIUM } from '../harness/suite.mjs';

const env = browserSuite();
const T0 = new Date('2026-12-13T10:00:00Z');

async function idlePage(options = {}) {
  const opened = await openPage(env.browser, env.url, options);
  await opened.page.getByRole('button', { name: 'Record', exact: true }).waitFor();
  return opened;
}

async function startTake(page) {
  await page.getByRole('button', { name: 'Record', exact: true }).click();
  await page.getByRole('button', { name: 'Stop', exact: true }).waitFor();
}

const alertText = (page) => page.getByRole('alert').first().innerText();
const argsOf = async (page, name) => (await calls(page)).filter((c) => c.name === name).map((c) => c.args);

describe('the take', { skip: SKIP_NO_CHROMIUM }, () => {
  test('Record starts a take with the chosen device; meters count the time; Stop opens the episode', async () => {
    const { page, context } = await idlePage();
    await startTake(page);
    assert.deepEqual((await argsOf(page, 'rec_start'))[0], { device: 'Test Mic', call: false });
    await page.getByRole('heading', { level: 1, name: 'Recording' }).waitFor();
    for (let i = 1; i <= 5; i += 1) await emit(page, 'rec-meter', { secs: 60 + i / 20, peak: 0.3 });
    await page.locator('.elapsed.live', { hasText: '1:00' }).waitFor();
    await page.getByRole('button', { name: 'Pause', exact: true }).click();
    await page.getByRole('heading', { level: 1, name: 'Paused' }).waitFor();
    assert.deepEqual((await argsOf(page, 'rec_pause'))[0], { on: true });
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await page.getByRole('heading', { level: 1, name: /^Episode / }).waitFor();
    await page.locator('.page-sub', { hasText: /^Recorded / }).waitFor();
    assert.equal((await argsOf(page, 'discard_recording')).length, 0);
    await context.close();
  });

  test('a call take stopped under 1 s discards both files and reports the empty recording', async () => {
    const { page, context } = await idlePage({
      answers: { rec_stop: { value: { path: '/r/rec_5.wav', remotePath: '/r/rec_5_remote.wav', durationSecs: 0.8, micStartMs: 1, remoteStartMs: 2 } } },
    });
    await page.getByRole('switch', { name: 'Call' }).check();
    await page.getByText('Tell your guest that you are recording.').waitFor();
    await startTake(page);
    assert.deepEqual((await argsOf(page, 'rec_start'))[0], { device: 'Test Mic', call: true });
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
    assert.equal(await alertText(page), 'The recording is empty.');
    assert.deepEqual(await argsOf(page, 'discard_recording'), [{ path: '/r/rec_5.wav' }, { path: '/r/rec_5_remote.wav' }]);
    await context.close();
  });

  test('a call take that is kept opens with its rough mix, or with the microphone take when mixing fails', async () => {
    for (const mix of [{ value: '/r/rec_6_mix.wav' }, { error: 'err.saveFailed' }]) {
      const { page, context } = await idlePage({
        answers: { call_rough_mix: mix, rec_stop: { value: { path: '/r/rec_6.wav', remotePath: '/r/rec_6_remote.wav', durationSecs: 30, micStartMs: 100, remoteStartMs: 0 } } },
      });
      await page.getByRole('switch', { name: 'Call' }).check();
      await startTake(page);
      await emit(page, 'rec-meter', { secs: 1, peak: 0.2, remotePeak: 0.99 });
      await page.getByRole('button', { name: 'Stop', exact: true }).click();
      await page.getByRole('heading', { level: 1, name: /^Episode / }).waitFor();
      const [req] = await waitForCall(page, 'call_rough_mix');
      assert.deepEqual(req.args, { req: { micPath: '/r/rec_6.wav', remotePath: '/r/rec_6_remote.wav', micStartMs: 100, remoteStartMs: 0 } });
      await context.close();
    }
  });

  test('"rec-error" stops the take: an empty take names the fault, a kept one opens with the fault text', async () => {
    const cases = [
      [0.5, 'err.micDisconnected', 'The microphone was disconnected before anything was recorded.', false],
      [0.5, 'err.recOverrun', 'Recording stopped because the disk could not keep up, before anything was recorded.', false],
      [10, 'err.micDisconnected', 'The microphone was disconnected. What was recorded until then is kept below.', true],
      [0.5, 'err.someNewFault', 'The recording is empty.', false],
    ];
    for (const [durationSecs, key, text, kept] of cases) {
      const { page, context } = await idlePage({ answers: { rec_stop: { value: { path: '/r/a.wav', durationSecs, micStartMs: 0, remoteStartMs: 0 } } } });
      await startTake(page);
      await emit(page, 'rec-error', key);
      await page.getByRole('alert').filter({ hasText: text }).waitFor();
      assert.equal(await page.getByRole('heading', { level: 1, name: /^Episode / }).count(), kept ? 1 : 0, key);
      await context.close();
    }
  });

  test('a failing stop reports its error, returns to idle and refreshes the recovery banner', async () => {
    const { page, context } = await idlePage({
      answers: {
        rec_stop: { error: 'err.saveFailed' },
        recoverable_recordings: [{ value: [] }, { value: [{ path: '/r/rec_9.wav', durationSecs: 75, modifiedMs: T0.getTime() }] }],
      },
    });
    await startTake(page);
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await page.getByRole('alert').filter({ hasText: "Couldn't save the file." }).waitFor();
    await page.getByText("A recording wasn't saved").waitFor();
    await page.getByText('Open · 1:15').waitFor();
    await context.close();
  });

  test('a double Stop sends one rec_stop', async () => {
    const { page, context } = await idlePage({ answers: { rec_stop: { hold: true } } });
    await startTake(page);
    await page.keyboard.press('Control+r');
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await waitForCall(page, 'rec_stop');
    await settled(page);
    assert.equal((await argsOf(page, 'rec_stop')).length, 1);
    await release(page, 'rec_stop', { value: { path: '/r/a.wav', durationSecs: 4, micStartMs: 0, remoteStartMs: 0 } });
    await page.getByRole('heading', { level: 1, name: /^Episode / }).waitFor();
    await context.close();
  });

  test('Discard arms for 3 s: one press and waiting disarms, two presses cancel the take', async () => {
    const { page, context } = await idlePage({ clock: { time: T0 } });
    // Time stands still between the steps, so only runFor moves it.
    await holdClock(page);
    await startTake(page);
    await page.getByRole('button', { name: 'Discard', exact: true }).click();
    await page.getByRole('button', { name: 'Press again to discard' }).waitFor();
    await page.clock.runFor(3000);
    await page.getByRole('button', { name: 'Discard', exact: true }).waitFor();
    assert.equal((await argsOf(page, 'rec_cancel')).length, 0);
    await page.getByRole('button', { name: 'Discard', exact: true }).click();
    await page.clock.runFor(2900);
    await page.getByRole('button', { name: 'Press again to discard' }).click();
    await waitForCall(page, 'rec_cancel');
    await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
    await context.close();
  });

  test('Ctrl+R starts and stops, Space pauses; Ctrl+R does nothing while the settings are open', async () => {
    const { page, context } = await idlePage();
    await emit(page, 'menu', 'settings');
    await page.getByRole('dialog', { name: 'Settings' }).waitFor();
    await page.keyboard.press('Control+r');
    await settled(page);
    assert.equal((await argsOf(page, 'rec_start')).length, 0);
    await page.getByRole('button', { name: 'Close' }).click();
    await page.keyboard.press('Control+r');
    await page.getByRole('button', { name: 'Stop', exact: true }).waitFor();
    await page.keyboard.press('Space');
    await page.getByRole('button', { name: 'Resume', exact: true }).waitFor();
    await page.keyboard.press('Control+r');
    await page.getByRole('heading', { level: 1, name: /^Episode / }).waitFor();
    await context.close();
  });

  test('while recording the page asks before unloading, and the menu cannot open a file', async () => {
    const { page, context } = await idlePage();
    const unloadAsks = () =>
      page.evaluate(() => {
        const e = new Event('beforeunload', { cancelable: true });
        window.dispatchEvent(e);
        return e.defaultPrevented;
      });
    assert.equal(await unloadAsks(), false);
    await startTake(page);
    assert.equal(await unloadAsks(), true);
    await emit(page, 'menu', 'open-file');
    await settled(page);
    assert.equal((await calls(page)).filter((c) => c.name === 'dialog_open').length, 0);
    await context.close();
  });

  test('start failures: refusals become notes with the settings button, others the alert', async () => {
    const cases = [
      ['err.micDenied', "CorvoCast isn't allowed to use the microphone", undefined, false],
      ['err.tapDenied', "CorvoCast isn't allowed to record system audio", 'audio', true],
      ['err.lowDisk', 'There is less than 512 MB free.', null, false],
      ['missing field `call`', 'Something went wrong.', null, false],
    ];
    for (const [error, text, pane, call] of cases) {
      // A refused microphone refuses the level monitor too.
      const monitor = error === 'err.micDenied' ? { error } : { value: null };
      const { page, context } = await idlePage({ answers: { rec_start: { error }, mic_monitor_start: monitor } });
      if (call) await page.getByRole('switch', { name: 'Call' }).check();
      await page.getByRole('button', { name: 'Record', exact: true }).click();
      const note = page.getByText(text);
      await note.waitFor();
      if (pane !== null) {
        await page.getByRole('button', { name: 'Open Sound Settings' }).click();
        const [open] = await waitForCall(page, 'open_mic_settings');
        assert.deepEqual(open.args, pane ? { pane } : {});
      }
      await context.close();
    }
  });
});

describe('a desktop program that is missing', { skip: SKIP_NO_CHROMIUM }, () => {
  test('where no sound settings program exists, the button says so', async () => {
    const { page, context } = await idlePage({
      answers: { rec_start: { error: 'err.micDenied' }, mic_monitor_start: { error: 'err.micDenied' }, open_mic_settings: { error: 'err.noSoundSettings' } },
    });
    await page.getByRole('button', { name: 'Open Sound Settings' }).click();
    await page.getByRole('alert').filter({ hasText: 'No sound settings program is installed.' }).waitFor();
    await context.close();
  });

  test('what was said about a silent take goes when the take is discarded', async () => {
    const { page, context } = await idlePage({ answers: { open_mic_settings: { error: 'err.noSoundSettings' } }, clock: { time: T0 } });
    await page.getByRole('button', { name: 'Record', exact: true }).click();
    await page.getByRole('button', { name: 'Stop', exact: true }).waitFor();
    for (let i = 0; i <= 120; i += 1) await emit(page, 'rec-meter', { secs: i / 20, peak: 0 });
    await page.getByText('No sound is coming from the microphone.').waitFor();
    await page.getByRole('button', { name: 'Open Sound Settings' }).click();
    const alert = page.locator('.alert').filter({ hasText: 'No sound settings program is installed.' });
    await alert.waitFor();
    // The first press arms Discard for a few seconds of the page's clock, which stands still until the second.
    await holdClock(page);
    await page.getByRole('button', { name: 'Discard' }).click();
    await page.getByRole('button', { name: 'Press again to discard' }).click();
    await page.clock.resume();
    await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
    assert.equal(await alert.count(), 0, 'the alert outlived the take');
    await context.close();
  });

  test('where no file manager exists, Show in folder says so', async () => {
    const { page, context } = await idlePage({ services: { reveal: { error: 'err.noFileManager' } } });
    await emit(page, 'open-file', '/home/host/Talk.wav');
    await page.getByRole('button', { name: 'Save file' }).click();
    await page.getByRole('heading', { level: 1, name: 'Saved' }).waitFor();
    await page.locator('.card-foot').getByRole('button', { name: 'Show in folder' }).click();
    await page.getByRole('alert').filter({ hasText: 'No file manager is installed' }).waitFor();
    await context.close();
  });
});

describe('meters and the level monitor', { skip: SKIP_NO_CHROMIUM }, () => {
  test('the verdict follows the last two seconds of "mic-level"', async () => {
    const { page, context } = await idlePage();
    await waitForCall(page, 'mic_monitor_start');
    const cases = [[-70, 'Say something'], [-30, 'Low — move closer or raise the level'], [-12, 'Good level'], [-1, 'Too loud — lower the level']];
    for (const [db, text] of cases) {
      // 30 values fill the two-second window at the idle rate.
      for (let i = 0; i < 30; i += 1) await emit(page, 'mic-level', { peakDb: db, rmsDb: db - 6, live: true });
      await page.locator('.verdict', { hasText: text }).waitFor();
    }
    await context.close();
  });

  test('the monitor stops when the window loses focus and stays paused until Show level', async () => {
    const { page, context } = await idlePage();
    const [start] = await waitForCall(page, 'mic_monitor_start');
    assert.deepEqual(start.args, { device: 'Test Mic' });
    await emit(page, 'window-focus', false);
    await waitForCall(page, 'mic_monitor_stop');
    await emit(page, 'mic-level', { peakDb: -100, rmsDb: -100, live: false });
    await emit(page, 'window-focus', true);
    await page.getByText('The level meter is paused.').waitFor();
    await settled(page);
    assert.equal((await argsOf(page, 'mic_monitor_start')).length, 1);
    await page.getByRole('button', { name: 'Show level' }).click();
    await waitForCall(page, 'mic_monitor_start', 2);
    await page.getByText('Nothing is recorded until you press Record.', { exact: false }).waitFor();
    await context.close();
  });

  // Every monitor the backend ends sends one final event, late: after the next monitor has started. The page's own
  // replacements must not pause the meter.
  const TWO_MICS = [{ name: 'Test Mic', default: true, sampleRate: 48000, gain: true }, { name: 'Headset', default: false, sampleRate: 48000, gain: false }];
  const METER_CASES = [
    {
      name: 'first launch: the device list fills in the default and restarts the monitor',
      answers: { rec_devices: { hold: true } },
      async act(page) {
        const [first] = await waitForCall(page, 'mic_monitor_start');
        assert.deepEqual(first.args, { device: null });
        while (await page.evaluate(() => window.__fake.held('rec_devices'))) await release(page, 'rec_devices', { value: TWO_MICS });
        const starts = await waitForCall(page, 'mic_monitor_start', 2);
        assert.deepEqual(starts[1].args, { device: 'Test Mic' });
      },
    },
    {
      name: 'another device is chosen',
      answers: { rec_devices: { value: TWO_MICS } },
      async act(page) {
        await waitForCall(page, 'mic_monitor_start');
        await page.getByRole('combobox', { name: 'Microphone' }).selectOption('Headset');
        const starts = await waitForCall(page, 'mic_monitor_start', 2);
        assert.deepEqual(starts[1].args, { device: 'Headset' });
      },
    },
    {
      name: 'the microphone drop-down is opened and cancelled',
      answers: { rec_devices: { value: TWO_MICS } },
      clock: { time: T0 },
      async act(page) {
        await waitForCall(page, 'mic_monitor_start');
        const select = page.getByRole('combobox', { name: 'Microphone' });
        await select.focus();
        // The window's blur follows the list's opening at once: the page's clock stands still between the two
        // however long the machine takes.
        await holdClock(page);
        await select.dispatchEvent('pointerdown');
        await emit(page, 'window-focus', false);
        await page.clock.resume();
        await page.keyboard.press('Escape');
        await emit(page, 'window-focus', true);
      },
    },
  ];
  for (const meter of METER_CASES) {
    test(`the meter stays live when ${meter.name}`, async () => {
      const { page, context } = await idlePage({ answers: meter.answers, clock: meter.clock });
      await meter.act(page);
      await settled(page);
      // What the backend sends for each monitor that ended meanwhile.
      const ended = (await calls(page)).filter((c) => c.name === 'mic_monitor_start' || c.name === 'mic_monitor_stop').length - 1;
      for (let i = 0; i < ended; i += 1) await emit(page, 'mic-level', { peakDb: -100, rmsDb: -100, live: false });
      for (let i = 0; i < 30; i += 1) await emit(page, 'mic-level', { peakDb: -12, rmsDb: -18, live: true });
      await page.locator('.verdict', { hasText: 'Good level' }).waitFor();
      assert.equal(await page.getByText('The level meter is paused.').count(), 0);
      assert.equal(await page.getByRole('button', { name: 'Show level' }).count(), 0);
      const monitorCalls = (await calls(page)).filter((c) => c.name.startsWith('mic_monitor_')).map((c) => c.name);
      assert.equal(monitorCalls.at(-1), 'mic_monitor_start', monitorCalls.join(' '));
      await context.close();
    });
  }

  test('a 16 kHz device shows the phone-quality note, a device without a rate does not', async () => {
    for (const [sampleRate, shown] of [[16000, 1], [0, 0], [48000, 0]]) {
      const { page, context } = await idlePage({ answers: { rec_devices: { value: [{ name: 'Headset', default: true, sampleRate, gain: false }] } } });
      await waitForCall(page, 'mic_monitor_start');
      await settled(page);
      assert.equal(await page.getByText('This microphone only gives phone quality.', { exact: false }).count(), shown, String(sampleRate));
      await context.close();
    }
  });

  test('the volume control sets the gain at once', async () => {
    const { page, context } = await idlePage({ answers: { mic_gain_set: { value: 0.3 } } });
    const slider = page.getByRole('slider', { name: 'Input volume' });
    await slider.waitFor();
    assert.equal(await slider.inputValue(), '50');
    await slider.fill('30');
    const [set] = await waitForCall(page, 'mic_gain_set');
    assert.deepEqual(set.args, { device: 'Test Mic', value: 0.3 });
    await context.close();
  });

  test('a silent solo microphone is reported after 5 s', async () => {
    const { page, context } = await idlePage();
    await startTake(page);
    for (let i = 0; i <= 100; i += 10) await emit(page, 'rec-meter', { secs: i / 20, peak: 0 });
    await page.getByText('No sound is coming from the microphone.', { exact: false }).waitFor();
    await context.close();
  });

  test('lane chips of a call: no far-side signal after 5 s, a clipping microphone', async () => {
    const { page, context } = await idlePage();
    await page.getByRole('switch', { name: 'Call' }).check();
    await startTake(page);
    for (let i = 0; i <= 110; i += 10) await emit(page, 'rec-meter', { secs: i / 20, peak: 1, remotePeak: 0 });
    await page.locator('.lane', { hasText: 'Call' }).getByText('No signal').waitFor();
    await page.locator('.lane', { hasText: 'You' }).getByText('Too loud').waitFor();
    await context.close();
  });
});

describe('opening files and recovered takes', { skip: SKIP_NO_CHROMIUM }, () => {
  const drop = (page, urls) =>
    page.evaluate((list) => {
      const data = new DataTransfer();
      data.setData('text/uri-list', list.join('\r\n'));
      window.dispatchEvent(new DragEvent('dragenter', { dataTransfer: data, bubbles: true, cancelable: true }));
      window.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    }, urls);

  test('dropping a text file and an mp3 opens the mp3; a text file alone is refused', async () => {
    const { page, context } = await idlePage();
    await drop(page, ['file:///home/host/notes.txt']);
    await page.getByRole('alert').filter({ hasText: "That audio format isn't supported." }).waitFor();
    await drop(page, ['file:///home/host/notes.txt', 'file:///home/host/Avsnitt%2012.mp3']);
    await page.getByRole('heading', { name: 'Avsnitt 12' }).waitFor();
    assert.equal(await page.getByRole('alert').count(), 0);
    await drop(page, ['file:///home/host/Other.wav']);
    await page.getByRole('heading', { name: 'Other' }).waitFor();
    assert.equal(await page.locator('.app.dragging').count(), 0);
    await context.close();
  });

  test('the file dialog opens the chosen file; files are ignored while recording', async () => {
    const { page, context } = await idlePage({ services: { dialog_open: { value: '/home/host/Poddar/Del 3.flac' } }, clock: { time: T0 } });
    await startTake(page);
    await emit(page, 'open-file', '/home/host/x.mp3');
    await settled(page);
    assert.equal(await page.getByRole('heading', { name: 'x' }).count(), 0);
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await holdClock(page);
    await page.getByRole('button', { name: 'Record again' }).click();
    await page.getByRole('button', { name: 'Press again to discard the take' }).click();
    await page.clock.resume();
    await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
    assert.deepEqual(await argsOf(page, 'discard_recording'), [{ path: '/data/recordings/rec_1.wav' }]);
    await page.getByRole('button', { name: /Drop an audio file here/ }).click();
    await page.getByRole('heading', { name: 'Del 3' }).waitFor();
    await page.getByRole('button', { name: 'Choose another file' }).click();
    await page.getByRole('button', { name: 'Record', exact: true }).waitFor();
    assert.equal((await argsOf(page, 'discard_recording')).length, 1);
    await context.close();
  });

  test('recovered takes: open a call take, discard another in two presses', async () => {
    const list = [
      { path: '/r/rec_1.wav', remotePath: '/r/rec_1_remote.wav', durationSecs: 3725, modifiedMs: T0.getTime(), micStartMs: 5, remoteStartMs: 9 },
      { path: '/r/rec_2.wav', durationSecs: 61, modifiedMs: T0.getTime() },
    ];
    const { page, context } = await idlePage({ answers: { recoverable_recordings: { value: list } }, clock: { time: T0 } });
    await page.getByText("Some recordings weren't saved").waitFor();
    const discard = page.getByRole('button', { name: /^Discard the recording from .*, 1:01 long$/ });
    await holdClock(page);
    await discard.click();
    await page.getByRole('button', { name: 'Press again to discard' }).click();
    await page.clock.resume();
    await page.getByText("A recording wasn't saved").waitFor();
    assert.deepEqual(await argsOf(page, 'discard_recording'), [{ path: '/r/rec_2.wav' }]);
    await page.getByRole('button', { name: /^Open the recording from .*, 1:02:05 long$/ }).click();
    await page.getByRole('heading', { level: 1, name: /^Episode / }).waitFor();
    const [mix] = await waitForCall(page, 'call_rough_mix');
    assert.deepEqual(mix.args.req, { micPath: '/r/rec_1.wav', remotePath: '/r/rec_1_remote.wav', micStartMs: 5, remoteStartMs: 9 });
    await context.close();
  });
});

describe('a take adopted after the page restarted', { skip: SKIP_NO_CHROMIUM }, () => {
  test('its lane draws the new peaks at the take\'s time, where the clock is', async () => {
    const { page, context } = await openPage(env.browser, env.url, {
      services: { running_take: { value: { path: '/r/rec_9.wav', remotePath: null, paused: false } } },
    });
    await page.getByRole('button', { name: 'Stop', exact: true }).waitFor();
    for (let i = 0; i < 10; i += 1) await emit(page, 'rec-meter', { secs: 20 + i / 20, peak: 0.8 });
    await page.locator('.elapsed.live', { hasText: '0:20' }).waitFor();
    // The loud peaks lie at 0:20 of the lane's span, not at its start: the lane's first column stays quiet.
    const columns = await page.locator('.lane-wave').first().evaluate((canvas) => {
      const ctx = canvas.getContext('2d');
      const { width, height } = canvas;
      const inked = (x) => {
        const column = ctx.getImageData(x, 0, 1, height).data;
        let count = 0;
        for (let i = 3; i < column.length; i += 4) if (column[i] > 0) count += 1;
        return count;
      };
      return { start: inked(1), height };
    });
    assert.ok(columns.start < columns.height * 0.2, `the lane's start is drawn loud: ${JSON.stringify(columns)}`);
    await context.close();
  });
});
