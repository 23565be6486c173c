'use strict';
// The web files as files: encoding, line ends, indentation, the build-time tokens and their
// substitution, the configuration script, and the shape of the main script.

const vm = require('node:vm');
const assert = require('node:assert/strict');
const {
  describe, test, readWebFile, buildSite, substitute, WEB_FILES, SHIPPED_VALUES, TEST_VALUES, TOKEN_PATTERN,
} = require('./harness');

describe('file format', () => {
  for (const name of WEB_FILES) {
    test(`${name}: UTF-8 without BOM, CRLF on every line, two-space indentation`, () => {
      const bytes = readWebFile(name);
      assert.ok(bytes.length > 0);
      assert.notDeepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf], 'no byte-order mark');
      const text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
      assert.ok(text.endsWith('\r\n'), 'the last line ends with CRLF');
      assert.equal(text.replace(/\r\n/g, '').search(/[\r\n]/), -1, 'no lone CR or LF');
      const lines = text.slice(0, -2).split('\r\n');
      lines.forEach((line, i) => {
        assert.ok(!line.includes('\t'), `${name}:${i + 1} has no tab`);
        const indent = /^ */.exec(line)[0].length;
        assert.equal(indent % 2, 0, `${name}:${i + 1} is indented by a multiple of two spaces`);
        assert.ok(!/[ \t]$/.test(line), `${name}:${i + 1} has no trailing white space`);
      });
    });
  }
});

describe('build-time tokens', () => {
  test('config.js holds the three text tokens in quotes and the interval token bare', () => {
    const text = readWebFile('config.js').toString('utf8');
    assert.deepEqual(text.match(TOKEN_PATTERN), [
      '@BRIMVALE_CK_CONTAINER@', '@BRIMVALE_CK_API_TOKEN@', '@BRIMVALE_CK_ENVIRONMENT@', '@BRIMVALE_POLL_INTERVAL_SECONDS@',
    ]);
    assert.ok(text.includes('"@BRIMVALE_CK_CONTAINER@"'));
    assert.ok(text.includes('"@BRIMVALE_CK_API_TOKEN@"'));
    assert.ok(text.includes('"@BRIMVALE_CK_ENVIRONMENT@"'));
    assert.match(text, /pollIntervalSeconds: @BRIMVALE_POLL_INTERVAL_SECONDS@\r\n/);
  });

  test('main.js holds the endpoint token once, as a text', () => {
    const text = readWebFile('main.js').toString('utf8');
    assert.deepEqual(text.match(TOKEN_PATTERN), ['@BRIMVALE_CLOUDKIT_ENDPOINT@']);
    assert.ok(text.includes('const CLOUDKIT_ENDPOINT = "@BRIMVALE_CLOUDKIT_ENDPOINT@";'));
  });

  test('index.html and style.css hold no token', () => {
    for (const name of ['index.html', 'style.css']) assert.equal(readWebFile(name).toString('utf8').match(TOKEN_PATTERN), null);
  });

  test('substitution is byte-exact and leaves the rest untouched', () => {
    for (const values of [SHIPPED_VALUES, TEST_VALUES]) {
      const site = buildSite(values);
      for (const name of WEB_FILES) {
        const original = readWebFile(name);
        const parts = original.toString('latin1').split(TOKEN_PATTERN);
        let pos = 0;
        const out = site[name].toString('latin1');
        for (const part of parts) {
          const at = out.indexOf(part, pos);
          assert.ok(at >= pos, `${name}: untouched text stays in place`);
          pos = at + part.length;
        }
      }
      assert.ok(site['main.js'].toString('utf8').includes(`const CLOUDKIT_ENDPOINT = "${values.BRIMVALE_CLOUDKIT_ENDPOINT}";`));
    }
    assert.deepEqual(substitute(Buffer.from('a@X@b@X@'), { X: 'é' }), Buffer.from('aébé'));
  });
});

