// Runs in the page's own world, in every frame, before the page's scripts.
//
// Works around a WebKitGTK quirk (seen with 2.50): when its window gains the input focus, the web
// view becomes focused and its window active in one step, and WebKit dispatches a "focus" event on
// the frame's window for each of the two state changes. A page that refreshes on focus would then
// refresh twice per focus gain. A window cannot gain the focus twice without losing it in between,
// so a trusted "focus" on the window that follows another one with no "blur" between them is
// stopped before any listener of the page sees it. Focus events of elements and events that a
// script dispatches pass untouched.
//
// It can go once WebKitGTK dispatches one "focus" per focus gain: the end-to-end test
// test_focus.py then passes without this script.
(() => {
  'use strict';
  let focused = false;
  window.addEventListener('focus', (event) => {
    if (event.target !== window || !event.isTrusted) return;
    if (focused) event.stopImmediatePropagation();
    focused = true;
  }, true);
  window.addEventListener('blur', (event) => {
    if (event.target === window && event.isTrusted) focused = false;
  }, true);
})();
