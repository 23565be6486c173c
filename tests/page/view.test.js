'use strict';
// the sign-in check, the refresh outcomes, the list view, delete, copy and sign-in.

const assert = require('node:assert/strict');
const { describe, test, suite, json, record, refuse, deferred, sleep } = require('./harness');

const s = suite();
const CLEAR = '{"rgba":[],"width":0,"height":0,"clear":true}';
const connectText = (status) => `iCloudに接続できませんでした。(${status}) 設定(config.js)を確認してください。`;
const errorShown = (app) => app.waitFor(async () => (await app.view()).error !== null, 'the error line');

describe('sign-in check', () => {
  const signedIn = [
    { name: 'an empty body', body: '' },
    { name: 'a body that is not JSON', body: 'OK, signed in' },
    { name: 'an HTML page', body: '<!doctype html><p>hello' },
    { name: 'JSON null', body: 'null' },
    { name: 'a JSON array', body: '[1,2]' },
  ];
  for (const c of signedIn) {
    test(`200 with ${c.name} counts as signed in`, async (t) => {
      const app = await s.open(t, { goto: false, records: [record('a', 'A', 1)] });
      app.ck.current = () => ({ status: 200, body: c.body });
      await app.load();
      await app.waitForCalls('set_overlay', 1);
      const v = await app.view();
      assert.equal(v.list, true);
      assert.deepEqual(v.rows.map((r) => r.title), ['A']);
    });
  }

  test('421 with a redirectURL shows the sign-in view and clears the badge', async (t) => {
    const app = await s.open(t, { goto: false, storage: { ckWebAuthToken: 'stale' } });
    app.ck.current = () => json(421, { redirectURL: 'https://idmsa.apple.com/appleauth/auth?x=1&y=%2F' });
    await app.load();
    await app.waitForCalls('set_overlay', 1);
    await app.idle();
    const v = await app.view();
    assert.equal(v.signin, true);
    assert.equal(v.list, false);
    assert.equal(v.error, null);
    assert.equal(v.count, '');
    assert.deepEqual(app.ckLog.map((r) => r.operation), ['users/current']);
    assert.deepEqual((await app.calls('set_badge')).map((c) => c.json), ['{"count":0}']);
    assert.deepEqual((await app.calls('set_overlay')).map((c) => c.json), [CLEAR]);
    // The sign-in check never forgets the stored token.
    assert.equal(await app.page.evaluate(() => localStorage.getItem('ckWebAuthToken')), 'stale');
  });

  const notSignedIn = [
    { name: '421 without redirectURL', answer: json(421, { serverErrorCode: 'AUTHENTICATION_REQUIRED' }), status: 421 },
    { name: '421 with an empty redirectURL', answer: json(421, { redirectURL: '' }), status: 421 },
    { name: '421 with a non-text redirectURL', answer: json(421, { redirectURL: 42 }), status: 421 },
    { name: '421 with a body that is not JSON', answer: { status: 421, body: 'redirectURL=https://x' }, status: 421 },
    { name: '401 with a redirectURL', answer: json(401, { redirectURL: 'https://x/' }), status: 401 },
    { name: '500', answer: { status: 500, body: '' }, status: 500 },
    { name: '204', answer: { status: 204, body: '' }, status: 204 },
  ];
  for (const c of notSignedIn) {
    test(`${c.name} → connection text with the status, badge cleared, no view`, async (t) => {
      const app = await s.open(t, { goto: false });
      app.ck.current = () => c.answer;
      await app.load();
      await app.waitForCalls('set_overlay', 1);
      await app.idle();
      const v = await app.view();
      assert.equal(v.error, connectText(c.status));
      assert.equal(v.signin, false);
      assert.equal(v.list, false);
      assert.deepEqual(app.ckLog.map((r) => r.operation), ['users/current']);
      assert.deepEqual((await app.calls('set_badge')).map((x) => x.json), ['{"count":0}']);
      assert.deepEqual((await app.calls('set_overlay')).map((x) => x.json), [CLEAR]);
    });
  }

  test('a refused ck_request is shown after "タスクを読み込めませんでした: ", badge untouched', async (t) => {
    const app = await s.open(t, { goto: false });
    const text = 'error sending request for url (http://127.0.0.1:8451/database/1/iCloud.com.vesk.Brimvale.Test/development/private/users/current)';
    app.ck.current = () => refuse(text);
    await app.load();
    await errorShown(app);
    await app.idle();
    const v = await app.view();
    assert.equal(v.error, `タスクを読み込めませんでした: ${text}`);
    assert.equal(v.signin, false);
    assert.equal(v.list, false);
    assert.deepEqual(await app.calls('set_badge'), []);
    assert.deepEqual(await app.calls('set_overlay'), []);
  });

  test('a listing refused again after its one retry is shown as a failure, not retried without end', async (t) => {
    const app = await s.open(t, { goto: false, storage: { ckWebAuthToken: 'tok' } });
    app.ck.current = () => json(200, {});
    app.ck.query = () => json(421, { serverErrorCode: 'AUTHENTICATION_REQUIRED' });
    await app.load();
    await errorShown(app);
    await app.idle();
    const v = await app.view();
    assert.equal(v.error, 'タスクを読み込めませんでした: auth');
    assert.equal(v.signin, false);
    assert.equal(v.list, false);
    assert.deepEqual(app.ckLog.map((r) => [r.operation, r.query.map(([k]) => k).join(',')]), [
      ['users/current', 'ckAPIToken,ckWebAuthToken'],
      ['records/query', 'ckAPIToken,ckWebAuthToken'],
      ['users/current', 'ckAPIToken'],
      ['records/query', 'ckAPIToken'],
    ]);
    assert.equal(await app.page.evaluate(() => localStorage.getItem('ckWebAuthToken')), null);
    assert.deepEqual(await app.calls('set_badge'), []);
    // The next trigger gets its own retry.
    await app.page.click('#refresh-button');
    await app.waitFor(async () => app.ckLog.length === 8, 'the next refresh and its one retry');
    await app.idle();
    assert.equal(app.ckLog.length, 8);
  });

  test('the error line is hidden again when the next refresh starts', async (t) => {
    const app = await s.open(t, { goto: false });
    const gate = deferred();
    app.ck.current = (req) => (req.index === 0 ? json(500, {}) : gate.promise);
    await app.load();
    await errorShown(app);
    await app.page.click('#refresh-button');
    await app.waitFor(async () => app.ckLog.length === 2, 'the second sign-in check');
    assert.equal((await app.view()).error, null);
    assert.equal(await app.page.evaluate(() => document.getElementById('error-message').textContent), connectText(500));
    gate.resolve(json(200, {}));
    await app.waitForCalls('set_badge', 2);
  });
});

