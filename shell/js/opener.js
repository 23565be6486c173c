// Browser-opener addition: sends outside links that would open a new window (or are clicked with
// Ctrl or Shift) to the default browser instead of navigating the web view.
(() => {
  'use strict';
  const shell = window.__BRIMVALE__;
  if (!shell || shell.opener) return;
  const openUrl = (url) => shell.core.invoke('plugin:opener|open_url', { url: String(url) });
  shell.opener = Object.freeze({ openUrl });

  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find((node) => node instanceof HTMLAnchorElement);
    if (!link || !link.hasAttribute('href')) return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    let url;
    try {
      url = new URL(link.href);
    } catch (_) {
      return;
    }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    event.preventDefault();
    openUrl(url.href).catch(() => {});
  });
})();
