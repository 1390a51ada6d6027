'use strict';
// Connection data of the frontend model: what the user types is checked in the form's order,
// host keys are the program's, and a share text written in any language is read back in any
// other, while text from another computer (outside input) yields only well-formed fields.

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const I = require('../js/i18n.js');
const M = require('../js/model.js');

const useLang = (lang) => I.setLang(I.bundleOf(lang, I.catalogs));

describe('checks of what is typed', () => {
  test('an ID is nine digits, white space anywhere removed', () => {
    const rows = [
      ['271951601', '271951601'],
      [' 271 951 601 ', '271951601'],
      ['271\u00a0951\u3000601', '271951601'],
      ['27195160', null],
      ['2719516011', null],
      ['27195160a', null],
      ['٢٧١٩٥١٦٠١', null],
      ['', null],
      [null, null],
    ];
    for (const [v, want] of rows) assert.equal(M.normalizeId(v), want, JSON.stringify(v));
  });

  test('a PIN is empty or six digits after trimming', () => {
    const rows = [['', true], ['  ', true], ['123456', true], [' 123456 ', true], ['12345', false], ['1234567', false], ['123 456', false], ['12345a', false]];
    for (const [v, want] of rows) assert.equal(M.pinOk(v), want, JSON.stringify(v));
  });

  test('an endpoint is split at its last colon into a host without blanks and a port 1 to 65535', () => {
    const rows = [
      ['192.168.1.5:47989', true],
      [' rdv.example.com:7301 ', true],
      ['[::1]:47989', true],
      ['::1:47989', true],
      ['host:1', true],
      ['host:65535', true],
      ['host:0', false],
      ['host:65536', false],
      ['host:123456', false],
      [':47989', false],
      ['my host:47989', false],
      ['host', false],
      ['host:', false],
      ['host:+80', false],
      ['host:080', false],
      ['-h:80', false],
      ['host:8o', false],
    ];
    for (const [v, want] of rows) assert.equal(M.endpointOk(v), want, v);
  });

  test('a fingerprint in the form is empty or starts with ZV1- and has no blank', () => {
    const rows = [['', true], ['ZV1-ABCD-EF01', true], [' ZV1-AB ', true], ['ZV1-AB CD', false], ['zv1-ab', false], ['ABCD', false]];
    for (const [v, want] of rows) assert.equal(M.fingerprintOk(v), want, v);
  });
});

describe('validateForm', () => {
  // The rules the program holds too (corvane/tests/session/viewer_args_test.cpp reads the same
  // cases).
  const fixture = JSON.parse(fs.readFileSync(path.join(__dirname, 'fixtures', 'connect-form.json'), 'utf8'));
  for (const c of fixture.cases) {
    test(c.name, () => {
      const form = { mode: c.mode, address: c.address ?? '', server: c.server ?? '', id: c.id ?? '', fingerprint: c.fingerprint ?? '' };
      const got = M.validateForm(form, c.pin ?? '', { savedPin: c.saved_pin === true });
      if (c.refused === null) {
        assert.equal(got, null);
        return;
      }
      assert.deepEqual(got, { field: c.refused, message: { key: c.page_key } });
    });
  }

  test('renders its messages in the current language', () => {
    useLang('en');
    assert.equal(I.tr(M.validateForm({ mode: 'id', server: 'a:1', id: '1' }).message), 'The ID has 9 digits');
    assert.equal(I.tr(M.validateForm({ mode: 'address', address: 'h:99999' }).message), 'The port must be a number from 1 to 65535');
    assert.equal(I.tr(M.validateForm({ mode: 'address', address: 'h:1' }, '').message), "Enter the host's PIN");
  });
});

describe('host keys', () => {
  const fixture = JSON.parse(fs.readFileSync(path.join(__dirname, 'fixtures', 'host-keys.json'), 'utf8'));

  test('are the program\'s for every case of the shared fixture', () => {
    for (const c of fixture.cases) {
      const form = { mode: c.mode, id: c.id ?? '', address: c.address ?? '' };
      assert.equal(M.hostKey(form), c.key, JSON.stringify(c));
    }
  });

  test('of a nine-digit ID are "id:" and its digits', () => {
    assert.equal(M.hostKey({ mode: 'id', id: ' 271 951 601 ' }), 'id:271951601');
    assert.equal(M.hostKey({ mode: 'id', id: '012345678' }), 'id:12345678');
  });
});

describe('formatId', () => {
  test('groups the digits by three', () => {
    assert.equal(M.formatId('271951601'), '271 951 601');
    assert.equal(M.formatId(' 271 95 1601'), '271 951 601');
    assert.equal(M.formatId('1234'), '123 4');
    assert.equal(M.formatId('123'), '123');
    assert.equal(M.formatId(''), '');
  });
});