describe('list view', () => {
  test('one task gives 1件, 250 tasks give 250件; each row is an li.task-row with the title, a copy ⧉ and a delete 🗑 button', async (t) => {
    const app = await s.open(t, { records: [record('a', 'Alpha', 1)] });
    await app.waitForCalls('set_overlay', 1);
    let v = await app.view();
    assert.equal(v.count, '1件');
    assert.equal(v.empty, false);
    assert.deepEqual(v.rows, [{
      className: 'task-row', tag: 'LI', title: 'Alpha', titleClass: 'task-title',
      copy: '⧉', copyClass: '', copyTitle: 'コピー', del: '🗑', delTitle: '削除', delDisabled: false, children: 3,
    }]);
    app.records = Array.from({ length: 250 }, (_, i) => record(`r${i}`, `T${i}`, i));
    await app.page.click('#refresh-button');
    await app.waitForCalls('set_overlay', 2);
    v = await app.view();
    assert.equal(v.count, '250件');
    assert.equal(v.rows.length, 250);
    assert.deepEqual((await app.calls('set_badge')).map((c) => c.json), ['{"count":1}', '{"count":250}']);
  });

  test('the sign-in view keeps the count of the last list drawn', async (t) => {
    const app = await s.open(t, { records: [record('a', 'A', 1), record('b', 'B', 2)] });
    await app.waitForCalls('set_overlay', 1);
    app.ck.current = () => json(421, { redirectURL: 'https://sign.in/' });
    await app.page.click('#refresh-button');
    await app.waitForCalls('set_overlay', 2);
    const v = await app.view();
    assert.equal(v.signin, true);
    assert.equal(v.list, false);
    assert.equal(v.count, '2件');
  });

  test('a title holding markup renders as literal text and runs nothing', async (t) => {
    const evil = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script><b>bold</b>';
    const app = await s.open(t, { records: [record('a', evil, 1)] });
    await app.waitForCalls('set_overlay', 1);
    app.ck.modify = () => json(500, { serverErrorCode: '<img src=y onerror="window.__pwned=3">' });
    await app.clickRow(0, 'delete');
    await errorShown(app);
    await app.page.clock.runFor(1000);
    await sleep(100);
    const result = await app.page.evaluate(() => ({
      pwned: window.__pwned,
      title: document.querySelector('.task-title').textContent,
      elements: document.querySelectorAll('main img, main script, main b').length,
      error: document.getElementById('error-message').innerHTML,
    }));
    assert.equal(result.pwned, undefined);
    assert.equal(result.title, evil);
    assert.equal(result.elements, 0);
    assert.equal(result.error, '削除できませんでした: delete failed: &lt;img src=y onerror="window.__pwned=3"&gt;');
  });
});

