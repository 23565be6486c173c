'use strict';
// The window shell's own page scripts (shell/js): the global script interface's command call and
// the browser opener's link-click script, in headless Chromium with a stand-in for the native
// relay that records every call and answers it.

const fs = require('node:fs');
const path = require('node:path');
const assert = require('node:assert/strict');
const { test, before, after } = require('node:test');
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.BRIMVALE_CHROMIUM || '/usr/bin/chromium';
const JS_DIR = path.resolve(__dirname, '..', '..', 'shell', 'js');
const script = (name) => fs.readFileSync(path.join(JS_DIR, name), 'utf8');

// Plays the native side: answers each call from window.__answers (by command name) and records it.
const RELAY = `
  window.__calls = [];
  window.__answers = {};
  window.addEventListener('__brimvale:call', (event) => {
    const call = JSON.parse(event.detail);
    window.__calls.push({ cmd: call.cmd, args: call.args });
    const answer = window.__answers[call.cmd] || { ok: true, value: null };
    if (answer.lost) {
      setTimeout(() => window.dispatchEvent(new CustomEvent('__brimvale:lost', { detail: event.detail })), 0);
      return;
    }
    const reply = answer.ok ? { id: call.id, ok: true, value: answer.value } : { id: call.id, ok: false, error: answer.error };
    setTimeout(() => window.dispatchEvent(new CustomEvent('__brimvale:reply', { detail: JSON.stringify(reply) })), 0);
  });
`;

let browser;
before(async () => {
  if (!fs.existsSync(CHROMIUM)) {
    throw new Error(`${CHROMIUM} is missing: run scripts/install-deps.sh --tests`);
  }
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});
after(async () => {
  await browser?.close();
});

async function openPage(body) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.addInitScript({ content: RELAY });
  for (const name of ['core.js', 'deep-link.js', 'opener.js']) await page.addInitScript({ content: script(name) });
  await page.route('http://app.test/', (route) => route.fulfill({ contentType: 'text/html', body }));
  await page.goto('http://app.test/');
  return { context, page };
}

test('a call whose reply the bridge lost is rejected with a text and settled only once', async () => {
  const { context, page } = await openPage('<!doctype html><p>x</p>');
  try {
    const result = await page.evaluate(async () => {
      window.__answers = { gone: { lost: true } };
      const invoke = window.__BRIMVALE__.core.invoke;
      const [gone, after] = await Promise.allSettled([invoke('gone'), invoke('after')]);
      // A late reply for the settled id changes nothing.
      window.dispatchEvent(new CustomEvent('__brimvale:reply', { detail: JSON.stringify({ id: 1, ok: true, value: 5 }) }));
      return { gone, after };
    });
    assert.deepEqual(result.gone, { status: 'rejected', reason: 'the command bridge lost the call' });
    assert.deepEqual(result.after, { status: 'fulfilled', value: null });
  } finally {
    await context.close();
  }
});

test('the command call answers by id, sends an empty object for omitted arguments and rejects with the plain text', async () => {
  const { context, page } = await openPage('<!doctype html><p>x</p>');
  try {
    const result = await page.evaluate(async () => {
      window.__answers = {
        good: { ok: true, value: { status: 200, body: '{"a":1}' } },
        bad: { ok: false, error: 'invalid args `count` for command `set_badge`: command set_badge missing required key count' },
      };
      const invoke = window.__BRIMVALE__.core.invoke;
      const [good, bad, none] = await Promise.allSettled([invoke('good', { k: 1 }), invoke('bad'), invoke('none', null)]);
      return { good, bad, none, calls: window.__calls, version: await window.__BRIMVALE__.app.getVersion() };
    });
    assert.deepEqual(result.good, { status: 'fulfilled', value: { status: 200, body: '{"a":1}' } });
    assert.equal(result.bad.status, 'rejected');
    assert.equal(typeof result.bad.reason, 'string', 'a refusal reaches the page as the plain text, not an Error');
    assert.equal(result.bad.reason, 'invalid args `count` for command `set_badge`: command set_badge missing required key count');
    assert.deepEqual(result.calls.slice(0, 3), [
      { cmd: 'good', args: { k: 1 } },
      { cmd: 'bad', args: {} },
      { cmd: 'none', args: {} },
    ]);
    assert.deepEqual(result.calls[3], { cmd: 'plugin:app|version', args: {} });
    // The interface cannot be replaced by the page.
    const replaced = await page.evaluate(() => {
      try {
        window.__BRIMVALE__ = null;
      } catch (_) { /* strict-mode pages throw */ }
      return typeof window.__BRIMVALE__.core.invoke;
    });
    assert.equal(replaced, 'function');
  } finally {
    await context.close();
  }
});

