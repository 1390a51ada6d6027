// The viewer's and the application's settings pages of the main window (drawn through
// screens.js): screen, input, sound and quality of the viewer; launch, logs and about of the
// application; the developer page; and the preview of the stream window.
// Loaded as a page script it publishes CorvaScreenSettings and takes CorvaI18n,
// CorvaSettingsCatalog, CorvaQualityProfiles, CorvaScreenParts and CorvaScreenHostSettings from the
// globals; as a module it exports the same object.
(function (root, factory) {
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = factory(require('./i18n.js'), require('./settings-catalog.js'), require('./quality-profiles.js'),
      require('./screen-parts.js'), require('./screen-host-settings.js'));
  } else {
    root.CorvaScreenSettings = factory(root.CorvaI18n, root.CorvaSettingsCatalog, root.CorvaQualityProfiles, root.CorvaScreenParts,
      root.CorvaScreenHostSettings);
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function (I, C, Q, P, HS) {
  'use strict';

  const { obj, num, own, attr, esc, sub, settingRow, note, soonLine, settingsPage, VISIBLE, group,
    seg, row, tip, TIP_IDS, str, th, mono, ic, message, badge } = P;
  const { hostSettingsOf, hostGroup, hostField } = HS;

  // ---- viewer settings pages ------------------------------------------------------------

  // The clipboard's and file transfer's directions: built at every render, so a language
  // switch shows in the lists at once.
  const directions = () => [
    ['off', I.t('settings.opt.off')],
    ['to_client', I.t('settings.opt.clip_to_client')],
    ['to_host', I.t('settings.opt.clip_to_host')],
    ['both', I.t('settings.opt.clip_both')],
  ];

  // Options of the viewer settings drawn as lists: [stored value, shown text].
  const CLIENT_OPTIONS = Object.freeze({
    'client.present': () => [['borderless', I.t('settings.opt.borderless')], ['windowed', I.t('settings.opt.windowed')]],
    'client.resolution': () => [['host', I.t('settings.opt.res_host')], ['client', I.t('settings.opt.res_client')]],
    'client.scale': () => [['fit', I.t('settings.opt.fit')], ['one_to_one', '1:1'], ['stretch', I.t('settings.opt.stretch')]],
    'client.system_keys': () => [['off', I.t('settings.opt.keys_never')], ['fullscreen', I.t('settings.opt.keys_fullscreen')],
      ['always', I.t('settings.opt.keys_always')]],
    'clipboard.direction': directions,
    'files.direction': directions,
    'client.decoder': () => [['auto', I.t('settings.opt.auto')], ['hardware', I.t('settings.opt.dec_hardware')],
      ['software', I.t('settings.opt.dec_software')]],
    'client.chroma': () => [['auto', I.t('settings.opt.auto')], ['yuv420', I.t('settings.opt.chroma_420')],
      ['yuv444-software', I.t('settings.opt.chroma_444sw')]],
  });

  // Settings whose missing value means a fixed one.
  const CLIENT_MISSING = Object.freeze({ 'clipboard.direction': 'off', 'files.direction': 'both' });

  // Number fields in a larger unit than the stored one.
  const SCALED = Object.freeze({
    'app.overlay_hide_delay_ms': Object.freeze({ scale: 1000, min: 1, max: 10 }),
    'client.max_bitrate_bps': Object.freeze({ scale: 1000000, min: 0, max: 1000 }),
  });

  const SMOOTHING_KEY = 'client.smoothing_max_ms';
  const SMOOTHING_DEFAULT_MS = 25;

  // The smoothing slider's position: 0 when smoothing is off, else the ceiling (25 when missing).
  function smoothingShown(settings) {
    const s = obj(settings);
    if (s['client.smoothing'] === 'off') return 0;
    const v = s[SMOOTHING_KEY];
    return num(v) ? Math.max(0, Math.min(120, Math.round(v))) : SMOOTHING_DEFAULT_MS;
  }

  // The value a setting's control shows.
  function clientValue(settings, key) {
    const s = obj(settings);
    if (key === 'audio.enabled') return s[key] !== false;
    if (!own(s, key) || s[key] === null || s[key] === undefined) return own(CLIENT_MISSING, key) ? CLIENT_MISSING[key] : undefined;
    return s[key];
  }

  // The control of one client setting, chosen by its key and the type of its value. o: {attr
  // (the attribute naming the key, "data-setting" by default), label (the accessible name)}.
  function settingControl(key, value, o) {
    const opts = o || {};
    const bind = attr(opts.attr || 'data-setting', key) + (opts.label ? attr('aria-label', opts.label) : '');
    if (own(CLIENT_OPTIONS, key)) {
      const items = CLIENT_OPTIONS[key]().map(([v, label]) => '<option' + attr('value', v) + (v === value ? ' selected' : '') + '>' +
        esc(label) + '</option>');
      return '<select class="input"' + bind + '>' + items.join('') + '</select>';
    }
    if (value === true || value === false) return '<input type="checkbox" class="sw"' + bind + (value ? ' checked' : '') + '>';
    if (key === SMOOTHING_KEY) {
      const v = num(value) ? value : SMOOTHING_DEFAULT_MS;
      return '<span class="slider"><input type="range" min="0" max="120" step="1"' + bind + attr('value', v) + '>' +
        '<output class="mono" data-smoothing-value>' + esc(v + ' ' + I.t('settings.unit.ms')) + '</output></span>';
    }
    if (own(SCALED, key)) {
      const s = SCALED[key];
      const shown = num(value) ? String(Math.round(value / s.scale)) : '';
      return '<input class="input num" type="number"' + bind + attr('data-scale', s.scale) + attr('min', s.min) + attr('max', s.max) +
        ' step="1"' + attr('value', shown) + '>';
    }
    if (num(value)) return '<input class="input num" type="number"' + bind + ' min="0" step="1"' + attr('value', value) + '>';
    return '<input class="input" type="text"' + bind + attr('value', value === undefined || value === null ? '' : value) +
      ' spellcheck="false" autocomplete="off">';
  }

  // A catalogue row of a client setting with its control; o: {sub (second line text)}. Before
  // the settings arrive every control without a value is a text field (the field set is off).
  function clientRow(d, key, o) {
    const value = key === SMOOTHING_KEY ? (d.settingsLoaded ? smoothingShown(d.settings) : undefined) : clientValue(d.settings, key);
    const sub = o && o.sub ? esc(I.t(o.sub)) : '';
    const label = C.settingHelp('client', key).name;
    return settingRow('client', key, { sub, control: settingControl(key, value, { label }), attrs: attr('data-row', key).slice(1) });
  }

  // The client save bar: "Save" and the status of the last save or of the loading.
  function clientSaveBar(d) {
    const text = esc(d.settingsMessage) !== '' ? esc(d.settingsMessage) : d.settingsLoaded ? '' : esc(I.t('settings.loading'));
    return '<button type="button" class="btn primary" data-action="save-settings"' + (d.settingsLoaded ? '' : ' disabled') + '>' +
      esc(I.t('settings.save')) + '</button>' +
      '<span class="set-status" role="status" data-settings-message>' + text + '</span>';
  }

  // The frame of a page over the client settings: the next-connection note, the groups in one
  // field set disabled until the settings arrive, the coming-soon line and the save bar.
  // parts: {groups (markup), soon, top (markup before the note), head}
  function clientPage(page, theme, d, parts) {
    const p = parts || {};
    const top = (p.top || '') + note({ icon: 'clock', html: esc(I.t('settings.client_note')), attrs: 'data-client-note' });
    const main = '<fieldset class="set-fields" data-client-fields' + (d.settingsLoaded ? '' : ' disabled') + '>' + (p.groups || '') +
      '</fieldset>' +
      (p.soon ? soonLine(p.soon) : '');
    return settingsPage(page, theme, d, { head: p.head, top, main, bar: clientSaveBar(d) });
  }

  // rows: [key, second-line key, advanced] -> the rows shown under the Advanced rule.
  function clientRows(d, rows) {
    return rows.filter((r) => !r[2] || VISIBLE.advancedRow(d)).map((r) => clientRow(d, r[0], { sub: r[1] })).join('');
  }

  function buildClientScreen(theme, d) {
    const windowed = clientValue(d.settings, 'client.present') === 'windowed';
    const present = [['client.present']];
    if (windowed) present.push(['client.window_size', 'settings.sub.window_size']);
    present.push(['client.resolution', 'settings.sub.resolution'], ['client.scale', 'settings.sub.scale'],
      ['client.allow_tearing', 'settings.sub.tearing', true]);
    const groups = group({ key: 'present', title: I.t('settings.group.window'), rows: clientRows(d, present) }) +
      group({ key: 'panel', title: I.t('settings.group.panel'),
        rows: clientRows(d, [['app.overlay_panel'], ['app.overlay_autohide'], ['app.overlay_hide_delay_ms', '', true]]) });
    return clientPage('client-screen', theme, d, { groups, soon: 'screen' });
  }

  function buildClientInput(theme, d) {
    const rows = [['client.local_cursor'], ['client.relative_auto', 'settings.sub.relative_auto'],
      ['client.system_keys', 'settings.sub.system_keys'], ['client.ctrl_as_cmd', 'settings.sub.ctrl_as_cmd']];
    return clientPage('client-input', theme, d, { groups: group({ key: 'input', title: I.t('settings.group.input'), rows: clientRows(d,
      rows) }) });
  }

  function buildClientSound(theme, d) {
    const groups = group({ key: 'clipboard', title: I.t('settings.group.clipboard'),
      rows: clientRows(d, [['clipboard.direction', 'settings.sub.clip_rich']]) }) +
      group({ key: 'audio', title: I.t('settings.group.audio'), rows: clientRows(d, [['audio.enabled', 'settings.sub.audio_client']]) }) +
      group({ key: 'files', title: I.t('settings.group.files'), rows: clientRows(d, [['files.direction']]) });
    return clientPage('client-sound', theme, d, { groups, soon: 'sound_client' });
  }

  const PROFILE_SWITCH = Object.freeze(['speed', 'medium', 'quality']);

  // The client values the profiles are computed over: off smoothing counts as 0 ms.
  function profileValues(settings) {
    const s = Object.assign({}, obj(settings));
    if (s['client.smoothing'] === 'off') s[SMOOTHING_KEY] = 0;
    return Q.clientValues(s);
  }

  // The reception quality profile block, replaced alone after an edit of one of its settings.
  function clientProfileBlock(d) {
    const result = d.settingsLoaded ? Q.compute(profileValues(d.settings), 'windows', 'client') : { profile: null };
    const current = result.profile;
    const items = PROFILE_SWITCH.map((id) => ({
      label: I.t('profile.name.' + id),
      attrs: attr('data-client-profile', id).slice(1),
      on: current === id,
      disabled: !d.settingsLoaded,
    }));
    items.push({ label: I.t('profile.name.custom'), attrs: 'data-profile-custom', on: current === 'custom', disabled: true });
    let under = '';
    if (current === 'custom') {
      under = '<div class="profile-text">' + esc(I.t('profile.desc.custom')) + ' <span data-profile-diff>' +
        esc(Q.differencesText(result)) + '</span></div>';
    } else if (current !== null) {
      under = '<div class="profile-text">' + esc(I.t('profile.desc.' + current)) + ' <span data-profile-summary>' +
        esc(Q.summary(current, 'windows', 'client')) + '</span></div>';
    }
    const control = seg(items, { cls: 'profile-seg', label: I.t('profile.client.title') });
    return '<div class="profile-block" data-client-profile-block>' +
      row({ title: I.t('profile.client.title'), help: I.t('profile.client.help'), tip: TIP_IDS.clientProfile, control }) +
      under + '<div class="hint">' + esc(I.t('profile.client.next')) + '</div></div>';
  }

  function buildClientQuality(theme, d) {
    let groups = group({ key: 'profile', title: I.t('settings.group.quality'), rows: clientProfileBlock(d) }) +
      group({ key: 'smoothing', title: I.t('settings.group.smoothing'), rows: clientRows(d, [[SMOOTHING_KEY, 'settings.sub.smoothing']]) });
    if (VISIBLE.advancedRow(d)) {
      groups += group({ key: 'decode', title: I.t('settings.group.decode'),
        rows: clientRows(d, [['client.max_bitrate_bps', 'settings.sub.max_bitrate'], ['client.decoder'], ['client.chroma']]) });
    }
    return clientPage('client-quality', theme, d, { groups });
  }

  // ---- the application pages --------------------------------------------------------------

  // Each language written in its own language, never translated.
  const LANGUAGE_NAMES = Object.freeze([['ru', 'Русский'], ['en', 'English'], ['de', 'Deutsch']]);

  // A field error on a line of its own under a row's second line.
  const errorLine = (text, extra) => '<div class="field-err" role="alert"' + (extra || '') + '>' + esc(text) + '</div>';
  const generalRow = (key, o) => settingRow('client', key, o);

  function languageGroup(d) {
    const options = [['auto', I.t('set.general.app.language.auto')]].concat(LANGUAGE_NAMES)
      .map(([v, label]) => '<option' + attr('value', v) + (v === d.language ? ' selected' : '') + '>' + esc(label) + '</option>').join('');
    const control = '<select class="input" data-language' + attr('aria-label', C.settingHelp('client', 'app.language').name) + '>' +
      options + '</select>';
    const sub = esc(I.t('set.general.app.language.sub')) + (esc(d.languageError) !== '' ? errorLine(d.languageError) : '');
    return group({ key: 'ui', title: I.t('settings.group.ui'), rows: generalRow('app.language', { sub, control }) });
  }

  function startupGroup(d) {
    const a = d.autostart;
    let sub = esc(I.t('settings.autostart.sub'));
    if (a && a.stale === true) sub += errorLine(I.t('settings.autostart.stale'), ' data-autostart-stale');
    if (!a) sub += ' ' + esc(I.t('settings.autostart.app_only'));
    if (esc(d.autostartError) !== '') sub += errorLine(d.autostartError);
    const control = '<input type="checkbox" class="sw" data-autostart' + attr('aria-label', C.settingHelp('client', 'app.autostart').name) +
      (a && a.enabled === true ? ' checked' : '') + (a ? '' : ' disabled') + '>';
    return group({ key: 'startup', title: I.t('settings.group.startup'), rows: generalRow('app.autostart', { sub, control }) });
  }

  // The second line of the rendezvous server: which host modes share the viewer's server.
  function serverNotes(d) {
    let out = esc(I.t('settings.server.intro'));
    for (const mode of ['service', 'app']) {
      if (!own(d.hostServers, mode)) continue;
      const server = str(d.hostServers[mode]);
      const name = d.mac ? I.t('settings.server.mac_host') : I.t('host.mode.' + mode);
      const what = server === d.clientSavedServer && server !== ''
        ? esc(I.t('settings.server.same'))
        : th('settings.server.own', { server: server === '' ? I.t('settings.not_set') : { html: mono(server) } });
      out += '<div' + attr('data-server-host', mode) + '>' + esc(name) + ': ' + what + '</div>';
    }
    if (d.serverFollow.includes('service')) out += '<div data-server-follow>' +
      esc(I.t(d.mac ? 'settings.server.follow_mac' : 'settings.server.follow_service')) + '</div>';
    return out;
  }

  function buildAppLaunch(theme, d) {
    const server = settingRow('client', 'rendezvous.server', {
      sub: serverNotes(d),
      control: settingControl('rendezvous.server', str(d.settings['rendezvous.server']),
        { label: C.settingHelp('client', 'rendezvous.server').name }),
      attrs: 'data-row="rendezvous.server"',
    });
    const main = languageGroup(d) + (VISIBLE.autostartGroup(d) ? startupGroup(d) : '') +
      '<fieldset class="set-fields" data-client-fields' + (d.settingsLoaded ? '' : ' disabled') + '>' +
      group({ key: 'network', title: I.t('settings.group.network'), rows: server }) + '</fieldset>';
    return settingsPage('app-launch', theme, d, { main, bar: clientSaveBar(d) });
  }

  const LOG_LEVELS = Object.freeze(['info', 'debug']);

  // The log detail of one side: "Normal", "Detailed" or a custom filter line with its text.
  // o: {scope ("client" or "host"), value, custom (the custom line was chosen), readonly}
  function logLevelControl(o) {
    const scope = o.scope === 'host' ? 'host' : 'client';
    const value = typeof o.value === 'string' ? o.value : undefined;
    const shown = o.custom !== true && (value === undefined || LOG_LEVELS.includes(value)) ? (value || 'info') : 'custom';
    const off = o.readonly === true ? ' disabled' : '';
    const options = [['info', 'settings.opt.log_info'], ['debug', 'settings.opt.log_debug'], ['custom', 'settings.opt.log_custom']]
      .map(([v, key]) => '<option' + attr('value', v) + (v === shown ? ' selected' : '') + '>' + esc(I.t(key)) + '</option>').join('');
    const name = C.settingHelp(scope, 'log.filter').name;
    let out = '<select class="input"' + attr('data-log-level', scope) + attr('aria-label', name) + off + '>' + options + '</select>';
    if (shown === 'custom') {
      out += '<input class="input" type="text"' + attr(scope === 'host' ? 'data-host-setting' : 'data-setting', 'log.filter') +
        attr('aria-label', name) + attr('value', value === undefined ? '' : value) + ' spellcheck="false" autocomplete="off"' + off + '>';
    }
    return '<span class="log-level">' + out + '</span>';
  }

  function buildAppLogs(theme, d) {
    const open = '<button type="button" class="btn small" data-action="open-logs">' + ic('folder') + '<span>' +
      esc(I.t('settings.logs.open')) + '</span></button>';
    let main = group({
      key: 'log',
      title: I.t('settings.group.log'),
      rows: row({ title: I.t('set.general.log.dir.name'), sub: esc(I.t('settings.logs.folder_sub')) +
        (esc(d.logsError) !== '' ? errorLine(d.logsError, ' data-logs-error') : ''), control: open }),
    });
    if (VISIBLE.advancedRow(d)) {
      const filter = settingRow('client', 'log.filter', {
        control: logLevelControl({ scope: 'client', value: d.settings['log.filter'], custom: d.logCustom.client }),
        attrs: 'data-row="log.filter"',
      });
      main += '<fieldset class="set-fields" data-client-fields' + (d.settingsLoaded ? '' : ' disabled') + '>' +
        group({ key: 'log-client', title: I.t('settings.group.log_client'), rows: clientRow(d, 'log.dir') + filter }) + '</fieldset>' +
        '<div class="set-bar">' + clientSaveBar(d) + '</div>';
      const hs = hostSettingsOf(d);
      const level = (value, ro) => logLevelControl({ scope: 'host', value, custom: d.logCustom.host, readonly: ro });
      main += '<div class="host-section"' + attr('data-host-settings', hs.mode) + '>' +
        hostGroup(d, hs, { key: 'log-host', title: I.t('settings.group.log_host'), rows: hostField(hs, 'log.dir', '') + hostField(hs,
          'log.filter', '', level) }) + '</div>';
    }
    return settingsPage('app-logs', theme, d, { main });
  }

  // The update status line by phase.
  function updateStatus(view, mac) {
    const u = obj(view);
    const version = str(u.latest);
    switch (u.phase) {
      case 'checking': return I.t('update.state.checking');
      case 'latest': return I.t('update.state.latest');
      case 'available': return I.t('update.state.available', { version });
      case 'downloading': {
        const percent = num(u.done) && num(u.total) && u.total > 0 ? Math.trunc((u.done * 100) / u.total) : 0;
        return I.t('update.state.downloading', { version, percent });
      }
      case 'installing': return I.t(mac ? 'update.state.installing_mac' : 'update.state.installing', { version });
      case 'error': return I.t('update.state.error');
      default: return I.t('update.state.idle');
    }
  }

  const BUSY_PHASES = Object.freeze(['checking', 'downloading', 'installing']);

  function versionTitle(version, build) {
    return esc(I.t('update.version', { version })) + (build !== '' ? ' <code class="mono">(' + esc(build) + ')</code>' : '');
  }

  // A row whose title holds markup (the build in monospace).
  function markupRow(titleHtml, sub, control, attrs) {
    return '<div class="row"' + (attrs ? ' ' + attrs : '') + '><div class="row-text"><div class="row-title"><span class="row-name">' +
      titleHtml + '</span></div>' +
      (sub ? '<div class="row-sub">' + sub + '</div>' : '') + '</div>' + (control ? '<div class="row-ctl">' + control + '</div>' : '') +
        '</div>';
  }

  function buildAppAbout(theme, d) {
    let main;
    if (VISIBLE.updateGroup(d)) {
      const u = d.update;
      const offered = u.offered === true && str(u.latest) !== '';
      // A build without an update server asks no one: it says so, and there is nothing to check.
      const noServer = u.has_server === false && !offered;
      let sub = noServer ? '<div data-update-status="no_server">' + esc(I.t('update.state.no_server')) + '</div>'
        : '<div data-update-status>' + esc(updateStatus(u, d.mac)) + '</div>';
      const viewError = message(u.error);
      if (esc(viewError) !== '') sub += errorLine(viewError, ' data-update-error');
      if (esc(d.updateError) !== '') sub += errorLine(d.updateError, ' data-update-error');
      if (offered && str(u.notes) !== '') sub += '<div class="hint" data-update-notes>' + esc(u.notes) + '</div>';
      const control = offered && u.phase === 'available'
        ? '<button type="button" class="btn small primary" data-action="update-install">' + esc(I.t('update.install')) + '</button>'
        : '<button type="button" class="btn small" data-action="update-check"' +
          (BUSY_PHASES.includes(u.phase) || noServer ? ' disabled' : '') + '>' + ic('refresh') + '<span>' + esc(I.t('update.check_now')) +
          '</span></button>';
      const check = generalRow('update.check', {
        sub: esc(I.t('settings.update.sub')),
        control: '<input type="checkbox" class="sw" data-update-check' + attr('aria-label', C.settingHelp('client', 'update.check').name) +
          (u.enabled === true ? ' checked' : '') + '>',
      });
      main = group({ key: 'update', title: I.t('settings.group.update'),
        rows: markupRow(versionTitle(str(u.current), d.build), sub, control, 'data-update-row') + check });
    } else {
      const title = d.appVersion !== '' ? versionTitle(d.appVersion, d.build) : esc(I.t('common.no_data'));
      main = group({ key: 'about', title: I.t('settings.group.about'), rows: markupRow(title, '', '', 'data-version-row') });
    }
    return settingsPage('app-about', theme, d, { main });
  }

  // ---- the developer page ---------------------------------------------------------------

  // The few diagnostic settings; never the PIN, its hash or the switch allowing no PIN.
  function buildDev(theme, d) {
    const top = note({ tone: 'warn', icon: 'alert', html: esc(I.t('settings.dev.note')), attrs: 'data-dev-note' });
    const relay = settingRow('client', 'rendezvous.relay_override', {
      sub: esc(I.t('settings.dev.relay_sub')),
      control: settingControl('rendezvous.relay_override', str(d.settings['rendezvous.relay_override']),
        { label: C.settingHelp('client', 'rendezvous.relay_override').name }),
      attrs: 'data-row="rendezvous.relay_override"',
    });
    const csv = clientRow(d, 'metrics.frames_csv', { sub: 'settings.dev.csv_sub' });
    const client = '<fieldset class="set-fields" data-client-fields' + (d.settingsLoaded ? '' : ' disabled') + '>' +
      group({ key: 'dev-client', title: I.t('settings.group.dev_client'), rows: relay + csv }) + '</fieldset>' +
      '<div class="set-bar">' + clientSaveBar(d) + '</div>';
    const hs = hostSettingsOf(d);
    const host = hostGroup(d, hs, { key: 'dev-host', title: I.t('settings.group.dev_host'), rows: hostField(hs, 'transport.nack',
      sub('settings.dev.nack_sub')) });
    return settingsPage('dev', theme, d, { top, main: client + host });
  }

  // ---- the stream window preview --------------------------------------------------------

  // Fixed sample data, the same in every language: the layout reference of the stream window.
  const PREVIEW = Object.freeze({
    state: 'Подключено',
    via: 'через relay',
    host: 'Игровой ПК',
    metrics: Object.freeze([['RTT', '12 мс'], ['Скорость', '48.2 Мбит/с'], ['FPS', '120'], ['Потери', '0.0 %']]),
    monitorTip: 'Монитор хоста',
    monitors: Object.freeze(['1', '2', 'Вирт.']),
    buttons: Object.freeze([
      ['Локальный курсор', 'monitor', true, ''],
      ['Мышь в игре (захват)', 'gamepad', true, ''],
      ['Оверлей F1', 'panels', false, ''],
      ['Автоскрытие панели: 3 с', 'clock', true, ''],
      ['Отключиться', 'power', false, 'danger'],
    ]),
    video: 'поток с хоста · 1920×1080 @120',
    file: Object.freeze({ title: 'Передача файла', size: '12.1 / 19.4 МБ', done: 62, name: 'setup-corvane-0.9.4.msi · от хоста' }),
    notes: Object.freeze([
      ['ok', 'eye',
        'Панель висит поверх видео и ничего не занимает: окно потока идёт во весь экран без рамки, без заголовка и без системных кнопок.'],
      ['', 'clock',
        'Автоскрытие: панель прячется через 3 с без движения мыши и возвращается при первом движении. Кнопка с часами в панели отключает ' +
        'автоскрытие, F1 показывает и прячет панель принудительно, F2 переключает монитор.'],
    ]),
  });

  function previewPanel() {
    const p = PREVIEW;
    const state = '<div class="sp-part sp-state"><span class="dot ok"></span><b>' + esc(p.state) + '</b>' + badge('accent', esc(p.via)) +
      '<span class="sp-host">' + esc(p.host) + '</span></div>';
    const metrics = '<div class="sp-part sp-metrics">' + p.metrics.map(([k, v]) => '<span class="sp-metric"><span class="sp-k">' + esc(k) +
      '</span> <b class="mono">' + esc(v) + '</b></span>').join('') + '</div>';
    const mons = seg(p.monitors.map((m, i) => ({ label: m, on: i === 0 })), { cls: 'sp-mon', label: p.monitorTip });
    const buttons = p.buttons.map(([tipText, icon, on, cls]) =>
      '<button type="button" class="sp-btn' + (on ? ' on' : '') + (cls ? ' ' + cls : '') + '"' + attr('title', tipText) +
        attr('aria-label', tipText) +
      ' aria-pressed="' + (on ? 'true' : 'false') + '">' + ic(icon) + '</button>').join('');
    const sep = '<span class="sp-sep" aria-hidden="true"></span>';
    return '<div class="sp-panel" data-preview-panel>' + state + sep + metrics + sep + '<div class="sp-part sp-actions">' + mons + buttons +
      '</div></div>';
  }

  function previewFile() {
    const f = PREVIEW.file;
    return '<div class="sp-file" data-preview-file><div class="sp-file-head"><b>' + esc(f.title) + '</b><span class="mono">' + esc(f.size) +
      '</span></div>' +
      '<div class="sp-bar"><i data-style="width: ' + f.done + '%"></i></div><div class="hint">' + esc(f.name) + '</div></div>';
  }

  function previewStatusLine() {
    const hl = (t) => '<b class="sp-hl">' + esc(t) + '</b>';
    const parts = [
      'STATE: ' + hl('CONNECTED') + ' (relay)', 'RTT 12ms', '48.2Mbps', '120fps', 'LOSS 0.0%', 'MON ' + hl('1'), 'F1 overlay', 'F2 monitor',
        'AUTOHIDE ' + hl('on') + ' 3s',
    ];
    return '<div class="sp-line mono" data-preview-line>' + parts.join(' <span class="sp-pipe">|</span> ') + '</div>';
  }

  // The stream window preview shows fixed Russian sample data in every language.
  function buildStream(theme) {
    const title = 'Окно потока: без рамки, панель сверху';
    const hint = 'плавающая панель с автоскрытием';
    const chrome = theme === 'c' ? 'client/stream' : theme === 'b' ? 'Corvane · Поток' : 'Corvane · Поток (frameless)';
    const video = '<div class="sp-video"><span class="sp-label mono">' + esc(PREVIEW.video) + '</span></div>';
    const inner = theme === 'c'
      ? previewStatusLine() + video +
        '<div class="sp-file-line mono" data-preview-file>file: setup-corvane-0.9.4.msi · 12.1/19.4MB · 62%</div>'
      : video + previewPanel() + previewFile();
    const notes = PREVIEW.notes.map(([tone, icon, text]) => note({ tone, icon, html: esc(text) })).join('');
    const body = '<section class="stream-preview" data-stream-preview><div class="sp-window">' + inner + '</div>' + notes + '</section>';
    return { title, hint, chrome, body };
  }

  return Object.freeze({ buildStream, buildClientScreen, buildClientInput, buildClientSound,
    buildClientQuality, buildAppLaunch, buildAppLogs, buildAppAbout, buildDev, settingControl,
    clientValue, smoothingShown, clientSaveBar, clientPage, clientProfileBlock, serverNotes,
    logLevelControl, updateStatus });
});
