// The page's global script interface: a command call and the application-version query.
// Calls travel as DOM events to the bridge script of an isolated world, which alone can reach
// the native message handler; the native side answers every call exactly once.
(() => {
  'use strict';
  if (window.__BRIMVALE__) return;

  const pending = new Map();
  let nextId = 1;

  window.addEventListener('__brimvale:reply', (event) => {
    let reply = event.detail;
    if (typeof reply === 'string') {
      try {
        reply = JSON.parse(reply);
      } catch (_) {
        return;
      }
    }
    if (reply === null || typeof reply !== 'object') return;
    const entry = pending.get(reply.id);
    if (!entry) return;
    pending.delete(reply.id);
    if (reply.ok) entry.resolve(reply.value);
    else entry.reject(reply.error);
  });

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      let detail;
      try {
        detail = JSON.stringify({ id, cmd: String(cmd), args: args === undefined || args === null ? {} : args });
      } catch (error) {
        reject(String(error));
        return;
      }
      pending.set(id, { resolve, reject });
      window.dispatchEvent(new CustomEvent('__brimvale:call', { detail }));
    });
  }

  const shell = {
    core: Object.freeze({ invoke }),
    app: Object.freeze({ getVersion: () => invoke('plugin:app|version') }),
  };
  Object.defineProperty(window, '__BRIMVALE__', { value: shell, enumerable: false, configurable: false, writable: false });
})();
