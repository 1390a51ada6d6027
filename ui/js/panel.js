// The session panel's logic (the floating panel over the stream window), as functions without
// any knowledge of commands or events; the panel window's script (panel-app.js) wires them up:
// the markup of the bar and its list area, the narrowing of the bar as the window gets narrow,
// the widths of the progress bars, the transfer rows; the stream resolution, its limits, the short menu drawn from the host's modes, the size the host
// picks for a request, the action line of a menu value and the notice of a request the host
// could not meet exactly; the host monitors' menu and its action; the notices of a display
// switch and of a clipboard copy whose files stayed behind; the audio and update lines.
//
// Besides: the visibility controller of the panel, the holder of the notice on screen, and the
// tracker that lets finished transfers leave the list; their timers are the window's unless given.
//
// Loaded as a page script it publishes CorvaPanel and takes CorvaI18n and CorvaSession from the
// globals; as a module it exports the same object and imports i18n.js and session.js.
(function (root, factory) {
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = factory(require('./i18n.js'), require('./session.js'));
  } else {
    root.CorvaPanel = factory(root.CorvaI18n, root.CorvaSession);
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
      args: { requested: text(r.requested_width, r.requested_height, r.requested_refresh_hz), actual: text(r.width, r.height, r.refresh_hz) },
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
          (m.primary === true ? ' ' + I.t('panel.monitor.primary') : '') + (m.virtual_display === true ? ' ' + I.t('panel.monitor.virtual') : '');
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
      return [code === 0 ? I.t('panel.audio_error') : I.t('panel.audio_error_code', { code: '0x' + code.toString(16).toUpperCase().padStart(8, '0') })];
    }
    return t.host_audio_missing === true ? [I.t('panel.host_audio_missing')] : [];
  }

  // The version an update offers, or empty (none while it installs: the application closes then).
  function updateVersion(view) {
    const v = obj(view);
    return v.supported === true && v.offered === true && typeof v.latest === 'string' && v.latest !== '' && v.phase !== 'installing' ? v.latest : '';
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
    if (name === 'receiver_unavailable') return I.t(macHost(status) ? 'files.err.receiver_unavailable_mac' : 'files.err.receiver_unavailable_win');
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
      else if (finite(j.total) && j.total > 0) pct = Math.min(100, Math.max(0, Math.floor((finite(j.acked) ? j.acked : 0) * 100 / j.total)));
      const stateText = clip && done ? I.t('panel.files.state.pasted') : JOB_STATES.includes(j.state) ? I.t('panel.files.state.' + j.state) : '';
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

  // ---- markup ----

  const KEY = Object.freeze(['move', 'fullscreen', 'quit']);
  const SCALE = Object.freeze({ fit: 'panel.scale.fit', one_to_one: 'panel.scale.one_to_one', stretch: 'panel.scale.stretch' });
  const NEXT_SCALE = Object.freeze({ fit: 'one_to_one', one_to_one: 'stretch', stretch: 'fit' });
  const SCALE_ICON = Object.freeze({ fit: 'shrink', one_to_one: 'scan', stretch: 'expand' });
  const FIT = Object.freeze(['fit-labels', 'fit-state', 'fit-metrics', 'fit-left']);
  const SLACK = 24;

  // Every text put into markup: the five characters that could end a text or an attribute
  // become character references.
  const esc = (v) => String(v === null || v === undefined ? '' : v)
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  const attr = (name, value) => ' ' + name + '="' + esc(value) + '"';

  // The icons' shapes are copied from the Lucide icon set (npm package lucide-static 0.468.0;
  // ui/tests/panel-render.test.js compares every copy with the package's drawing), under its
  // licence:
  //
  //   ISC License
  //
  //   Copyright (c) for portions of Lucide are held by Cole Bemis 2013-2022 as part of Feather
  //   (MIT). All other copyright (c) for Lucide are held by Lucide Contributors 2022.
  //
  //   Permission to use, copy, modify, and/or distribute this software for any purpose with or
  //   without fee is hereby granted, provided that the above copyright notice and this permission
  //   notice appear in all copies.
  //
  //   THE SOFTWARE IS PROVIDED "AS IS" AND THE AUTHOR DISCLAIMS ALL WARRANTIES WITH REGARD TO THIS
  //   SOFTWARE INCLUDING ALL IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS. IN NO EVENT SHALL
  //   THE AUTHOR BE LIABLE FOR ANY SPECIAL, DIRECT, INDIRECT, OR CONSEQUENTIAL DAMAGES OR ANY
  //   DAMAGES WHATSOEVER RESULTING FROM LOSS OF USE, DATA OR PROFITS, WHETHER IN AN ACTION OF
  //   CONTRACT, NEGLIGENCE OR OTHER TORTIOUS ACTION, ARISING OUT OF OR IN CONNECTION WITH THE USE
  //   OR PERFORMANCE OF THIS SOFTWARE.
  //
  // name: [Lucide icon it is drawn from, its shapes]
  const ICON_TABLE = {
    monitorcog: ['monitor-cog', '<path d="M12 17v4"/><path d="m15.2 4.9-.9-.4"/><path d="m15.2 7.1-.9.4"/><path d="m16.9 3.2-.4-.9"/><path d="m16.9 8.8-.4.9"/><path d="m19.5 2.3-.4.9"/><path d="m19.5 9.7-.4-.9"/><path d="m21.7 4.5-.9.4"/><path d="m21.7 7.5-.9-.4"/><path d="M22 13v2a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h7"/><path d="M8 21h8"/><circle cx="18" cy="6" r="3"/>'],
    shrink: ['shrink', '<path d="m15 15 6 6m-6-6v4.8m0-4.8h4.8"/><path d="M9 19.8V15m0 0H4.2M9 15l-6 6"/><path d="M15 4.2V9m0 0h4.8M15 9l6-6"/><path d="M9 4.2V9m0 0H4.2M9 9 3 3"/>'],
    scan: ['scan', '<path d="M3 7V5a2 2 0 0 1 2-2h2"/><path d="M17 3h2a2 2 0 0 1 2 2v2"/><path d="M21 17v2a2 2 0 0 1-2 2h-2"/><path d="M7 21H5a2 2 0 0 1-2-2v-2"/>'],
    expand: ['expand', '<path d="m21 21-6-6m6 6v-4.8m0 4.8h-4.8"/><path d="M3 16.2V21m0 0h4.8M3 21l6-6"/><path d="M21 7.8V3m0 0h-4.8M21 3l-6 6"/><path d="M3 7.8V3m0 0h4.8M3 3l6 6"/>'],
    grid: ['grid-2x2', '<path d="M12 3v18"/><path d="M3 12h18"/><rect x="3" y="3" width="18" height="18" rx="2"/>'],
    pointer: ['mouse-pointer', '<path d="M12.586 12.586 19 19"/><path d="M3.688 3.037a.497.497 0 0 0-.651.651l6.5 15.999a.501.501 0 0 0 .947-.062l1.569-6.083a2 2 0 0 1 1.448-1.479l6.124-1.579a.5.5 0 0 0 .063-.947z"/>'],
    mouse: ['mouse', '<rect x="5" y="2" width="14" height="20" rx="7"/><path d="M12 6v4"/>'],
    command: ['command', '<path d="M15 6v12a3 3 0 1 0 3-3H6a3 3 0 1 0 3 3V6a3 3 0 1 0-3 3h12a3 3 0 1 0-3-3"/>'],
    volume: ['volume-2', '<path d="M11 4.702a.705.705 0 0 0-1.203-.498L6.413 7.587A1.4 1.4 0 0 1 5.416 8H3a1 1 0 0 0-1 1v6a1 1 0 0 0 1 1h2.416a1.4 1.4 0 0 1 .997.413l3.383 3.384A.705.705 0 0 0 11 19.298z"/><path d="M16 9a5 5 0 0 1 0 6"/><path d="M19.364 18.364a9 9 0 0 0 0-12.728"/>'],
    volumex: ['volume-x', '<path d="M11 4.702a.705.705 0 0 0-1.203-.498L6.413 7.587A1.4 1.4 0 0 1 5.416 8H3a1 1 0 0 0-1 1v6a1 1 0 0 0 1 1h2.416a1.4 1.4 0 0 1 .997.413l3.383 3.384A.705.705 0 0 0 11 19.298z"/><line x1="22" x2="16" y1="9" y2="15"/><line x1="16" x2="22" y1="9" y2="15"/>'],
    clipboard: ['clipboard', '<rect width="8" height="4" x="8" y="2" rx="1" ry="1"/><path d="M16 4h2a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2h2"/>'],
    clipboardx: ['clipboard-x', '<rect width="8" height="4" x="8" y="2" rx="1" ry="1"/><path d="M16 4h2a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2h2"/><path d="m15 11-6 6"/><path d="m9 11 6 6"/>'],
    timer: ['timer', '<line x1="10" x2="14" y1="2" y2="2"/><line x1="12" x2="15" y1="14" y2="11"/><circle cx="12" cy="14" r="8"/>'],
    pin: ['pin', '<path d="M12 17v5"/><path d="M9 10.76a2 2 0 0 1-1.11 1.79l-1.78.9A2 2 0 0 0 5 15.24V16a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1v-.76a2 2 0 0 0-1.11-1.79l-1.78-.9A2 2 0 0 1 15 10.76V7a1 1 0 0 1 1-1 2 2 0 0 0 0-4H8a2 2 0 0 0 0 4 1 1 0 0 1 1 1z"/>'],
    minus: ['minus', '<path d="M5 12h14"/>'],
    move: ['move', '<path d="M12 2v20"/><path d="m15 19-3 3-3-3"/><path d="m19 9 3 3-3 3"/><path d="M2 12h20"/><path d="m5 9-3 3 3 3"/><path d="m9 5 3-3 3 3"/>'],
    maximize: ['maximize', '<path d="M8 3H5a2 2 0 0 0-2 2v3"/><path d="M21 8V5a2 2 0 0 0-2-2h-3"/><path d="M3 16v3a2 2 0 0 0 2 2h3"/><path d="M16 21h3a2 2 0 0 0 2-2v-3"/>'],
    folderup: ['folder-up', '<path d="M20 20a2 2 0 0 0 2-2V8a2 2 0 0 0-2-2h-7.9a2 2 0 0 1-1.69-.9L9.6 3.9A2 2 0 0 0 7.93 3H4a2 2 0 0 0-2 2v13a2 2 0 0 0 2 2Z"/><path d="M12 10v6"/><path d="m9 13 3-3 3 3"/>'],
    pause: ['pause', '<rect x="14" y="4" width="4" height="16" rx="1"/><rect x="6" y="4" width="4" height="16" rx="1"/>'],
    play: ['play', '<polygon points="6 3 20 12 6 21 6 3"/>'],
    x: ['x', '<path d="M18 6 6 18"/><path d="m6 6 12 12"/>'],
    power: ['power', '<path d="M12 2v10"/><path d="M18.4 6.6a9 9 0 1 1-12.77.04"/>'],
  };
  const ICON = Object.freeze(Object.fromEntries(Object.entries(ICON_TABLE).map(([k, [from, shapes]]) => [k, Object.freeze({ from, shapes })])));

  function icon(name) {
    const shapes = Object.prototype.hasOwnProperty.call(ICON, name) ? ICON[name].shapes : '';
    return '<svg class="tp-svg" viewBox="0 0 24 24" width="20" height="20" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">' + shapes + '</svg>';
  }

  // One bar button: {action, icon, label, labelClass, enabled, on, tip}.
  function button(b) {
    const cls = 'tp-btn' + (KEY.includes(b.action) ? ' tp-key' : '') + (b.on ? ' on' : '');
    return '<button type="button"' + attr('class', cls) + attr('data-action', b.action) + attr('title', b.tip) + attr('aria-label', b.tip) +
      attr('aria-pressed', b.on ? 'true' : 'false') + (b.enabled ? '' : ' disabled') + '><span class="tp-ic">' + icon(b.icon) + '</span>' +
      (b.label !== undefined ? '<span' + attr('class', 'tp-label' + (b.labelClass ? ' ' + b.labelClass : '')) + '>' + esc(b.label) + '</span>' : '') +
      '</button>';
  }

  const audioError = (s) => finite(obj(obj(s).telemetry).audio_output_error);

  // The bar's buttons in their order, and the volume slider after the sound button.
  function buttons(s, autohide, o) {
    const live = isLive(s);
    const v2 = s.contract >= 2;
    const video = obj(s.video);
    const ind = Sess.indicators(s);
    const mac = o.mac === true;
    const out = [];

    const resOn = live && video.resolution_switch === true;
    const mode = obj(s.resolution).mode;
    const resLabel = I.t('panel.res.label', { mode: I.t(mode === 'client' ? 'panel.res.client' : mode === 'custom' ? 'panel.res.custom' : 'panel.res.host') });
    out.push(button({ action: 'resolution', icon: 'monitorcog', label: resLabel, labelClass: 'tp-resolution-label', enabled: resOn, on: resOn && o.resMenu === true, tip: resOn ? resLabel : I.t('panel.res.na') }));

    const scale = Object.prototype.hasOwnProperty.call(SCALE, s.scale) ? s.scale : null;
    const scaleOn = live && scale !== null;
    out.push(button({
      action: 'scale', icon: scale ? SCALE_ICON[scale] : 'shrink', label: scale ? I.t(SCALE[scale]) : '', labelClass: 'tp-scale-label',
      enabled: scaleOn, on: scale !== null && scale !== 'fit',
      tip: scaleOn ? I.t('panel.scale.title', { current: I.t(SCALE[scale]), next: I.t(SCALE[NEXT_SCALE[scale]]) }) : I.t('panel.scale.na'),
    }));

    const works = monitorsWork(s);
    const shown = obj(s.host_display).display_id;
    const monTip = works ? I.t('panel.monitor.title') : live && video.display_switch === true ? I.t('panel.monitor.single') : I.t('panel.monitor.na');
    out.push(button({
      action: 'monitor', icon: 'grid', label: displayNumber(shown) ? I.t('panel.monitor.label', { n: shown }) : I.t('panel.monitor.label_na'),
      enabled: works, on: works && o.monMenu === true, tip: monTip,
    }));

    if (!mac) {
      const on = live && ind.cursor !== 'na';
      out.push(button({ action: 'cursor', icon: 'pointer', enabled: on, on: ind.cursor === 'on', tip: I.t('panel.cursor.' + (on ? ind.cursor : 'na')) }));
    }
    const capOn = live && ind.capture !== 'na';
    out.push(button({
      action: 'capture', icon: 'mouse', enabled: capOn, on: ind.capture === 'on',
      tip: I.t('panel.capture.' + (capOn ? ind.capture : 'na'), { keys: mac ? 'Control+Option+Shift+Z' : 'Ctrl+Alt+Shift+Z' }),
    }));
    if (live && (video.ctrl_as_cmd === 'on' || video.ctrl_as_cmd === 'off')) {
      const on = video.ctrl_as_cmd === 'on';
      out.push(button({ action: 'ctrl_cmd', icon: 'command', enabled: true, on, tip: I.t('panel.keys.' + (mac ? 'mac_' : 'pc_') + (on ? 'on' : 'off')) }));
    }

    const audioOn = live && video.audio === true && !audioError(s);
    const listening = audioOn && s.audio !== false;
    const audioTip = audioError(s) ? I.t('panel.audio.no_device') : video.audio !== true ? I.t('panel.audio.none') : I.t(listening ? 'panel.audio.on' : 'panel.audio.off');
    out.push(button({ action: 'audio', icon: listening ? 'volume' : 'volumex', enabled: audioOn, on: listening, tip: audioTip }));
    if (audioOn && finite(s.volume)) {
      const level = Math.min(100, Math.max(0, Math.round(s.volume)));
      const tip = I.t('panel.volume', { v: level });
      out.push('<input type="range" class="tp-volume" data-action="volume" min="0" max="100" step="5"' + attr('value', level) + attr('title', tip) +
        attr('aria-label', tip) + (listening ? '' : ' disabled') + '>');
    }

    const sync = video.clipboard_sync;
    const clipOn = live && (sync === 'on' || sync === 'off');
    out.push(button({
      action: 'clipboard', icon: sync === 'off' && clipOn ? 'clipboardx' : 'clipboard', enabled: clipOn, on: clipOn && sync === 'on',
      tip: I.t('panel.clipboard.' + (clipOn ? sync : 'na')),
    }));
    const filesOn = filesAllowed(s);
    out.push(button({ action: 'files', icon: 'folderup', enabled: filesOn, on: filesOn && !mac && o.filesMenu === true, tip: filesOn ? I.t('panel.files.title') : I.t('panel.files.na') }));
    out.push(button({ action: 'clock', icon: autohide ? 'timer' : 'pin', enabled: true, on: autohide, tip: I.t(autohide ? 'panel.autohide.on' : 'panel.autohide.off') }));
    out.push(button({ action: 'minimize', icon: 'minus', enabled: v2, on: false, tip: I.t('panel.minimize') }));
    if (!mac) out.push(button({ action: 'move', icon: 'move', enabled: v2, on: false, tip: I.t('panel.move') }));
    out.push(button({ action: 'fullscreen', icon: 'maximize', enabled: v2, on: false, tip: I.t('panel.fullscreen') }));
    out.push(button({ action: 'quit', icon: 'power', enabled: true, on: false, tip: I.t('panel.quit') }));
    return out.join('');
  }

  const statusLine = (cls, text) => '<div' + attr('class', cls) + ' role="status"' + attr('title', text) + '>' + esc(text) + '</div>';
  const pick = (cls, action, dataName, value, text, on, title) => '<button type="button"' + attr('class', cls + (on ? ' on' : '')) +
    attr('data-action', action) + attr(dataName, value) + attr('title', title === undefined ? text : title) + attr('aria-pressed', on ? 'true' : 'false') +
    '>' + esc(text) + '</button>';

  function resolutionMarkup(s) {
    const menu = resolutionMenu(s);
    let out = '<div class="tp-rmenu" role="group"' + attr('aria-label', I.t('panel.res.menu')) + '>';
    if (menu.now !== '') out += '<div class="tp-rnow">' + esc(menu.now) + '</div>';
    const [client, host, ...sizes] = menu.items;
    out += pick('tp-pick', 'res_pick', 'data-res', client.value, client.text, client.on);
    out += pick('tp-pick', 'res_pick', 'data-res', host.value, host.text, host.on);
    out += '<div class="tp-rlist">';
    for (const it of sizes) {
      out += '<div class="tp-rgrp">' + pick('tp-pick', 'res_pick', 'data-res', it.value, it.text, it.on);
      for (const c of it.chips) out += pick('tp-pick tp-rate', 'res_pick', 'data-res', c.value, c.text, c.on, c.title);
      out += '</div>';
    }
    return out + '</div></div>';
  }

  function monitorMarkup(s) {
    let out = '<div class="tp-rmenu tp-mmenu" role="group"' + attr('aria-label', I.t('panel.monitor.menu')) + '>';
    for (const it of monitorMenu(s).items) out += pick('tp-pick', 'mon_pick', 'data-display', it.id, it.text, it.on);
    return out + '</div>';
  }

  const FILE_BUTTON_ICON = Object.freeze({ pause: 'pause', resume: 'play', cancel: 'x' });

  function rowMarkup(r) {
    const cls = 'tp-frow' + (/^[a-z_]+$/.test(r.state) ? ' ' + r.state : '');
    let out = '<div' + attr('class', cls) + attr('data-job', r.job) + '><div class="tp-ftext"' + attr('title', r.note ? r.text + ' · ' + r.note : r.text) + '>' +
      '<span class="tp-fname">' + esc(r.text) + '</span>' + (r.note ? ' <span class="tp-fnote">' + esc(r.note) + '</span>' : '') + '</div>';
    if (r.bar === 'pct') {
      out += '<div class="tp-fbar" role="progressbar" aria-valuemin="0" aria-valuemax="100"' + attr('aria-valuenow', r.pct) + '><i' + attr('data-pct', r.pct) + '></i></div>';
    } else if (r.bar === 'ind') {
      out += '<div class="tp-fbar ind" role="progressbar" aria-valuemin="0" aria-valuemax="100"><i></i></div>';
    }
    if (r.buttons.length > 0) {
      out += '<div class="tp-fact">';
      for (const b of r.buttons) {
        const tip = I.t('panel.files.' + b);
        out += '<button type="button" class="tp-fbtn"' + attr('data-action', 'files_' + b) + attr('data-job', r.job) + attr('title', tip) + attr('aria-label', tip) +
          '>' + icon(FILE_BUTTON_ICON[b]) + '</button>';
      }
      out += '</div>';
    }
    return out + '</div>';
  }

  // The markup of the whole panel: the bar, then the list area when it has anything to show.
  // options: mac, files (the jobs to draw, else the status's), filesMenu, resMenu, monMenu, update.
  function render(theme, status, autohide, noticeText, options) {
    const s = obj(status);
    const o = obj(options);
    const line = theme === 'c';
    const connected = s.state === 'connected';
    const stateText = connected ? I.t('session.chain.connected') : Sess.statusText(s) || I.t('session.chain.connecting');
    const target = typeof s.target === 'string' ? s.target : '';
    const path = s.path === 'relay' || s.path === 'direct' ? I.t('session.path.' + s.path) : '-';
    let out = '<div' + attr('class', line ? 'panel-line' : 'top-panel') + '>';
    out += '<div class="tp-sec tp-left"><span' + attr('class', 'dot ' + Sess.dotOf(s)) + '></span><span class="tp-state">' + esc(stateText) + '</span>' +
      '<span class="badge accent">' + esc(path) + '</span><span class="tp-host"' + attr('title', target) + '>' + esc(target) + '</span></div>';
    out += '<div class="tp-metrics">';
    for (const c of Sess.teleCells(s.telemetry, s.video)) {
      const tip = typeof c.tip === 'string' && c.tip !== '' ? attr('title', c.tip) : '';
      out += line ? '<span' + tip + '>' + esc(c.k + ' ' + c.v) + '</span>'
        : '<div class="tp-metric"' + tip + '><div class="k">' + esc(c.k) + '</div><div class="v">' + esc(c.v) + '</div></div>';
    }
    out += '</div><div class="tp-sec tp-actions">' + buttons(s, autohide !== false, o) + '</div></div>';

    const list = [];
    if (typeof noticeText === 'string' && noticeText !== '') list.push(statusLine('tp-notice', noticeText));
    const tele = obj(s.telemetry);
    for (const text of audioLines(tele)) list.push(statusLine(finite(tele.audio_output_error) ? 'tp-notice tp-audio' : 'tp-notice tp-host-audio', text));
    if (typeof o.update === 'string' && o.update !== '') list.push(statusLine('tp-notice tp-update', I.t('panel.update', { version: o.update })));
    if (o.resMenu === true && isLive(s) && obj(s.video).resolution_switch === true) list.push(resolutionMarkup(s));
    if (o.monMenu === true && monitorsWork(s)) list.push(monitorMarkup(s));
    if (o.filesMenu === true && filesAllowed(s) && o.mac !== true) {
      list.push('<div class="tp-fmenu" role="group">' + pick('tp-pick', 'files_pick_files', 'data-files', 'files', I.t('panel.files.pick_files'), false) +
        pick('tp-pick', 'files_pick_folder', 'data-files', 'folder', I.t('panel.files.pick_folder'), false) + '</div>');
    }
    const rows = fileRows(s, Array.isArray(o.files) ? o.files : s.files);
    for (const r of rows.rows) list.push(rowMarkup(r));
    if (rows.more > 0) list.push('<div class="tp-fmore">' + esc(I.t('panel.files.more', { n: rows.more })) + '</div>');
    if (list.length > 0) out += '<div class="tp-files" role="region"' + attr('aria-label', I.t('panel.files.list')) + '>' + list.join('') + '</div>';
    return out;
  }

  // ---- narrowing and bars ----

  const barOf = (el) => (el && typeof el.querySelector === 'function' ? el.querySelector('.top-panel, .panel-line') : null);
  const shown = (e) => typeof e.getClientRects !== 'function' || e.getClientRects().length > 0;

  // Something is cut off: the bar's content is over 1 px wider than the bar, or a visible part of
  // the left section other than the target reaches over 0.5 px past the section's right edge.
  function clipped(el) {
    const bar = barOf(el);
    if (!bar) return false;
    if (bar.scrollWidth > bar.clientWidth + 1) return true;
    const left = bar.querySelector('.tp-left');
    if (!left) return false;
    const edge = left.getBoundingClientRect().right;
    for (const part of Array.from(left.children)) {
      if (part.classList.contains('tp-host') || !shown(part)) continue;
      if (part.getBoundingClientRect().right > edge + 0.5) return true;
    }
    return false;
  }

  // Gives up parts (the FIT steps, in order) while anything is cut off; parts come back only with
  // SLACK px to spare, so that labels do not flicker as the metrics change width. → the level.
  function fit(el, test) {
    const cut = typeof test === 'function' ? test : clipped;
    const prev = FIT.filter((c) => el.classList.contains(c)).length;
    const bar = barOf(el);
    if (!bar || !(bar.getBoundingClientRect().width > 0)) return prev;
    const measure = () => {
      for (const c of FIT) el.classList.remove(c);
      let level = 0;
      while (level < FIT.length && cut(el)) el.classList.add(FIT[level++]);
      return level;
    };
    let level = measure();
    if (level < prev) {
      const padding = el.style.paddingRight;
      el.style.paddingRight = SLACK + 'px';
      level = Math.min(measure(), prev);
      el.style.paddingRight = padding;
      for (const c of FIT) el.classList.remove(c);
      for (let i = 0; i < level; i++) el.classList.add(FIT[i]);
    }
    return level;
  }

  // Each bar by percent gets its width through the style object (the page's policy drops inline
  // style attributes). → the number of bars set.
  function applyBars(el) {
    if (!el || typeof el.querySelectorAll !== 'function') return 0;
    const bars = Array.from(el.querySelectorAll('.tp-fbar i[data-pct]'));
    for (const b of bars) {
      const n = Number(b.getAttribute('data-pct'));
      b.style.width = (Number.isFinite(n) ? Math.min(100, Math.max(0, n)) : 0) + '%';
    }
    return bars.length;
  }

  return Object.freeze({
    RES_SIZES, resolutionMenu, resolutionAction, resolutionNotice, monitorMenu, monitorAction, displayNotice, clipFilesNotice,
    audioLines, updateVersion, filesError, filesTracker, FILES_TTL, FILES_ROWS, fileRows, filesAllowed, controller, notices,
    KEY, SCALE, FIT, SLACK, ICON, render, fit, clipped, applyBars,
  });
});
