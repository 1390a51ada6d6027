// The session view shared by the main window and the session panel: pure functions that turn the
// status of an outgoing viewer session (SessionStatus) and its telemetry (TelemetryView) into the
// chain of connection stages, the status line, the outcome of a finished session, the elapsed
// time, the telemetry cells, the video captions, the bitrate cap notice, the cursor and capture
// indicators and the status dot. Every function takes a missing status as the idle one. Texts
// come from the families "session." and "encoder.short.", which the panel's bundle carries too.
// Loaded as a page script it publishes CorvaSession; as a module it exports the same object.
(function (root, factory) {
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') module.exports = factory(require('./i18n.js'));
  else root.CorvaSession = factory(root.CorvaI18n);
})(typeof globalThis !== 'undefined' ? globalThis : this, function (I) {
  'use strict';

  const IDLE = Object.freeze({
    state: 'idle',
    path: null,
    mode: 'address',
    target: '',
    text: '',
    connected_ms: null,
    stalled_ms: null,
    exit: null,
    exit_code: null,
    user: false,
    trust: null,
    log: null,
    key: '',
    contract: null,
    video: null,
    pointer_captured: null,
    overlay: null,
    telemetry: null,
    fingerprint_changed: null,
  });

  // The chain link of each state: 0 connecting, 1 the path, 2 connected, 3 stalled, 4 closed.
  const LINK = Object.freeze({ connecting: 0, relay: 1, direct: 1, connected: 2, stalled: 3, closing: 4, closed: 4 });
  const ACTIVE = ['connecting', 'relay', 'direct', 'connected', 'stalled', 'closing'];

  // The message key of a user's cancel before the session was set up.
  const CANCEL_KEY = 'session.exit.cancelled.title';

  const ENCODERS = ['nvenc', 'amf', 'vpl', 'openh264', 'videotoolbox'];

  const own = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const num = (v) => typeof v === 'number' && Number.isFinite(v);
  // A record with missing fields reads them from the idle status.
  const statusOf = (s) => (isObject(s) ? Object.assign({}, IDLE, s) : IDLE);
  const videoOf = (s) => (isObject(s) && isObject(s.video) ? s.video : null);
  const given = (v) => v !== null && v !== undefined;

  function isActive(s) {
    return isObject(s) && ACTIVE.includes(s.state);
  }

  function linkOf(state) {
    return typeof state === 'string' && own(LINK, state) ? LINK[state] : -1;
  }

  function pathLabel(st) {
    if (st.path === 'relay') return I.t('session.path.relay');
    if (st.path === 'direct') return I.t('session.path.direct');
    return st.mode === 'address' ? I.t('session.path.direct') : I.t('session.path.either');
  }

  // passed: the links the current session has gone through, which the caller keeps.
  function chain(s, passed) {
    const st = statusOf(s);
    const seen = Array.isArray(passed) ? passed : [];
    const a = linkOf(st.state);
    const connectedSeen = seen.includes(2) || seen.includes(3) || given(st.connected_ms);
    const bad = st.state === 'closed' && given(st.exit) && st.exit !== 'clean' && st.exit !== 'host_disconnected';
    const pathKnown = st.path === 'relay' || st.path === 'direct';
    const texts = [
      I.t('session.chain.connecting'),
      pathLabel(st),
      I.t('session.chain.connected'),
      I.t('session.chain.stalled'),
      I.t('session.chain.closed'),
    ];
    return texts.map((t, i) => {
      let look = 'off';
      if (i === a) {
        look = bad ? 'on err' : 'on';
      } else if (i < a) {
        const past = i === 0 || seen.includes(i) || (i === 1 && connectedSeen && (pathKnown || st.mode === 'address')) ||
          (i === 2 && connectedSeen);
        if (past) look = 'past';
      }
      return { t, s: look };
    });
  }

  function statusText(s) {
    if (!isObject(s)) return '';
    if (typeof s.message_key === 'string' && s.message_key !== '') {
      return I.t(s.message_key, isObject(s.message_args) ? s.message_args : undefined);
    }
    return typeof s.text === 'string' ? s.text : '';
  }

  // Outcome name and tone by exit; the three whose title is the program's own text when it has one.
  const OUTCOMES = {
    fingerprint: ['fingerprint', 'warn'],
    bad_pin: ['bad_pin', 'err'],
    host_offline: ['host_offline', 'err'],
    network: ['network', 'err'],
    host_disconnected: ['host_disconnected', 'warn'],
    server_unreachable: ['server_unreachable', 'err'],
    rate_limited: ['rate_limited', 'warn', true],
    fingerprint_changed: ['fingerprint_changed', 'err'],
    spawn: ['spawn', 'err', true],
    other: ['other', 'err', true],
  };

  function outcome(name, cls, title) {
    return {
      title: title || I.t('session.exit.' + name + '.title'),
      hint: I.t('session.exit.' + name + '.hint'),
      cls,
      loud: name === 'fingerprint_changed',
    };
  }

  function exitInfo(s) {
    const st = statusOf(s);
    const mine = statusText(s);
    if (st.exit === 'clean') {
      if (st.user === true) {
        const cancel = st.message_key === CANCEL_KEY;
        return outcome(cancel ? 'cancelled' : 'user', 'ok');
      }
      return outcome('done', 'ok');
    }
    if (typeof st.exit === 'string' && own(OUTCOMES, st.exit)) {
      const [name, cls, ownTitle] = OUTCOMES[st.exit];
      return outcome(name, cls, ownTitle ? mine : '');
    }
    return { title: mine || I.t('session.not_connected'), hint: '', cls: '', loud: false };
  }

  const pad2 = (n) => (n < 10 ? '0' : '') + n;

  function formatElapsed(ms) {
    const total = num(ms) && ms > 0 ? Math.floor(ms / 1000) : 0;
    const h = Math.floor(total / 3600);
    const m = Math.floor(total / 60) % 60;
    const sec = total % 60;
    return (h > 0 ? h + ':' : '') + pad2(m) + ':' + pad2(sec);
  }

  function liveText(s) {
    const st = statusOf(s);
    switch (st.state) {
      case 'connecting':
        return typeof st.target === 'string' && st.target !== ''
          ? I.t('session.live.connecting_to', { target: st.target })
          : I.t('session.live.connecting');
      case 'relay':
        return I.t('session.live.relay');
      case 'direct':
        return I.t('session.live.direct');
      case 'connected':
        if (st.path === 'relay') return I.t('session.live.connected_relay');
        if (st.path === 'direct') return I.t('session.live.connected_direct');
        return I.t('session.live.connected');
      case 'stalled':
        return I.t('session.live.stalled');
      case 'closing':
        return I.t('session.live.closing');
      case 'closed':
        return exitInfo(s).title;
      default:
        return I.t('session.not_connected');
    }
  }

  function dotOf(s) {
    const st = statusOf(s);
    switch (st.state) {
      case 'connected':
        return 'ok';
      case 'stalled':
      case 'closing':
      case 'connecting':
      case 'relay':
      case 'direct':
        return 'warn';
      case 'closed':
        if (st.exit === 'clean') return 'off';
        return st.exit === 'host_disconnected' ? 'warn' : 'err';
      default:
        return 'off';
    }
  }

  function codecText(codec) {
    if (codec === 'h264') return 'H.264';
    if (codec === 'hevc') return 'HEVC';
    return typeof codec === 'string' && codec !== '' ? codec.toUpperCase() : '';
  }

  // The encoder's brand and the codec in one short text; nothing for an unknown encoder, and
  // nothing when the bundle has no brand (a raw key must never widen the panel).
  function encoderShort(video) {
    if (!isObject(video) || !ENCODERS.includes(video.encoder)) return '';
    const key = 'encoder.short.' + video.encoder;
    const brand = I.t(key);
    if (brand === key || brand === '') return '';
    if (video.encoder === 'vpl' && video.chroma === 'avc444') return brand + ' AVC444';
    const codec = codecText(video.codec);
    return codec === '' ? brand : brand + ' ' + codec;
  }

  // Telemetry values go in as finished text, so their decimal point is the same in every language.
  function teleCells(d, video) {
    const tele = isObject(d) ? d : {};
    const dash = '-';
    const rtt = tele.rtt_ms;
    const cells = [
      { id: 'rtt', k: 'RTT', v: num(rtt) ? I.t('session.tele.ms', { v: rtt < 10 ? rtt.toFixed(1) : String(Math.round(rtt)) }) : dash },
      { id: 'rate', k: I.t('session.tele.rate'), v: num(tele.rx_bps) ? I.t('session.tele.mbps', { v: (tele.rx_bps / 1000000).toFixed(1) })
        : dash },
      { id: 'fps', k: 'FPS', v: num(tele.fps) ? String(Math.round(tele.fps)) : dash },
      { id: 'loss', k: I.t('session.tele.loss'), v: num(tele.loss_ratio)
        ? I.t('session.tele.pct', { v: (tele.loss_ratio * 100).toFixed(1) }) : dash },
    ];
    const enc = encoderShort(video);
    if (enc !== '') {
      const cell = { id: 'encoder', k: I.t('session.tele.encoder'), v: enc };
      if (video.encoder === 'vpl' && video.codec === 'h264' && video.chroma !== 'avc444') cell.tip = I.t('session.tele.encoder.vpl_h264');
      cells.push(cell);
    }
    return cells;
  }

  function isV2(s) {
    return isObject(s) && num(s.contract) && s.contract >= 2;
  }

  // Caption form of the codec: capitals, and the chroma (AVC444 shows 4:4:4 on screen).
  function codecLabel(v) {
    const chroma = v.chroma === 'yuv444' || v.chroma === 'avc444' ? ' 4:4:4' : v.chroma === 'yuv420' ? ' 4:2:0' : '';
    return String(v.codec).toUpperCase() + chroma;
  }

  function sizedVideo(s) {
    const v = videoOf(s);
    return v && num(v.width) && num(v.height) && v.width !== 0 && v.height !== 0 ? v : null;
  }

  const hasCodec = (v) => typeof v.codec === 'string' && v.codec !== '';
  const hasFps = (v) => num(v.fps) && v.fps > 0;

  function videoLabel(s) {
    const v = sizedVideo(s);
    if (!v) return '';
    let rest = v.width + '×' + v.height;
    if (hasFps(v)) rest += ' @' + v.fps;
    if (hasCodec(v)) rest += ' · ' + codecLabel(v);
    return I.t('session.video.label', { rest });
  }

  function videoText(s) {
    const v = sizedVideo(s);
    if (!v) return '';
    let out = v.width + '×' + v.height;
    if (hasFps(v)) out += ' · ' + I.t('session.video.fps', { fps: v.fps });
    if (hasCodec(v)) out += ' · ' + codecLabel(v);
    return out;
  }

  // The bitrate cap this side asked for was not applied as asked. The id changes with the facts,
  // so that a panel shows each notice once.
  function capNote(s) {
    const v = videoOf(s);
    if (!v) return null;
    if (v.client_cap === 'unsupported') {
      const key = 'session.cap.unsupported';
      return { id: 'cap:unsupported', key, args: {}, text: I.t(key) };
    }
    if (v.client_cap === 'host_lower' && num(v.bitrate_cap) && v.bitrate_cap > 0) {
      const key = 'session.cap.host_lower';
      const args = { mbps: String(Math.round(v.bitrate_cap / 100000) / 10) };
      return { id: 'cap:host_lower:' + v.bitrate_cap, key, args, text: I.t(key, args) };
    }
    return null;
  }

  function indicators(s) {
    const st = statusOf(s);
    const v = videoOf(s) || {};
    const look = (b) => (b === true ? 'on' : b === false ? 'off' : 'na');
    return {
      cursor: look(v.local_cursor),
      capture: v.relative_pointer === false ? 'na' : look(st.pointer_captured),
    };
  }

  return {
    IDLE,
    LINK,
    isActive,
    linkOf,
    chain,
    statusText,
    exitInfo,
    formatElapsed,
    liveText,
    dotOf,
    teleCells,
    isV2,
    videoLabel,
    videoText,
    capNote,
    indicators,
    encoderShort,
  };
});
