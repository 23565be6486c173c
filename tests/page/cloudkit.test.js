'use strict';
// request URLs, request bodies, paging, failures, titles and sorting.

const assert = require('node:assert/strict');
const { describe, test, suite, json, record, refuse, TEST_VALUES } = require('./harness');

const s = suite();
const V = TEST_VALUES;
const BASE = `${V.BRIMVALE_CLOUDKIT_ENDPOINT}/database/1/${V.BRIMVALE_CK_CONTAINER}/${V.BRIMVALE_CK_ENVIRONMENT}/private/`;
const API = `ckAPIToken=${V.BRIMVALE_CK_API_TOKEN}`;
const ZONE = '{"zoneName":"com.apple.coredata.cloudkit.zone"}';
const QUERY_BODY = `{"zoneID":${ZONE},"query":{"recordType":"CD_TaskItem"},"desiredKeys":["CD_title"],"resultsLimit":200}`;
const queryBodyWith = (marker) => `${QUERY_BODY.slice(0, -1)},"continuationMarker":${JSON.stringify(marker)}}`;
const deleteBody = (name) => `{"zoneID":${ZONE},"operations":[{"operationType":"forceDelete","record":{"recordName":${JSON.stringify(name)}}}]}`;

describe('request URLs', () => {
  const cases = [
    { name: 'no stored token', token: null, query: API },
    { name: 'plain token', token: 'abcDEF123', query: `${API}&ckWebAuthToken=abcDEF123` },
    { name: 'token with + / = and space', token: 'a+b/c=d e', query: `${API}&ckWebAuthToken=a%2Bb%2Fc%3Dd+e` },
    { name: 'token with *-._ and other bytes', token: '*-._~!é%&', query: `${API}&ckWebAuthToken=*-._%7E%21%C3%A9%25%26` },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const app = await s.open(t, {
        storage: c.token === null ? null : { ckWebAuthToken: c.token },
        records: [record('r1', 'Milk', 10)],
      });
      await app.waitForCalls('set_overlay', 1);
      await app.page.locator('#task-list button[title="削除"]').click();
      await app.waitForCalls('set_overlay', 2);
      const requests = await app.calls('ck_request');
      assert.deepEqual(requests.map((r) => r.args.url), [
        `${BASE}users/current?${c.query}`,
        `${BASE}records/query?${c.query}`,
        `${BASE}records/modify?${c.query}`,
      ]);
    });
  }
});

describe('request bodies', () => {
  test('the three requests send exact compact JSON, keys in order', async (t) => {
    const app = await s.open(t, { goto: false, records: [record('r1', 'Milk', 10), record('r/2 "x"', 'Eggs', 20)] });
    app.pageSize = 1;
    await app.load();
    await app.waitForCalls('set_overlay', 1);
    await app.page.locator('#task-list button[title="削除"]').nth(1).click();
    await app.waitForCalls('set_overlay', 2);
    const texts = (await app.calls('ck_request')).map((r) => r.json);
    const url = (op) => `${BASE}${op}?${API}`;
    assert.deepEqual(texts, [
      JSON.stringify({ method: 'GET', url: url('users/current'), body: null }),
      JSON.stringify({ method: 'POST', url: url('records/query'), body: QUERY_BODY }),
      JSON.stringify({ method: 'POST', url: url('records/query'), body: queryBodyWith('m1') }),
      JSON.stringify({ method: 'POST', url: url('records/modify'), body: deleteBody('r/2 "x"') }),
    ]);
    // The argument objects themselves, written out, key order included.
    assert.equal(texts[0], `{"method":"GET","url":"${url('users/current')}","body":null}`);
    assert.equal(texts[1], `{"method":"POST","url":"${url('records/query')}","body":${JSON.stringify(QUERY_BODY)}}`);
  });
});

