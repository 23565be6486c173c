'use strict';
// the document's element tree and head, and the style sheet's rules as rendered.

const assert = require('node:assert/strict');
const { describe, test, suite, record, refuse } = require('./harness');

const s = suite();

// [tag, id, classes, title, ...children]; a child is a text or another element.
const E = (tag, id, cls, title, ...children) => [tag, id, cls, title, ...children];
const BODY = E('body', '', '', '',
  E('header', '', 'titlebar', '',
    E('span', '', 'app-name', '', 'Brimvale'),
    E('span', 'task-count', 'task-count', ''),
    E('button', 'version-button', 'icon-button', 'バージョン情報', 'ⓘ'),
    E('button', 'refresh-button', 'icon-button', '更新', '⟳'),
    E('button', 'quit-button', 'icon-button quit-button hidden', 'Brimvaleを終了', '⏻')),
  E('div', 'version-popover', 'version-popover hidden', ''),
  E('div', 'quit-popover', 'quit-popover hidden', '',
    E('p', '', '', '', 'Brimvaleを終了しますか?', E('br', '', '', ''), '終了するとバッジは更新されなくなります。'),
    E('div', '', 'quit-actions', '',
      E('button', 'quit-cancel', 'text-button', '', 'キャンセル'),
      E('button', 'quit-confirm', 'text-button danger', '', '終了する'))),
  E('main', '', '', '',
    E('section', 'signin-view', 'signin hidden', '',
      E('p', '', '', '', 'iCloudのタスクを表示するには、Apple IDでサインインしてください。'),
      E('p', '', 'note', '', 'ブラウザが開きます。サインイン後、このウィンドウに戻ってください。'),
      E('button', 'signin-button', 'primary-button', '', 'Apple IDでサインイン'),
      E('p', 'signin-status', 'status', '')),
    E('section', 'list-view', 'hidden', '',
      E('ul', 'task-list', 'task-list', ''),
      E('p', 'empty-message', 'empty hidden', '', 'タスクはありません。', E('br', '', '', ''),
        E('span', '', 'note', '', 'iPhoneまたはApple Watchから追加すると、ここに表示されます。'))),
    E('p', 'error-message', 'error hidden', '')),
  E('script', '', '', ''),
  E('script', '', '', ''));

function serialize(node) {
  const walk = (el) => [
    el.tagName.toLowerCase(), el.id, el.className, el.title,
    ...[...el.childNodes]
      .filter((n) => n.nodeType === 1 || (n.nodeType === 3 && n.data.trim() !== ''))
      .map((n) => (n.nodeType === 1 ? walk(n) : n.data)),
  ];
  return walk(node);
}

describe('document', () => {
  test('the body holds exactly the documented element tree before any script runs', async (t) => {
    // Without the interface the main script stops at once, so the tree is as parsed.
    const app = await s.open(t, { bridge: false, allowPageErrors: true });
    const body = await app.page.evaluate(`(${serialize})(document.body)`);
    assert.deepEqual(body, BODY);
  });

  test('doctype, language, head in order, the two ordinary scripts last', async (t) => {
    const app = await s.open(t);
    await app.waitForCalls('set_overlay', 1);
    const head = await app.page.evaluate(() => ({
      doctype: document.doctype && document.doctype.name,
      mode: document.compatMode,
      lang: document.documentElement.lang,
      charset: document.characterSet,
      head: [...document.head.children].map((el) => el.outerHTML),
      scripts: [...document.querySelectorAll('script')].map((el) => ({
        src: el.getAttribute('src'), type: el.type, defer: el.defer, async: el.async, parent: el.parentElement.tagName,
        last: el === document.body.lastElementChild || el.nextElementSibling === document.body.lastElementChild,
      })),
      title: document.title,
      taskCountText: document.getElementById('task-count').textContent,
    }));
    assert.equal(head.doctype, 'html');
    assert.equal(head.mode, 'CSS1Compat');
    assert.equal(head.lang, 'ja');
    assert.equal(head.charset, 'UTF-8');
    assert.deepEqual(head.head, [
      '<meta charset="utf-8">',
      '<meta name="viewport" content="width=device-width, initial-scale=1">',
      '<title>Brimvale</title>',
      '<link rel="stylesheet" href="style.css">',
    ]);
    assert.deepEqual(head.scripts, [
      { src: 'config.js', type: '', defer: false, async: false, parent: 'BODY', last: true },
      { src: 'main.js', type: '', defer: false, async: false, parent: 'BODY', last: true },
    ]);
    assert.equal(head.title, 'Brimvale');
  });

  test('until the first refresh has an outcome only the header shows', async (t) => {
    const app = await s.open(t, { goto: false });
    app.ck.current = () => new Promise(() => {});
    await app.load();
    await app.waitForCalls('ck_request', 1);
    const visible = await app.page.evaluate(() => [...document.querySelectorAll('body *')]
      .filter((el) => el.checkVisibility() && el.tagName !== 'SCRIPT' && !el.closest('header')).map((el) => el.tagName));
    assert.deepEqual(visible, ['MAIN']);
    const v = await app.view();
    assert.equal(v.signin || v.list || v.error !== null, false);
  });
});

