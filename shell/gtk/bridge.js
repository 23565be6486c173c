// Runs in the shell's isolated script world, top frame only: relays the page's command calls to
// the native message handler, which is registered in this world alone, and hands the answers back.
// It never reads the calls or the answers: their envelope belongs to core.js and the native side.
// An answer is the envelope's JSON text, or the envelope itself for an answer that carries a large
// text member (handed on as it is, not written out as JSON and parsed again).
(() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.brimvale;
  if (!handler) return;

  const relay = (name, text) => window.dispatchEvent(new CustomEvent(name, { detail: text }));

  window.addEventListener('__brimvale:call', (event) => {
    if (typeof event.detail !== 'string') return;
    const call = event.detail;
    // The native side answers every call with a reply; a rejection means the reply was lost
    // (the program is ending), and core.js settles the call from its own text.
    handler.postMessage(call).then((reply) => relay('__brimvale:reply', reply), () => relay('__brimvale:lost', call));
  });
})();