describe('delete', () => {
  test('success: button disabled while waiting, row removed, count and badge updated', async (t) => {
    const app = await s.open(t, { records: [record('a', 'A', 1), record('b', 'B', 2), record('c', 'C', 3)] });
    await app.waitForCalls('set_overlay', 1);
    const gate = deferred();
    app.ck.modify = () => gate.promise;
    await app.clickRow(1, 'delete');
    await app.waitFor(async () => app.ckLog.some((r) => r.operation === 'records/modify'), 'the delete request');
    assert.deepEqual((await app.view()).rows.map((r) => r.delDisabled), [false, true, false]);
    assert.equal(app.ckLog.at(-1).body.operations[0].record.recordName, 'b');
    gate.resolve(json(200, {}));
    await app.waitForCalls('set_overlay', 2);
    const v = await app.view();
    assert.deepEqual(v.rows.map((r) => [r.title, r.delDisabled]), [['A', false], ['C', false]]);
    assert.equal(v.count, '2件');
    assert.deepEqual((await app.calls('set_badge')).map((c) => c.json), ['{"count":3}', '{"count":2}']);
  });

  test('failure: error line, button enabled again, the error line is not cleared first', async (t) => {
    const app = await s.open(t, { records: [record('a', 'A', 1)] });
    await app.waitForCalls('set_overlay', 1);
    const gate = deferred();
    app.ck.modify = () => gate.promise;
    await app.page.evaluate(() => showError('earlier'));
    await app.clickRow(0, 'delete');
    await app.waitFor(async () => app.ckLog.some((r) => r.operation === 'records/modify'), 'the delete request');
    let v = await app.view();
    assert.equal(v.error, 'earlier');
    assert.equal(v.rows[0].delDisabled, true);
    gate.resolve(json(503, { serverErrorCode: 'SERVICE_UNAVAILABLE' }));
    await app.waitFor(async () => (await app.view()).error !== 'earlier', 'the new error');
    v = await app.view();
    assert.equal(v.error, '削除できませんでした: delete failed: SERVICE_UNAVAILABLE');
    assert.equal(v.rows[0].delDisabled, false);
    assert.equal((await app.calls('set_overlay')).length, 1);
  });

  test('deleting the last task sends count 0, clears the overlay and shows the empty message', async (t) => {
    const app = await s.open(t, { records: [record('a', 'A', 1)] });
    await app.waitForCalls('set_overlay', 1);
    await app.clickRow(0, 'delete');
    await app.waitForCalls('set_overlay', 2);
    const v = await app.view();
    assert.equal(v.empty, true);
    assert.equal(v.count, '');
    assert.deepEqual(v.rows, []);
    assert.equal((await app.calls('set_badge')).at(-1).json, '{"count":0}');
    assert.equal((await app.calls('set_overlay')).at(-1).json, CLEAR);
  });

  test('two deletes under way: the first success redraws and re-enables the second button', async (t) => {
    const app = await s.open(t, { records: [record('a', 'A', 1), record('b', 'B', 2), record('c', 'C', 3)] });
    await app.waitForCalls('set_overlay', 1);
    const gates = { a: deferred(), c: deferred() };
    app.ck.modify = (req) => gates[req.body.operations[0].record.recordName].promise;
    await app.clickRow(0, 'delete');
    await app.clickRow(2, 'delete');
    await app.waitFor(async () => app.ckLog.filter((r) => r.operation === 'records/modify').length === 2, 'two deletes');
    assert.deepEqual((await app.view()).rows.map((r) => r.delDisabled), [true, false, true]);
    gates.a.resolve(json(200, {}));
    await app.waitForCalls('set_overlay', 2);
    assert.deepEqual((await app.view()).rows.map((r) => [r.title, r.delDisabled]), [['B', false], ['C', false]]);
    gates.c.resolve(json(200, {}));
    await app.waitForCalls('set_overlay', 3);
    assert.deepEqual(await app.titles(), ['B']);
    assert.deepEqual((await app.calls('set_badge')).map((c) => c.json), ['{"count":3}', '{"count":2}', '{"count":1}']);
  });

  test('a refresh that ends after a delete draws the deleted task again; the next one drops it', async (t) => {
    const app = await s.open(t, { records: [record('a', 'A', 1), record('b', 'B', 2)] });
    await app.waitForCalls('set_overlay', 1);
    const gate = deferred();
    const listing = json(200, { records: [record('a', 'A', 1), record('b', 'B', 2)] });
    app.ck.query = () => gate.promise;
    await app.page.click('#refresh-button');
    await app.waitFor(async () => app.ckLog.filter((r) => r.operation === 'records/query').length === 2, 'the held listing');
    await app.clickRow(0, 'delete');
    await app.waitForCalls('set_overlay', 2);
    assert.deepEqual(await app.titles(), ['B']);
    gate.resolve(listing);
    await app.waitForCalls('set_overlay', 3);
    assert.deepEqual(await app.titles(), ['A', 'B']);
    app.ck.query = () => json(200, { records: [record('b', 'B', 2)] });
    await app.page.click('#refresh-button');
    await app.waitForCalls('set_overlay', 4);
    assert.deepEqual(await app.titles(), ['B']);
  });

  // The records/modify requests sent so far: the recordName of each.
  const deletes = (app) => app.ckLog.filter((r) => r.operation === 'records/modify').map((r) => r.body.operations[0].record.recordName);
  // The centre of a row's delete button, where a person points.
  const deleteSpot = async (app, index) => {
    const box = await app.page.locator('#task-list > li').nth(index).locator('button').nth(1).boundingBox();
    return [box.x + box.width / 2, box.y + box.height / 2];
  };

  const clickCounts = [
    { name: 'a click of detail 0 (from a script)', detail: 0, deletes: true },
    { name: 'a single click (detail 1)', detail: 1, deletes: true },
    { name: 'the second click of a double click (detail 2)', detail: 2, deletes: false },
    { name: 'the third click of a triple click (detail 3)', detail: 3, deletes: false },
  ];
  for (const c of clickCounts) {
    test(`${c.name} ${c.deletes ? 'deletes the task' : 'deletes nothing, and the button still works'}`, async (t) => {
      const app = await s.open(t, { records: [record('a', 'A', 1), record('b', 'B', 2)] });
      await app.waitForCalls('set_overlay', 1);
      // The handler runs while the event is dispatched: the request is on its way, or not, on return.
      const dispatch = (detail) => app.page.evaluate((d) => {
        const button = document.querySelectorAll('#task-list > li')[1].children[2];
        button.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, view: window, detail: d }));
        return { disabled: button.disabled, sent: window.__bv.calls.filter((x) => x.json.includes('/records/modify?')).length };
      }, detail);
      assert.deepEqual(await dispatch(c.detail), { disabled: c.deletes, sent: c.deletes ? 1 : 0 });
      await app.idle();
      assert.deepEqual(deletes(app), c.deletes ? ['b'] : []);
      assert.deepEqual(await app.titles(), c.deletes ? ['A'] : ['A', 'B']);
      if (!c.deletes) {
        assert.deepEqual(await dispatch(1), { disabled: true, sent: 1 });
        await app.waitForCalls('set_overlay', 2);
        assert.deepEqual(await app.titles(), ['A']);
      }
    });
  }

  for (const key of ['Enter', 'Space']) {
    test(`${key} on a focused delete button deletes the task`, async (t) => {
      const app = await s.open(t, { records: [record('a', 'A', 1), record('b', 'B', 2)] });
      await app.waitForCalls('set_overlay', 1);
      await app.page.locator('#task-list > li').nth(0).locator('button').nth(1).focus();
      await app.page.keyboard.press(key);
      await app.waitForCalls('set_overlay', 2);
      assert.deepEqual(deletes(app), ['a']);
      assert.deepEqual(await app.titles(), ['B']);
    });
  }

  // A person's double click on 🗑 of the first row: however the answer and the redraw fall between
  // its two clicks, one task goes.
  const doubleClicks = [
    {
      name: 'answered after both clicks (the second lands on the disabled button)',
      setup: (app) => {
        const gate = deferred();
        const answer = app.ck.modify;
        app.ck.modify = (req) => {
          const held = gate.promise.then(() => answer(req));
          held.held = true;
          return held;
        };
        return gate;
      },
      run: async (app, [x, y], gate) => {
        await app.page.mouse.dblclick(x, y);
        assert.deepEqual((await app.view()).rows.map((r) => r.delDisabled), [true, false, false]);
        gate.resolve();
      },
    },
    {
      name: 'answered and redrawn between the two clicks (the second lands on the next row\'s button)',
      run: async (app, [x, y]) => {
        await app.page.mouse.move(x, y);
        await app.page.mouse.down({ clickCount: 1 });
        await app.page.mouse.up({ clickCount: 1 });
        await app.waitFor(async () => (await app.titles()).length === 2, 'the redraw after the first click');
        await app.page.mouse.down({ clickCount: 2 });
        await app.page.mouse.up({ clickCount: 2 });
      },
    },
    {
      name: 'answered at once',
      run: (app, [x, y]) => app.page.mouse.dblclick(x, y),
    },
    {
      name: 'answered 200 ms late',
      setup: (app) => {
        const answer = app.ck.modify;
        app.ck.modify = (req) => new Promise((resolve) => setTimeout(() => resolve(answer(req)), 200));
      },
      run: (app, [x, y]) => app.page.mouse.dblclick(x, y),
    },
  ];
  for (const c of doubleClicks) {
    test(`a double click on a delete button deletes one task: ${c.name}`, async (t) => {
      const app = await s.open(t, { records: [record('a', 'A', 1), record('b', 'B', 2), record('c', 'C', 3)] });
      await app.waitForCalls('set_overlay', 1);
      const state = c.setup ? c.setup(app) : undefined;
      await c.run(app, await deleteSpot(app, 0), state);
      await app.waitForCalls('set_overlay', 2);
      await app.idle();
      assert.deepEqual(deletes(app), ['a']);
      assert.deepEqual(app.records.map((r) => r.recordName), ['b', 'c']);
      assert.deepEqual((await app.view()).rows.map((r) => [r.title, r.delDisabled]), [['B', false], ['C', false]]);
      assert.deepEqual((await app.calls('set_badge')).map((x) => x.json), ['{"count":3}', '{"count":2}']);
    });
  }

  test('two single clicks at one spot, the second after the redraw, delete two tasks', async (t) => {
    const app = await s.open(t, { records: [record('a', 'A', 1), record('b', 'B', 2), record('c', 'C', 3)] });
    await app.waitForCalls('set_overlay', 1);
    const [x, y] = await deleteSpot(app, 0);
    await app.page.mouse.click(x, y);
    await app.waitForCalls('set_overlay', 2);
    assert.deepEqual(await app.titles(), ['B', 'C']);
    await app.page.mouse.click(x, y);
    await app.waitForCalls('set_overlay', 3);
    await app.idle();
    assert.deepEqual(deletes(app), ['a', 'b']);
    assert.deepEqual(await app.titles(), ['C']);
  });
});