describe('listing', () => {
  test('one page without records: one request, empty list', async (t) => {
    const app = await s.open(t, { goto: false });
    app.ck.query = () => json(200, {});
    await app.load();
    await app.waitForCalls('set_overlay', 1);
    await app.idle();
    assert.equal(app.ckLog.filter((r) => r.operation === 'records/query').length, 1);
    const v = await app.view();
    assert.equal(v.list, true);
    assert.equal(v.empty, true);
    assert.equal(v.count, '');
    assert.deepEqual(v.rows, []);
    assert.deepEqual((await app.calls('set_badge')).map((c) => c.json), ['{"count":0}']);
  });

  test('three pages of 200, 200 and 5 records, each carrying the previous marker', async (t) => {
    const app = await s.open(t, { goto: false });
    const markers = ['page/2+=', 'page 3'];
    const pages = [200, 200, 5].map((n, p) =>
      Array.from({ length: n }, (_, i) => record(`p${p}-${i}`, `T${String(p * 1000 + i).padStart(5, '0')}`, p * 1000 + i)));
    app.ck.query = (req) => {
      const out = { records: pages[req.index] };
      if (req.index < 2) out.continuationMarker = markers[req.index];
      return json(200, out);
    };
    await app.load();
    await app.waitForCalls('set_overlay', 1);
    const queries = app.ckLog.filter((r) => r.operation === 'records/query');
    assert.equal(queries.length, 3);
    assert.equal(queries[0].bodyText, QUERY_BODY);
    assert.equal('continuationMarker' in queries[0].body, false);
    assert.equal(queries[1].bodyText, queryBodyWith('page/2+='));
    assert.equal(queries[2].bodyText, queryBodyWith('page 3'));
    const v = await app.view();
    assert.equal(v.rows.length, 405);
    assert.equal(v.count, '405件');
    assert.equal(v.rows[0].title, 'T00000');
    assert.equal(v.rows[404].title, 'T02004');
    assert.deepEqual((await app.calls('set_badge')).map((c) => c.json), ['{"count":405}']);
  });

  const markerEnds = [
    { name: 'missing', extra: {} },
    { name: 'null', extra: { continuationMarker: null } },
    { name: 'empty', extra: { continuationMarker: '' } },
  ];
  for (const m of markerEnds) {
    test(`a continuation marker that is ${m.name} ends the listing`, async (t) => {
      const app = await s.open(t, { goto: false });
      app.ck.query = () => json(200, { records: [record('a', 'A', 1)], ...m.extra });
      await app.load();
      await app.waitForCalls('set_overlay', 1);
      assert.equal(app.ckLog.filter((r) => r.operation === 'records/query').length, 1);
      assert.deepEqual(await app.titles(), ['A']);
    });
  }

  const zoneCases = [
    { name: 'first page, status 404', page: 0, status: 404 },
    { name: 'first page, status 200', page: 0, status: 200 },
    { name: 'third page, status 200', page: 2, status: 200 },
    { name: 'second page, status 400', page: 1, status: 400 },
  ];
  for (const c of zoneCases) {
    test(`ZONE_NOT_FOUND on the ${c.name} gives an empty list`, async (t) => {
      const app = await s.open(t, { goto: false });
      app.ck.query = (req) => {
        if (req.index === c.page) return json(c.status, { serverErrorCode: 'ZONE_NOT_FOUND', reason: 'zone not found' });
        return json(200, { records: [record(`r${req.index}`, `T${req.index}`, req.index)], continuationMarker: `m${req.index}` });
      };
      await app.load();
      await app.waitForCalls('set_overlay', 1);
      await app.idle();
      assert.equal(app.ckLog.filter((r) => r.operation === 'records/query').length, c.page + 1);
      const v = await app.view();
      assert.equal(v.error, null);
      assert.equal(v.list, true);
      assert.equal(v.empty, true);
      assert.deepEqual(v.rows, []);
      assert.deepEqual((await app.calls('set_badge')).map((x) => x.json), ['{"count":0}']);
    });
  }

  test('a 421 answer that carries ZONE_NOT_FOUND is treated as 421', async (t) => {
    const app = await s.open(t, { goto: false, storage: { ckWebAuthToken: 'tok' } });
    app.ck.current = (req) => (req.query.length === 2 ? json(200, {}) : json(421, { redirectURL: 'https://sign.in/x' }));
    app.ck.query = () => json(421, { serverErrorCode: 'ZONE_NOT_FOUND' });
    await app.load();
    await app.waitFor(async () => (await app.view()).signin, 'the sign-in view');
    assert.equal(await app.page.evaluate(() => localStorage.getItem('ckWebAuthToken')), null);
  });

  test('421 on a later page: token forgotten (variable and storage), sign-in view, no message', async (t) => {
    const app = await s.open(t, { goto: false, storage: { ckWebAuthToken: 'tok+/=' } });
    app.ck.current = (req) => (req.query.length === 2
      ? json(200, {})
      : json(421, { redirectURL: 'https://idmsa.apple.com/signin?x=1', serverErrorCode: 'AUTHENTICATION_REQUIRED' }));
    app.ck.query = (req) => (req.index === 0
      ? json(200, { records: [record('a', 'A', 1)], continuationMarker: 'm' })
      : json(421, { serverErrorCode: 'AUTHENTICATION_REQUIRED' }));
    await app.load();
    await app.waitFor(async () => (await app.view()).signin, 'the sign-in view');
    await app.idle();
    assert.equal(await app.page.evaluate(() => localStorage.getItem('ckWebAuthToken')), null);
    assert.equal(await app.page.evaluate(() => webAuthToken), '');
    const ops = app.ckLog.map((r) => [r.operation, r.query.map(([k]) => k).join(',')]);
    assert.deepEqual(ops, [
      ['users/current', 'ckAPIToken,ckWebAuthToken'],
      ['records/query', 'ckAPIToken,ckWebAuthToken'],
      ['records/query', 'ckAPIToken,ckWebAuthToken'],
      ['users/current', 'ckAPIToken'],
    ]);
    const v = await app.view();
    assert.equal(v.signin, true);
    assert.equal(v.list, false);
    assert.equal(v.error, null);
    assert.deepEqual((await app.calls('set_badge')).map((c) => c.json), ['{"count":0}']);
    assert.deepEqual((await app.calls('set_overlay')).map((c) => c.json), ['{"rgba":[],"width":0,"height":0,"clear":true}']);
  });

  const failures = [
    { name: '500 without a body', answer: { status: 500, body: '' }, text: 'query failed: 500' },
    { name: '400 with a code', answer: json(400, { serverErrorCode: 'BAD_REQUEST', reason: 'bad' }), text: 'query failed: BAD_REQUEST' },
    { name: '503 with an empty code', answer: json(503, { serverErrorCode: '' }), text: 'query failed: 503' },
    { name: '401 with an HTML page', answer: { status: 401, body: '<html><body>no</body></html>' }, text: 'query failed: 401' },
    { name: '404 with a non-text code', answer: json(404, { serverErrorCode: 7 }), text: 'query failed: 404' },
    { name: '201 with records', answer: json(201, { records: [record('x', 'X', 1)] }), text: 'query failed: 201' },
  ];
  for (const f of failures) {
    test(`query answered ${f.name} → "${f.text}"`, async (t) => {
      const app = await s.open(t, { goto: false });
      app.ck.query = () => f.answer;
      await app.load();
      await app.waitFor(async () => (await app.view()).error !== null, 'the error line');
      await app.idle();
      const v = await app.view();
      assert.equal(v.error, `タスクを読み込めませんでした: ${f.text}`);
      assert.equal(v.list, false);
      assert.equal(v.signin, false);
      assert.deepEqual(await app.calls('set_badge'), []);
      assert.deepEqual(await app.calls('set_overlay'), []);
    });
  }

  test('a failure on a later page drops the earlier pages and keeps the previous list', async (t) => {
    const app = await s.open(t, { records: [record('a', 'A', 1), record('b', 'B', 2)] });
    await app.waitForCalls('set_overlay', 1);
    assert.deepEqual(await app.titles(), ['A', 'B']);
    app.ck.query = (req) => (req.index === 1
      ? json(200, { records: [record('c', 'C', 3)], continuationMarker: 'next' })
      : json(500, { serverErrorCode: 'INTERNAL_ERROR' }));
    await app.page.click('#refresh-button');
    await app.waitFor(async () => (await app.view()).error !== null, 'the error line');
    await app.idle();
    const v = await app.view();
    assert.equal(v.error, 'タスクを読み込めませんでした: query failed: INTERNAL_ERROR');
    assert.deepEqual(v.rows.map((r) => r.title), ['A', 'B']);
    assert.equal(v.count, '2件');
    assert.equal((await app.calls('set_overlay')).length, 1);
  });

  test('a refused ck_request on the listing is shown after the prefix', async (t) => {
    const app = await s.open(t, { goto: false });
    app.ck.query = () => refuse('error sending request for url (http://127.0.0.1:8451/database/1/x/development/private/records/query)');
    await app.load();
    await app.waitFor(async () => (await app.view()).error !== null, 'the error line');
    assert.equal((await app.view()).error,
      'タスクを読み込めませんでした: error sending request for url (http://127.0.0.1:8451/database/1/x/development/private/records/query)');
  });
});

