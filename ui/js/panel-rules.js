// The session panel's rules (the floating panel over the stream window), as functions without
// any knowledge of commands, events or markup: the stream resolution, its limits, the short menu
// drawn from the host's modes, the size the host picks for a request, the action line of a menu
// value and the notice of a request the host could not meet exactly; the host monitors' menu and
// its action; the notices of a display switch and of a clipboard copy whose files stayed behind;
// the audio and update lines; the transfer rows and the errors of failed transfers.
//
// Besides: the visibility controller of the panel, the holder of the notice on screen, and the
// tracker that lets finished transfers leave the list; their timers are the window's unless given.
//
// panel.js draws the panel from them and publishes them with its markup. Loaded as a page script
// it publishes CorvaPanelRules and takes CorvaI18n and CorvaSession from the globals; as a module
// it exports the same object and imports i18n.js and session.js.
(function (root, factory) {
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = factory(require('./i18n.js'), require('./session.js'));
  } else {
    root.CorvaPanelRules = factory(root.CorvaI18n, root.CorvaSession);
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function (I, Sess) {
  'use strict';

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const obj = (v) => (isObject(v) ? v : {});
  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const whole = (v) => Number.isInteger(v);

  const size = (w, h) => Object.freeze({ w, h });
  // The fixed menu when the host sends no list of modes.
  const RES_SIZES = Object.freeze([
    size(3840, 2160), size(3440, 1440), size(2560, 1600), size(2560, 1440), size(2560, 1080), size(1920, 1200),
    size(1920, 1080), size(1680, 1050), size(1600, 900), size(1440, 900), size(1366, 768), size(1280, 800), size(1280, 720),
  ]);
  const STANDARD = Object.freeze([size(3840, 2160), size(2560, 1440), size(1920, 1080), size(1600, 900), size(1280, 720)]);
  const EXTRA = Object.freeze([size(2560, 1600), size(1920, 1200), size(1680, 1050), size(1440, 900), size(1366, 768), size(1280, 800)]);
  const MENU_MIN = 4;

  // The limits the program checks too.
  const sizeValid = (w, h) => whole(w) && whole(h) && w >= 640 && w <= 4096 && h >= 480 && h <= 4096 && w * h <= 3840 * 2160;
  const rateValid = (r) => finite(r) && r >= 1 && r <= 1000;
  const is60 = (r) => finite(r) && r >= 59 && r < 61;
  const sameRate = (a, b) => finite(a) && finite(b) && (Math.abs(a - b) < 0.5 || (is60(a) && is60(b)));

  const sizeText = (w, h) => w + '×' + h;
  // A rate as the language writes it (two decimals at most), and as an action carries it.
  const rateShown = (r) => Math.round(r * 100) / 100;
  const rateValue = (r) => String(Math.round(r * 1000) / 1000);
  const area = (s) => s.w * s.h;
  const larger = (a, b) => area(b) - area(a) || b.w - a.w;

  // The host's modes that meet the limits, each with its valid rates from high to low.
  function hostSizes(status) {
    const modes = obj(obj(status).host_display).modes;
    if (!Array.isArray(modes)) return [];
    const out = [];
    for (const m of modes) {
      if (!isObject(m) || !sizeValid(m.width, m.height)) continue;
      if (out.some((s) => s.w === m.width && s.h === m.height)) continue;
      const rates = (Array.isArray(m.rates) ? m.rates : []).filter(rateValid).sort((a, b) => b - a);
      out.push({ w: m.width, h: m.height, rates });
    }
    return out;
  }

  function nativeRate(status) {
    const n = obj(obj(obj(status).host_display).native);
    return (Array.isArray(n.rates) ? n.rates : []).find(rateValid);
  }

  // The sizes of the short menu, each with at most two rates.
  function shortSizes(status) {
    const host = hostSizes(status);
    if (host.length === 0) return RES_SIZES.map((s) => ({ w: s.w, h: s.h, rates: [] }));
    const has = (s) => host.find((h) => h.w === s.w && h.h === s.h);
    const picked = STANDARD.map(has).filter(Boolean);
    for (const s of EXTRA) if (picked.length < MENU_MIN && has(s)) picked.push(has(s));
    for (const s of host.filter((h) => !picked.includes(h)).sort(larger)) if (picked.length < MENU_MIN) picked.push(s);
    const native = nativeRate(status);
    return picked.map((s) => {
      const rates = [];
      if (finite(native) && !is60(native)) {
        const own = s.rates.find((r) => Math.abs(r - native) < 0.5);
        if (own !== undefined) rates.push(own);
      }
      const sixty = s.rates.filter(is60).sort((a, b) => Math.abs(a - 60) - Math.abs(b - 60))[0];
      if (sixty !== undefined) rates.push(sixty);
      return { w: s.w, h: s.h, rates: rates.sort((a, b) => b - a) };
    }).sort(larger);
  }

  // The size the host sets for a request W×H from its list, or none.
  function hostPick(list, W, H) {
    if (!Array.isArray(list) || list.length === 0 || !(W > 0) || !(H > 0)) return null;
    const exact = list.find((s) => s.w === W && s.h === H);
    if (exact) return exact;
    const aspect = (s) => Math.abs(s.w / s.h / (W / H) - 1);
    const fitting = list.filter((s) => s.w <= W && s.h <= H);
    if (fitting.length > 0) {
      const close = fitting.filter((s) => aspect(s) <= 0.01).sort(larger);
      if (close.length > 0) return close[0];
      return fitting.slice().sort((a, b) => aspect(a) - aspect(b) || larger(a, b))[0];
    }
    return list.slice().sort((a, b) => area(a) - area(b) || aspect(a) - aspect(b) || a.w - b.w)[0];
  }

  const resOf = (status) => obj(obj(status).resolution);

  // The menu drawn for a status: {now, items}; each item {value, text, on, chips}.
  function resolutionMenu(status) {
    const s = obj(status);
    const r = resOf(s);
    const mode = typeof r.mode === 'string' ? r.mode : 'host';
    const known = r.width > 0 && r.height > 0;
    const video = obj(s.video);
    let now = '';
    if (known && rateValid(r.refresh_hz)) now = I.t('panel.res.now_hz', { size: sizeText(r.width, r.height), hz: rateShown(r.refresh_hz) });
    else if (known) now = I.t('panel.res.now', { size: sizeText(r.width, r.height) });
    else if (video.width > 0 && video.height > 0) now = I.t('panel.res.now', { size: sizeText(video.width, video.height) });
    const host = hostSizes(s);
    const mon = obj(s.client_monitor);
    let client = I.t('panel.res.as_client');
    if (whole(mon.width) && whole(mon.height) && mon.width > 0 && mon.height > 0) {
      const pick = hostPick(host, mon.width, mon.height);
      client = pick && (pick.w !== mon.width || pick.h !== mon.height)
        ? I.t('panel.res.as_client_near', { size: sizeText(pick.w, pick.h), client: sizeText(mon.width, mon.height) })
        : I.t('panel.res.as_client_size', { size: sizeText(mon.width, mon.height) });
    }
    const native = obj(obj(s.host_display).native);
    let hostText = I.t('panel.res.as_host');
    if (whole(native.width) && whole(native.height) && native.width > 0 && native.height > 0) {
      const rate = nativeRate(s);
      hostText = rate !== undefined
        ? I.t('panel.res.as_host_mode', { size: sizeText(native.width, native.height), hz: rateShown(rate) })
        : I.t('panel.res.as_host_size', { size: sizeText(native.width, native.height) });
    }
    const items = [
      { value: 'client', text: client, on: mode === 'client', chips: [] },
      { value: 'host', text: hostText, on: mode === 'host', chips: [] },
    ];
    for (const z of shortSizes(s)) {
      const on = mode === 'custom' && r.width === z.w && r.height === z.h;
      const value = z.w + 'x' + z.h;
      const chips = z.rates.length > 1 ? z.rates.map((rate) => {
        const shown = is60(rate) ? 60 : rateShown(rate);
        return {
          value: value + '@' + rateValue(rate),
          text: I.t('panel.res.hz', { hz: shown }),
          title: I.t('panel.res.size_hz', { size: sizeText(z.w, z.h), hz: shown }),
          on: on && sameRate(rate, r.refresh_hz),
        };
      }) : [];
      items.push({ value, text: sizeText(z.w, z.h), on, chips });
    }
    return { now, items };
  }

  // "resolution " and a value of the menu drawn for the status; null for anything else.
  function resolutionAction(value, status) {
    if (typeof value !== 'string' || value === '') return null;
    const menu = resolutionMenu(status);
    const found = menu.items.some((it) => it.value === value || it.chips.some((c) => c.value === value));
    return found ? 'resolution ' + value : null;
  }

  // The notice of a request the host met only in part (or undid): {id, key, args}, or null.
  function resolutionNotice(status) {
    const s = obj(status);
    if (!isObject(s.resolution)) return null;
    const r = s.resolution;
    if (r.request_id === 0 && r.result === 'failed') return { id: 'revert:' + r.seq, key: 'panel.res.reverted', args: {} };
    if (r.result !== 'nearest' && r.result !== 'unsupported') return null;
    if (!(r.requested_width > 0) || !(r.requested_height > 0) || !(r.width > 0) || !(r.height > 0)) return null;
    const missed = r.requested_refresh_hz > 0 && r.refresh_hz > 0 && Math.abs(r.requested_refresh_hz - r.refresh_hz) >= 0.5;
    const sameSize = r.requested_width === r.width && r.requested_height === r.height;
    if (sameSize && !missed) return null;
    if (r.mode === 'client' && !missed) {
      const pick = hostPick(hostSizes(s), r.requested_width, r.requested_height);
      if (pick && pick.w === r.width && pick.h === r.height) return null;
    }
    const text = (w, h, hz) => (missed ? I.t('panel.res.size_hz', { size: sizeText(w, h), hz: rateShown(hz) }) : sizeText(w, h));
    return {
      id: r.request_id,
      key: 'panel.res_notice',
      args: { requested: text(r.requested_width, r.requested_height, r.requested_refresh_hz),
        actual: text(r.width, r.height, r.refresh_hz) },
    };
  }

  // ---- monitors ----

  const BIDI = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;
  const displayNumber = (n) => whole(n) && n >= 1 && n <= 255;

  function monitors(status) {
    const list = obj(obj(status).host_display).monitors;
    return (Array.isArray(list) ? list : []).filter((m) => isObject(m) && displayNumber(m.id) && m.width > 0 && m.height > 0);
  }

  // The monitor button works with contract 2 or later, connected, a host that switches displays
  // and at least two monitors.
  function monitorsWork(status) {
    const s = obj(status);
    return s.contract >= 2 && s.state === 'connected' && obj(s.video).display_switch === true && monitors(s).length >= 2;
  }

  // {items}: each {id, text, on}.
  function monitorMenu(status) {
    const shown = obj(obj(status).host_display).display_id;
    return {
      items: monitors(status).map((m) => {
        const name = typeof m.name === 'string' ? m.name.replace(BIDI, '') : '';
        const text = m.id + ' - ' + (name !== '' ? name + ' ' : '') + sizeText(m.width, m.height) +
          (m.primary === true ? ' ' + I.t('panel.monitor.primary') : '') +
            (m.virtual_display === true ? ' ' + I.t('panel.monitor.virtual') : '');
        return { id: m.id, text, on: m.id === shown };
      }),
    };
  }

  // "display " and the number of a monitor of the menu; null for anything else.
  function monitorAction(id, status) {
    if (typeof id !== 'string' || !/^[1-9][0-9]{0,2}$/.test(id) || !monitorsWork(status)) return null;
    const n = Number(id);
    return monitorMenu(status).items.some((it) => it.id === n) ? 'display ' + n : null;
  }

  const DISPLAY_RESULTS = ['failed', 'not_found', 'unsupported', 'superseded', 'invalid', 'busy'];

  // The notice of a display switch report: {id, key, args}, or null.
  function displayNotice(status) {
    const d = obj(status).display_switch;
    if (!isObject(d)) return null;
    let key = null;
    if (d.request_id === 0 && d.result === 'ok') key = 'panel.monitor.gone';
    else if (d.result === 'refused') key = 'panel.monitor.not_sent';
    else if (DISPLAY_RESULTS.includes(d.result)) key = 'panel.monitor.result.' + d.result;
    return key ? { id: 'disp:' + d.seq, key, args: {} } : null;
  }

  // ---- clipboard files, audio, update ----

  const CLIP_REASONS = ['entries', 'bytes', 'list', 'time', 'other'];
  const MIB = 1048576;

  // A count with the language's digit grouping (10 000, 10,000 or 10.000).
  function grouped(n) {
    try {
      return new Intl.NumberFormat(I.lang(), { useGrouping: true, maximumFractionDigits: 0 }).format(n);
    } catch (e) {
      return String(n);
    }
  }

  // The notice of a clipboard copy whose files were left out: {id, key, text()}, or null.
  function clipFilesNotice(status) {
    const c = obj(status).clip_files;
    if (!isObject(c) || (c.dir !== 'from_host' && c.dir !== 'to_host')) return null;
    const limit = finite(c.limit) && c.limit > 0 ? c.limit : null;
    let reason = CLIP_REASONS.includes(c.reason) ? c.reason : 'other';
    if (reason !== 'other' && limit === null) reason = 'other';
    const key = 'panel.clip_files.' + c.dir + '.' + reason;
    const text = () => {
      if (limit === null) return I.t(key);
      const n = reason === 'bytes' || reason === 'list' ? Math.max(1, Math.round(limit / MIB))
        : reason === 'time' ? Math.max(1, Math.round(limit / 1000)) : limit;
      return I.t(key, { count: grouped(n) });
    };
    return { id: 'clip:' + c.seq, key, text };
  }

  // The audio lines of the telemetry: the own output device's failure, else a host without sound.
  function audioLines(telemetry) {
    const t = obj(telemetry);
    if (finite(t.audio_output_error)) {
      const code = t.audio_output_error >>> 0;
      return [code === 0 ? I.t('panel.audio_error') : I.t('panel.audio_error_code', { code: '0x' +
        code.toString(16).toUpperCase().padStart(8, '0') })];
    }
    return t.host_audio_missing === true ? [I.t('panel.host_audio_missing')] : [];
  }

  // The version an update offers, or empty (none while it installs: the application closes then).
  function updateVersion(view) {
    const v = obj(view);
    return v.supported === true && v.offered === true && typeof v.latest === 'string' && v.latest !== '' &&
      v.phase !== 'installing' ? v.latest : '';
  }

  // ---- transfers ----

  const WIRE_CODES = Object.freeze({
    '0x0024': 'permission_denied', '0x0050': 'internal', '0x0100': 'file_not_found', '0x0101': 'file_access_denied',
    '0x0102': 'file_exists', '0x0103': 'disk_full', '0x0104': 'digest_mismatch', '0x0105': 'job_cancelled',
    '0x0106': 'file_name_invalid', '0x0107': 'file_source_changed', '0x0108': 'receiver_unavailable',
    '0x0109': 'file_job_too_large', '0x010a': 'file_job_invalid', '0x010b': 'file_access_timeout', timeout: 'timeout',
  });
  const FINAL = ['done', 'failed', 'cancelled'];
  // Jobs without a whole job number can be neither tracked nor acted on.
  const jobList = (jobs) => (Array.isArray(jobs) ? jobs.filter((j) => isObject(j) && whole(j.job)) : []);
  const FILES_TTL = Object.freeze({ done: 15000, cancelled: 8000, failed: 30000 });

  // A macOS host reports the Command key's mapping; no other host does.
  const macHost = (status) => ['on', 'off'].includes(obj(obj(status).video).ctrl_as_cmd);

  // The text of a failed transfer's wire code.
  function filesError(status, code, source) {
    const name = typeof code === 'string' ? WIRE_CODES[code.toLowerCase()] : undefined;
    if (name === undefined) return I.t('files.err.unknown');
    if (name === 'file_access_denied') {
      if (source === 'clipboard_out') return I.t('files.err.file_access_denied_local');
      if (source === 'clipboard' && macHost(status)) return I.t('files.err.file_access_denied_mac');
    }
    if (name === 'receiver_unavailable') return I.t(macHost(status)
      ? 'files.err.receiver_unavailable_mac' : 'files.err.receiver_unavailable_win');
    return I.t('files.err.' + name);
  }

  const timersOf = (timers) => {
    const t = obj(timers);
    return {
      set: typeof t.setTimeout === 'function' ? t.setTimeout : (fn, ms) => setTimeout(fn, ms),
      clear: typeof t.clearTimeout === 'function' ? t.clearTimeout : (id) => clearTimeout(id),
    };
  };

  // Lets a finished job stay on the list its state's time; change() when one leaves.
  function filesTracker(change, timers, ttl) {
    const t = timersOf(timers);
    const times = Object.assign({}, FILES_TTL, obj(ttl));
    const hidden = new Set();
    const running = new Map();
    const cancel = (n) => {
      if (running.has(n)) t.clear(running.get(n));
      running.delete(n);
    };
    return {
      update(jobs) {
        const list = jobList(jobs);
        if (list.length === 0) {
          for (const n of [...running.keys()]) cancel(n);
          hidden.clear();
          return;
        }
        for (const j of list) {
          if (!FINAL.includes(j.state)) {
            hidden.delete(j.job);
            cancel(j.job);
          } else if (!hidden.has(j.job) && !running.has(j.job)) {
            running.set(j.job, t.set(() => {
              running.delete(j.job);
              hidden.add(j.job);
              if (typeof change === 'function') change();
            }, times[j.state]));
          }
        }
      },
      visible: (jobs) => jobList(jobs).filter((j) => !hidden.has(j.job)),
      stop() {
        for (const n of [...running.keys()]) cancel(n);
      },
    };
  }

  // ---- the panel's visibility and its notice ----

  // Shown at the session's start, gone the delay after; back from the top edge (not while the
  // mouse is captured) or by F1, kept while pointed at; with autohide off kept until toggled.
  function controller(change, timers, options) {
    const t = timersOf(timers);
    const o = obj(options);
    const delay = finite(o.delay) && o.delay >= 0 ? o.delay : 3000;
    let shown = false;
    let autohide = o.autohide !== false;
    let hover = false;
    let captured = false;
    let timer = null;
    const set = (v) => {
      if (!v) hover = false;
      if (v === shown) return;
      shown = v;
      if (typeof change === 'function') change(v);
    };
    const arm = () => {
      if (timer !== null) t.clear(timer);
      timer = null;
      if (shown && autohide && !hover) {
        timer = t.set(() => {
          timer = null;
          set(false);
        }, delay);
      }
    };
    return {
      reveal() { set(true); arm(); },
      edge() {
        if (captured) return;
        set(true);
        arm();
      },
      hover(on) {
        const v = on === true && shown;
        if (v === hover) return;
        hover = v;
        arm();
      },
      capture(on) { captured = on === true; },
      toggle() { set(!shown); arm(); },
      clock() { autohide = !autohide; arm(); },
      stop() {
        if (timer !== null) t.clear(timer);
        timer = null;
        set(false);
      },
      visible: () => shown,
      autohide: () => autohide,
    };
  }

  // The notice on screen: the clipboard-files and display notices each with a memory of its own,
  // else the resolution or bitrate cap notice of the status; local notices of failed actions.
  function notices(change, timers, ms) {
    const t = timersOf(timers);
    const shownFor = finite(ms) && ms > 0 ? ms : 8000;
    let lastStatus = null;
    let lastClip = null;
    let lastDisplay = null;
    let current = null;
    let timer = null;
    let locals = 0;
    const show = (n) => {
      current = n;
      if (timer !== null) t.clear(timer);
      timer = t.set(() => {
        timer = null;
        current = null;
        if (typeof change === 'function') change();
      }, shownFor);
      return true;
    };
    return {
      update(status) {
        const c = clipFilesNotice(status);
        if (c && c.id !== lastClip) {
          lastClip = c.id;
          return show(c);
        }
        const d = displayNotice(status);
        if (d && d.id !== lastDisplay) {
          lastDisplay = d.id;
          return show(d);
        }
        const cand = resolutionNotice(status) || Sess.capNote(status);
        if (!cand || cand.id === lastStatus) return false;
        lastStatus = cand.id;
        return show({ id: cand.id, key: cand.key, args: cand.args });
      },
      show(key, args) {
        lastStatus = null;
        locals += 1;
        return show({ id: 'local:' + locals, key, args: obj(args) });
      },
      text() {
        if (!current) return '';
        return typeof current.text === 'function' ? current.text() : I.t(current.key, current.args);
      },
      stop() {
        if (timer !== null) t.clear(timer);
        timer = null;
        current = null;
      },
    };
  }

  // ---- transfer rows ----

  const FILES_ROWS = 3;
  const JOB_STATES = ['scanning', 'queued', 'sending', 'paused', 'resuming', 'done', 'failed', 'cancelled'];
  const isLive = (s) => obj(s).contract >= 2 && obj(s).state === 'connected';

  // Sending files to the host is allowed in a live session whose host takes them.
  function filesAllowed(status) {
    return isLive(status) && ['to_host', 'both'].includes(obj(obj(status).video).files);
  }

  // The rows of the transfer list: live jobs oldest first, then finished ones latest first; the
  // first FILES_ROWS become rows {job, state, text, note, bar ("none", "ind" or "pct"), pct,
  // buttons}, `more` counts the rest.
  function fileRows(status, jobs) {
    const list = jobList(jobs === undefined ? obj(status).files : jobs);
    const live = list.filter((j) => !FINAL.includes(j.state)).sort((a, b) => a.job - b.job);
    const ended = list.filter((j) => FINAL.includes(j.state)).sort((a, b) => b.job - a.job);
    const all = live.concat(ended);
    const rows = all.slice(0, FILES_ROWS).map((j) => {
      const clip = j.source === 'clipboard';
      const clipOut = j.source === 'clipboard_out';
      const done = j.state === 'done';
      // Direction controls could make a name read as another (its extension reversed).
      const baseName = typeof j.name === 'string' ? j.name.replace(BIDI, '') : '';
      const name = whole(j.items) && j.items > 1 ? I.t('panel.files.name_more', { name: baseName, n: j.items - 1 }) : baseName;
      let pct = 0;
      if (done) pct = 100;
      else if (finite(j.total) && j.total > 0) pct = Math.min(100,
        Math.max(0, Math.floor((finite(j.acked) ? j.acked : 0) * 100 / j.total)));
      const stateText = clip && done ? I.t('panel.files.state.pasted') : JOB_STATES.includes(j.state) ? I.t('panel.files.state.' + j.state)
        : '';
      let text;
      if (j.state === 'sending') {
        text = finite(j.rate_bps) && j.rate_bps > 0
          ? I.t('panel.files.progress', { name, pct, rate: I.t('panel.files.rate', { v: Math.round(j.rate_bps / 100000) / 10 }) })
          : I.t('panel.files.progress_plain', { name, pct });
      } else if (j.state === 'failed') {
        text = I.t('panel.files.line', { name, state: filesError(status, j.code, j.source) });
      } else if (j.state === 'resuming' && pct > 0) {
        text = I.t('panel.files.line', { name, state: I.t('panel.files.resumed', { pct }) });
      } else {
        text = I.t('panel.files.line', { name, state: stateText });
      }
      const notes = [];
      if (clip) notes.push(I.t('panel.files.source.clipboard'));
      else if (clipOut) notes.push(I.t('panel.files.source.clipboard_out'));
      else if (done) notes.push(I.t('panel.files.saved'));
      if (whole(j.skipped) && j.skipped > 0) notes.push(I.t('panel.files.skipped', { n: j.skipped }));
      let bar = 'pct';
      if (done) bar = 'none';
      else if (j.state === 'scanning' || j.state === 'queued') bar = 'ind';
      else if (!['paused', 'failed', 'cancelled'].includes(j.state) && !(finite(j.total) && j.total > 0)) bar = 'ind';
      const buttons = [];
      if (!clip && !clipOut && j.state === 'sending') buttons.push('pause');
      if (!clip && !clipOut && j.state === 'paused') buttons.push('resume');
      if (!FINAL.includes(j.state)) buttons.push('cancel');
      return { job: j.job, state: typeof j.state === 'string' ? j.state : '', text, note: notes.join(' · '), bar, pct, buttons };
    });
    return { rows, more: all.length - rows.length };
  }

  return Object.freeze({ isObject, obj, finite, whole, isLive, monitorsWork, displayNumber,
    filesAllowed, resolutionMenu, monitorMenu, audioLines, fileRows, RES_SIZES, resolutionAction,
    resolutionNotice, monitorAction, displayNotice, clipFilesNotice, updateVersion, filesError,
    filesTracker, FILES_TTL, FILES_ROWS, controller, notices });
});