const LINKS = `<!doctype html>
<a id="blank-https" target="_blank" href="HTTPS://Example.COM/a b?q=1#f">x</a>
<a id="plain-http" href="http://example.com/p">x</a>
<a id="blank-mailto" target="_blank" href="mailto:someone@example.com">x</a>
<a id="blank-tel" target="_blank" href="tel:+81312345678">x</a>
<a id="blank-file" target="_blank" href="file:///etc/passwd">x</a>
<a id="blank-ftp" target="_blank" href="ftp://example.com/f">x</a>
<a id="blank-nohref" target="_blank">x</a>
<a id="blank-child" target="_blank" href="https://example.com/child"><span id="child">child</span></a>
<a id="handled" target="_blank" href="https://example.com/handled">x</a>
<script>document.getElementById('handled').addEventListener('click', (e) => e.preventDefault());</script>`;

const CASES = [
  { name: 'new-window https link', target: '#blank-https', opens: 'https://example.com/a%20b?q=1#f' },
  { name: 'plain link clicked with Ctrl', target: '#plain-http', modifiers: ['Control'], opens: 'http://example.com/p' },
  { name: 'plain link clicked with Shift', target: '#plain-http', modifiers: ['Shift'], opens: 'http://example.com/p' },
  { name: 'new-window mailto link', target: '#blank-mailto', opens: 'mailto:someone@example.com' },
  { name: 'new-window tel link', target: '#blank-tel', opens: 'tel:+81312345678' },
  { name: 'click inside the link', target: '#child', opens: 'https://example.com/child' },
  { name: 'plain link, plain click', target: '#plain-http', opens: null, navigates: true },
  { name: 'new-window link with Meta', target: '#blank-https', modifiers: ['Meta'], opens: null },
  { name: 'new-window link with Alt', target: '#blank-https', modifiers: ['Alt'], opens: null },
  { name: 'file link', target: '#blank-file', opens: null },
  { name: 'ftp link', target: '#blank-ftp', opens: null },
  { name: 'link without address', target: '#blank-nohref', opens: null },
  { name: 'click already handled', target: '#handled', opens: null },
];

for (const c of CASES) {
  test(`link click: ${c.name}`, async () => {
    const { context, page } = await openPage(LINKS);
    try {
      // Stop the browser's own navigations so that only the script's decision is observed.
      await page.evaluate(() => {
        window.__defaultPrevented = [];
        window.addEventListener('click', (e) => {
          window.__defaultPrevented.push(e.defaultPrevented);
          e.preventDefault();
        });
      });
      await page.click(c.target, { modifiers: c.modifiers || [] });
      const state = await page.evaluate(() => ({ calls: window.__calls, prevented: window.__defaultPrevented }));
      const opens = state.calls.filter((call) => call.cmd === 'plugin:opener|open_url');
      if (c.opens) {
        assert.deepEqual(opens, [{ cmd: 'plugin:opener|open_url', args: { url: c.opens } }]);
        assert.deepEqual(state.prevented, [true], 'the web view does not follow the link itself');
      } else {
        assert.deepEqual(opens, []);
        if (c.navigates) assert.deepEqual(state.prevented, [false], 'an ordinary click is left alone');
      }
    } finally {
      await context.close();
    }
  });
}
