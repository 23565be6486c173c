// Runs in the shell's isolated script world, top frame only: relays the page's command calls to
// the native message handler, which is registered in this world alone, and hands the answers back.
// It never reads the calls or the envelopes: they belong to core.js and the native side.
// An answer is the envelope's JSON text, or the envelope itself for an answer that carries a large
// text member (handed on as it is, not written out as JSON and parsed again). When that text is
// long, the answer is [envelope, key, handle, count] instead: the text follows in `count` slices,
// each asked for with the handle, and is joined here into the envelope's value under `key`, so
// that the native side never makes one long string at once.
(() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.brimvale;
  if (!handler) return;

  const relay = (name, text) => window.dispatchEvent(new CustomEvent(name, { detail: text }));

  const assembled = async (reply) => {
    if (!Array.isArray(reply)) return reply;
    const [envelope, key, handle, count] = reply;
    const slices = [];
    for (let i = 0; i < count; i++) {
      const slice = await handler.postMessage(handle);
      if (typeof slice !== 'string') throw new TypeError('a slice of the answer is missing');
      slices.push(slice);
    }
    envelope.value[key] = slices.join('');
    return envelope;
  };

  window.addEventListener('__brimvale:call', (event) => {
    if (typeof event.detail !== 'string') return;
    const call = event.detail;
    // The native side answers every call with a reply; a rejection means the reply was lost (the
    // program is ending, or a long text's slices are gone), and core.js settles the call from its
    // own text.
    handler.postMessage(call).then(assembled).then((reply) => relay('__brimvale:reply', reply), () => relay('__brimvale:lost', call));
  });
})();
