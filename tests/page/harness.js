'use strict';
// Harness of the page tests: the real web/ files, substituted the way the build's pack tool
// does it, served from a loopback origin to Debian's Chromium, with a scripted stand-in for
// the window shell's global script interface (window.__BRIMVALE__) and Playwright's fake clock.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const assert = require('node:assert/strict');
const nodeTest = require('node:test');

const CHROMIUM = process.env.BRIMVALE_CHROMIUM || '/usr/bin/chromium';
const WEB_DIR = path.resolve(__dirname, '..', '..', 'web');
const WEB_FILES = ['index.html', 'style.css', 'config.js', 'main.js'];

// Test values for the build-time tokens (the shipped defaults are in SHIPPED_VALUES).
const TEST_VALUES = Object.freeze({
  BRIMVALE_CLOUDKIT_ENDPOINT: 'http://127.0.0.1:8451',
  BRIMVALE_CK_CONTAINER: 'iCloud.com.vesk.Brimvale.Test',
  BRIMVALE_CK_API_TOKEN: '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef',
  BRIMVALE_CK_ENVIRONMENT: 'development',
  BRIMVALE_POLL_INTERVAL_SECONDS: '30',
});
const SHIPPED_VALUES = Object.freeze({
  BRIMVALE_CLOUDKIT_ENDPOINT: 'https://api.apple-cloudkit.com',
  BRIMVALE_CK_CONTAINER: 'iCloud.com.vesk.Brimvale',
  BRIMVALE_CK_API_TOKEN: '0'.repeat(64),
  BRIMVALE_CK_ENVIRONMENT: 'production',
  BRIMVALE_POLL_INTERVAL_SECONDS: '30',
});
const TOKEN_PATTERN = /@BRIMVALE_[A-Z_]+@/g;

// Build time that the fake build_epoch answers (2026-07-26 11:39:48 UTC).
const BUILD_EPOCH = 1785065988;
// Time of the fake clock when the page loads (it stays paused until a test moves it).
const CLOCK_START = Date.UTC(2026, 0, 15, 9, 0, 0);

const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15';
const MAC_UA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15';
const WINDOWS_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 Safari/537.36 Edg/130.0.0.0';

function readWebFile(name) {
  return fs.readFileSync(path.join(WEB_DIR, name));
}

// Replaces each token byte for byte, as the pack tool does; values are inserted as given.
function substitute(buffer, values) {
  let text = buffer.toString('latin1'); // byte-preserving round trip
  for (const [name, value] of Object.entries(values)) {
    text = text.split(`@${name}@`).join(Buffer.from(String(value), 'utf8').toString('latin1'));
  }
  return Buffer.from(text, 'latin1');
}

// The four files as the build would pack them with the given values.
function buildSite(values = {}) {
  const all = { ...TEST_VALUES, ...values };
  const site = {};
  for (const name of WEB_FILES) {
    const out = substitute(readWebFile(name), all);
    const left = out.toString('utf8').match(TOKEN_PATTERN);
    if (left) throw new Error(`${name}: token(s) left after substitution: ${left.join(', ')}`);
    site[name] = out;
  }
  return site;
}

// ---------------------------------------------------------------------------
// A tiny loopback server: each registered site lives under /s<N>/.

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
};

