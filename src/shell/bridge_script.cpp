// The script the window injects at document start: it defines window.__corvo, the page's only way to the
// backend. Commands and services go through the "corvo" message handler (with reply); events and channel
// messages come back through _emit and _message, which the window calls with the payload as an argument.
#include "shell/bridge_script.h"

namespace shell {

// The script is one self-invoking function. It returns at once if window.__corvo already exists,
// so a second injection has no effect. The object it installs is frozen and defined as
// non-writable and non-configurable, so page code cannot replace it.
const char *bridge_script() {
  return R"JS((() => {
  'use strict';
  if (window.__corvo) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvo;
  const post = (message) => handler
    ? handler.postMessage(message)
    : Promise.reject('bridge unavailable');
  const settle = (reply) => {
    if (reply && reply.ok === true) return reply.value;
    throw reply && typeof reply.error === 'string' ? reply.error : 'bridge: malformed reply';
  };
  const listeners = new Map();  // event -> array of callbacks
  const early = new Map();      // event -> payloads that came before any listener
  const channels = new Map();   // id -> callback
  let nextChannel = 1;

  const corvo = {
    async invoke(cmd, args) {
      const value = settle(await post({ kind: 'invoke', cmd: String(cmd), args: args ?? {} }));
      if (value && typeof value === 'object' && !Array.isArray(value) && typeof value.binary === 'string' &&
          value.binary.startsWith('corvo-bin://')) {
        const response = await fetch(value.binary);
        if (!response.ok) throw 'err.readFailed';
        return await response.arrayBuffer();
      }
      return value;
    },
    async service(name, args) {
      return settle(await post({ kind: 'service', name: String(name), args: args ?? {} }));
    },
    listen(event, callback) {
      const list = listeners.get(event) || [];
      list.push(callback);
      listeners.set(event, list);
      const kept = early.get(event);
      if (kept) {
        early.delete(event);
        queueMicrotask(() => { for (const payload of kept) corvo._emit(event, payload); });
      }
      return () => {
        const now = listeners.get(event) || [];
        const at = now.indexOf(callback);
        if (at >= 0) now.splice(at, 1);
      };
    },
    channel(callback) {
      const id = nextChannel++;
      channels.set(id, callback);
      return id;
    },
    closeChannel(id) { channels.delete(id); },
    _emit(event, payload) {
      const list = listeners.get(event);
      if (!list || list.length === 0) {
        // A drop nobody listens to is kept only until the next one: drops do not pile up.
        const kept = event === 'drag-drop' ? [] : early.get(event) || [];
        kept.push(payload);
        early.set(event, kept);
        return;
      }
      for (const callback of [...list]) {
        try { callback(payload); } catch (e) { console.error('[corvocast]', e); }
      }
    },
    _message(id, message) {
      const callback = channels.get(id);
      if (!callback) return;
      try { callback(message); } catch (e) { console.error('[corvocast]', e); }
    },
  };
  Object.freeze(corvo);
  Object.defineProperty(window, '__corvo', { value: corvo, writable: false, configurable: false });
})();)JS";
}

}  // namespace shell
