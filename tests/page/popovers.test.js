'use strict';
// the version pop-over and the quit button with its pop-over.

const assert = require('node:assert/strict');
const { describe, test, suite, record, refuse, deferred, LINUX_UA, MAC_UA, WINDOWS_UA } = require('./harness');

const s = suite();
const VERSION_TEXT = 'Brimvale\nバージョン 1.0.0\nビルド 2026/07/26 20:39';

async function openReady(t, options) {
  const app = await s.open(t, options);
  await app.waitForCalls('set_overlay', 1);
  await app.idle();
  return app;
}
const versionShown = (app) => app.waitFor(async () => (await app.view()).version !== null, 'the version pop-over');

describe('version pop-over', () => {
  test('ⓘ asks the version, then build_epoch, and shows the three lines once both answered', async (t) => {
    const app = await openReady(t);
    await app.mark();
    const version = deferred();
    const epoch = deferred();
    app.handlers['plugin:app|version'] = () => version.promise;
    app.handlers.build_epoch = () => epoch.promise;
    await app.page.click('#version-button');
    await app.waitForCalls('plugin:app|version', 1);
    assert.deepEqual((await app.calls()).map((c) => c.cmd), ['plugin:app|version']);
    assert.equal((await app.view()).version, null);
    version.resolve('1.0.0');
    await app.waitForCalls('build_epoch', 1);
    assert.equal((await app.calls('build_epoch'))[0].json, '{}');
    assert.equal((await app.view()).version, null);
    epoch.resolve(1785065988);
    await versionShown(app);
    assert.equal((await app.view()).version, VERSION_TEXT);
    // The line feeds break lines (white-space: pre-line).
    const lines = await app.page.evaluate(() => document.getElementById('version-popover').innerText.split('\n'));
    assert.deepEqual(lines, ['Brimvale', 'バージョン 1.0.0', 'ビルド 2026/07/26 20:39']);
    // A second click hides it without asking again.
    await app.page.click('#version-button');
    assert.equal((await app.view()).version, null);
    assert.equal((await app.calls('build_epoch')).length, 1);
  });

  const zones = [
    { zone: 'Asia/Tokyo', text: '2026/07/26 20:39' },
    { zone: 'UTC', text: '2026/07/26 11:39' },
    { zone: 'Pacific/Auckland', text: '2026/07/26 23:39' },
  ];
  for (const z of zones) {
    test(`the build time 1785065988 in ${z.zone} reads ${z.text}`, async (t) => {
      const app = await openReady(t, { contextOptions: { timezoneId: z.zone } });
      await app.page.click('#version-button');
      await versionShown(app);
      assert.equal((await app.view()).version, `Brimvale\nバージョン 1.0.0\nビルド ${z.text}`);
    });
  }

  const failures = [
    { name: 'version query refused', version: () => refuse('Command plugin:app|version not allowed by ACL'), epoch: () => 1785065988, text: 'Brimvale\nバージョン ?\nビルド 2026/07/26 20:39' },
    { name: 'build_epoch refused', version: () => '1.0.0', epoch: () => refuse('Command build_epoch not found'), text: 'Brimvale\nバージョン 1.0.0\nビルド 不明' },
    { name: 'build_epoch 0', version: () => '1.0.0', epoch: () => 0, text: 'Brimvale\nバージョン 1.0.0\nビルド 不明' },
    { name: 'both refused', version: () => refuse('no'), epoch: () => refuse('no'), text: 'Brimvale\nバージョン ?\nビルド 不明' },
    { name: 'build_epoch not a number', version: () => '1.0.0', epoch: () => 'soon', text: 'Brimvale\nバージョン 1.0.0\nビルド 不明' },
    { name: 'build_epoch null', version: () => '1.0.0', epoch: () => null, text: 'Brimvale\nバージョン 1.0.0\nビルド 不明' },
    { name: 'build_epoch out of range', version: () => '1.0.0', epoch: () => 1e300, text: 'Brimvale\nバージョン 1.0.0\nビルド 不明' },
    { name: 'a version holding markup', version: () => '<b onclick=x>2</b>', epoch: () => 0, text: 'Brimvale\nバージョン <b onclick=x>2</b>\nビルド 不明' },
  ];
  for (const f of failures) {
    test(`${f.name}`, async (t) => {
      const app = await openReady(t);
      app.handlers['plugin:app|version'] = f.version;
      app.handlers.build_epoch = f.epoch;
      await app.page.click('#version-button');
      await versionShown(app);
      assert.equal((await app.view()).version, f.text);
      assert.equal(await app.page.evaluate(() => document.querySelectorAll('#version-popover *').length), 0);
    });
  }

  test('the version query is looked up on the interface at each opening', async (t) => {
    const app = await openReady(t);
    await app.page.evaluate(() => {
      window.__BRIMVALE__.app.getVersion = () => Promise.resolve('9.9.9');
    });
    await app.page.click('#version-button');
    await versionShown(app);
    assert.equal((await app.view()).version, 'Brimvale\nバージョン 9.9.9\nビルド 2026/07/26 20:39');
    await app.page.click('#version-button');
    await app.page.evaluate(() => {
      delete window.__BRIMVALE__.app;
    });
    await app.page.click('#version-button');
    await versionShown(app);
    assert.equal((await app.view()).version, 'Brimvale\nバージョン ?\nビルド 2026/07/26 20:39');
  });

  test('a click inside keeps it open; a click elsewhere (⟳ included) closes it', async (t) => {
    const app = await openReady(t, { records: [record('a', 'A', 1)] });
    await app.page.click('#version-button');
    await versionShown(app);
    await app.page.click('#version-popover');
    assert.notEqual((await app.view()).version, null);
    await app.page.click('.task-title');
    assert.equal((await app.view()).version, null);
    await app.page.click('#version-button');
    await versionShown(app);
    await app.page.click('#refresh-button');
    assert.equal((await app.view()).version, null);
    await app.page.click('#version-button');
    await versionShown(app);
    await app.page.mouse.click(200, 600);
    assert.equal((await app.view()).version, null);
  });
});