describe('task records', () => {
  const titleCases = [
    { name: 'missing fields', rec: { recordName: 'a', created: { timestamp: 1 } }, title: '無題のタスク' },
    { name: 'missing CD_title', rec: { recordName: 'a', fields: {}, created: { timestamp: 1 } }, title: '無題のタスク' },
    { name: 'missing value', rec: { recordName: 'a', fields: { CD_title: { type: 'STRING' } } }, title: '無題のタスク' },
    { name: 'empty', rec: record('a', '', 1), title: '無題のタスク' },
    { name: 'spaces only', rec: record('a', '   ', 1), title: '無題のタスク' },
    { name: 'a lone U+3000', rec: record('a', '\u3000', 1), title: '無題のタスク' },
    { name: 'tabs, line breaks and no-break spaces', rec: record('a', '\t\r\n\u00a0\ufeff', 1), title: '無題のタスク' },
    { name: 'spaces and line breaks around', rec: record('a', '  Buy milk \n', 1), title: 'Buy milk' },
    { name: 'U+3000 around', rec: record('a', '\u3000牛乳を買う\u3000', 1), title: '牛乳を買う' },
    { name: 'white space inside kept', rec: record('a', ' a  b\n\tc ', 1), title: 'a  b\n\tc' },
  ];
  for (const c of titleCases) {
    test(`title: ${c.name}`, async (t) => {
      const app = await s.open(t, { records: [c.rec] });
      await app.waitForCalls('set_overlay', 1);
      assert.deepEqual(await app.page.evaluate(() => tasks.map((x) => x.title)), [c.title]);
      assert.deepEqual(await app.titles(), [c.title]);
    });
  }

  test('task records keep recordName, title and createdAt (0 when missing)', async (t) => {
    const app = await s.open(t, { records: [record('r-1', 'One', 1700000000123), record('r-2', 'Two')] });
    await app.waitForCalls('set_overlay', 1);
    assert.deepEqual(await app.page.evaluate(() => tasks), [
      { recordName: 'r-2', title: 'Two', createdAt: 0 },
      { recordName: 'r-1', title: 'One', createdAt: 1700000000123 },
    ]);
  });

  test('sorted by timestamp, then by locale-aware title; missing timestamp first', async (t) => {
    const app = await s.open(t, {
      records: [
        record('1', 'late', 3000),
        record('2', 'b', 2000),
        record('3', 'B', 2000),
        record('4', 'ä', 2000),
        record('5', 'a', 2000),
        record('6', 'no time'),
        record('7', 'early', 1000),
        record('8', 'zero', 0),
      ],
    });
    await app.waitForCalls('set_overlay', 1);
    assert.deepEqual(await app.titles(), ['no time', 'zero', 'early', 'a', 'ä', 'b', 'B', 'late']);
  });

  test('equal timestamp and equal-comparing titles keep their order of arrival across pages', async (t) => {
    const nfc = '\u00e9t\u00e9';
    const nfd = 'e\u0301te\u0301';
    const app = await s.open(t, { goto: false, records: [record('x1', nfd, 5), record('x2', 'Z', 9), record('x3', nfc, 5), record('x4', nfd, 5)] });
    app.pageSize = 1;
    await app.load();
    await app.waitForCalls('set_overlay', 1);
    assert.equal(await app.page.evaluate(([a, b]) => a.localeCompare(b), [nfc, nfd]), 0);
    assert.deepEqual(await app.page.evaluate(() => tasks.map((x) => x.recordName)), ['x1', 'x3', 'x4', 'x2']);
    assert.equal(app.ckLog.filter((r) => r.operation === 'records/query').length, 4);
  });
});

