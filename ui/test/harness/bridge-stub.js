// Installed into the test page before its scripts run: a window.__corvo with the bridge's shape. `answer` is the
// backend behind it: the scripted fake or the relay to the command host. Runs inside the browser.
export function installBridge([mode, config]) {
  const realTimeout = window.setTimeout.bind(window);
  const realFrame = window.requestAnimationFrame.bind(window);
  const listeners = new Map();
  const early = new Map();
  const channels = new Map();
  let nextChannel = 1;
  const calls = [];

  function emit(event, payload) {
    const list = listeners.get(event);
    if (list && list.size) {
      for (const cb of [...list]) cb(payload);
    } else {
      if (!early.has(event)) early.set(event, []);
      early.get(event).push(payload);
    }
  }

  function decode(reply) {
    if (reply.ok) {
      if (typeof reply.bytes === 'string') {
        const raw = atob(reply.bytes);
        const out = new Uint8Array(raw.length);
        for (let i = 0; i < raw.length; i += 1) out[i] = raw.charCodeAt(i);
        return Promise.resolve(out.buffer);
      }
      return Promise.resolve(reply.value === undefined ? null : reply.value);
    }
    return Promise.reject(reply.error);
  }

  // ---- the scripted fake ----
  const answers = Object.assign({}, config.defaults || {}, config.answers || {});
  const services = Object.assign({}, config.serviceDefaults || {}, config.services || {});
  const holds = new Map();

  function fakeAnswer(table, name, args) {
    let spec = table[name];
    if (Array.isArray(spec)) spec = spec.length > 1 ? table[name].shift() : spec[0];
    if (spec === undefined) return Promise.reject(`unknown command ${name}`);
    if (spec && spec.hold) {
      return new Promise((resolve, reject) => {
        if (!holds.has(name)) holds.set(name, []);
        holds.get(name).push({ resolve, reject, args });
      });
    }
    const settle = () => {
      if ('error' in spec) return Promise.reject(spec.error);
      if (typeof spec.bytes === 'string') return decode({ ok: true, bytes: spec.bytes });
      return Promise.resolve(spec.value === undefined ? null : spec.value);
    };
    if (spec.delay) return new Promise((r) => realTimeout(r, spec.delay)).then(settle);
    return settle();
  }

  window.__fake = {
    calls,
    emit,
    setAnswer(name, spec) {
      answers[name] = spec;
    },
    // Settles the oldest held call of a command.
    release(name, spec) {
      const q = holds.get(name);
      if (!q || !q.length) return false;
      const h = q.shift();
      if ('error' in spec) h.reject(spec.error);
      else h.resolve(spec.value === undefined ? null : spec.value);
      return true;
    },
    held(name) {
      return (holds.get(name) || []).length;
    },
    // Resolves once the page has drawn a frame and run the tasks queued behind it: whatever an action set going
    // through the scripted backend (whose answers come as microtasks) has happened by then. Uses the real timers,
    // so it also works with the test clock installed.
    settled(turns = 3) {
      return new Promise((resolve) => {
        const turn = (left) => (left ? realTimeout(() => turn(left - 1), 0) : resolve(true));
        realFrame(() => turn(turns));
      });
    },
    message(id, msg) {
      const cb = channels.get(id);
      if (cb) cb(msg);
    },
  };

  function call(kind, name, args) {
    calls.push({ kind, name, args: args === undefined ? {} : JSON.parse(JSON.stringify(args)), at: calls.length });
    if (mode === 'host') {
      if (kind === 'service') return fakeAnswer(services, name, args);
      return window.__hostCall({ cmd: name, args: args || {} }).then(decode);
    }
    return fakeAnswer(kind === 'service' ? services : answers, name, args);
  }

  window.__corvo = {
    invoke: (cmd, args) => call('invoke', cmd, args),
    service: (name, args) => call('service', name, args),
    listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(cb);
      const waiting = early.get(event);
      if (waiting) {
        early.delete(event);
        for (const payload of waiting) cb(payload);
      }
      return () => listeners.get(event).delete(cb);
    },
    channel(cb) {
      const id = nextChannel++;
      channels.set(id, cb);
      return id;
    },
    closeChannel(id) {
      channels.delete(id);
    },
    _emit: emit,
    _message: (id, msg) => window.__fake.message(id, msg),
  };

  // Events the backend sent before the page loaded.
  for (const [event, payload] of config.early || []) emit(event, payload);

  window.__csp = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`);
  });

  // The relay holds back the host's events until the stand-in can buffer them.
  if (mode === 'host' && window.__hostReady) window.__hostReady();

  if (config.storage && !sessionStorage.getItem('__seeded')) {
    sessionStorage.setItem('__seeded', '1');
    localStorage.clear();
    for (const [k, v] of Object.entries(config.storage)) localStorage.setItem(k, v);
  }
}
