// The page's global script interface: a command call and the application-version query.
// Calls travel as DOM events to the bridge script of an isolated world, which alone can reach
// the native message handler; the native side answers every call exactly once.
(() => {
  'use strict';
  if (window.__BRIMVALE__) return;

  const pending = new Map();
  let nextId = 1;

  // The envelope, both ways: a call is {id, cmd, args}; a reply is {id, ok, value} or
  // {id, ok: false, error}, as JSON text or, for an answer with a large text member, as the
  // object itself. Each pending call is settled once and then forgotten.
  const settle = (id, settleWith) => {
    const entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    settleWith(entry);
  };
  const parsed = (event) => {
    let value = event.detail;
    if (typeof value === 'string') {
      try {
        value = JSON.parse(value);
      } catch (_) {
        return null;
      }
    }
    return value !== null && typeof value === 'object' ? value : null;
  };

  window.addEventListener('__brimvale:reply', (event) => {
    const reply = parsed(event);
    if (!reply) return;
    settle(reply.id, (entry) => (reply.ok ? entry.resolve(reply.value) : entry.reject(reply.error)));
  });
  // The bridge hands back a call whose reply was lost (the program is ending).
  window.addEventListener('__brimvale:lost', (event) => {
    const call = parsed(event);
    if (!call) return;
    settle(call.id, (entry) => entry.reject('the command bridge lost the call'));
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