describe('style sheet', () => {
  const style = (app, selector, props, pseudo) => app.page.evaluate(([sel, ps, pse]) => {
    const cs = getComputedStyle(document.querySelector(sel), pse || null);
    return Object.fromEntries(ps.map((p) => [p, cs.getPropertyValue(p)]));
  }, [selector, props, pseudo]);

  const schemes = [
    {
      scheme: 'light',
      bg: 'rgb(245, 247, 246)', text: 'rgb(28, 28, 30)', card: 'rgb(255, 255, 255)', muted: 'rgb(110, 110, 115)',
      border: 'rgba(0, 0, 0, 0.08)', soft: 'rgba(23, 102, 77, 0.12)',
    },
    {
      scheme: 'dark',
      bg: 'rgb(22, 26, 24)', text: 'rgb(242, 242, 242)', card: 'rgb(35, 40, 38)', muted: 'rgb(154, 159, 160)',
      border: 'rgba(255, 255, 255, 0.1)', soft: 'rgba(64, 160, 128, 0.16)',
    },
  ];
  for (const c of schemes) {
    test(`${c.scheme} colour scheme`, async (t) => {
      const app = await s.open(t, { contextOptions: { colorScheme: c.scheme }, records: [record('a', 'A', 1)] });
      await app.waitForCalls('set_overlay', 1);
      assert.deepEqual(await style(app, 'body', ['background-color', 'color']), { 'background-color': c.bg, color: c.text });
      assert.deepEqual(await style(app, '.app-name', ['color', 'font-weight']), { color: 'rgb(23, 102, 77)', 'font-weight': '700' });
      assert.deepEqual(await style(app, '.task-row', ['background-color', 'border-top-color']), { 'background-color': c.card, 'border-top-color': c.border });
      assert.deepEqual(await style(app, '.task-count', ['color']), { color: c.muted });
      assert.deepEqual(await style(app, '.titlebar', ['border-bottom-color', 'border-bottom-width']), { 'border-bottom-color': c.border, 'border-bottom-width': '1px' });
      assert.deepEqual(await style(app, '.primary-button', ['background-color']), { 'background-color': 'rgb(23, 102, 77)' });
      await app.page.hover('#refresh-button');
      assert.deepEqual(await style(app, '#refresh-button', ['background-color', 'color']), { 'background-color': c.soft, color: 'rgb(23, 102, 77)' });
    });
  }

  test('the body is a non-scrolling column; only main scrolls; the header stays', async (t) => {
    const records = Array.from({ length: 60 }, (_, i) => record(`r${i}`, `Task ${i}`, i));
    const app = await s.open(t, { records });
    await app.waitForCalls('set_overlay', 1);
    assert.deepEqual(await style(app, 'body', ['display', 'flex-direction', 'overflow', 'height', 'font-size', 'font-family']), {
      display: 'flex', 'flex-direction': 'column', overflow: 'hidden', height: '640px', 'font-size': '14px',
      'font-family': '-apple-system, "Segoe UI", "Hiragino Sans", "Yu Gothic UI", sans-serif',
    });
    assert.deepEqual(await style(app, 'main', ['overflow-y', 'padding-top', 'padding-left']), { 'overflow-y': 'auto', 'padding-top': '12px', 'padding-left': '16px' });
    const scroll = await app.page.evaluate(() => {
      const main = document.querySelector('main');
      main.scrollTop = 400;
      return {
        main: main.scrollTop,
        page: document.scrollingElement.scrollTop,
        header: document.querySelector('header').getBoundingClientRect().top,
      };
    });
    assert.equal(scroll.main, 400);
    assert.equal(scroll.page, 0);
    assert.equal(scroll.header, 0);
  });

  test('pop-overs are fixed 44px from the top and 12px from the right, above the list', async (t) => {
    const app = await s.open(t, { records: [record('a', 'A', 1)] });
    await app.waitForCalls('set_overlay', 1);
    await app.page.click('#version-button');
    await app.waitFor(async () => (await app.view()).version !== null, 'the version pop-over');
    const props = ['position', 'top', 'right', 'z-index', 'white-space', 'box-shadow', 'border-top-left-radius', 'font-size'];
    assert.deepEqual(await style(app, '#version-popover', props), {
      position: 'fixed', top: '44px', right: '12px', 'z-index': '10', 'white-space': 'pre-line',
      'box-shadow': 'rgba(0, 0, 0, 0.15) 0px 6px 20px 0px', 'border-top-left-radius': '10px', 'font-size': '12px',
    });
    const box = await app.page.evaluate(() => document.getElementById('version-popover').getBoundingClientRect().toJSON());
    assert.equal(box.top, 44);
    assert.equal(box.right, 420 - 12);
    await app.page.click('#quit-button');
    assert.deepEqual(await style(app, '#quit-popover', ['position', 'top', 'right', 'width', 'z-index']), {
      position: 'fixed', top: '44px', right: '12px', width: '240px', 'z-index': '10',
    });
    assert.deepEqual(await style(app, '.quit-actions', ['display', 'justify-content', 'margin-top', 'column-gap']), {
      display: 'flex', 'justify-content': 'flex-end', 'margin-top': '12px', 'column-gap': '8px',
    });
  });

  test('hover rules in their order: the quit button turns red, the confirm button stays red', async (t) => {
    const app = await s.open(t);
    await app.waitForCalls('set_overlay', 1);
    await app.page.hover('#quit-button');
    assert.deepEqual(await style(app, '#quit-button', ['background-color', 'color']), { 'background-color': 'rgba(192, 57, 43, 0.12)', color: 'rgb(192, 57, 43)' });
    await app.page.click('#quit-button');
    await app.page.hover('#quit-confirm');
    assert.deepEqual(await style(app, '#quit-confirm', ['background-color', 'color', 'opacity', 'border-top-color']), {
      'background-color': 'rgb(192, 57, 43)', color: 'rgb(255, 255, 255)', opacity: '0.9', 'border-top-color': 'rgba(0, 0, 0, 0)',
    });
    await app.page.hover('#quit-cancel');
    assert.deepEqual(await style(app, '#quit-cancel', ['background-color', 'color']), { 'background-color': 'rgba(23, 102, 77, 0.12)', color: 'rgb(28, 28, 30)' });
  });

  test('the copy mark stays green on hover; .hidden beats the flex of .signin', async (t) => {
    const app = await s.open(t, { records: [record('a', 'A', 1)] });
    await app.waitForCalls('set_overlay', 1);
    assert.equal((await style(app, '#signin-view', ['display'])).display, 'none');
    await app.clickRow(0, 'copy');
    await app.waitFor(async () => (await app.view()).rows[0].copyClass === 'copied', 'the check mark');
    await app.page.hover('.task-row button.copied');
    assert.deepEqual(await style(app, '.task-row button.copied', ['color', 'background-color']), { color: 'rgb(46, 158, 99)', 'background-color': 'rgba(23, 102, 77, 0.12)' });
    await app.page.evaluate(() => document.getElementById('signin-view').classList.remove('hidden'));
    assert.deepEqual(await style(app, '#signin-view', ['display', 'flex-direction', 'align-items', 'padding-top', 'row-gap']), {
      display: 'flex', 'flex-direction': 'column', 'align-items': 'flex-start', 'padding-top': '24px', 'row-gap': '12px',
    });
  });

  test('a long title without spaces wraps inside its row; header text cannot be selected, titles can', async (t) => {
    const app = await s.open(t, { records: [record('a', 'x'.repeat(400), 1)] });
    await app.waitForCalls('set_overlay', 1);
    const m = await app.page.evaluate(() => ({
      row: document.querySelector('.task-row').getBoundingClientRect().width,
      title: document.querySelector('.task-title').getBoundingClientRect().height,
      docWidth: document.documentElement.scrollWidth,
    }));
    assert.ok(m.row <= 420 - 32, `row width ${m.row}`);
    assert.ok(m.title > 40, `the title wraps (${m.title}px high)`);
    assert.equal(m.docWidth, 420);
    assert.equal((await style(app, '.titlebar', ['user-select']))['user-select'], 'none');
    assert.equal((await style(app, '.task-title', ['user-select']))['user-select'], 'auto');
    assert.deepEqual(await style(app, '.task-list', ['list-style-type', 'display', 'row-gap', 'padding-left', 'margin-top']), {
      'list-style-type': 'none', display: 'flex', 'row-gap': '6px', 'padding-left': '0px', 'margin-top': '0px',
    });
    assert.equal((await style(app, 'p', ['margin-top']))['margin-top'], '0px');
  });

  // A failure text that carries a request's address of 300 characters, without a space in it.
  const longAddress = (() => {
    const head = 'http://127.0.0.1:8451/database/1/';
    const tail = '/development/private/users/current';
    return head + 'iCloud.com.vesk.Brimvale.'.padEnd(300 - head.length - tail.length, 'x') + tail;
  })();
  const REDIRECT = 'https://idmsa.apple.com/appleauth/auth/signin?widgetKey=abc';
  // Each case brings up one line of the page whose text holds the address.
  const failure = `error sending request for url (${longAddress})`;
  const wrapCases = [
    { name: 'the error line at load, with no view shown', records: [], failAt: 0 },
    { name: 'the error line under a list', records: [record('a', 'A', 1)], failAt: 1 },
    { name: 'the sign-in status line', records: [], signIn: true },
  ];
  for (const c of wrapCases) {
    test(`a text holding a long address wraps inside the main area: ${c.name}`, async (t) => {
      assert.equal(longAddress.length, 300);
      const app = await s.open(t, { goto: false, records: c.records });
      let id = 'error-message';
      let expected = `タスクを読み込めませんでした: ${failure}`;
      if (c.signIn) {
        app.ck.current = () => ({ status: 421, body: JSON.stringify({ redirectURL: REDIRECT }) });
        app.handlers.sign_in = () => refuse(failure);
        await app.load();
        await app.waitFor(async () => (await app.view()).signin, 'the sign-in view');
        await app.page.click('#signin-button');
        id = 'signin-status';
        expected = `サインインできませんでした: ${failure}`;
        await app.waitFor(async () => (await app.view()).status === expected, 'the sign-in failure status');
      } else {
        app.ck.current = (req) => (req.index >= c.failAt ? refuse(failure) : { status: 200, body: '{}' });
        await app.load();
        if (c.failAt > 0) {
          await app.waitForCalls('set_overlay', 1);
          await app.page.click('#refresh-button');
        }
        await app.waitFor(async () => (await app.view()).error !== null, 'the error line');
        assert.equal((await app.view()).error, expected);
      }
      const m = await app.page.evaluate((lineId) => {
        const main = document.querySelector('main');
        const box = main.getBoundingClientRect();
        const visible = {
          left: box.left + main.clientLeft,
          top: box.top + main.clientTop,
          right: box.left + main.clientLeft + main.clientWidth,
          bottom: box.top + main.clientTop + main.clientHeight,
        };
        const text = document.createRange();
        text.selectNodeContents(document.getElementById(lineId));
        const lines = [...text.getClientRects()].map((r) => r.toJSON());
        return {
          scrollWidth: main.scrollWidth, clientWidth: main.clientWidth, page: document.documentElement.scrollWidth, visible, lines,
        };
      }, id);
      assert.ok(m.scrollWidth <= m.clientWidth, `the main area scrolls sideways: ${m.scrollWidth} > ${m.clientWidth}`);
      assert.equal(m.page, 420, 'the window does not scroll sideways');
      assert.ok(new Set(m.lines.map((r) => Math.round(r.top))).size > 2, `the text wraps over several lines: ${JSON.stringify(m.lines)}`);
      const { visible: v } = m;
      for (const r of m.lines) {
        assert.ok(r.left >= v.left - 0.5 && r.right <= v.right + 0.5 && r.top >= v.top - 0.5 && r.bottom <= v.bottom + 0.5,
          `line ${JSON.stringify(r)} lies inside the visible main area ${JSON.stringify(v)}`);
      }
    });
  }
});
