// Runs in the shell's isolated script world, top frame only: relays the page's command calls to
// the native message handler, which is registered in this world alone, and hands the answers back.
(() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.brimvale;
  if (!handler) return;

  // The answer is the envelope's JSON text, or the envelope itself for an answer that carries a
  // large text member (handed on as it is, not written out as JSON and parsed again).
  const answer = (reply) => window.dispatchEvent(new CustomEvent('__brimvale:reply', { detail: reply }));

  window.addEventListener('__brimvale:call', (event) => {
    if (typeof event.detail !== 'string') return;
    let id;
    try {
      id = JSON.parse(event.detail).id;
    } catch (_) {
      return;
    }
    handler.postMessage(event.detail).then(answer, (error) => {
      const text = error && error.message ? error.message : String(error);
      answer(JSON.stringify({ id, ok: false, error: text }));
    });
  });
})();