describe('copy', () => {
  const clipboard = (app, mode) => app.page.evaluate(([w, e]) => {
    window.__bv.clipboard.writeText = w;
    window.__bv.clipboard.execCommand = e;
  }, mode);
  const copyView = async (app) => (await app.view()).rows.map((r) => `${r.copy}${r.copyClass ? `(${r.copyClass})` : ''}`);

  test('the check mark shows for 1500 ms on the copied row', async (t) => {
    const app = await s.open(t, { records: [record('a', 'A', 1), record('b', 'B', 2)] });
    await app.waitForCalls('set_overlay', 1);
    await app.clickRow(0, 'copy');
    await app.waitFor(async () => (await copyView(app))[0] !== '⧉', 'the check mark');
    assert.deepEqual(await app.spy('clipboardWrites'), ['A']);
    assert.deepEqual(await app.spy('execCommand'), []);
    assert.deepEqual(await copyView(app), ['✓(copied)', '⧉']);
    assert.equal((await app.view()).error, null);
    await app.page.clock.runFor(1499);
    assert.deepEqual(await copyView(app), ['✓(copied)', '⧉']);
    await app.page.clock.runFor(1);
    assert.deepEqual(await copyView(app), ['⧉', '⧉']);
    assert.equal(await app.page.evaluate(() => copiedRecordName), null);
  });

  test('copying A and then B moves the mark; A\'s timer does nothing', async (t) => {
    const app = await s.open(t, { records: [record('a', 'A', 1), record('b', 'B', 2)] });
    await app.waitForCalls('set_overlay', 1);
    await app.clickRow(0, 'copy');
    await app.waitFor(async () => (await copyView(app))[0] !== '⧉', 'the mark on A');
    await app.page.clock.runFor(500);
    await app.clickRow(1, 'copy');
    await app.waitFor(async () => (await copyView(app))[1] !== '⧉', 'the mark on B');
    assert.deepEqual(await copyView(app), ['⧉', '✓(copied)']);
    await app.page.clock.runFor(1000); // A's timer fires here
    assert.deepEqual(await copyView(app), ['⧉', '✓(copied)']);
    await app.page.clock.runFor(499);
    assert.deepEqual(await copyView(app), ['⧉', '✓(copied)']);
    await app.page.clock.runFor(1);
    assert.deepEqual(await copyView(app), ['⧉', '⧉']);
    assert.deepEqual(await app.spy('clipboardWrites'), ['A', 'B']);
  });

  test('a refresh within the 1500 ms keeps the mark on the redrawn row', async (t) => {
    const app = await s.open(t, { records: [record('a', 'A', 1), record('b', 'B', 2)] });
    await app.waitForCalls('set_overlay', 1);
    await app.clickRow(1, 'copy');
    await app.waitFor(async () => (await copyView(app))[1] !== '⧉', 'the mark');
    app.records.unshift(record('0', 'First', 0));
    await app.page.click('#refresh-button');
    await app.waitForCalls('set_overlay', 2);
    assert.deepEqual(await copyView(app), ['⧉', '⧉', '✓(copied)']);
    await app.page.clock.runFor(1500);
    assert.deepEqual(await copyView(app), ['⧉', '⧉', '⧉']);
  });

  test('copying an untitled task puts 無題のタスク on the clipboard', async (t) => {
    const app = await s.open(t, { records: [record('a', ' ', 1)] });
    await app.waitForCalls('set_overlay', 1);
    await app.clickRow(0, 'copy');
    await app.waitFor(async () => (await app.spy('clipboardWrites')).length === 1, 'the clipboard write');
    assert.deepEqual(await app.spy('clipboardWrites'), ['無題のタスク']);
  });

  test('Clipboard API refused → document command "copy" on a selected text area', async (t) => {
    const app = await s.open(t, { records: [record('a', 'Buy milk', 1)] });
    await app.waitForCalls('set_overlay', 1);
    await clipboard(app, ['refuse', true]);
    await app.clickRow(0, 'copy');
    await app.waitFor(async () => (await copyView(app))[0] !== '⧉', 'the check mark');
    assert.deepEqual(await app.spy('execCommand'), [{ command: 'copy', tag: 'TEXTAREA', value: 'Buy milk', selected: 'Buy milk', connected: true }]);
    assert.equal(await app.page.evaluate(() => document.querySelectorAll('textarea').length), 0);
    assert.equal((await app.view()).error, null);
  });

  const failing = [
    { name: 'the document command answers false', exec: false },
    { name: 'the document command throws', exec: 'throw' },
  ];
  for (const f of failing) {
    test(`copy failure when the Clipboard API refuses and ${f.name}`, async (t) => {
      const app = await s.open(t, { records: [record('a', 'A', 1)] });
      await app.waitForCalls('set_overlay', 1);
      await clipboard(app, ['refuse', f.exec]);
      await app.clickRow(0, 'copy');
      await errorShown(app);
      assert.equal((await app.view()).error, 'コピーできませんでした。');
      assert.deepEqual(await copyView(app), ['⧉']);
      assert.equal(await app.page.evaluate(() => document.querySelectorAll('textarea').length), 0);
    });
  }

  test('the real Clipboard API of the browser receives the title', async (t) => {
    const app = await s.open(t, { goto: false, fakeClipboard: false, records: [record('a', '牛乳 & <milk>', 1)] });
    await app.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: s.server.origin });
    await app.load();
    await app.waitForCalls('set_overlay', 1);
    await app.clickRow(0, 'copy');
    await app.waitFor(async () => (await copyView(app))[0] !== '⧉', 'the check mark');
    assert.equal(await app.page.evaluate(() => navigator.clipboard.readText()), '牛乳 & <milk>');
  });
});

