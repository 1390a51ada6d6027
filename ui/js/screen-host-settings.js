// The host settings pages of the main window (drawn through screens.js): access, video, sound,
// network and security, with their fields, the mode switch, the profile block and the apply bar.
// Loaded as a page script it publishes CorvaScreenHostSettings and takes CorvaI18n,
// CorvaSettingsCatalog, CorvaQualityProfiles, CorvaScreenParts and CorvaScreenHost from the
// globals; as a module it exports the same object.
(function (root, factory) {
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = factory(require('./i18n.js'), require('./settings-catalog.js'), require('./quality-profiles.js'),
      require('./screen-parts.js'), require('./screen-host.js'));
  } else {
    root.CorvaScreenHostSettings = factory(root.CorvaI18n, root.CorvaSettingsCatalog, root.CorvaQualityProfiles,
      root.CorvaScreenParts, root.CorvaScreenHost);
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function (I, C, Q, P, H) {
  'use strict';

  const { attr, esc, note, obj, num, own, sub, uacNote, badge, VISIBLE, row, tip, TIP_IDS, group,
    settingRow, message, seg, settingsPage, soonLine } = P;
  const { actionBtn, pinPair, encoderOf, codecOffer, encoderGroup, codecGroup } = H;

  const DIRECTIONS = Object.freeze([['off', 'settings.opt.off'], ['to_client', 'settings.opt.clip_to_client'],
    ['to_host', 'settings.opt.clip_to_host'], ['both', 'settings.opt.clip_both']]);
  // Options of the host selects, as [value, label key] or [value, fixed label].
  const HOST_OPTIONS = Object.freeze({
    'video.codec': [['hevc', '=HEVC'], ['h264', '=H.264']],
    'video.chroma': [['yuv444', '=4:4:4'], ['yuv420', '=4:2:0']],
    'video.warm': [['off', 'settings.opt.off'], ['activity', 'settings.opt.warm_activity'], ['nvml', '=NVIDIA (NVML)']],
    'video.preset': [['p4', '=P4'], ['p5', '=P5'], ['p6', '=P6']],
    'video.ltr': [['auto', 'settings.opt.auto'], ['off', 'settings.opt.off']],
    'encoder.backend': [['auto', 'settings.opt.auto'], ['nvenc', '=NVIDIA'], ['amf', '=AMD'], ['vpl', '=Intel']],
    'transport.cc': [['gcc-min', 'settings.opt.auto'], ['fixed', 'settings.opt.cc_fixed']],
    'clipboard.direction': DIRECTIONS,
    'files.direction': DIRECTIONS,
  });
  const HOST_BOOLS = Object.freeze(['rendezvous.enabled', 'rendezvous.direct', 'transport.nack', 'audio.enabled', 'nat.port_mapping',
    'video.avc444_auto',
    'host.resolution_switch', 'video.fec', 'encoder.intel_avc444']);
  // [min, max] as shown; HOST_SCALE: the factor of the one shown in a larger unit.
  const HOST_NUMBERS = Object.freeze({ 'host.display': [0, 15], 'video.fps': [1, 480], 'transport.fixed_bitrate_bps': [0.1, 1000],
    'audio.bitrate_kbps': [64, 192] });
  const HOST_SCALE = Object.freeze({ 'transport.fixed_bitrate_bps': 1000000 });
  // The product defaults shown while the host's values are not known; sent only once edited.
  const HOST_UNKNOWN_DEFAULTS = Object.freeze({ 'rendezvous.enabled': true, 'files.direction': 'both' });
  const HOST_MODES = ['service', 'app'];

  const strings = (v) => (Array.isArray(v) ? v.filter((k) => typeof k === 'string') : []);
  const missing = (v) => v === undefined || v === null;

  // What the host pages show for the chosen mode.
  function hostSettingsOf(d) {
    const hs = d.hostSettings;
    const view = obj(hs.view);
    return {
      mode: hs.mode === 'app' ? 'app' : 'service',
      view,
      edits: obj(hs.edits),
      values: obj(view.values),
      restart: strings(view.restart_required),
      overridden: strings(view.overridden),
      readOnly: Array.isArray(view.read_only) ? strings(view.read_only) : ['log.dir'],
      errors: Object.assign({}, obj(view.errors), obj(hs.errors)),
      message: esc(hs.message) !== '' ? hs.message : message(view.message),
      loaded: view.loaded === true,
      busy: hs.busy === true,
      pinSet: view.pin_set === true,
    };
  }

  // The names of the settings waiting for a restart: each catalogue name once, in the list's
  // order, and "other parameters" once at the end for keys outside the catalogue.
  function restartNames(keys) {
    const names = [];
    let other = false;
    for (const k of strings(keys)) {
      const e = C.settingHelp('host', k);
      if (!e) other = true;
      else if (!names.includes(e.name)) names.push(e.name);
    }
    if (other) names.push(I.t('settings.host.other_params'));
    return names.join(', ');
  }

  function hostControl(key, value, readOnly) {
    const a = attr('data-host-setting', key) + (readOnly ? ' disabled' : '');
    if (own(HOST_OPTIONS, key)) {
      const opts = HOST_OPTIONS[key].map(([v, label]) => '<option' + attr('value', v) + (value === v ? ' selected' : '') + '>' +
        esc(label.startsWith('=') ? label.slice(1) : I.t(label)) + '</option>').join('');
      return '<select class="input"' + a + '>' + (missing(value) ? '<option value="" selected>-</option>' : '') + opts + '</select>';
    }
    if (HOST_BOOLS.includes(key)) return '<input type="checkbox" class="sw"' + a + (value === true ? ' checked' : '') + '>';
    if (own(HOST_NUMBERS, key)) {
      const [min, max] = HOST_NUMBERS[key];
      const scale = own(HOST_SCALE, key) ? HOST_SCALE[key] : 0;
      const shown = !num(value) ? '' : scale ? String(Math.round((value / scale) * 10) / 10) : String(value);
      return '<input class="input num" type="number"' + a + attr('min', min) + attr('max', max) + attr('step', scale ? '0.1' : '1') +
        (scale ? attr('data-scale', scale) : '') + attr('value', shown) + '>';
    }
    return '<input class="input" type="text"' + a + attr('value', missing(value) ? '' : String(value)) + '>';
  }

  const fieldError = (key, m) => (esc(m) !== '' ? '<div class="field-err" role="alert"' + attr('data-field-error', key) + '>' + esc(m) +
    '</div>' : '');

  // One host setting with its marks, its lines and its error. line: markup or ''; control, when
  // given, draws the control of (value, readOnly) in place of the one by the key's kind.
  function hostField(hs, key, line, control) {
    const edited = own(hs.edits, key);
    let value = edited ? hs.edits[key] : hs.values[key];
    let unknown = false;
    if (!edited && missing(value) && !hs.loaded && own(HOST_UNKNOWN_DEFAULTS, key)) {
      value = HOST_UNKNOWN_DEFAULTS[key];
      unknown = true;
    }
    const ro = hs.readOnly.includes(key);
    let marks = '';
    if (hs.restart.includes(key)) marks += ' ' + badge('warn', esc(I.t('settings.host.restart_badge')), attr('data-restart-required',
      key).slice(1));
    if (hs.overridden.includes(key)) marks += ' ' + badge('', esc(I.t('settings.host.overridden')), 'data-overridden');
    if (edited) marks += ' ' + badge('accent', esc(I.t('settings.host.edited')), 'data-edited');
    const lines = [line || '', unknown ? '<span data-host-unknown>' + esc(I.t('settings.host.unknown')) + '</span>' : '', ro
      ? esc(I.t('settings.host.readonly')) : ''].filter((x) => x !== '').join(' ');
    const sub = lines + fieldError(key, own(hs.errors, key) ? hs.errors[key] : '');
    const ctl = control ? control(value, ro) : hostControl(key, value, ro);
    return settingRow('host', key, { marks, sub, control: ctl, attrs: attr('data-host-row', key).slice(1) });
  }

  function hostModeSwitch(mode) {
    return seg(HOST_MODES.map((m) => ({ label: I.t('host.mode.' + m), on: m === mode, attrs: attr('data-host-mode', m).slice(1) })),
      { attrs: 'data-host-modes', label: I.t('settings.settings_for') });
  }

  function hostIntro(hs, d) {
    if (d.mac) return note({ icon: 'server', html: esc(I.t('settings.host.intro_mac')), attrs: 'data-host-intro="mac"' });
    let out = note({ icon: 'server', html: esc(I.t(hs.mode === 'app' ? 'settings.host.intro_app' : 'settings.host.intro_service')),
      attrs: attr('data-host-intro', hs.mode).slice(1) });
    if (hs.restart.length > 0) {
      const names = restartNames(hs.restart);
      const text = esc(I.t(hs.mode === 'app' ? 'settings.host.restart_host' : 'settings.host.restart_service', { names }));
      const button = hs.mode === 'service' ? ' ' + actionBtn('host-admin-restart', esc(I.t('settings.host.restart_service_btn')), 'sm',
        hs.busy ? ' disabled' : '') : '';
      out += note({ tone: 'err', icon: 'alert', html: text + button, attrs: 'data-restart-summary' });
    }
    return out;
  }

  function hostApplyBar(hs, d) {
    const status = hs.busy ? I.t('settings.applying') : esc(hs.message) !== '' ? hs.message : !hs.loaded ? I.t('settings.loading') : '';
    return '<div class="apply-bar">' + actionBtn('host-settings-apply', esc(I.t('settings.apply')), 'primary', hs.busy ? ' disabled' : '') +
      '<span class="apply-status" role="status" data-host-settings-message>' + esc(status) + '</span>' +
        fieldError('', own(hs.errors, '') ? hs.errors[''] : '') + '</div>' +
      (!d.mac && hs.mode === 'service' ? uacNote() : '');
  }

  // A group of host settings inside another page: its title with the host mode switch, its rows
  // in a field set disabled while an apply runs, and the host apply bar.
  // g: {key, title, rows (markup)}
  function hostGroup(d, hs, g) {
    const head = VISIBLE.hostModeSwitch(d) ? hostModeSwitch(hs.mode) : '';
    return group({ key: g.key, title: g.title, head, rows: '<fieldset class="host-fields"' + (hs.busy ? ' disabled' : '') + '>' + g.rows +
      '</fieldset>' }) +
      '<div class="set-bar">' + hostApplyBar(hs, d) + '</div>';
  }

  function hostPinGroup(hs, d) {
    const state = hs.pinSet ? badge('ok', esc(I.t('settings.host.pin.is_set')), 'data-pin-state="set"')
      : badge('warn', esc(I.t('settings.not_set')), 'data-pin-state="unset"');
    let rows = row({ title: I.t('settings.host.pin.title'), sub: esc(I.t('settings.host.pin.sub')), control: state,
      attrs: 'data-pin-row' });
    const change = () => pinPair('data-host-pin', I.t('settings.host.pin.new'), I.t('settings.host.pin.again')) +
      actionBtn('host-pin', esc(I.t('settings.host.pin.change')), 'sm');
    if (d.mac) rows += row({ title: I.t('settings.host.pin.change'), sub: esc(I.t('settings.host.pin.mac_sub')), control: change() });
    else if (hs.mode === 'service') rows += row({ title: I.t('settings.host.pin.service_title'),
      sub: esc(I.t('settings.host.pin.service_sub')), control: actionBtn('host-pin', esc(I.t('settings.host.pin.change')), 'sm', hs.busy
      ? ' disabled' : '') });
    else rows += row({ title: I.t('settings.host.pin.change'), sub: esc(I.t('settings.host.pin.app_sub')), control: change() });
    return group({ key: 'pin', title: I.t('settings.group.pin'), rows });
  }

  const PROFILE_BUTTONS = ['speed', 'medium', 'quality'];

  // The quality profile of the chosen host, computed over its values with the edits laid over.
  function hostProfileBlock(hs, d) {
    const platform = d.mac ? 'macos' : 'windows';
    const r = hs.loaded ? Q.compute(Object.assign({}, hs.values, hs.edits), platform, 'host') : { profile: null };
    const items = PROFILE_BUTTONS.map((id) => ({ label: I.t('profile.name.' + id), on: r.profile === id, disabled: !hs.loaded,
      attrs: attr('data-host-profile', id).slice(1) }));
    items.push({ label: I.t('profile.name.custom'), on: r.profile === 'custom', disabled: true, attrs: 'data-host-profile-custom' });
    let desc = '';
    if (r.profile === 'custom') desc = I.t('profile.desc.custom') + ' ' + Q.differencesText(r);
    else if (r.profile) desc = I.t('profile.desc.' + r.profile) + ' ' + Q.summary(r.profile, platform, 'host');
    const sub = seg(items, { cls: 'profile-seg', label: I.t('profile.host.title') }) +
      (desc !== '' ? '<p class="profile-desc"' + attr('data-profile', r.profile) + '>' + esc(desc) + '</p>' : '') +
      (d.mac ? '' : '<p class="hint" data-profile-restart>' +
        esc(I.t(hs.mode === 'app' ? 'profile.restart.app' : 'profile.restart.service')) + '</p>');
    return row({ title: I.t('profile.host.title'), help: I.t('profile.host.help'), tip: TIP_IDS.hostProfile, sub, cls: 'profile-row',
      attrs: 'data-profile-block' });
  }

  // The switch for sharp colour text on Intel, where it concerns this host.
  function intelAvc444Row(hs, d) {
    if (d.mac) return '';
    const eff = (k) => (own(hs.edits, k) ? hs.edits[k] : hs.values[k]);
    const enc = encoderOf(d);
    const shown = (enc && enc.backend === 'vpl') || eff('encoder.backend') === 'vpl' || eff('encoder.intel_avc444') === true ||
      own(hs.edits, 'encoder.intel_avc444') || d.showAdvanced;
    return shown ? hostField(hs, 'encoder.intel_avc444', '') : '';
  }

  // A host settings page: build(rows, hs, d) gives {top, groups, soon}; rows holds the row makers.
  function hostPage(page, theme, d, build) {
    const hs = hostSettingsOf(d);
    const adv = VISIBLE.advancedRow(d);
    const rows = {
      row: (key, line) => hostField(hs, key, line),
      adv: (key, line) => (adv ? hostField(hs, key, line) : ''),
      winAdv: (key, line) => (adv && VISIBLE.windowsHostParts(d) ? hostField(hs, key, line) : ''),
      edited: (key) => own(hs.edits, key),
    };
    const p = build(rows, hs, d);
    const head = VISIBLE.hostModeSwitch(d) ? '<span class="hint">' + esc(I.t('settings.settings_for')) + '</span>' + hostModeSwitch(hs.mode)
      : '';
    return settingsPage(page, theme, d, {
      head,
      top: hostIntro(hs, d) + (p.top || ''),
      main: '<fieldset class="host-fields"' + (hs.busy ? ' disabled' : '') + '>' + p.groups + '</fieldset>' +
        (p.soon ? soonLine(p.soon) : ''),
      bar: hostApplyBar(hs, d),
    });
  }

  function buildHostAccess(theme, d) {
    return hostPage('host-access', theme, d, (r, hs) => ({
      groups: group({ key: 'access', title: I.t('settings.group.access'), rows: r.row('rendezvous.enabled') +
        r.adv('rendezvous.server', sub('settings.host.sub.server')) + r.adv('rendezvous.direct', sub('settings.host.sub.direct')) +
        r.adv('host.listen', sub(hs.mode === 'app' ? 'settings.host.sub.listen_app' : 'settings.host.sub.listen')) +
        r.adv('nat.port_mapping', sub('settings.host.sub.port_mapping')) }) + hostPinGroup(hs, d),
    }));
  }

  function buildHostVideo(theme, d) {
    return hostPage('host-video', theme, d, (r, hs) => ({
      top: VISIBLE.windowsHostParts(d) ? codecOffer(d.codec) : '',
      groups: encoderGroup(d, intelAvc444Row(hs, d)) +
        group({ key: 'quality', title: I.t('settings.group.quality'), rows: hostProfileBlock(hs, d) + r.row('transport.fixed_bitrate_bps') +
          r.row('video.chroma') +
          r.row('video.fps', sub('settings.host.sub.fps')) + r.adv('video.codec') + r.winAdv('encoder.backend') + r.winAdv('video.preset') +
            r.adv('video.avc444_auto') }) +
        group({ key: 'capture', title: I.t('settings.group.capture'), rows: r.row('host.display', sub('settings.host.sub.display')) +
          r.adv('host.resolution_switch') }) +
        (VISIBLE.windowsHostParts(d) ? codecGroup(d.codec) : '') +
        (VISIBLE.advancedRow(d) && VISIBLE.windowsHostParts(d)
          ? group({ key: 'warm', title: I.t('settings.group.warm'), rows: r.row('video.warm') }) : ''),
      soon: 'video',
    }));
  }

  function buildHostSound(theme, d) {
    return hostPage('host-sound', theme, d, (r) => ({
      groups: group({ key: 'audio', title: I.t('settings.group.audio'), rows: r.row('audio.enabled', sub('settings.sub.audio_host')) +
        r.adv('audio.bitrate_kbps', esc('Opus, 64-192')) }) +
        group({ key: 'clipboard', title: I.t('settings.group.clipboard'),
          rows: r.row('clipboard.direction', sub('settings.sub.clip_rich')) }) +
        group({ key: 'files', title: I.t('settings.group.files'), rows: r.row('files.direction') }),
      soon: 'sound_host',
    }));
  }

  function buildHostNetwork(theme, d) {
    if (!VISIBLE.hostNetworkSettings(d)) {
      return settingsPage('host-network', theme, d, { main: note({ icon: 'alert', html: esc(I.t('settings.host.network_hidden')),
        attrs: 'data-network-hidden' }) });
    }
    return hostPage('host-network', theme, d, (r) => ({
      groups: group({ key: 'network', title: I.t('settings.group.network'), rows: r.row('transport.cc') + r.row('video.ltr') +
        r.row('video.fec') }),
    }));
  }

  // A settings page that so far shows its frame and, where it has one, its coming-soon line.
  function framePage(page, soon) {
    return (theme, d) => settingsPage(page, theme, d, { main: soon ? soonLine(soon) : '' });
  }

  function buildHostSecurity(theme, d) {
    const text = I.t('settings.sec.now') + ' ' + I.t(d.mac ? 'settings.sec.pin_mac' : 'settings.sec.pin_win');
    return settingsPage('host-security', theme, d, { main: note({ icon: 'shield', html: esc(text) }) + soonLine('security') });
  }

  return Object.freeze({ buildHostAccess, buildHostVideo, buildHostSound, buildHostNetwork,
    buildHostSecurity, hostSettingsOf, restartNames, hostField, hostGroup, hostControl,
    hostModeSwitch, hostApplyBar, hostPage, HOST_OPTIONS, HOST_UNKNOWN_DEFAULTS });
});
