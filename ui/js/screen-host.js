// The host's screens of the main window (drawn through screens.js): the host main screen with
// the role switch, the application host and the clients, and the encoder status and the
// software codec, which the host's video settings page shows too.
// Loaded as a page script it publishes CorvaScreenHost and takes CorvaI18n and CorvaScreenParts
// from the globals; as a module it exports the same object.
(function (root, factory) {
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = factory(require('./i18n.js'), require('./screen-parts.js'));
  } else {
    root.CorvaScreenHost = factory(root.CorvaI18n, root.CorvaScreenParts);
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function (I, P) {
  'use strict';

  const { attr, esc, note, isObject, str, obj, groupId, ic, num, list, ROLES, own, sub, uacNote,
    roleNeedsUac, badge, activeHostMode, VISIBLE, th, encoderLine, row, tip, TIP_IDS, group,
    settingRow, message } = P;

  // ---- the host main screen ---------------------------------------------------------------

  // A button of an action; label is markup. extra: further attributes, each with its blank.
  function actionBtn(action, label, cls, extra) {
    return '<button type="button" class="btn' + (cls ? ' ' + cls : '') + '"' + attr('data-action', action) + (extra || '') + '>' + label +
      '</button>';
  }

  const alertNote = (m, attrs) => (esc(m) !== '' ? note({ tone: 'err', icon: 'alert', role: 'alert', html: esc(m), attrs }) : '');

  // A message that ends in a program's own output line (the app-mode host's last line of standard
  // error): the sentence in the page's language, and that line apart under it as a detail.
  function withDetail(m) {
    const args = I.isMsg(m) && isObject(m.args) ? m.args : {};
    const reason = I.isMsg(args.reason) && args.reason.key === 'apphost.exit.with_reason' && isObject(args.reason.args) ? args.reason.args
      : null;
    if (I.isMsg(m) && m.key === 'apphost.exit.with_reason') return { text: args.text, detail: str(args.line) };
    if (I.isMsg(m) && m.key === 'apphost.exit.limit' && reason) return { text: { key: m.key, args: Object.assign({}, args,
      { reason: reason.text }) }, detail: str(reason.line) };
    return { text: m, detail: '' };
  }
  const detailNote = (m, attrs) => {
    const { text, detail } = withDetail(m);
    if (esc(text) === '') return '';
    const line = detail !== '' ? '<div class="hint mono" data-detail>' + esc(detail) + '</div>' : '';
    return note({ tone: 'err', icon: 'alert', role: 'alert', html: esc(text) + line, attrs });
  };
  const statusOf = (view) => (isObject(obj(view).status) ? view.status : null);
  const noData = () => I.t('common.no_data');

  // A device ID with a blank after every group of three digits followed by a further digit.
  function idText(v) {
    const s = typeof v === 'number' && Number.isInteger(v) ? String(v) : str(v);
    if (s === '') return noData();
    return /^[0-9]+$/.test(s) ? groupId(s) : s;
  }

  // What to tell the person who connects: the host's ID, its fingerprint and "Share access…".
  // Whether a rendezvous server can find this host by its ID.
  const viaServer = (status) => {
    const r = obj(obj(status).rendezvous);
    return str(r.state) !== '' && r.state !== 'off' && str(r.server).trim() !== '';
  };
  // The addresses a viewer can use for a direct connection, as the host gives them.
  const reachable = (status) => {
    const r = obj(status).reachable;
    return Array.isArray(r) ? r.filter((a) => typeof a === 'string' && a.trim() !== '') : [];
  };

  // What to tell the person who connects: the ID when a server can find the host, the direct
  // addresses when the host gives them, and the fingerprint.
  function identityBlock(labelKey, status) {
    const s = obj(status);
    const id = obj(s.identity);
    const fp = str(id.fingerprint);
    const server = viaServer(s);
    const addresses = reachable(s);
    let out = '<div class="hm-identity" data-host-identity><div class="label">' +
      esc(I.t(server ? labelKey : labelKey.replace('host.id.', 'host.reach.'))) + '</div>';
    if (server) out += '<div class="hm-id mono" data-host-id>' + esc(idText(id.device_id)) + '</div>';
    if (addresses.length > 0) {
      out += '<div class="label">' + esc(I.t('host.addresses')) + '</div><div class="hm-addr mono" data-host-addresses>' +
        addresses.map((a) => '<div>' + esc(a) + '</div>').join('') + '</div>';
    } else if (!server) {
      out += '<p class="hint" data-host-addresses="none">' +
        esc(I.t('host.addresses.none', { listen: str(s.listen) !== '' ? s.listen : noData() })) + '</p>';
    }
    return out +
      '<div class="label">' + esc(I.t('host.fp')) + '</div>' +
      '<div class="hm-fp mono" data-host-fp>' + esc(fp !== '' ? fp : noData()) + '</div>' +
      actionBtn('share-open', ic('copy') + '<span>' + esc(I.t('host.share.open')) + '</span>', 'primary') + '</div>';
  }

  const RDV_STATES = ['registered', 'connecting', 'error'];
  const RDV_FAILURES = ['connect_failed', 'tls', 'rejected', 'timeout'];

  // The rendezvous registration of a host status as one text.
  function registrationText(rdv) {
    const r = obj(rdv);
    const state = str(r.state);
    if (state === '') return noData();
    // Without a server there is nothing to register with: not an error.
    if (str(r.server).trim() === '') return I.t('host.rdv.not_configured');
    if (state === 'off') return I.t('host.rdv.off');
    let out = RDV_STATES.includes(state) ? I.t('host.rdv.' + state) : state;
    out += ' ' + r.server;
    if (state === 'error' && str(r.error) !== '') out += ': ' +
      (RDV_FAILURES.includes(r.error) ? I.t('host.rdv.failure.' + r.error) : r.error);
    return out;
  }

  // Version, direct address, registration and PIN of a host, one paragraph each.
  function hostFacts(status) {
    const s = obj(status);
    const p = (key, v, a) => '<p class="hm-fact"' + (a || '') + '>' + esc(I.t(key, { v })) + '</p>';
    const version = str(obj(s.service).version);
    const rdv = obj(s.rendezvous);
    let out = p('host.facts.version', version !== '' ? version : noData(), ' data-fact="version"');
    // The addresses to give a viewer rather than a wildcard one ("0.0.0.0:47990").
    if (str(s.listen) !== '') out += p('host.facts.listen', reachable(s).length > 0 ? reachable(s).join(', ') : s.listen,
      ' data-fact="listen"');
    out += p('host.facts.registration', registrationText(rdv), ' data-fact="registration"');
    out += p('host.facts.pin', I.t(s.pin_set === true ? 'host.facts.pin_set' : 'host.facts.pin_unset'), ' data-fact="pin"');
    if (s.pin_set !== true && viaServer(s)) out += note({ tone: 'warn', icon: 'alert', html: esc(I.t('host.facts.pin_note')),
      attrs: 'data-pin-note' });
    return '<div class="hm-facts">' + out + '</div>';
  }

  // The connected clients of a host with the files each has sent; action: the disconnect action.
  // clock {seen, now}: when the view came and the time drawn; a duration counts on from the
  // view's (the shell updates the cells in place each second from data-client-since).
  function clientsTable(view, action, clock) {
    const c0 = obj(clock);
    const seen = num(c0.seen) ? c0.seen : 0;
    const drawn = num(c0.now) ? c0.now : 0;
    const v = obj(view);
    if (v.level === 't0') return '<p class="hint" data-clients-t0>' + esc(I.t('host.clients.t0')) + '</p>';
    const clients = list(obj(v.status).clients);
    const files = list(v.files);
    const head = ['host.clients.fp', 'host.clients.path', 'host.clients.addr', 'host.clients.duration'].map((k) => '<th>' + esc(I.t(k)) +
      '</th>').join('') + '<th></th>';
    let rows = '';
    for (const c of clients) {
      const session = num(c.session) ? String(c.session) : str(c.session);
      const secs = num(c.duration_s) ? Math.max(0, Math.trunc(c.duration_s)) : 0;
      const shown = seen > 0 && drawn >= seen ? secs + Math.floor((drawn - seen) / 1000) : secs;
      rows += '<tr' + attr('data-client', session) + '><td class="mono">' + esc(c.client_fingerprint) + '</td><td>' +
        esc(c.path === 'relay' || c.path === 'direct' ? I.t('session.path.' + c.path) : str(c.path)) + '</td><td class="mono">' +
        esc(c.peer_ip) + '</td>' +
        '<td' + (seen > 0 ? attr('data-client-since', String(seen - secs * 1000)) : '') + '>' +
          esc(I.t('host.clients.seconds', { n: shown })) + '</td><td>' +
        actionBtn(action, esc(I.t('common.disconnect')), 'danger sm', attr('data-session', session)) + '</td></tr>';
      for (const f of files) {
        if (String(f.session) !== session) continue;
        const count = num(f.files) ? f.files : 1;
        const t = count === 1 ? I.t('host.clients.files_one', { name: str(f.name) })
          : I.t('host.clients.files_many', { n: count, name: str(f.name) });
        rows += '<tr class="hm-file"' + attr('data-files-session', session) + '><td colspan="5">' + ic('file') + '<span>' + esc(t) +
          '</span></td></tr>';
      }
    }
    return '<table class="hm-clients" data-clients' + attr('data-level', str(v.level)) + '><thead><tr>' + head + '</tr></thead><tbody>' +
      rows + '</tbody></table>';
  }

  const APP_STATES = ['off', 'starting', 'running', 'restarting', 'error'];
  const appStateOf = (appHost) => (APP_STATES.includes(obj(appHost).state) ? appHost.state : 'off');
  const appActive = (appHost) => appStateOf(appHost) !== 'off';
  const PHASES = Object.freeze(['off', 'app_needs_pin', 'app_starting', 'app_running', 'app_restarting', 'app_error', 'service_starting',
    'service_running', 'service_stopping', 'service_not_running', 'scm_unknown', 'switching']);
  const roleKnown = (role) => isObject(role) && ROLES.includes(role.choice);

  // The step the role panel shows: the model's, else the PIN step the screen opens by itself
  // when the app mode was chosen but its PIN is gone.
  function flowOf(d) {
    if (isObject(d.roleFlow) && typeof d.roleFlow.step === 'string') return d.roleFlow;
    const role = d.hostRole;
    if (isObject(role) && role.phase === 'app_needs_pin' && d.appHost.pin_set !== true) return { target: 'app', step: 'pin', total: 1,
      uac: false, implicit: true };
    return null;
  }

  const stepLead = (n, flow) => (flow.total === 2 ? esc(I.t('host.role.step', { n, total: 2 })) + ' ' : '');

  const CONFIRM_TEXTS = Object.freeze({ app: ['host.role.confirm.app', 'host.role.confirm.sub.app'],
    off: ['host.role.confirm.off', 'host.role.confirm.sub.off'] });

  function confirmTexts(target, choice) {
    if (own(CONFIRM_TEXTS, target)) return CONFIRM_TEXTS[target];
    if (choice === 'unattended') return ['host.role.confirm.again', 'host.role.confirm.sub.again'];
    return ['host.role.confirm.on', choice === 'app' ? 'host.role.confirm.sub.on_from_app' : 'host.role.confirm.sub.on'];
  }

  // The two PIN fields of a form that sets a PIN; the shell reads and empties them at the click.
  function pinPair(attrName, placeholder, again) {
    const field = (n,
      ph) => '<input class="input pin-input" type="password" inputmode="numeric" maxlength="6" autocomplete="new-password"' +
      attr(attrName, n) + attr('placeholder', ph) + attr('aria-label', ph) + '>';
    return '<div class="pin-pair">' + field('1', placeholder) + field('2', again) + '</div>';
  }

  function roleFlowPanel(d, flow) {
    const role = obj(d.hostRole);
    const title = (html) => '<h3 class="flow-title">' + html + '</h3>';
    let inner = '';
    if (flow.step === 'pin') {
      const second = flow.total === 2;
      inner = title(stepLead(1, flow) + esc(I.t('host.role.pin.title'))) + '<p class="hint">' + esc(I.t('host.role.pin.text')) + '</p>' +
        pinPair('data-app-pin', I.t('host.role.pin.placeholder'), I.t('common.again')) +
        '<div class="flow-btns">' + actionBtn('app-host-pin', esc(I.t(second ? 'host.role.pin.save' : 'host.role.pin.save_on')),
          'primary') +
        (flow.implicit ? '' : actionBtn('role-flow-cancel', esc(I.t('common.cancel')))) + '</div>' +
        alertNote(d.appHostError, 'data-app-host-error') + (second ? '<p class="hint">' + esc(I.t('host.role.pin.next')) + '</p>' : '');
    } else if (flow.step === 'confirm') {
      const [t, sub] = confirmTexts(flow.target, role.choice);
      const clients = num(flow.clients) && flow.clients > 0
        ? note({ tone: 'warn', icon: 'users', role: 'alert', attrs: 'data-role-clients',
          html: esc(I.t('host.role.confirm.sub.off_clients', { clients: flow.clients })) })
        : '';
      inner = title(stepLead(2, flow) + esc(I.t(t))) + (flow.uac ? '<p>' + esc(I.t(sub)) + '</p>' : '') + clients +
        (flow.uac ? uacNote() : '') +
        '<div class="flow-btns">' + actionBtn('role-flow-continue', esc(I.t('common.continue')), 'primary') +
          actionBtn('role-flow-cancel', esc(I.t('common.cancel'))) + '</div>';
    } else if (flow.step === 'progress') {
      inner = '<p class="flow-progress">' + esc(I.t('host.role.switching')) + '</p>' + (flow.uac ? uacNote() : '');
    } else if (flow.step === 'done') {
      const id = obj(obj(statusOf(d.appHost.host)).identity).device_id;
      const pending = id === undefined || id === null || id === '';
      // Until the host says its ID, the text in its place reads as text, not as an ID.
      const idBlock = pending ? '<div class="hm-pending" data-role-flow-id data-host-id-pending>' + esc(I.t('host.id.pending')) + '</div>'
        : '<div class="hm-id mono" data-role-flow-id>' + esc(idText(id)) + '</div>';
      inner = title(esc(I.t('host.role.done.title'))) + '<div class="label">' + esc(I.t('host.id.app')) + '</div>' +
        idBlock + '<p class="hint">' + esc(I.t('host.role.done.text')) + '</p>' +
        '<div class="flow-btns">' + actionBtn('role-flow-close', esc(I.t('common.done')), 'primary') + '</div>';
    }
    return '<div class="role-flow"' + attr('data-role-flow', flow.step) + (flow.implicit ? ' data-role-flow-implicit' : '') + '>' + inner +
      '</div>';
  }

  // The switch of the three host roles with the phase, the steps and the outcome.
  function roleSwitch(d, flow) {
    const label = '<div class="label">' + esc(I.t('host.role.title')) + '</div>';
    const role = d.hostRole;
    if (!roleKnown(role)) {
      return '<div class="role-switch" data-host-role="unknown">' + label + '<p class="hint">' + esc(I.t('host.role.unknown')) + '</p>' +
        alertNote(d.hostRoleError, 'data-role-error') + '</div>';
    }
    const buttons = ROLES.map((r) => {
      const on = role.choice === r;
      const uac = roleNeedsUac(role, r) ? ' ' + badge('warn', ic('shield') + esc(I.t('host.role.uac_badge')), 'data-uac-badge') : '';
      return '<button type="button" class="role-opt' + (on ? ' on' : '') + '"' + attr('data-host-role-set', r) + ' aria-pressed="' +
        (on ? 'true' : 'false') + '"' +
        (role[r + '_allowed'] === false ? ' disabled' : '') + '><span class="role-opt-text"><span class="role-opt-title">' +
          esc(I.t('host.role.' + r + '.title')) + uac + '</span>' +
        '<span class="role-opt-cap hint">' + esc(I.t('host.role.' + r + '.cap')) + '</span></span></button>';
    }).join('');
    const more = '<details class="role-more"><summary>' + esc(I.t('host.role.more')) + '</summary><ul>' +
      ROLES.map((r) => '<li><b>' + esc(I.t('host.role.' + r + '.title')) + '</b> ' + esc(I.t('host.role.' + r + '.desc')) +
        '</li>').join('') + '</ul></details>';
    const phase = str(role.phase);
    const phaseText = PHASES.includes(phase) ? esc(I.t('host.role.phase.' + phase)) : '';
    return '<div class="role-switch"' + attr('data-host-role', role.choice) + '>' + label + '<div class="role-btns">' + buttons + '</div>' +
      more +
      '<p class="role-phase"' + attr('data-role-phase', phase) + '>' + phaseText + '</p>' + (flow ? roleFlowPanel(d, flow) : '') +
      (esc(role.reason) !== '' ? '<p class="hint" data-role-reason>' + esc(role.reason) + '</p>' : '') +
      alertNote(role.message, 'data-role-message') + alertNote(d.hostRoleError, 'data-role-error') + '</div>';
  }

  // The state of the app-mode host with its facts, messages, Retry and Refresh.
  function appHostCard(d, flow) {
    const a = d.appHost;
    const state = appStateOf(a);
    const restarts = num(a.restarts) && a.restarts !== 0 ? ' ' + I.t('host.app.restarts', { n: a.restarts }) : '';
    const status = statusOf(a.host);
    let out = '<p class="hm-app-line">' + esc(I.t('host.app.line', { state: I.t('host.app.state.' + state) }) + restarts) + '</p>';
    if (status) out += hostFacts(status);
    out += detailNote(a.message, 'data-app-host-message');
    if (!(flow && flow.step === 'pin')) out += alertNote(d.appHostError, 'data-app-host-error');
    if (state === 'error') {
      const blocked = roleKnown(d.hostRole) && d.hostRole.app_start_allowed === false;
      out += '<div class="hm-btns">' + actionBtn('app-host-start', esc(I.t('common.retry')), 'primary', blocked ? ' disabled' : '') +
        '</div>' +
        (blocked ? '<p class="hint" data-app-start-blocked>' + esc(I.t('host.app.start_blocked')) + '</p>' : '');
    } else if (state !== 'off') {
      out += '<div class="hm-btns">' + actionBtn('app-host-refresh', ic('refresh') + '<span>' + esc(I.t('common.refresh')) + '</span>') +
        '</div>';
    }
    return '<div class="hm-app"' + attr('data-app-host', state) + '>' + out + '</div>';
  }

  function autostartOffer(d) {
    const a = d.autostart;
    if (!isObject(a) || a.enabled !== false || !roleKnown(d.hostRole) || d.hostRole.choice !== 'app') return '';
    return note({ icon: 'power', attrs: 'data-autostart-offer', html: esc(I.t('host.autostart_offer')) + ' ' +
      actionBtn('autostart-on', esc(I.t('set.general.app.autostart.name')), 'sm') }) +
      alertNote(d.autostartError, 'data-autostart-error');
  }

  function hostMainWindows(d) {
    const mode = activeHostMode(d.hostRole, d.appHost);
    const flow = flowOf(d);
    const svc = statusOf(d.host);
    const appStatus = statusOf(d.appHost.host);
    let left;
    if (mode === 'app') {
      left = appStatus ? identityBlock('host.id.app', appStatus)
        : '<div class="label">' + esc(I.t('host.mode.app')) + '</div><div class="hm-pending" data-host-id-pending>' +
          esc(I.t('host.id.pending')) + '</div>';
    } else if (mode === 'off' && !svc) {
      left = '<div class="label">' + esc(I.t('host.service.label')) + '</div><div class="hm-value">' + esc(I.t('host.service.off')) +
        '</div>';
    } else if (!svc) {
      left = '<div class="label">' + esc(I.t('host.service.label')) + '</div><div class="hm-value" data-host-no-answer>' +
        esc(I.t('host.service.no_answer')) + '</div>' +
        '<p class="hint">' + esc(esc(d.host.error) !== '' ? d.host.error : I.t('host.service.waiting')) + '</p>';
    } else {
      left = identityBlock('host.id.service', svc);
    }
    if (mode !== 'off') left += '<p class="hint" data-pin-hint>' + esc(I.t('host.pin_hint')) + '</p>';
    let right = roleSwitch(d, flow);
    if (mode !== 'app' && svc) {
      right += '<div class="hm-service" data-host-service>' + hostFacts(svc) + alertNote(d.host.error, 'data-host-error') +
        '<div class="hm-btns">' + actionBtn('host-refresh', ic('refresh') + '<span>' + esc(I.t('common.refresh')) + '</span>') +
          '</div></div>';
    }
    if (appActive(d.appHost) || mode === 'app') right += appHostCard(d, flow);
    const activeView = mode === 'app' ? d.appHost.host : d.host;
    const clock = { seen: mode === 'app' ? d.appHostSeenAt : d.hostSeenAt, now: d.now };
    const clients = statusOf(activeView) ? '<section class="card hm-clients-card">' +
      clientsTable(activeView, mode === 'app' ? 'app-host-disconnect' : 'disconnect-client', clock) + '</section>' : '';
    const offers = autostartOffer(d) + (VISIBLE.windowsHostParts(d) ? codecOffer(d.codec) + codecInUse(d.codec) : '');
    return '<div class="hm" data-host-main' + attr('data-hm-mode', mode) + '>' +
      (offers ? '<div class="hm-offers">' + offers + '</div>' : '') +
      '<div class="hm-cols"><section class="card hm-left"' + attr('data-hm-left', mode) + '>' + left + '</section>' +
      '<section class="card hm-right">' + right + '</section></div>' + clients + '</div>';
  }

  const PERMS = ['screen_recording', 'accessibility'];
  const PERM_STATES = Object.freeze({ granted: 'ok', denied: 'warn', not_determined: 'warn', unknown: 'warn' });

  function macPermissions(status) {
    if (!isObject(status.permissions)) return '';
    const p = status.permissions;
    let missing = false;
    const lines = PERMS.map((name) => {
      const state = own(PERM_STATES, p[name]) ? p[name] : 'unknown';
      if (state !== 'granted') missing = true;
      const b = badge(PERM_STATES[state], esc(I.t('host.mac.perm.state.' + state)), attr('data-perm-state', state).slice(1));
      return '<p class="hm-perm"' + attr('data-perm', name) + '>' +
        th('host.mac.perm.line', { name: I.t('host.mac.perm.' + name), state: { html: b } }) + '</p>';
    }).join('');
    const warn = missing ? note({ tone: 'err', icon: 'alert', attrs: 'data-perm-missing', html: esc(I.t('host.mac.perm.missing')) + ' ' +
      actionBtn('mac-permissions', esc(I.t('host.mac.grant')), 'primary sm') }) : '';
    const disk = '<div class="hm-perm-disk"><b>' + esc(I.t('host.mac.perm.full_disk')) + '</b> <span class="hint">' +
      esc(I.t('host.mac.perm.full_disk_hint')) + '</span>' +
      '<div class="hm-btns">' + actionBtn('mac-full-disk', esc(I.t('host.mac.perm.full_disk_open')), 'sm') +
        actionBtn('mac-reveal-host', esc(I.t('host.mac.perm.full_disk_reveal')), 'sm') + '</div></div>';
    return '<div class="hm-perms" data-mac-perms><div class="label">' + esc(I.t('host.mac.perms')) + '</div>' + lines + warn + disk +
      '</div>';
  }

  function hostMainMac(d) {
    const status = statusOf(d.host);
    const refresh = actionBtn('host-refresh', ic('refresh') + '<span>' + esc(I.t('common.refresh')) + '</span>');
    let inner = '<div class="label">' + esc(I.t('host.mac.title')) + '</div>';
    if (!status) {
      inner += '<div class="hm-value" data-host-no-answer>' + esc(I.t('host.mac.no_answer')) + '</div><p class="hint">' +
        esc(esc(d.host.error) !== '' ? d.host.error : I.t('host.mac.waiting')) + '</p>' +
          note({ icon: 'clock', html: esc(I.t('host.mac.agent_note')) }) +
        '<div class="hm-btns">' + actionBtn('mac-agent-start', esc(I.t('host.mac.start')), 'primary') +
          actionBtn('mac-permissions', esc(I.t('host.mac.grant'))) + refresh + '</div>';
    } else {
      inner += identityBlock('host.id.mac', status) + hostFacts(status) +
        clientsTable(d.host, 'disconnect-client', { seen: d.hostSeenAt, now: d.now }) + macPermissions(status) +
        '<div class="label">' + esc(I.t('host.mac.change_pin')) + '</div>' +
          pinPair('data-host-pin', I.t('host.mac.new_pin'), I.t('common.again')) +
        '<div class="hm-btns">' + actionBtn('host-pin', esc(I.t('host.mac.change_pin')), 'primary') + refresh +
          actionBtn('mac-agent-stop', esc(I.t('host.mac.stop')), 'danger') + '</div>' +
        alertNote(d.host.error, 'data-host-error');
    }
    const m = d.hostSettings.message;
    if (esc(m) !== '') inner += '<p class="hm-mac-msg" role="status" data-mac-message>' + esc(m) + '</p>';
    return '<div class="hm" data-host-main data-hm-mode="mac"><section class="card hm-mac" data-mac-host>' + inner + '</section></div>';
  }

  function buildHostMain(theme, d) {
    const title = I.t('host.title');
    const hint = I.t(d.mac ? 'host.mac.hint' : 'host.hint');
    const body = VISIBLE.hostMainColumns(d) ? hostMainWindows(d) : hostMainMac(d);
    return { title, hint, chrome: I.t(d.mac ? 'host.mac.chrome' : 'host.chrome'), body };
  }

  // ---- encoder status and the software codec -------------------------------------------

  // The publisher's licence of its prebuilt library; the program opens it (openh264_license).
  const OPENH264_LICENSE_URL = 'https://www.openh264.org/BINARY_LICENSE.txt';
  const OPENH264_ATTRIBUTION = 'OpenH264 Video Codec provided by Cisco Systems, Inc.';

  // The encoder status of the host whose settings the pages show, while its channel is up.
  function encoderOf(d) {
    const view = d.hostSettings.mode === 'app' ? obj(d.appHost.host) : d.host;
    if (view.connected !== true) return null;
    const s = statusOf(view);
    return s && isObject(s.encoder) ? s.encoder : null;
  }

  function encoderGroup(d, more) {
    const enc = encoderOf(d);
    const line = encoderLine(enc);
    const sub = line
      ? '<span' + attr('data-encoder-now', enc.backend) + '>' + esc(line.text) + '</span>' +
        (line.note !== '' ? note({ tone: 'warn', icon: 'alert', html: esc(line.note), attrs: 'data-encoder-note' }) : '')
      : '<span data-encoder-now="none">' + esc(I.t('settings.encoder.none')) + '</span>';
    const first = row({ title: I.t('settings.encoder.title'), help: I.t('settings.encoder.help'), tip: TIP_IDS.encoderNow, sub,
      attrs: 'data-encoder-row' });
    return group({ key: 'encoding', title: I.t('settings.group.encoding'), rows: first + (more || '') });
  }

  function codecInstallButton(c) {
    const off = c.busy || (isObject(c.view) && c.view.available === false);
    return actionBtn('openh264-install', ic('download') + '<span>' + esc(I.t('settings.codec.install')) + '</span>', 'primary sm', off
      ? ' disabled' : '');
  }

  // A build that pins no release cannot download the codec: what to do instead.
  const codecCanDownload = (v) => !isObject(v) || v.can_download !== false;
  const codecAdvice = () => '<p class="hint" data-openh264-advice>' + esc(I.t('settings.codec.advice')) + '</p>';

  // The library the host would load, by name, or '' when it would load none.
  function codecSourceText(v) {
    const version = str(obj(v).source_version);
    if (obj(v).source === 'system') return version !== '' ? I.t('settings.codec.system', { version }) : I.t('settings.codec.system_any');
    if (obj(v).source === 'download') return I.t('settings.codec.downloaded', { version: version !== '' ? version : str(v.version) });
    return '';
  }

  // The host screen's line naming the software codec the host relies on (no hardware encoder).
  function codecInUse(c) {
    const v = c.view;
    if (!isObject(v) || v.offer === true || v.hw_encoder === true || codecSourceText(v) === '') return '';
    return '<p class="hint" data-openh264-source="' + esc(str(v.source)) + '">' +
      esc(I.t('settings.codec.using', { codec: codecSourceText(v) })) + '</p>';
  }

  function codecAttribution(view, attrName) {
    const text = str(obj(view).attribution) !== '' ? view.attribution : OPENH264_ATTRIBUTION;
    return '<div class="codec-attr"><span class="hint"' + ' ' + attrName + '>' + esc(text) + '</span> ' +
      actionBtn('openh264-license', esc(I.t('settings.codec.license')), 'ghost sm', attr('title', OPENH264_LICENSE_URL)) + '</div>';
  }

  function codecRestart(view) {
    const r = Array.isArray(obj(view).restart) ? view.restart : [];
    let buttons = '';
    if (r.includes('service')) buttons += actionBtn('host-admin-restart', esc(I.t('settings.host.restart_service_btn')), 'sm') + uacNote();
    if (r.includes('app')) buttons += actionBtn('openh264-restart-app', esc(I.t('settings.host.restart_host_btn')), 'sm');
    if (buttons === '') return '';
    return '<div class="codec-restart" data-openh264-restart><p>' + esc(I.t('settings.codec.restart_note')) + '</p>' + buttons + '</div>';
  }

  function codecOffer(c) {
    const v = c.view;
    if (!isObject(v) || v.offer !== true) return '';
    if (!codecCanDownload(v)) return note({ tone: 'err', icon: 'alert', attrs: 'data-openh264-offer',
      html: esc(I.t('settings.codec.offer')) + codecAdvice() });
    return note({ tone: 'err', icon: 'alert', attrs: 'data-openh264-offer', html: esc(I.t('settings.codec.offer')) +
      '<div class="codec-offer-btns">' + codecInstallButton(c) + '</div>' +
      codecAttribution(v, 'data-openh264-attribution') + (v.needs_admin === true ? uacNote() : '') });
  }

  function codecGroup(c) {
    const v = c.view;
    const g = (rows) => group({ key: 'openh264', title: I.t('settings.group.codec'), rows });
    if (!isObject(v)) {
      // Until the first answer; a failed status request shows as the codec message.
      const failed = esc(c.message) !== '' ? '<p class="codec-status" role="status" data-openh264-message>' + esc(c.message) + '</p>' : '';
      return g(settingRow('host', 'openh264', { sub: esc(I.t('settings.codec.checking')), attrs: 'data-openh264-checking' }) + failed);
    }
    const installed = v.installed === true;
    const system = !installed && v.source === 'system';
    const mark = ' ' + (installed
      ? badge('ok', esc(I.t('settings.codec.installed', { version: str(v.version) })), 'data-openh264-installed="' + esc(str(v.version)) +
        '"')
      : system ? badge('ok', esc(codecSourceText(v)), 'data-openh264-installed="system"')
        : badge('warn', esc(I.t('settings.codec.not_installed')), 'data-openh264-installed="no"'));
    let sub = esc(I.t('settings.codec.sub')) + ' ' + esc(I.t(v.hw_encoder === true
      ? 'settings.codec.hw_found' : 'settings.codec.hw_missing'));
    if (v.needs_admin === true && !installed && codecCanDownload(v)) sub += ' ' + esc(I.t('settings.codec.uac'));
    if (v.available === false) sub += ' ' + esc(I.t('settings.codec.no_host'));
    const control = installed ? actionBtn('openh264-remove', ic('trash') + '<span>' + esc(I.t('settings.codec.remove')) + '</span>', 'sm',
      c.busy ? ' disabled' : '')
      : codecCanDownload(v) ? codecInstallButton(c) : '';
    let rows = settingRow('host', 'openh264', { marks: mark, sub, control });
    if (!installed && !system && !codecCanDownload(v)) rows += codecAdvice();
    if (v.needs_admin === true) rows += uacNote();
    rows += codecAttribution(v, 'data-openh264-cisco');
    if (str(v.license_text) !== '') rows += '<details class="codec-license"><summary>' + esc(I.t('settings.codec.license_text')) +
      '</summary><pre data-openh264-license-text>' + esc(v.license_text) + '</pre></details>';
    const msg = c.busy ? I.t('settings.codec.busy') : esc(c.message) !== '' ? c.message : message(v.message);
    rows += '<p class="codec-status" role="status" data-openh264-message>' + esc(msg) + '</p>' + codecRestart(v);
    return g(rows);
  }

  return Object.freeze({ buildHostMain, encoderGroup, codecGroup, codecOffer, actionBtn, pinPair,
    encoderOf });
});