describe('sign-in button', () => {
  const REDIRECT = 'https://idmsa.apple.com/appleauth/auth/signin?widgetKey=abc&x=%2F';

  test('success: status line, token stored, status cleared, refresh shows the list', async (t) => {
    const app = await s.open(t, { goto: false, records: [record('a', 'A', 1)] });
    app.ck.current = (req) => (req.query.length === 2 ? json(200, {}) : json(421, { redirectURL: REDIRECT }));
    const gate = deferred();
    app.handlers.sign_in = () => gate.promise;
    await app.load();
    await app.waitFor(async () => (await app.view()).signin, 'the sign-in view');
    await app.page.click('#signin-button');
    await app.waitForCalls('sign_in', 1);
    assert.deepEqual((await app.calls('sign_in')).map((c) => c.json), [JSON.stringify({ authUrl: REDIRECT })]);
    assert.equal((await app.view()).status, 'ブラウザでサインインを待っています…');
    assert.equal(await app.page.evaluate(() => document.getElementById('signin-button').disabled), false);
    gate.resolve('new+tok/=');
    await app.waitFor(async () => (await app.view()).list, 'the list view');
    await app.idle();
    const v = await app.view();
    assert.equal(v.status, '');
    assert.equal(v.signin, false);
    assert.deepEqual(v.rows.map((r) => r.title), ['A']);
    assert.equal(await app.page.evaluate(() => localStorage.getItem('ckWebAuthToken')), 'new+tok/=');
    assert.equal(await app.page.evaluate(() => webAuthToken), 'new+tok/=');
    const last = app.ckLog.at(-1);
    assert.equal(last.operation, 'records/query');
    assert.ok(last.url.endsWith('&ckWebAuthToken=new%2Btok%2F%3D'), last.url);
  });

  test('refusal: status line with the refusal text, token untouched', async (t) => {
    const app = await s.open(t, { goto: false, storage: { ckWebAuthToken: 'old' } });
    app.ck.current = () => json(421, { redirectURL: REDIRECT });
    app.handlers.sign_in = () => refuse('サインイン処理はすでに進行中です。');
    await app.load();
    await app.waitFor(async () => (await app.view()).signin, 'the sign-in view');
    await app.page.click('#signin-button');
    await app.waitFor(async () => (await app.view()).status.startsWith('サインインできませんでした'), 'the failure status');
    const v = await app.view();
    assert.equal(v.status, 'サインインできませんでした: サインイン処理はすでに進行中です。');
    assert.equal(v.signin, true);
    assert.equal(await app.page.evaluate(() => localStorage.getItem('ckWebAuthToken')), 'old');
    assert.equal(app.ckLog.length, 1);
  });

  test('a second click while the first waits is refused; the first still completes', async (t) => {
    const app = await s.open(t, { goto: false, records: [record('a', 'A', 1)] });
    app.ck.current = (req) => (req.query.length === 2 ? json(200, {}) : json(421, { redirectURL: REDIRECT }));
    const first = deferred();
    app.handlers.sign_in = (args, call) => (app.received.filter((c) => c.cmd === 'sign_in').length === 1
      ? first.promise : refuse('サインイン処理はすでに進行中です。'));
    await app.load();
    await app.waitFor(async () => (await app.view()).signin, 'the sign-in view');
    await app.page.click('#signin-button');
    await app.waitForCalls('sign_in', 1);
    await app.page.click('#signin-button');
    await app.waitFor(async () => (await app.view()).status.startsWith('サインインできませんでした'), 'the refusal');
    assert.equal((await app.view()).status, 'サインインできませんでした: サインイン処理はすでに進行中です。');
    first.resolve('tok');
    await app.waitFor(async () => (await app.view()).list, 'the list view');
    assert.equal((await app.view()).status, '');
  });

  test('the button uses the address of the latest sign-in check', async (t) => {
    const app = await s.open(t, { goto: false });
    app.ck.current = (req) => json(421, { redirectURL: `https://sign.in/${req.index}` });
    app.handlers.sign_in = () => refuse('no');
    await app.load();
    await app.waitForCalls('set_overlay', 1);
    await app.page.click('#refresh-button');
    await app.waitForCalls('set_overlay', 2);
    await app.page.click('#signin-button');
    await app.waitForCalls('sign_in', 1);
    await app.idle();
    assert.deepEqual((await app.calls('sign_in')).map((c) => c.args), [{ authUrl: 'https://sign.in/1' }]);
  });
});