describe('configuration script', () => {
  const run = (values) => {
    const window = {};
    const sandbox = vm.createContext({ window });
    vm.runInContext(buildSite(values)['config.js'].toString('utf8'), sandbox);
    return { window, sandbox };
  };

  test('with the shipped values it assigns exactly BRIMVALE_CONFIG, fields in order', () => {
    const { window, sandbox } = run(SHIPPED_VALUES);
    assert.deepEqual(Object.keys(window), ['BRIMVALE_CONFIG']);
    assert.deepEqual(Object.keys(sandbox), ['window'], 'nothing else is defined');
    const config = window.BRIMVALE_CONFIG;
    assert.deepEqual(Object.keys(config), ['containerID', 'apiToken', 'environment', 'pollIntervalSeconds']);
    assert.equal(config.containerID, 'iCloud.com.vesk.Brimvale');
    assert.equal(config.apiToken, '0'.repeat(64));
    assert.equal(config.environment, 'production');
    assert.equal(config.pollIntervalSeconds, 30);
  });

  test('with the test values it carries them', () => {
    const config = run(TEST_VALUES).window.BRIMVALE_CONFIG;
    assert.equal(config.containerID, TEST_VALUES.BRIMVALE_CK_CONTAINER);
    assert.equal(config.apiToken, TEST_VALUES.BRIMVALE_CK_API_TOKEN);
    assert.equal(config.environment, TEST_VALUES.BRIMVALE_CK_ENVIRONMENT);
    assert.equal(config.pollIntervalSeconds, 30);
  });

  test('one Japanese comment block names the purpose of each field', () => {
    const lines = readWebFile('config.js').toString('utf8').split('\r\n');
    assert.equal(lines[0], 'window.BRIMVALE_CONFIG = {');
    const japanese = /[\u3040-\u30ff\u4e00-\u9fff]/;
    for (const field of ['containerID', 'apiToken', 'environment', 'pollIntervalSeconds']) {
      const at = lines.findIndex((l) => l.startsWith(`  ${field}: `));
      assert.ok(at > 0, `${field} is there`);
      assert.ok(lines[at - 1].startsWith('  // ') && japanese.test(lines[at - 1]), `a Japanese comment precedes ${field}`);
    }
    const text = lines.join('\n');
    assert.ok(text.includes('CloudKit Console'), 'where the API token is created');
    assert.ok(text.includes('cloudkit-icloud.com.vesk.brimvale://callback'), 'the sign-in callback of the token');
    assert.ok(text.includes('"development"') && text.includes('"production"') && text.includes('Xcode') && text.includes('TestFlight'));
    assert.ok(/秒/.test(text), 'the interval is in seconds');
  });
});

describe('main script', () => {
  const text = readWebFile('main.js').toString('utf8');

  test('its first statement takes the command call', () => {
    assert.ok(text.startsWith('const invoke = window.__BRIMVALE__.core.invoke;\r\n'));
  });

  test('it declares every name the page code shares', () => {
    const constants = ['config', 'ZONE_ID', 'TOKEN_STORAGE_KEY', 'versionButton', 'versionPopover', 'quitButton', 'quitPopover',
      'signinView', 'listView', 'taskList', 'emptyMessage', 'errorMessage', 'taskCount', 'signinButton', 'signinStatus', 'refreshButton'];
    for (const name of constants) assert.match(text, new RegExp(`^const ${name} = `, 'm'), name);
    for (const name of ['webAuthToken', 'tasks', 'copiedRecordName']) assert.match(text, new RegExp(`^let ${name} = `, 'm'), name);
    const functions = ['apiURL', 'ckRequest', 'fetchTasks', 'deleteTask', 'ensureSignedIn', 'refresh', 'renderTasks', 'copyTask',
      'copyText', 'showError', 'clearError', 'showSignin', 'updateBadge', 'updateWindowsOverlay'];
    for (const name of functions) assert.match(text, new RegExp(`^(async )?function ${name}\\(`, 'm'), name);
  });

  test('it declares its state and elements, then wires the pop-overs, then the refresh triggers, and ends with the first refresh', () => {
    const order = [
      'const config = ',
      'let webAuthToken = ',
      'let tasks = ',
      'const signinView = ',
      'let copiedRecordName = ',
      'const versionButton = ',
      'versionButton.addEventListener("click"',
      'const quitButton = ',
      'quitButton.classList.remove("hidden")',
      'quitButton.addEventListener("click"',
      'refreshButton.addEventListener("click", refresh);',
      'window.addEventListener("focus", refresh);',
      'setInterval(refresh, ',
      '\r\nrefresh();\r\n',
    ];
    let last = -1;
    for (const marker of order) {
      const at = text.indexOf(marker);
      assert.ok(at > last, `"${marker.trim()}" comes after the one before it`);
      last = at;
    }
    assert.ok(text.endsWith('\r\nrefresh();\r\n'), 'the first refresh is the last statement');
  });

  test('no markup is written from data: no innerHTML, outerHTML, insertAdjacentHTML or document.write', () => {
    assert.doesNotMatch(text, /innerHTML|outerHTML|insertAdjacentHTML|document\.write/);
  });
});
