// URL-scheme addition to the global script interface.
(() => {
  'use strict';
  const shell = window.__BRIMVALE__;
  if (!shell || shell.deepLink) return;
  shell.deepLink = Object.freeze({
    getCurrent: () => shell.core.invoke('plugin:deep-link|get_current'),
    isRegistered: (scheme) => shell.core.invoke('plugin:deep-link|is_registered', { protocol: String(scheme) }),
  });
})();