async function startServer() {
  const sites = new Map();
  let next = 0;
  const server = http.createServer((req, res) => {
    const match = /^\/s(\d+)\/([^?#]*)/.exec(req.url);
    const site = match && sites.get(match[1]);
    const file = match && (match[2] === '' ? 'index.html' : match[2]);
    if (!site || !Object.prototype.hasOwnProperty.call(site, file)) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, {
      'content-type': CONTENT_TYPES[path.extname(file)] || 'application/octet-stream',
      'cache-control': 'no-store',
    });
    res.end(site[file]);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    register(site) {
      const id = String(++next);
      sites.set(id, site);
      return `${origin}/s${id}/index.html`;
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// ---------------------------------------------------------------------------
// The browser: Debian's Chromium, never a downloaded one.

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

async function launchBrowser() {
  if (!fs.existsSync(CHROMIUM)) {
    throw new Error(`${CHROMIUM} is missing: install it with scripts/install-deps.sh --tests`);
  }
  let chromium;
  try {
    ({ chromium } = require('playwright-core'));
  } catch (error) {
    throw new Error('playwright-core is missing: run `npm ci` in tests/page');
  }
  // Playwright gives every launched browser a fresh temporary --user-data-dir of its own
  // (it refuses one in args) and removes it when the browser closes.
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

// One browser and one server for a whole test file; a new context for each test.
function suite() {
  const shared = {};
  const { before, after } = nodeTest;
  before(async () => {
    shared.server = await startServer();
    shared.browser = await launchBrowser();
  });
  after(async () => {
    if (shared.browser) await shared.browser.close();
    if (shared.server) await shared.server.close();
  });
  return {
    open: (t, options) => openPage(shared, t, options),
    get server() {
      return shared.server;
    },
    get browser() {
      return shared.browser;
    },
  };
}

// ---------------------------------------------------------------------------
// Scripted answers.

// A refusal of a command: the page's promise is rejected with `value` (a plain text for the
// program's own commands).
class Refusal {
  constructor(value) {
    this.value = value;
  }
}
const refuse = (value) => new Refusal(value);

// A promise that the test settles by hand; pending deferreds do not keep idle() waiting.
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  promise.held = true;
  return { promise, resolve, reject };
}

// A CloudKit record as records/query answers it. Leave `title` or `timestamp` undefined to
// omit the field.
function record(recordName, title, timestamp) {
  const out = { recordName, recordType: 'CD_TaskItem', fields: {} };
  if (title !== undefined) out.fields.CD_title = { value: title, type: 'STRING' };
  if (timestamp !== undefined) out.created = { timestamp, userRecordName: '_owner', deviceID: 'device' };
  out.recordChangeTag = 'tag';
  return out;
}

const json = (status, body) => ({ status, body: typeof body === 'string' ? body : JSON.stringify(body) });

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// The budgets of the waits and of each test are what an idle machine needs with room to spare,
// times this factor: on a loaded 2-core machine Chromium takes several times longer. A wait still
// ends as soon as its state is there, so a larger budget costs time only when a test fails.
const BUDGET_SCALE = Number(process.env.BRIMVALE_PAGE_BUDGET_SCALE || 3);

async function waitUntil(check, { timeout = 10000, message = 'condition' } = {}) {
  timeout *= BUDGET_SCALE;
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${message}`);
    await sleep(10);
  }
}

// Runs in the page before its own scripts: the stand-in for the window shell's global script
// interface, a call log, and spies on the clipboard, the document command and the 2D canvas.
function pageInit(options) {
  const calls = [];
  let seq = 0;
  const send = (cmd, args) => {
    const entry = { seq: ++seq, cmd, json: args === undefined ? undefined : JSON.stringify(args), at: Date.now() };
    calls.push(entry);
    return window.__bvAnswer(entry.seq, cmd, entry.json).then((r) => (r.ok ? r.value : Promise.reject(r.error)));
  };
  window.__bv = { calls, canvas: [], fillText: [], arcs: [], execCommand: [], clipboardWrites: [] };
  if (options.bridge) {
    window.__BRIMVALE__ = {
      core: { invoke: (cmd, args) => send(cmd, args) },
      app: { getVersion: () => send('plugin:app|version', undefined) },
    };
  }
  if (options.fakeClipboard) {
    const control = { writeText: 'ok', execCommand: true };
    window.__bv.clipboard = control;
    const writeText = function (text) {
      window.__bv.clipboardWrites.push(text);
      if (control.writeText === 'ok') return Promise.resolve();
      return Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError'));
    };
    Object.defineProperty(Clipboard.prototype, 'writeText', { value: writeText, configurable: true, writable: true });
    Document.prototype.execCommand = function (command) {
      const active = document.activeElement;
      window.__bv.execCommand.push({
        command,
        tag: active && active.tagName,
        value: active && active.value,
        selected: active && typeof active.selectionStart === 'number'
          ? active.value.slice(active.selectionStart, active.selectionEnd) : null,
        connected: !!(active && active.isConnected),
      });
      if (control.execCommand === 'throw') throw new Error('execCommand failed');
      return control.execCommand;
    };
  }
  const getContext = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (...args) {
    window.__bv.canvas.push({ type: args[0], width: this.width, height: this.height, attached: this.isConnected });
    return getContext.apply(this, args);
  };
  const proto = CanvasRenderingContext2D.prototype;
  const fillText = proto.fillText;
  proto.fillText = function (text, x, y, ...rest) {
    window.__bv.fillText.push({
      text, x, y, font: this.font, textAlign: this.textAlign, textBaseline: this.textBaseline, fillStyle: this.fillStyle,
    });
    return fillText.call(this, text, x, y, ...rest);
  };
  const arc = proto.arc;
  proto.arc = function (...args) {
    window.__bv.arcs.push({ args, fillStyle: this.fillStyle });
    return arc.apply(this, args);
  };
}

// Parses a ck_request URL into its parts; fails the test when the URL is not one of ours.
function parseCkURL(url, values = TEST_VALUES) {
  const prefix = `${values.BRIMVALE_CLOUDKIT_ENDPOINT}/database/1/${values.BRIMVALE_CK_CONTAINER}/${values.BRIMVALE_CK_ENVIRONMENT}/private/`;
  assert.ok(url.startsWith(prefix), `URL ${url} starts with ${prefix}`);
  const rest = url.slice(prefix.length);
  const q = rest.indexOf('?');
  assert.ok(q > 0, `URL ${url} has a query`);
  return { operation: rest.slice(0, q), queryText: rest.slice(q + 1), query: [...new URLSearchParams(rest.slice(q + 1))] };
}

// Opens the page in a new context of the shared browser and closes it after the test (t.after),
// failing the test if the page threw an uncaught error or a fake handler broke.
// Options: values (token values for this page, e.g. BRIMVALE_POLL_INTERVAL_SECONDS), bridge
// (install window.__BRIMVALE__), fakeClipboard (stub the Clipboard API and execCommand), clock
// (Playwright's fake clock, paused at CLOCK_START), storage (local storage before load),
// contextOptions (timezoneId, userAgent, colorScheme, ...), records (what CloudKit holds),
// goto (load at once), allowPageErrors.
// The returned app: handlers[cmd] answer commands (return a value, refuse(text), or a
// promise such as deferred().promise); ck.current/query/modify answer the three CloudKit
// operations for the default ck_request handler, which logs each request in ckLog;
// calls(cmd) is the page's own record of its command calls, in order; view() is what the user
// sees; idle() waits until every call has been answered.
async function openPage(shared, t, options = {}) {
  const {
    values = {},
    bridge = true,
    fakeClipboard = true,
    clock = true,
    storage = null,
    contextOptions = {},
    records = [],
    goto = true,
    allowPageErrors = false,
  } = options;
  const browser = shared.browser;
  const context = await browser.newContext({
    locale: 'ja-JP',
    timezoneId: 'Asia/Tokyo',
    viewport: { width: 420, height: 640 },
    ...contextOptions,
  });
  const page = await context.newPage();
  const app = {
    page,
    context,
    values: { ...TEST_VALUES, ...values },
    records: records.slice(),
    pageSize: 200,
    handlers: {},
    ck: {},
    ckLog: [],
    received: [],
    busy: 0,
    harnessErrors: [],
    pageErrors: [],
  };
  page.on('pageerror', (error) => app.pageErrors.push(error));

  // Default CloudKit: signed in, records served in pages of app.pageSize.
  app.ck.current = () => json(200, { userRecordName: '_owner' });
  app.ck.query = (req) => {
    const start = req.body.continuationMarker ? Number(req.body.continuationMarker.slice(1)) : 0;
    const slice = app.records.slice(start, start + app.pageSize);
    const out = { records: slice };
    if (start + app.pageSize < app.records.length) out.continuationMarker = `m${start + app.pageSize}`;
    return json(200, out);
  };
  app.ck.modify = (req) => {
    const name = req.body.operations[0].record.recordName;
    app.records = app.records.filter((r) => r.recordName !== name);
    return json(200, { records: [{ recordName: name, deleted: true }] });
  };
  app.handlers.ck_request = (args) => {
    const parsed = parseCkURL(args.url, app.values);
    const req = { ...parsed, method: args.method, url: args.url, bodyText: args.body, args };
    req.body = typeof args.body === 'string' ? JSON.parse(args.body) : args.body;
    req.index = app.ckLog.filter((r) => r.operation === parsed.operation).length;
    app.ckLog.push(req);
    const handler = { 'users/current': app.ck.current, 'records/query': app.ck.query, 'records/modify': app.ck.modify }[parsed.operation];
    assert.ok(handler, `known operation ${parsed.operation}`);
    return handler(req);
  };
  app.handlers['plugin:app|version'] = () => '1.0.0';
  app.handlers.build_epoch = () => BUILD_EPOCH;
  app.handlers.set_badge = () => null;
  app.handlers.set_overlay = () => null;
  app.handlers.quit_app = () => null;
  app.handlers.sign_in = () => refuse('サインインはこのテストでは使えません。');

  await context.exposeFunction('__bvAnswer', async (seq, cmd, argsJSON) => {
    const args = argsJSON === undefined ? undefined : JSON.parse(argsJSON);
    app.received.push({ seq, cmd, args });
    const handler = app.handlers[cmd];
    if (!handler) return { ok: false, error: `Command ${cmd} not found` };
    let result;
    let held = false;
    app.busy++;
    try {
      result = handler(args, { seq, cmd });
      if (result && typeof result.then === 'function') {
        held = !!result.held;
        if (held) app.busy--;
        result = await result;
      }
      if (result instanceof Refusal) return { ok: false, error: result.value };
      return { ok: true, value: result };
    } catch (error) {
      if (error instanceof Refusal) return { ok: false, error: error.value };
      app.harnessErrors.push(error);
      return { ok: false, error: `harness: ${error && error.message}` };
    } finally {
      if (!held) app.busy--;
    }
  });
  await context.addInitScript(pageInit, { bridge, fakeClipboard });
  if (clock) {
    // install() lets time flow until pauseAt(); pause a minute later, so that the pause is
    // never in the clock's past however slow the machine is. No page exists yet, so no timer
    // fires on the way.
    await page.clock.install({ time: CLOCK_START - 60000 });
    await page.clock.pauseAt(CLOCK_START);
  }

  app.url = shared.server.register(buildSite(values));

  // Call log of the page (synchronous record of every command call, in order).
  app.calls = async (cmd) => {
    const all = (await page.evaluate(() => window.__bv.calls)).slice(app.callBase);
    const parsed = all.map((c) => ({ ...c, args: c.json === undefined ? undefined : JSON.parse(c.json) }));
    return cmd ? parsed.filter((c) => c.cmd === cmd) : parsed;
  };
  // Forgets the calls and the canvas record so far: later app.calls() list only newer calls.
  app.callBase = 0;
  app.mark = async () => {
    app.callBase = await page.evaluate(() => {
      for (const name of ['canvas', 'fillText', 'arcs', 'execCommand', 'clipboardWrites']) window.__bv[name].length = 0;
      return window.__bv.calls.length;
    });
  };
  app.spy = (name) => page.evaluate((n) => window.__bv[n], name);
  // Waits until every command the page sent has been answered (held answers excepted) and
  // nothing new came in for a couple of round trips.
  app.idle = async () => {
    let stable = 0;
    let lastCount = -1;
    await waitUntil(async () => {
      const count = await page.evaluate(() => window.__bv.calls.length);
      const quiet = count === app.received.length && app.busy === 0;
      stable = quiet && count === lastCount ? stable + 1 : 0;
      lastCount = count;
      return stable >= 2;
    }, { message: 'the page to go idle' });
  };
  app.waitFor = (check, message) => waitUntil(check, { message });
  app.waitForCalls = async (cmd, n) => {
    await waitUntil(async () => (await app.calls(cmd)).length >= n, { message: `${n} ${cmd} call(s)` });
    return app.calls(cmd);
  };
  // What the user sees.
  app.view = () => page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    const shown = (id) => !el(id).classList.contains('hidden');
    return {
      signin: shown('signin-view'),
      list: shown('list-view'),
      empty: shown('empty-message'),
      error: shown('error-message') ? el('error-message').textContent : null,
      errorText: el('error-message').textContent,
      count: el('task-count').textContent,
      status: el('signin-status').textContent,
      quitButton: shown('quit-button'),
      version: shown('version-popover') ? el('version-popover').textContent : null,
      quit: shown('quit-popover'),
      rows: [...el('task-list').children].map((row) => {
        const [title, copy, del] = row.children;
        return {
          className: row.className,
          tag: row.tagName,
          title: title.textContent,
          titleClass: title.className,
          copy: copy.textContent,
          copyClass: copy.className,
          copyTitle: copy.title,
          del: del.textContent,
          delTitle: del.title,
          delDisabled: del.disabled,
          children: row.children.length,
        };
      }),
    };
  });
  app.titles = async () => (await app.view()).rows.map((r) => r.title);
  app.clickRow = (index, which) => page.locator('#task-list > li').nth(index).locator('button').nth(which === 'copy' ? 0 : 1).click();
  let closed = false;
  app.close = async () => {
    if (closed) return;
    closed = true;
    await context.close();
    assert.deepEqual(app.harnessErrors.map(String), [], 'the fake answered every call without a harness error');
    if (!allowPageErrors) assert.deepEqual(app.pageErrors.map(String), [], 'the page threw no uncaught error');
  };
  app.load = async () => {
    app.callBase = 0;
    await page.goto(app.url);
  };
  if (t && typeof t.after === 'function') t.after(() => app.close());
  if (storage) {
    // Local storage of the origin, written before the page is loaded.
    await page.goto(`${shared.server.origin}/seed`);
    await page.evaluate((entries) => {
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, storage);
  }
  if (goto) await app.load();
  return app;
}

// Decodes a set_overlay rgba array.
function pixel(rgba, x, y) {
  const i = (y * 32 + x) * 4;
  return rgba.slice(i, i + 4);
}

// node:test's test() with a time limit, so that a page that never answers fails the test
// instead of hanging the suite.
const TEST_TIMEOUT_MS = 60000 * BUDGET_SCALE;
function test(name, options, fn) {
  if (typeof options === 'function') return nodeTest.test(name, { timeout: TEST_TIMEOUT_MS }, options);
  return nodeTest.test(name, { timeout: TEST_TIMEOUT_MS, ...options }, fn);
}

module.exports = {
  describe: nodeTest.describe,
  test,
  BUILD_EPOCH,
  CLOCK_START,
  LINUX_UA,
  MAC_UA,
  WINDOWS_UA,
  SHIPPED_VALUES,
  TEST_VALUES,
  TOKEN_PATTERN,
  WEB_DIR,
  WEB_FILES,
  Refusal,
  buildSite,
  deferred,
  json,
  parseCkURL,
  pixel,
  readWebFile,
  record,
  refuse,
  sleep,
  substitute,
  suite,
  waitUntil,
};
