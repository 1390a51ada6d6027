// The operations of the main window's model (model.js) on the settings side: the viewer's
// settings, the host settings pages, the host's status and role switch, the software codec and
// the update offer. Each concern is a function of the model's context, as in model-connect.js.
//
// Loaded as a page script it publishes CorvaModelSettings, taking what it needs from the globals
// the page loads before it; as a module it exports the same object and imports them.
(function (root, factory) {
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = factory(require('./i18n.js'), require('./quality-profiles.js'), require('./settings-catalog.js'),
      require('./model-rules.js'));
  } else {
    root.CorvaModelSettings = factory(root.CorvaI18n, root.CorvaQualityProfiles, root.CorvaSettingsCatalog, root.CorvaModelRules);
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function (I, Q, C, R) {
  'use strict';

  const { text, HOST_MODES, ROLE_TARGETS, APP_RUNNING, own, isObject, full, copy, same, notApplied } = R;

  // An operation that marks a command of a page as running (true) or done: a start takes away
  // the message of the last one.
  const busyFlag = (st, busy, message) => (on) => {
    st[busy] = on === true;
    if (st[busy]) st[message] = '';
    return true;
  };

  // The viewer's settings: staged values, the patch to save, the profile switch.
  function viewerSettings(ctx) {
    const { st, storeMessage } = ctx;

    function stage(key, value) {
      st.settingsDirty[key] = value;
      st.clientSettings[key] = value;
    }

    function setClientSettings(values) {
      const v = isObject(values) ? copy(values) : {};
      st.clientSaved = v;
      st.clientSettings = Object.assign({}, v, st.settingsDirty);
      if (!st.serverEdited && full(v['rendezvous.server'])) st.form.server = v['rendezvous.server'];
      st.settingsLoaded = true;
      return true;
    }

    function setSetting(key, value) {
      if (!full(key)) return false;
      stage(key, value);
      delete st.settingsUnset[key];
      st.settingsMessage = '';
      return true;
    }

    function setSmoothing(ms) {
      const n = Number(ms);
      const v = Number.isFinite(n) ? Math.max(0, Math.min(120, Math.round(n))) : 0;
      if (v === 0) return setSetting('client.smoothing', 'off');
      if (st.clientSettings['client.smoothing'] === 'off') setSetting('client.smoothing', 'auto');
      return setSetting('client.smoothing_max_ms', v);
    }

    function setLogLevel(scope, level) {
      if (scope !== 'client' && scope !== 'host') return false;
      if (level === 'custom') {
        st.logCustom[scope] = true;
        return true;
      }
      if (level !== 'info' && level !== 'debug') return false;
      st.logCustom[scope] = false;
      return scope === 'client' ? setSetting('log.filter', level) : ctx.setHostSetting('log.filter', level);
    }

    function settingsPatch() {
      const out = {};
      for (const k of Object.keys(st.settingsDirty)) out[k] = st.settingsUnset[k] ? null : st.settingsDirty[k];
      for (const k of Object.keys(st.settingsUnset)) if (!own(out, k)) out[k] = null;
      return out;
    }

    function settingsProblem() {
      for (const k of Object.keys(st.settingsDirty)) {
        if (st.settingsUnset[k]) continue;
        const p = C.settingProblem(k, st.settingsDirty[k]);
        if (p) return p;
      }
      return null;
    }

    function applyClientProfile(id) {
      if (!st.settingsLoaded || !Q.IDS.includes(id)) return false;
      for (const k of [...Q.clientKeys(), 'client.smoothing']) {
        delete st.settingsDirty[k];
        delete st.settingsUnset[k];
        if (own(st.clientSaved, k)) st.clientSettings[k] = st.clientSaved[k];
        else delete st.clientSettings[k];
      }
      const plan = Q.apply(id, { values: Q.clientValues(st.clientSettings), overridden: [], platform: 'windows', side: 'client' });
      for (const k of Object.keys(plan.set)) stage(k, plan.set[k]);
      for (const k of plan.unset) {
        stage(k, Q.defaultOf(k));
        st.settingsUnset[k] = true;
      }
      // Smoothing switched off hides the ceiling: a profile with one turns smoothing back on.
      if (st.clientSaved['client.smoothing'] === 'off' && Q.table(id, 'windows', 'client')['client.smoothing_max_ms'] > 0) {
        stage('client.smoothing', 'auto');
        st.settingsUnset['client.smoothing'] = true;
      }
      st.settingsMessage = '';
      return true;
    }

    // The answer of a save: edits made while it was under way stay staged.
    function settingsSaved(sent, values) {
      const s = isObject(sent) ? sent : {};
      for (const k of Object.keys(s)) {
        if (s[k] === null && st.settingsUnset[k]) {
          delete st.settingsDirty[k];
          delete st.settingsUnset[k];
        } else if (!st.settingsUnset[k] && own(st.settingsDirty, k) && same(st.settingsDirty[k], s[k])) {
          delete st.settingsDirty[k];
        }
      }
      st.clientSaved = isObject(values) ? copy(values) : {};
      st.clientSettings = Object.assign({}, st.clientSaved, st.settingsDirty);
      st.settingsLoaded = true;
      if (own(s, 'rendezvous.server')) {
        st.form.server = text(st.clientSaved['rendezvous.server']);
        st.serverEdited = false;
      }
      st.settingsMessage = I.msg('settings.saved');
      return true;
    }

    const settingsError = storeMessage('settingsMessage');

    // The host modes whose server must follow a changed viewer server: those holding exactly the
    // old saved value, the service first.
    function hostServerFollowUps(patch) {
      const p = isObject(patch) ? patch : {};
      if (!own(p, 'rendezvous.server') || typeof st.clientSaved['rendezvous.server'] !== 'string') return [];
      const old = st.clientSaved['rendezvous.server'];
      const next = p['rendezvous.server'];
      if (same(next, old)) return [];
      const out = [];
      for (const mode of HOST_MODES) {
        const v = st.hostViews[mode];
        if (v && isObject(v.values) && v.values['rendezvous.server'] === old) out.push({ mode, form: { 'rendezvous.server': next } });
      }
      return out;
    }

    return { stage, setClientSettings, setSetting, setSmoothing, setLogLevel, settingsPatch,
      settingsProblem, applyClientProfile, settingsSaved, settingsError, hostServerFollowUps };
  }

  // The host settings pages: the mode shown, staged edits, the apply answer.
  function hostSettings(ctx) {
    const { st, isMac } = ctx;

    function hostMode() {
      if (isMac()) return 'service';
      if (st.hostMode) return st.hostMode;
      if (st.hostRole) return st.hostRole.choice === 'app' ? 'app' : 'service';
      return APP_RUNNING.includes(st.appHost.state) ? 'app' : 'service';
    }

    function setHostMode(mode) {
      if (!HOST_MODES.includes(mode)) return false;
      st.hostMode = mode;
      st.hostMessage = '';
      st.hostErrors = {};
      return true;
    }

    function setHostSettings(view) {
      if (!isObject(view) || !HOST_MODES.includes(view.mode)) return false;
      st.hostViews[view.mode] = view;
      return true;
    }

    function setHostSetting(key, value) {
      if (!full(key)) return false;
      const m = hostMode();
      st.hostEdits[m][key] = value;
      delete st.hostUnset[m][key];
      delete st.hostErrors[key];
      st.hostMessage = '';
      return true;
    }

    function hostSettingsForm() {
      const m = hostMode();
      const edits = st.hostEdits[m];
      const unset = st.hostUnset[m];
      const errors = {};
      for (const k of Object.keys(edits)) {
        if (unset[k]) continue;
        const v = edits[k];
        if (typeof v === 'number' && !Number.isFinite(v)) errors[k] = I.msg('settings.host.err.int');
        else if (v === null || v === undefined) errors[k] = I.msg('settings.host.err.value');
      }
      if (Object.keys(errors).length > 0) {
        st.hostErrors = errors;
        st.hostMessage = I.msg('settings.host.err.fix');
        return null;
      }
      const form = {};
      for (const k of Object.keys(edits)) form[k] = unset[k] ? null : edits[k];
      for (const k of Object.keys(unset)) if (!own(form, k)) form[k] = null;
      return form;
    }

    function applyHostProfile(id) {
      const m = hostMode();
      const view = st.hostViews[m];
      if (!view || view.loaded !== true || !Q.IDS.includes(id)) return false;
      const platform = isMac() ? 'macos' : 'windows';
      const plan = Q.apply(id, {
        values: isObject(view.values) ? view.values : {},
        overridden: Array.isArray(view.overridden) ? view.overridden : [],
        platform,
        side: 'host',
      });
      const edits = st.hostEdits[m];
      const unset = st.hostUnset[m];
      for (const k of Q.hostKeys(platform)) {
        delete edits[k];
        delete unset[k];
        delete st.hostErrors[k];
      }
      for (const k of Object.keys(plan.set)) edits[k] = plan.set[k];
      for (const k of plan.unset) {
        edits[k] = Q.defaultOf(k);
        unset[k] = true;
      }
      st.hostMessage = plan.blocked.length > 0 ? I.msg('profile.blocked', { names: plan.blocked.map((k) => I.msg('profile.key.' + k)) })
        : '';
      return true;
    }

    const hostBusy = busyFlag(st, 'hostBusy', 'hostMessage');

    function hostSettingsApplied(view) {
      st.hostBusy = false;
      if (!isObject(view) || !HOST_MODES.includes(view.mode)) return false;
      st.hostViews[view.mode] = view;
      st.hostErrors = {};
      st.hostMessage = '';
      const errors = isObject(view.errors) ? view.errors : {};
      if (Object.keys(errors).length === 0 && !notApplied(view.message)) {
        st.hostEdits[view.mode] = {};
        st.hostUnset[view.mode] = {};
      }
      return true;
    }

    function setHostMessage(t) {
      st.hostBusy = false;
      st.hostMessage = I.norm(t);
      return true;
    }

    return { hostMode, setHostMode, setHostSettings, setHostSetting, hostSettingsForm,
      applyHostProfile, hostBusy, hostSettingsApplied, setHostMessage };
  }

  // The host's status, the role switch and its flow, and the application host.
  function hostRole(ctx) {
    const { st, S, clock, storeMessage } = ctx;

    function roleClick(target) {
      const role = st.hostRole;
      if (!role || !ROLE_TARGETS.includes(role.choice) || !ROLE_TARGETS.includes(target)) return null;
      if (role[target + '_allowed'] !== true) return null;
      const uac = S.roleNeedsUac(role, target);
      const pin = target === 'app' && st.appHost.pin_set !== true;
      if (!uac && !pin && target === role.choice) return null;
      st.hostRoleError = '';
      // Turning access off disconnects the viewers connected to this computer: asked first.
      const clients = target === 'off' && target !== role.choice ? connectedClients() : 0;
      if (clients > 0) {
        st.roleFlow = { target, step: 'confirm', total: 1, uac, clients };
        return 'flow';
      }
      if (pin) {
        st.roleFlow = { target, step: 'pin', total: uac ? 2 : 1, uac };
        return 'flow';
      }
      if (uac) {
        st.roleFlow = { target, step: 'confirm', total: 1, uac: true };
        return 'flow';
      }
      st.roleFlow = { target, step: 'progress', total: 1, uac: false };
      return 'switch';
    }

    // The viewers connected to the host that "This computer" shows.
    function connectedClients() {
      const mode = S.activeHostMode(st.hostRole, st.appHost);
      const view = mode === 'app' ? st.appHost.host : mode === 'service' ? st.host : null;
      const clients = isObject(view) && isObject(view.status) ? view.status.clients : null;
      return Array.isArray(clients) ? clients.length : 0;
    }

    function roleFlowPinSaved() {
      const prev = st.roleFlow;
      const role = st.hostRole;
      if (role && ROLE_TARGETS.includes(role.choice) && S.roleNeedsUac(role, 'app')) {
        st.roleFlow = { target: 'app', step: 'confirm', total: prev && prev.total > 1 ? 2 : 1, uac: true };
        return 'flow';
      }
      st.roleFlow = { target: 'app', step: 'progress', total: prev ? prev.total : 1, uac: false };
      return 'switch';
    }

    function roleFlowContinue() {
      if (!st.roleFlow || st.roleFlow.step !== 'confirm') return null;
      st.roleFlow.step = 'progress';
      return st.roleFlow.target;
    }

    function roleFlowCancel() {
      st.roleFlow = null;
      return true;
    }

    function roleFlowDone(view) {
      const flow = st.roleFlow;
      if (isObject(view)) {
        st.hostRole = view;
        st.hostRoleError = '';
        const on = flow && flow.target === 'app' && view.choice === 'app' && view.phase !== 'app_error';
        st.roleFlow = on ? { target: 'app', step: 'done', total: flow.total, uac: flow.uac } : null;
      } else {
        st.roleFlow = null;
      }
      return true;
    }

    // The tray's access submenu: the host screen, then the same steps as a click on the role.
    function accessRequest(target) {
      if (!ROLE_TARGETS.includes(target)) return null;
      ctx.go('host-main');
      return roleClick(target);
    }

    // An unchanged status (the service's client reports each failed attempt alike) draws
    // nothing again.
    // The time a host's view came is kept with it: the clients' durations it holds count on
    // from there.
    const setHost = (v, now) => {
      const next = isObject(v) ? v : {};
      if (JSON.stringify(next) === JSON.stringify(st.host)) return false;
      st.host = next;
      st.hostSeenAt = clock(now);
      return true;
    };
    const setAppHost = (v, now) => {
      const next = isObject(v) ? v : {};
      if (!same(next.host, st.appHost.host)) st.appHostSeenAt = clock(now);
      st.appHost = next;
      st.appHostError = '';
      return true;
    };
    const appHostError = storeMessage('appHostError');
    const setHostRole = (v) => {
      st.hostRole = isObject(v) ? v : null;
      st.hostRoleError = '';
      // The app-mode host failed after the switch: its card's failure and Retry say so, not a
      // step saying the mode is on.
      if (st.roleFlow && st.roleFlow.step === 'done' && isObject(v) && v.phase === 'app_error') st.roleFlow = null;
      return true;
    };
    const hostRoleError = storeMessage('hostRoleError');
    const hostRole = () => st.hostRole;
    const roleFlow = () => st.roleFlow;

    return { roleClick, connectedClients, roleFlowPinSaved, roleFlowContinue, roleFlowCancel,
      roleFlowDone, accessRequest, setHost, setAppHost, appHostError, setHostRole, hostRoleError,
      hostRole, roleFlow };
  }

  // The software codec, the stream window's message and the update offer.
  function codecUpdate(ctx) {
    const { st, storeMessage } = ctx;

    function setCodec(view) {
      if (!isObject(view)) return false;
      st.codec = view;
      st.codecBusy = false;
      st.codecMessage = I.norm(view.message);
      return true;
    }

    const codecBusy = busyFlag(st, 'codecBusy', 'codecMessage');

    function codecError(t) {
      st.codecBusy = false;
      st.codecMessage = I.norm(t);
      return true;
    }

    // A host restarted for the codec has loaded it: it leaves the restart list, and `t` says so.
    function codecHostRestarted(host, t) {
      if (isObject(st.codec) && Array.isArray(st.codec.restart))
        st.codec = { ...st.codec, restart: st.codec.restart.filter((h) => h !== host) };
      return codecError(t);
    }

    // A view carrying an ask (a session began during the download) reopens the question once
    // for each new ask.
    function setUpdate(view) {
      st.update = isObject(view) ? view : null;
      if (st.update) st.updateError = '';
      const ask = st.update && isObject(st.update.ask) ? st.update.ask : null;
      const seen = ask ? JSON.stringify(ask) : '';
      if (ask && seen !== st.updateAskSeen) st.updateConfirm = Object.assign({}, ask, { again: true });
      st.updateAskSeen = seen;
      return true;
    }

    const offeredVersion = () => {
      const u = st.update;
      return u && u.supported === true && u.offered === true && full(u.latest) ? u.latest : '';
    };

    function dismissUpdate() {
      const v = offeredVersion();
      if (v === '' || st.updateDismissed === v) return false;
      st.updateDismissed = v;
      return true;
    }

    function setUpdateConfirm(c) {
      st.updateConfirm = isObject(c) ? Object.assign({}, c) : null;
      return true;
    }

    const setStreamMessage = storeMessage('streamMessage');
    const update = () => st.update;
    const updateError = storeMessage('updateError');
    const updateConfirm = () => st.updateConfirm;

    return { setCodec, codecBusy, codecError, codecHostRestarted, setUpdate, offeredVersion,
      dismissUpdate, setUpdateConfirm, setStreamMessage, update, updateError, updateConfirm };
  }

  return Object.freeze({ viewerSettings, hostSettings, hostRole, codecUpdate });
});