describe('answers of the wrong shape never break the page', () => {
  const ckAnswers = [
    { name: 'null', answer: null },
    { name: 'a text', answer: 'not an object' },
    { name: 'a number', answer: 42 },
    { name: 'an array', answer: [200, '{}'] },
    { name: 'an empty object', answer: {} },
    { name: 'status without body', answer: { status: 200 } },
    { name: 'body null', answer: { status: 200, body: null } },
    { name: 'body a number', answer: { status: 200, body: 7 } },
    { name: 'a cut-off JSON text', answer: { status: 200, body: '{"records":[{"recordName":"a"' } },
    { name: 'a BOM before the JSON', answer: { status: 200, body: '\ufeff{"records":[]}' } },
  ];
  for (const c of ckAnswers) {
    test(`ck_request answering ${c.name}`, async (t) => {
      const app = await s.open(t, { goto: false });
      app.handlers.ck_request = () => c.answer;
      await app.load();
      await app.waitFor(async () => {
        const v = await app.view();
        return v.error !== null || v.list;
      }, 'an outcome');
      await app.idle();
      const v = await app.view();
      assert.ok(v.list || v.error.startsWith('iCloudに接続できませんでした。'), JSON.stringify(v));
    });
  }

  const queryAnswers = [
    { name: 'records not a list', body: { records: 'x', continuationMarker: 5 } },
    { name: 'records an object', body: { records: { a: 1 } } },
    {
      name: 'odd records',
      body: {
        records: [null, 5, 'x', [], { fields: null }, { fields: { CD_title: null } }, { fields: { CD_title: { value: 5 } } },
          { recordName: 'n', created: { timestamp: '12' } }, { recordName: 'm', created: null, fields: { CD_title: { value: 'ok' } } }],
        continuationMarker: {},
      },
    },
  ];
  for (const c of queryAnswers) {
    test(`records/query answering ${c.name}`, async (t) => {
      const app = await s.open(t, { goto: false });
      app.ck.query = () => json(200, c.body);
      await app.load();
      await app.waitForCalls('set_overlay', 1);
      await app.idle();
      const v = await app.view();
      assert.equal(v.list, true);
      assert.equal(app.ckLog.filter((r) => r.operation === 'records/query').length, 1);
      for (const row of v.rows) assert.ok(row.title === '無題のタスク' || row.title === 'ok');
    });
  }

  test('refused or odd answers of set_badge, set_overlay, sign_in and the clicks still work', async (t) => {
    const app = await s.open(t, { goto: false, records: [record('a', 'A', 1)] });
    app.handlers.set_badge = () => refuse('no badge');
    app.handlers.set_overlay = () => refuse('no overlay');
    app.handlers.sign_in = () => null;
    await app.load();
    await app.waitForCalls('set_overlay', 1);
    await app.page.click('#refresh-button');
    await app.waitForCalls('set_overlay', 2);
    app.ck.current = () => json(421, { redirectURL: 'https://sign.in/' });
    await app.page.click('#refresh-button');
    await app.waitForCalls('set_overlay', 3);
    await app.page.click('#signin-button');
    await app.waitFor(async () => (await app.view()).status.startsWith('サインインできませんでした: '), 'the status line');
    assert.equal(await app.page.evaluate(() => localStorage.getItem('ckWebAuthToken')), null);
    await app.idle();
  });
});

test('without the global script interface the main script stops at its first statement', async (t) => {
  const app = await s.open(t, { bridge: false, allowPageErrors: true });
  await app.waitFor(async () => app.pageErrors.length > 0, 'the page error');
  assert.match(String(app.pageErrors[0]), /__BRIMVALE__|undefined/);
  const v = await app.view();
  assert.equal(v.signin, false);
  assert.equal(v.list, false);
  assert.equal(v.error, null);
  assert.equal(v.quitButton, false);
});