describe('share text', () => {
  const src = { id: '271951601', fingerprint: 'ZV1-ABCD-EF01-2345', server: 'rdv.example.com:7301' };

  test('without fingerprint, server and PIN has three lines', () => {
    useLang('en');
    assert.equal(M.shareText({ id: '271951601', fingerprint: '', server: '' }, { fp: true }), 'Corvane - connection details\nID: 271 951 601\nI will send the PIN separately.');
  });

  test('with everything lists the fingerprint, the server and the PIN', () => {
    useLang('en');
    assert.equal(
      M.shareText(src, { fp: true, pin: '123456' }),
      'Corvane - connection details\nID: 271 951 601\nFingerprint: ZV1-ABCD-EF01-2345\nServer: rdv.example.com:7301\nPIN: 123456');
    assert.equal(M.shareText(src, { fp: false }).includes('ZV1-'), false, 'the fingerprint only when it is included');
  });

  test('written in each language is read back by a window in each other language', () => {
    const want = { id: '271951601', fingerprint: src.fingerprint, server: src.server, pin: '654321' };
    for (const writer of I.LANGS) {
      useLang(writer);
      const text = M.shareText(src, { fp: true, pin: '654321' });
      for (const reader of I.LANGS) {
        useLang(reader);
        assert.deepEqual(M.parseShareText(text), want, `${writer} -> ${reader}`);
      }
    }
  });

  test('is read from CR LF, CR or LF lines, the later line winning', () => {
    const rows = [
      ['ID: 271 951 601\r\nPIN: 123456', { id: '271951601', pin: '123456' }],
      ['ID: 271 951 601\rPIN: 123456', { id: '271951601', pin: '123456' }],
      ['ID: 111111111\nID: 222 222 222', { id: '222222222' }],
      ['ID: 222222222\nID: 1', { id: '222222222' }],
    ];
    for (const [text, want] of rows) assert.deepEqual(M.parseShareText(text), want, JSON.stringify(text));
  });

  test('takes only well-formed fields', () => {
    const rows = [
      ['Fingerabdruck: ZV1-AB-CD\nServer: host:7301', { fingerprint: 'ZV1-AB-CD', server: 'host:7301' }],
      ['ID\uff1a271951601', { id: '271951601' }],
      ['  Host fingerprint :  ZV1-AB12  ', { fingerprint: 'ZV1-AB12' }],
      ['ОТПЕЧАТОК ХОСТА: ZV1-AB', { fingerprint: 'ZV1-AB' }],
      ['PIN: 12345', null],
      ['PIN: 1234567', null],
      ['Fingerprint: ZV1-AB CD', null],
      ['Fingerprint: ZV1-', null],
      ['Fingerprint: ZV1-AB--CD', null],
      ['Fingerprint: ZV2-AB', null],
      ['Server: host', null],
      ['Server: host:0', null],
      ['Corvane - connection details\nI will send the PIN separately.\nhttps://example.com', null],
      ['A label of twenty-five ch: 271951601', null],
      ['Unknown: 271951601', null],
      ['ID:', null],
      ['', null],
    ];
    for (const [text, want] of rows) assert.deepEqual(M.parseShareText(text), want, JSON.stringify(text));
  });

  test('or a bare ID is read from a paste', () => {
    assert.deepEqual(M.parsePastedText('  271 951 601\n'), { id: '271951601' });
    assert.equal(M.parseShareText('271 951 601'), null);
    assert.equal(M.parsePastedText('27195160'), null);
    assert.deepEqual(M.parsePastedText('PIN: 123456'), { pin: '123456' });
    assert.equal(M.parsePastedText(null), null);
  });

  test('from another computer never throws and yields only well-formed fields', () => {
    // A fixed seed keeps a failure reproducible.
    let seed = 0x2545f491;
    const rnd = (n) => {
      seed ^= seed << 13;
      seed ^= seed >>> 17;
      seed ^= seed << 5;
      return (seed >>> 0) % n;
    };
    const pieces = ['ID', 'PIN', 'Fingerprint', 'Отпечаток', 'Server', 'Сервер', ':', '\uff1a', ' ', '\t', '\r\n', '\n', '\r',
      '271 951 601', '123456', 'ZV1-AB-CD', 'host:7301', '[::1]:1', '-', '\u0000', '\ud800', '\u202e', '\u00a0', '0', '9', 'x', 'é'];
    const base = M.shareText({ id: '271951601', fingerprint: 'ZV1-AB-CD', server: 'host:7301' }, { fp: true, pin: '123456' });
    const allowed = new Set(['id', 'fingerprint', 'pin', 'server']);
    for (let i = 0; i < 10000; i++) {
      let text;
      if (i % 2 === 0) {
        text = '';
        for (let j = rnd(12); j > 0; j--) text += pieces[rnd(pieces.length)];
      } else {
        const chars = [...base];
        for (let j = rnd(6) + 1; j > 0; j--) {
          const at = rnd(chars.length + 1);
          const op = rnd(3);
          if (op === 0) chars.splice(at, 1);
          else if (op === 1) chars.splice(at, 0, pieces[rnd(pieces.length)]);
          else chars[at] = String.fromCharCode(rnd(0x3000));
        }
        text = chars.join('');
      }
      for (const parse of [M.parseShareText, M.parsePastedText]) {
        const r = parse(text);
        if (r === null) continue;
        for (const [k, v] of Object.entries(r)) {
          assert.ok(allowed.has(k), `field ${k} from ${JSON.stringify(text)}`);
          if (k === 'id') assert.match(v, /^[0-9]{9}$/);
          if (k === 'pin') assert.match(v, /^[0-9]{6}$/);
          if (k === 'fingerprint') assert.match(v, /^ZV1(-[A-Za-z0-9]+)+$/);
          if (k === 'server') assert.equal(M.endpointOk(v), true, v);
        }
      }
    }
  });
});

