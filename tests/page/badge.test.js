'use strict';
// updateBadge and updateWindowsOverlay (set_badge, set_overlay, the 32 × 32 image).

const assert = require('node:assert/strict');
const { describe, test, suite, record, deferred, pixel, refuse } = require('./harness');

const s = suite();
const CLEAR = '{"rgba":[],"width":0,"height":0,"clear":true}';

// Opens a page whose first refresh has ended with no task, and forgets what it sent so far.
async function openQuiet(t, options) {
  const app = await s.open(t, options);
  await app.waitForCalls('set_overlay', 1);
  await app.idle();
  await app.mark();
  return app;
}

describe('no count', () => {
  const values = [
    { name: 'null', expr: 'null' },
    { name: 'undefined', expr: 'undefined' },
    { name: '0', expr: '0' },
    { name: '-1', expr: '-1' },
    { name: '-250', expr: '-250' },
    { name: 'NaN', expr: 'NaN' },
    { name: 'the text "5"', expr: '"5"' },
  ];
  for (const v of values) {
    test(`${v.name} → set_badge 0, set_overlay clearing, no canvas drawn`, async (t) => {
      const app = await openQuiet(t);
      const returned = await app.page.evaluate(`updateBadge(${v.expr}) === undefined`);
      assert.equal(returned, true);
      const calls = await app.calls();
      assert.deepEqual(calls.map((c) => [c.cmd, c.json]), [['set_badge', '{"count":0}'], ['set_overlay', CLEAR]]);
      assert.deepEqual(await app.spy('canvas'), []);
      assert.deepEqual(await app.spy('fillText'), []);
      await app.idle();
    });
  }
});

describe('a positive count', () => {
  const cases = [
    ...[1, 5, 9].map((n) => ({ n, label: String(n), font: 'bold 16px sans-serif' })),
    ...[10, 42, 99].map((n) => ({ n, label: String(n), font: 'bold 16px sans-serif' })),
    ...[100, 250, 100000].map((n) => ({ n, label: '99+', font: 'bold 12px sans-serif' })),
  ];
  for (const c of cases) {
    test(`${c.n} → label "${c.label}" in ${c.font}, 4,096 values`, async (t) => {
      const app = await openQuiet(t);
      await app.page.evaluate((n) => updateBadge(n), c.n);
      const calls = await app.calls();
      assert.deepEqual(calls.map((x) => x.cmd), ['set_badge', 'set_overlay']);
      assert.equal(calls[0].json, `{"count":${c.n}}`);
      const overlay = calls[1];
      assert.deepEqual(Object.keys(overlay.args), ['rgba', 'width', 'height', 'clear']);
      assert.equal(overlay.args.width, 32);
      assert.equal(overlay.args.height, 32);
      assert.equal(overlay.args.clear, false);
      const rgba = overlay.args.rgba;
      assert.equal(rgba.length, 4096);
      assert.ok(rgba.every((x) => Number.isInteger(x) && x >= 0 && x <= 255));
      assert.ok(overlay.json.startsWith('{"rgba":[0,0,0,0,'));
      assert.ok(overlay.json.endsWith('0,0,0,0],"width":32,"height":32,"clear":false}'));

      // The drawing: a detached 32 × 32 canvas, the red disc, the white label.
      assert.deepEqual(await app.spy('canvas'), [{ type: '2d', width: 32, height: 32, attached: false }]);
      const arcs = await app.spy('arcs');
      assert.equal(arcs.length, 1);
      assert.deepEqual(arcs[0].args.slice(0, 4), [16, 16, 16, 0]);
      assert.ok(Math.abs(arcs[0].args[4] - 2 * Math.PI) < 1e-12);
      assert.equal(arcs[0].fillStyle, '#e0392b');
      assert.deepEqual(await app.spy('fillText'), [
        { text: c.label, x: 16, y: 17, font: c.font, textAlign: 'center', textBaseline: 'middle', fillStyle: '#ffffff' },
      ]);

      // The pixels: transparent corners, the red of the disc away from the label, some white.
      for (const [x, y] of [[0, 0], [31, 0], [0, 31], [31, 31]]) assert.deepEqual(pixel(rgba, x, y), [0, 0, 0, 0], `corner ${x},${y}`);
      for (const [x, y] of [[16, 2], [16, 29], [3, 16], [29, 16]]) assert.deepEqual(pixel(rgba, x, y), [224, 57, 43, 255], `red at ${x},${y}`);
      let white = 0;
      for (let y = 8; y < 26; y++) {
        for (let x = 4; x < 28; x++) {
          const [r, g, b, a] = pixel(rgba, x, y);
          if (r > 230 && g > 230 && b > 230 && a === 255) white++;
        }
      }
      assert.ok(white >= 4, `the label is drawn in white (${white} white pixels)`);
      await app.idle();
    });
  }

  test('the centre of the disc is red where no label covers it, and labels differ', async (t) => {
    const app = await openQuiet(t);
    await app.page.evaluate(() => {
      updateBadge(1);
      updateBadge(7);
      updateBadge(7);
    });
    const overlays = (await app.calls('set_overlay')).map((c) => c.args.rgba);
    assert.equal(overlays.length, 3, 'nothing is cached: every call sends the image');
    assert.notDeepEqual(overlays[0], overlays[1]);
    assert.deepEqual(overlays[1], overlays[2]);
    // Near the centre, left of the narrow digit "1", the disc is red.
    assert.deepEqual(pixel(overlays[0], 10, 16), [224, 57, 43, 255]);
    await app.idle();
  });

  test('updateBadge waits for no answer and drops refusals', async (t) => {
    const app = await openQuiet(t);
    const gate = deferred();
    app.handlers.set_badge = () => gate.promise;
    app.handlers.set_overlay = () => refuse('overlay refused');
    const result = await app.page.evaluate(() => String(updateBadge(3)));
    assert.equal(result, 'undefined');
    assert.deepEqual((await app.calls()).map((c) => c.cmd), ['set_badge', 'set_overlay']);
    gate.resolve(refuse('badge refused'));
    await app.idle();
  });

  test('a refresh with three tasks sends count 3 and a drawn overlay', async (t) => {
    const app = await s.open(t, { records: [record('a', 'A', 1), record('b', 'B', 2), record('c', 'C', 3)] });
    await app.waitForCalls('set_overlay', 1);
    const calls = await app.calls();
    const badge = calls.filter((c) => c.cmd === 'set_badge' || c.cmd === 'set_overlay');
    assert.deepEqual(badge.map((c) => c.cmd), ['set_badge', 'set_overlay']);
    assert.equal(badge[0].json, '{"count":3}');
    assert.equal(badge[1].args.rgba.length, 4096);
    assert.deepEqual((await app.spy('fillText')).map((f) => f.text), ['3']);
  });
});
