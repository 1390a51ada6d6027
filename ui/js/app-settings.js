// The main window shell's concerns (app.js) on the settings side: the viewer's settings, the
// host settings with the host's PIN and the administrative actions, the host role and the
// app-mode host, the software codec, updates, autostart and the stream window. Each concern is a
// function of the shell's context, as in app-connect.js.
//
// Loaded as a page script it publishes CorvaAppSettings, taking what it needs from the globals
// the page loads before it; as a module it exports the same object and imports them.
(function (root, factory) {
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = factory(require('./i18n.js'), require('./model.js'), require('./app-rules.js'));
  } else {
    root.CorvaAppSettings = factory(root.CorvaI18n, root.CorvaModel, root.CorvaAppRules);
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function (I, M, AR) {
  'use strict';

  const { LATER_MS, isObject, text, ignore } = AR;

  // Saving the viewer's settings.
  function viewerSettings(ctx) {
    const { model, call, run, redraw, shows, appOnly } = ctx;

    async function followUps(list) {
      const notes = [];
      for (const f of list) {
        const key = 'settings.follow.' + f.mode;
        try {
          const v = await call('host_settings_apply', { mode: f.mode, form: f.form });
          model.setHostSettings(v);
          const m = isObject(v) ? I.norm(v.message) : '';
          notes.push(I.msg(key, { text: m === '' ? I.msg('settings.follow.applied') : m }));
        } catch (e) {
          notes.push(I.msg(key, { text: I.norm(e) }));
        }
      }
      if (notes.length > 0) {
        model.settingsError(I.msg('settings.saved_follow', { notes }));
        redraw();
      }
    }

    function saveSettings() {
      const problem = model.settingsProblem();
      if (problem) {
        model.settingsError(problem);
        redraw();
        return;
      }
      if (appOnly(shows(model.settingsError), 'app.only.save')) return;
      const patch = model.settingsPatch();
      const follow = model.hostServerFollowUps(patch);
      run('save_client_settings', { patch }, (values) => {
        model.settingsSaved(patch, values);
        redraw();
        return followUps(follow);
      }, shows(model.settingsError));
    }

    return { followUps, saveSettings };
  }

  // The host settings, the host's PIN and the administrative actions.
  function hostSettings(ctx) {
    const { model, bridge, port, now, later, mac, run, redraw, shows, appOnly } = ctx;

    const hostMessage = shows(model.setHostMessage);

    function applyHostSettings() {
      const form = model.hostSettingsForm();
      if (form === null) {
        redraw();
        return;
      }
      if (appOnly(hostMessage, 'app.only.host_settings')) return;
      model.hostBusy(true);
      redraw();
      run('host_settings_apply', { mode: model.hostMode(), form }, shows(model.hostSettingsApplied), hostMessage);
    }

    function admin(action, done) {
      if (!bridge) {
        hostMessage(M.adminResultText(null, done));
        return;
      }
      model.hostBusy(true);
      redraw();
      run('host_admin', { action }, (r) => {
        hostMessage(M.adminResultText(r, done));
        if (action === 'restart') later(() => ctx.loadHostSettings(), LATER_MS);
        else ctx.loadHostSettings();
      }, hostMessage);
    }

    // The PIN of a two-field form, read and emptied at once; null (the problem shown through
    // `fail`) when the two differ or are not six digits.
    function typedPin(attr, fail) {
      const [a, b] = port.takePinPair(attr);
      const bad = M.pinPairError(a, b);
      if (!bad) return a;
      fail(bad);
      return null;
    }

    function hostPin() {
      if (!mac() && model.hostMode() === 'service') {
        admin('pin', I.msg('host.msg.service_pin_changed'));
        return;
      }
      const a = typedPin('data-host-pin', hostMessage);
      if (a === null || appOnly(hostMessage, 'app.only.generic')) return;
      if (mac()) {
        run('mac_host_set_pin', { pin: a }, (t) => {
          hostMessage(t);
          ctx.loadHostSettings('service');
        }, hostMessage);
        return;
      }
      run('app_host_set_pin', { pin: a }, (v) => {
        model.setAppHost(v, now());
        hostMessage(M.appPinResultText(v));
        ctx.loadHostSettings();
      }, hostMessage);
    }

    const MAC_ACTIONS = Object.freeze({
      'mac-permissions': ['mac_host_permissions', {}, 'host.msg.mac_permissions'],
      'mac-full-disk': ['mac_host_permissions', { pane: 'full_disk' }, 'host.msg.mac_full_disk'],
      'mac-reveal-host': ['mac_host_permissions', { pane: 'reveal_host' }, 'host.msg.mac_reveal_host'],
      'mac-agent-stop': ['mac_host_agent', { on: false }, 'host.msg.mac_stopped'],
      'mac-agent-start': ['mac_host_agent', { on: true }, 'host.msg.mac_starting'],
    });

    function macAction(name) {
      const [cmd, args, done] = MAC_ACTIONS[name];
      if (appOnly(hostMessage, 'app.only.generic')) return;
      run(cmd, args, () => {
        hostMessage(I.msg(done));
        later(ctx.refreshStatus, LATER_MS);
      }, hostMessage);
    }

    return { hostMessage, applyHostSettings, admin, typedPin, hostPin, MAC_ACTIONS, macAction };
  }

  // The host role and the app-mode host.
  function hostRole(ctx) {
    const { model, bridge, now, run, redraw, shows, appOnly } = ctx;

    function roleSwitch(target) {
      if (!bridge) {
        model.roleFlowCancel();
        model.hostRoleError(I.msg('app.only.switch'));
        redraw();
        return;
      }
      redraw();
      run('host_role_set', { target }, shows(model.roleFlowDone), (e) => {
        model.roleFlowDone(null);
        model.hostRoleError(e);
        redraw();
      });
    }

    const appHostFailed = shows(model.appHostError);

    function appHostPin() {
      const a = ctx.typedPin('data-app-pin', appHostFailed);
      if (a === null || appOnly(appHostFailed, 'app.only.app_mode')) return;
      run('app_host_set_pin', { pin: a }, (v) => {
        if (isObject(v)) model.setAppHost(v, now());
        const next = model.roleFlowPinSaved();
        redraw();
        if (next === 'switch') roleSwitch('app');
      }, appHostFailed);
    }

    function appHost(cmd, args) {
      if (appOnly(appHostFailed, 'app.only.app_mode')) return;
      run(cmd, args, ctx.stored(model.setAppHost), appHostFailed);
    }

    // The service host card's error.
    const cardError = (e) => {
      model.setHost(Object.assign({}, model.state.host, { error: I.norm(e) }));
      redraw();
    };

    return { roleSwitch, appHostFailed, appHostPin, appHost, cardError };
  }

  // The software codec, updates, autostart and the stream window.
  function codecUpdate(ctx) {
    const { model, now, call, run, redraw, shows, appOnly } = ctx;

    const codecFailed = shows(model.codecError);

    function codec(cmd) {
      if (appOnly(codecFailed, 'app.only.generic')) return;
      model.codecBusy(true);
      redraw();
      run(cmd, {}, (v) => {
        if (!model.setCodec(v)) model.codecBusy(false);
        redraw();
      }, codecFailed);
    }

    // The app-mode host loads a newly installed codec only in a new host process: stop, then
    // start once the stop has answered.
    function restartAppHostForCodec() {
      if (appOnly(codecFailed, 'app.only.generic')) return;
      call('app_host_stop', {})
        .then(() => call('app_host_start', {}))
        .then((v) => {
          model.setAppHost(v, now());
          model.codecHostRestarted('app', I.msg('settings.codec.host_restarted'));
          redraw();
        }, codecFailed)
        .catch(ignore);
    }

    const updateFailed = shows(model.updateError);

    function updateInstall() {
      run('update_prepare', {}, (a) => {
        if (!isObject(a)) return;
        model.setUpdateConfirm({ version: a.version, client: a.client, host: a.host });
        redraw();
      }, updateFailed);
    }

    function updateConfirm() {
      const c = model.updateConfirm();
      if (!c) return;
      model.setUpdateConfirm(null);
      redraw();
      run('update_install', { confirm: { version: c.version, client: c.client === true, host: c.host === true } },
        ctx.stored(model.setUpdate), updateFailed);
    }

    function autostartSet(on) {
      if (appOnly(shows(model.autostartError), 'app.only.generic')) return;
      run('autostart_set', { on }, ctx.stored(model.setAutostart), shows(model.autostartError));
    }

    function showStream() {
      if (appOnly(shows(model.setStreamMessage), 'app.only.generic')) return;
      run('show_stream_window', {}, (v) => {
        model.setStreamMessage(v === false ? I.msg('connect.session.stream_missing') : '');
        redraw();
      }, shows(model.setStreamMessage));
    }

    return { codecFailed, codec, restartAppHostForCodec, updateFailed, updateInstall, updateConfirm,
      autostartSet, showStream };
  }

  return Object.freeze({ viewerSettings, hostSettings, hostRole, codecUpdate });
});
