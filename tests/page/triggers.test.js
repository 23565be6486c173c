'use strict';
// the four refresh triggers (button, focus, timer, load) and overlapping refreshes.

const assert = require('node:assert/strict');
const { describe, test, suite, json, record, deferred } = require('./harness');

const s = suite();
const checks = async (app) => (await app.calls('ck_request')).filter((c) => c.args.url.includes('/private/users/current?')).length;

describe('refresh triggers', () => {
  test('load: exactly one refresh, started after the quit button is shown', async (t) => {
    const app = await s.open(t, { goto: false });
    let quitShownAtFirstCheck = null;
    app.ck.current = async () => {
      if (quitShownAtFirstCheck === null) {
        quitShownAtFirstCheck = await app.page.evaluate(() => !document.getElementById('quit-button').classList.contains('hidden'));
      }
      return json(200, {});
    };
    await app.load();
    await app.waitForCalls('set_overlay', 1);
    await app.idle();
    assert.equal(await checks(app), 1);
    assert.equal(quitShownAtFirstCheck, true);
    const first = (await app.calls())[0];
    assert.equal(first.cmd, 'ck_request');
  });

  test('the refresh button starts a refresh (its click handler is refresh itself)', async (t) => {
    const app = await s.open(t);
    await app.waitForCalls('set_overlay', 1);
    await app.page.click('#refresh-button');
    assert.equal(await checks(app), 2);
    await app.page.click('#refresh-button');
    assert.equal(await checks(app), 3);
    await app.waitForCalls('set_overlay', 3);
  });

  test('every focus event of the window starts a refresh; focus of an element does not', async (t) => {
    const app = await s.open(t);
    await app.waitForCalls('set_overlay', 1);
    await app.page.evaluate(() => window.dispatchEvent(new FocusEvent('focus')));
    assert.equal(await checks(app), 2);
    await app.page.evaluate(() => window.dispatchEvent(new FocusEvent('focus')));
    assert.equal(await checks(app), 3);
    await app.page.evaluate(() => document.getElementById('signin-button').focus());
    assert.equal(await checks(app), 3);
    await app.waitForCalls('set_overlay', 3);
  });

  const periods = [
    { poll: '30', ms: 30000 },
    { poll: '5', ms: 10000 },
    { poll: '0', ms: 10000 },
    { poll: '-3', ms: 10000 },
    { poll: 'null', ms: 10000 },
    { poll: '"20"', ms: 20000 },
    { poll: '10', ms: 10000 },
    { poll: '12.5', ms: 12500 },
    // Left to the implementer: a value that is no number at all acts as the minimum, 10 s.
    { poll: '"soon"', ms: 10000 },
  ];
  for (const p of periods) {
    test(`timer: pollIntervalSeconds ${p.poll} → a refresh every ${p.ms} ms`, async (t) => {
      const app = await s.open(t, { values: { BRIMVALE_POLL_INTERVAL_SECONDS: p.poll } });
      await app.waitForCalls('set_overlay', 1);
      await app.idle();
      assert.equal(await checks(app), 1);
      await app.page.clock.runFor(p.ms - 1);
      assert.equal(await checks(app), 1, 'no refresh before one period');
      await app.page.clock.runFor(1);
      assert.equal(await checks(app), 2, 'a refresh after one period');
      await app.waitForCalls('set_overlay', 2);
      await app.page.clock.runFor(p.ms - 1);
      assert.equal(await checks(app), 2);
      await app.page.clock.runFor(1);
      assert.equal(await checks(app), 3, 'a refresh after two periods');
      await app.waitForCalls('set_overlay', 3);
    });
  }

  test('the timer goes on after a failed refresh', async (t) => {
    const app = await s.open(t, { goto: false });
    app.ck.current = (req) => (req.index === 0
      ? { status: 500, body: '' }
      : json(200, {}));
    await app.load();
    await app.waitFor(async () => (await app.view()).error !== null, 'the error');
    await app.page.clock.runFor(30000);
    await app.waitFor(async () => (await app.view()).list, 'the list after the timer');
    assert.equal((await app.view()).error, null);
  });
});

describe('overlapping refreshes', () => {
  test('two refreshes at load (load and a first focus) both run to their end', async (t) => {
    const app = await s.open(t, { goto: false, records: [record('a', 'A', 1)] });
    const gate = deferred();
    app.ck.current = (req) => (req.index === 0 ? gate.promise : json(200, {}));
    await app.load();
    await app.page.evaluate(() => window.dispatchEvent(new FocusEvent('focus')));
    await app.waitForCalls('set_overlay', 1);
    gate.resolve(json(200, {}));
    await app.waitForCalls('set_overlay', 2);
    await app.idle();
    assert.equal(app.ckLog.filter((r) => r.operation === 'records/query').length, 2);
  });

  test('the last refresh to end decides the list', async (t) => {
    const app = await s.open(t, { goto: false });
    const slow = deferred();
    app.ck.query = (req) => (req.index === 0 ? slow.promise : json(200, { records: [record('new', 'New', 2)] }));
    await app.load();
    await app.waitFor(async () => app.ckLog.length === 2, 'the held listing');
    await app.page.click('#refresh-button');
    await app.waitForCalls('set_overlay', 1);
    assert.deepEqual(await app.titles(), ['New']);
    slow.resolve(json(200, { records: [record('old', 'Old', 1), record('older', 'Older', 0)] }));
    await app.waitForCalls('set_overlay', 2);
    assert.deepEqual(await app.titles(), ['Older', 'Old']);
    assert.deepEqual((await app.calls('set_badge')).map((c) => c.json), ['{"count":1}', '{"count":2}']);
  });
});