describe('versionLabel', () => {
  test('shows the version and a build only when both are plain', () => {
    useLang('en');
    const rows = [
      ['0.4.33', '1a2b3c4d', '0.4.33 (build 1a2b3c4d)'],
      ['0.4.33', '', '0.4.33'],
      ['0.4.33', 'a b', '0.4.33'],
      ['0.4.33', 'x'.repeat(41), '0.4.33'],
      ['1.0.0-rc.1+meta', 'ci_build-7', '1.0.0-rc.1+meta (build ci_build-7)'],
      ['0.4 33', '1a2b', ''],
      ['', '1a2b', ''],
      ['1'.repeat(33), '', ''],
      ['<b>1</b>', '', ''],
      [null, null, ''],
    ];
    for (const [v, b, want] of rows) assert.equal(M.versionLabel(v, b), want, `${v} ${b}`);
    useLang('ru');
    assert.equal(M.versionLabel('0.4.33', 'abc'), '0.4.33 (сборка abc)');
  });
});

describe('adminResultText', () => {
  const done = I.msg('host.msg.service_restarted');
  const rows = [
    ['no outcome', undefined, { key: 'app.only.generic' }],
    ['a declined prompt', { cancelled: true, exit_code: null }, { key: 'host.msg.cancelled_uac' }],
    ['success', { cancelled: false, exit_code: 0 }, done],
    ['cancelled in the helper', { cancelled: false, exit_code: 6 }, { key: 'host.msg.cancelled' }],
    ['another code', { cancelled: false, exit_code: 3 }, { key: 'host.msg.failed', args: { code: 3 } }],
    ['no code', { cancelled: false, exit_code: null }, { key: 'host.msg.failed', args: { code: '?' } }],
    ['a reason no helper window showed', { cancelled: false, exit_code: 5, reason: 'no display' }, { key: 'host.role.exit.failed', args: { code: 5, what: 'no display' } }],
    ['a blank reason', { cancelled: false, exit_code: 5, reason: ' ' }, { key: 'host.msg.failed', args: { code: 5 } }],
    ['a reason that is no text', { cancelled: false, exit_code: 5, reason: 7 }, { key: 'host.msg.failed', args: { code: 5 } }],
    ['a reason with a declined prompt', { cancelled: true, exit_code: null, reason: 'x' }, { key: 'host.msg.cancelled_uac' }],
  ];
  for (const [name, r, want] of rows) test(name, () => assert.deepEqual(M.adminResultText(r, done), want));

  test('names the code in the current language', () => {
    useLang('en');
    assert.equal(I.tr(M.adminResultText({ exit_code: 3 }, done)), 'Not done (code 3): the reason is shown in the administrator window');
    assert.equal(I.tr(M.adminResultText({ exit_code: 5, reason: 'no display <b>' }, done)), 'Failed (code 5): no display <b>');
  });
});

describe('appPinResultText', () => {
  // The answer of the PIN change comes right after the restart of a running host, while the
  // new process is starting.
  const rows = [
    ['a host restarted and starting again', { state: 'starting' }, 'host.msg.pin_changed_restarted'],
    ['a host already running again', { state: 'running' }, 'host.msg.pin_changed_restarted'],
    ['a host between automatic restarts', { state: 'restarting' }, 'host.msg.pin_changed_restarted'],
    ['a stopped host', { state: 'off' }, 'host.msg.pin_changed'],
    ['a host that had failed', { state: 'error' }, 'host.msg.pin_changed'],
    ['no view', null, 'host.msg.pin_changed'],
  ];
  for (const [name, v, key] of rows) test(name, () => assert.deepEqual(M.appPinResultText(v), { key }));
});

describe('pinPairError', () => {
  const rows = [
    ['123456', '123456', null],
    ['12345', '12345', { key: 'pin.err.digits' }],
    [' 123456', ' 123456', { key: 'pin.err.digits' }],
    ['123456 ', '123456 ', { key: 'pin.err.digits' }],
    ['123456', '654321', { key: 'pin.err.mismatch' }],
    ['123456', '123456 ', { key: 'pin.err.mismatch' }],
    ['１２３４５６', '１２３４５６', { key: 'pin.err.digits' }],
    [undefined, undefined, { key: 'pin.err.digits' }],
  ];
  for (const [a, b, want] of rows) test(`${JSON.stringify(a)} / ${JSON.stringify(b)}`, () => assert.deepEqual(M.pinPairError(a, b), want));
});