describe('quit button', () => {
  const agents = [
    { name: 'a Linux user agent', ua: LINUX_UA, shown: true },
    { name: 'a Windows user agent', ua: WINDOWS_UA, shown: true },
    { name: 'a macOS user agent', ua: MAC_UA, shown: false },
    { name: 'the default headless Chromium user agent (X11; Linux)', ua: undefined, shown: true },
  ];
  for (const a of agents) {
    test(`${a.name}: ⏻ ${a.shown ? 'shown' : 'hidden'}`, async (t) => {
      const app = await openReady(t, { contextOptions: a.ua ? { userAgent: a.ua } : {} });
      assert.equal((await app.view()).quitButton, a.shown);
      if (!a.shown) {
        assert.equal(await app.page.locator('#quit-button').isVisible(), false);
        await app.page.click('#version-button');
        await versionShown(app);
        assert.equal((await app.view()).quit, false);
      }
    });
  }

  test('⏻ twice opens and closes; キャンセル closes; a click inside stays open', async (t) => {
    const app = await openReady(t, { contextOptions: { userAgent: LINUX_UA } });
    await app.page.click('#quit-button');
    assert.equal((await app.view()).quit, true);
    await app.page.click('#quit-button');
    assert.equal((await app.view()).quit, false);
    await app.page.click('#quit-button');
    await app.page.click('#quit-popover p');
    assert.equal((await app.view()).quit, true);
    await app.page.click('#quit-cancel');
    assert.equal((await app.view()).quit, false);
    await app.page.click('#quit-button');
    await app.page.mouse.click(100, 500);
    assert.equal((await app.view()).quit, false);
    await app.page.click('#quit-button');
    await app.page.click('#refresh-button');
    assert.equal((await app.view()).quit, false);
    assert.deepEqual(await app.calls('quit_app'), []);
  });

  test('⏻ while the version pop-over is open closes it and opens the quit pop-over', async (t) => {
    const app = await openReady(t);
    await app.page.click('#version-button');
    await versionShown(app);
    await app.page.click('#quit-button');
    const v = await app.view();
    assert.equal(v.version, null);
    assert.equal(v.quit, true);
  });

  test('ⓘ while the quit pop-over is open closes it and opens the version pop-over after the answers', async (t) => {
    const app = await openReady(t);
    const version = deferred();
    app.handlers['plugin:app|version'] = () => version.promise;
    await app.page.click('#quit-button');
    await app.page.click('#version-button');
    let v = await app.view();
    assert.equal(v.quit, false);
    assert.equal(v.version, null);
    version.resolve('1.0.0');
    await versionShown(app);
    v = await app.view();
    assert.equal(v.version, VERSION_TEXT);
    assert.equal(v.quit, false);
  });

  test('a click elsewhere, even ⏻, while an opening waits does not stop the version pop-over', async (t) => {
    const app = await openReady(t);
    const epoch = deferred();
    app.handlers.build_epoch = () => epoch.promise;
    await app.page.click('#version-button');
    await app.waitForCalls('build_epoch', 1);
    await app.page.click('#quit-button');
    await app.page.mouse.click(100, 500);
    await app.page.click('#quit-button');
    assert.equal((await app.view()).quit, true);
    epoch.resolve(1785065988);
    await versionShown(app);
    const v = await app.view();
    assert.equal(v.version, VERSION_TEXT);
    assert.equal(v.quit, true);
  });

  test('終了する sends quit_app with {} and the pop-over stays open', async (t) => {
    const app = await openReady(t);
    await app.page.click('#quit-button');
    await app.page.click('#quit-confirm');
    await app.waitForCalls('quit_app', 1);
    assert.deepEqual((await app.calls('quit_app')).map((c) => c.json), ['{}']);
    assert.equal((await app.view()).quit, true);
    app.handlers.quit_app = () => refuse('cannot quit');
    await app.page.click('#quit-confirm');
    await app.waitForCalls('quit_app', 2);
    await app.idle();
    assert.equal((await app.view()).quit, true);
  });
});