describe('delete', () => {
  const failures = [
    { name: 'status 500 without body', answer: { status: 500, body: '' }, text: 'delete failed: 500' },
    { name: 'status 409 with a code', answer: json(409, { serverErrorCode: 'CONFLICT' }), text: 'delete failed: CONFLICT' },
    { name: 'status 421 (token kept)', answer: json(421, { redirectURL: 'https://x/' }), text: 'delete failed: 421' },
    { name: 'status 421 with a code', answer: json(421, { serverErrorCode: 'AUTHENTICATION_REQUIRED' }), text: 'delete failed: AUTHENTICATION_REQUIRED' },
    { name: 'a refused ck_request', answer: refuse('error sending request for url (http://127.0.0.1:8451/x/records/modify)'), text: 'error sending request for url (http://127.0.0.1:8451/x/records/modify)' },
  ];
  for (const f of failures) {
    test(`delete answered ${f.name}`, async (t) => {
      const app = await s.open(t, { storage: { ckWebAuthToken: 'tok' }, records: [record('a', 'A', 1), record('b', 'B', 2)] });
      await app.waitForCalls('set_overlay', 1);
      app.ck.modify = () => f.answer;
      await app.clickRow(1, 'delete');
      await app.waitFor(async () => (await app.view()).error !== null, 'the error line');
      await app.idle();
      const v = await app.view();
      assert.equal(v.error, `削除できませんでした: ${f.text}`);
      assert.deepEqual(v.rows.map((r) => [r.title, r.delDisabled]), [['A', false], ['B', false]]);
      assert.equal(await app.page.evaluate(() => localStorage.getItem('ckWebAuthToken')), 'tok');
      assert.equal(await app.page.evaluate(() => webAuthToken), 'tok');
      assert.equal((await app.calls('set_overlay')).length, 1);
    });
  }

  test('a 200 answer whose per-record result reports an error counts as done', async (t) => {
    const app = await s.open(t, { records: [record('a', 'A', 1), record('b', 'B', 2)] });
    await app.waitForCalls('set_overlay', 1);
    app.ck.modify = () => json(200, { records: [{ recordName: 'a', serverErrorCode: 'NOT_FOUND' }] });
    await app.clickRow(0, 'delete');
    await app.waitForCalls('set_overlay', 2);
    assert.deepEqual(await app.titles(), ['B']);
  });
});
