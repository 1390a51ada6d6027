// What the main window shell (app.js) does with what the page layer reports: the buttons'
// actions, clicks, typing and keys. Each part is a function of the shell's context, as in
// app-connect.js.
//
// Loaded as a page script it publishes CorvaAppInput, taking what it needs from the globals
// the page loads before it; as a module it exports the same object and imports them.
(function (root, factory) {
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = factory(require('./i18n.js'), require('./model.js'), require('./app-rules.js'));
  } else {
    root.CorvaAppInput = factory(root.CorvaI18n, root.CorvaModel, root.CorvaAppRules);
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function (I, M, AR) {
  'use strict';

  const { text, ignore, digits6, isDevKey, hostSettingValue, settingValue } = AR;

  // The buttons' actions, by the name in their data-action.
  function actions(ctx) {
    const { model, port, sh, run, redraw, redrawIf, shows } = ctx;

    // An action that forgets a typed PIN of the shell, then runs a model operation.
    const forgetting = (name, op) => () => {
      sh[name] = '';
      redrawIf(op());
    };

    // el: {key, session} read from the clicked element.
    const ACTIONS = {
      connect: () => ctx.connect(),
      disconnect: () => run('disconnect', {}, ignore, ctx.formError),
      // From the logs page its answer shows there; elsewhere (the session card) in the form.
      'open-logs': () => {
        if (model.state.screen !== 'app-logs') {
          run('open_logs', {}, ignore, ctx.formError);
          return;
        }
        run('open_logs', {}, () => redrawIf(model.logsError('')), shows(model.logsError));
      },
      'trust-accept': () => ctx.answerKey('trust_fingerprint', model.state.trust, true, ctx.trustError),
      'trust-cancel': () => ctx.answerKey('trust_fingerprint', model.state.trust, false, ctx.trustError),
      'replace-accept': () => model.state.replace && ctx.answerKey('replace_fingerprint', model.state.replace.observed, true),
      'replace-cancel': () => model.state.replace && ctx.answerKey('replace_fingerprint', model.state.replace.observed, false),
      forget: (el) => redrawIf(model.askConfirm('forget-host', el.key)),
      'forget-key': () => redrawIf(model.askConfirm('forget-key', M.hostKey(model.state.form))),
      'confirm-ok': () => ctx.confirmed(),
      'confirm-cancel': () => redrawIf(model.confirmClose()),
      'fav-toggle': (el) => ctx.favToggle(el.key),
      'fav-save': () => ctx.favSave(),
      'fav-edit': (el) => {
        sh.favPin = '';
        if (!model.favOpen(el.key)) return;
        redraw();
        port.focus('[data-fav-name]');
      },
      'fav-close': forgetting('favPin', model.favClose),
      'fav-pin-clear': forgetting('favPin', model.favClearPin),
      'share-open': forgetting('sharePin', model.shareOpen),
      'share-close': forgetting('sharePin', model.shareClose),
      'share-copy': () => ctx.shareCopy(),
      'paste-clip': () => ctx.pasteClip(),
      'paste-undo': () => ctx.undoPaste(),
      'pin-eye': () => {
        sh.pinVisible = !sh.pinVisible;
        port.pinVisible(sh.pinVisible);
      },
      'session-dismiss': () => redrawIf(model.dismissSession()),
      'fp-open': () => {
        if (!model.openFingerprint()) return;
        redraw();
        port.focus('[data-field="fingerprint"]');
      },
      pick: (el) => {
        if (!model.pickHost(el.key)) return;
        ctx.formChanged(true);
        redraw();
      },
      'copy-fp': () => port.copyFingerprint(I.t('common.copied')),
      'show-stream': () => ctx.showStream(),
      'role-flow-cancel': () => redrawIf(model.roleFlowCancel()),
      'role-flow-close': () => redrawIf(model.roleFlowCancel()),
      'role-flow-continue': () => {
        const target = model.roleFlowContinue();
        if (target) ctx.roleSwitch(target);
      },
      'app-host-pin': () => ctx.appHostPin(),
      'app-host-start': () => ctx.appHost('app_host_start', {}),
      'app-host-stop': () => ctx.appHost('app_host_stop', {}),
      'app-host-refresh': () => ctx.appHost('app_host_refresh', {}),
      'app-host-disconnect': (el) => ctx.appHost('app_host_disconnect', { session: Number(el.session) }),
      'host-refresh': () => run('status', {}, ctx.stored(model.setHost), ctx.cardError),
      'disconnect-client': (el) => run('disconnect_client', { session: Number(el.session) }, ctx.stored(model.setHost), ctx.cardError),
      'host-settings-apply': () => ctx.applyHostSettings(),
      'host-pin': () => ctx.hostPin(),
      'host-admin-restart': () => ctx.admin('restart', I.msg('host.msg.service_restarted')),
      'save-settings': () => ctx.saveSettings(),
      'update-check': () => run('update_check_now', {}, ctx.stored(model.setUpdate), ctx.updateFailed),
      'update-cancel': () => run('update_cancel', {}, ctx.stored(model.setUpdate), ctx.updateFailed),
      'update-install': () => ctx.updateInstall(),
      'update-confirm': () => ctx.updateConfirm(),
      'update-confirm-cancel': () => redrawIf(model.setUpdateConfirm(null)),
      'update-later': () => redrawIf(model.dismissUpdate()),
      'autostart-on': () => ctx.autostartSet(true),
      'openh264-install': () => ctx.codec('openh264_install'),
      'openh264-remove': () => ctx.codec('openh264_remove'),
      'openh264-license': () => run('openh264_license', {}, ignore, ctx.codecFailed),
      'openh264-restart-app': () => ctx.restartAppHostForCodec(),
    };
    for (const name of Object.keys(ctx.MAC_ACTIONS)) ACTIONS[name] = () => ctx.macAction(name);

    return { forgetting, ACTIONS };
  }

  // What the page layer reports: clicks.
  function clicks(ctx) {
    const { model, bridge, run, redraw, redrawIf } = ctx;

    // A click, by the first matching kind: {kind, value, disabled, key, session}.
    function click(c) {
      if (c.disabled === true && c.kind !== 'theme' && c.kind !== 'nav' && c.kind !== 'mode' && c.kind !== 'host-mode') return;
      switch (c.kind) {
        case 'theme':
          if (bridge) run('set_theme', { theme: c.value });
          else ctx.applyTheme(c.value);
          return;
        case 'host-profile':
          redrawIf(model.applyHostProfile(c.value));
          return;
        case 'client-profile':
          redrawIf(model.applyClientProfile(c.value));
          return;
        case 'host-mode':
          if (!model.setHostMode(c.value)) return;
          redraw();
          if (bridge) ctx.loadHostSettings(c.value);
          return;
        case 'host-role-set': {
          const r = model.roleClick(c.value);
          if (r === 'flow') redraw();
          else if (r === 'switch') ctx.roleSwitch(c.value);
          return;
        }
        case 'mode':
          if (!model.setField('mode', c.value)) return;
          ctx.formChanged(false);
          redraw();
          return;
        case 'action': {
          const fn = ctx.ACTIONS[c.value];
          if (fn) fn(c);
          return;
        }
        case 'nav':
          ctx.goScreen(c.value);
          return;
        default:
      }
    }

    return { click };
  }

  // What the page layer reports: typing and keys.
  function typing(ctx) {
    const { model, port, now, hostProfileKeys, clientProfileKeys, sh, run, redraw, redrawIf } = ctx;

    // Typing, by the first matching kind: {kind, value, checked, type, scale, name}.
    // Returns the value the field must show when it differs from what was typed.
    function input(c) {
      switch (c.kind) {
        case 'share-pin': {
          sh.sharePin = digits6(c.value);
          port.sharePreview(model.shareView(sh.sharePin));
          return sh.sharePin;
        }
        case 'share-opt': {
          if (!model.shareSet(c.name, c.checked === true)) return undefined;
          if (c.name === 'pin' && c.checked !== true) sh.sharePin = '';
          redraw();
          port.focus(c.name === 'pin' && c.checked === true ? '[data-share-pin]' : '[data-share-opt="' + c.name + '"]');
          return undefined;
        }
        case 'fav-pin':
          sh.favPin = digits6(c.value);
          return sh.favPin;
        case 'fav-name':
          model.favName(c.value);
          return undefined;
        case 'pin':
          ctx.setPin(text(c.value), model.pinOwner());
          port.pinDots(model.state.pinLen);
          if (model.recheck(sh.pin)) redraw();
          return undefined;
        case 'field': {
          const noted = model.state.pasted !== null || model.state.pasteMiss !== '';
          model.setField(c.name, c.value);
          if (noted) {
            model.clearPasted();
            port.removePasteNote();
          }
          if (ctx.formChanged(false)) redraw();
          return undefined;
        }
        case 'advanced-toggle':
          if (model.setShowAdvanced(c.checked === true)) {
            redraw();
            run('set_show_advanced', { on: c.checked === true });
          }
          return undefined;
        case 'autostart':
          ctx.autostartSet(c.checked === true);
          return undefined;
        case 'update-check':
          run('update_set_check', { on: c.checked === true }, ctx.stored(model.setUpdate), ctx.updateFailed);
          return undefined;
        case 'language':
          ctx.changeLanguage(c.value);
          return undefined;
        case 'log-level':
          redrawIf(model.setLogLevel(c.name, c.value));
          return undefined;
        case 'host-setting':
          model.setHostSetting(c.name, hostSettingValue(c));
          if (hostProfileKeys().includes(c.name)) port.profileBlock('data-profile-block', model.view(now()));
          // Any other switch or choice is done at once: its "changed" mark shows now, not at the
          // next event that happens to redraw (a field being typed in is left alone).
          else if (c.type === 'checkbox' || c.type === 'select-one') redraw();
          return undefined;
        case 'setting': {
          if (c.name === 'client.smoothing_max_ms') {
            model.setSmoothing(c.value);
            port.profileBlock('data-client-profile-block', model.view(now()));
            port.smoothingValue(text(model.state.clientSettings['client.smoothing_max_ms']) + ' ' + I.t('settings.unit.ms'));
            return undefined;
          }
          model.setSetting(c.name, settingValue(c.name, c));
          if (clientProfileKeys.includes(c.name)) port.profileBlock('data-client-profile-block', model.view(now()));
          if (c.name === 'client.present') redraw();
          return undefined;
        }
        default:
          return undefined;
      }
    }

    // A key: {key, code, ctrlKey, shiftKey, altKey, inFav, connectField}. Returns true when the
    // browser's own handling must be suppressed.
    function key(k) {
      if (isDevKey(k)) {
        ctx.toggleDev();
        return true;
      }
      if (k.key === 'Escape') {
        port.hideTips();
        if (model.state.share !== null) ctx.ACTIONS['share-close']();
        if (model.state.fav !== null) ctx.ACTIONS['fav-close']();
        if (model.state.replace !== null) ctx.ACTIONS['replace-cancel']();
        if (model.state.confirm !== null) ctx.ACTIONS['confirm-cancel']();
        return false;
      }
      if (k.key === 'Enter') {
        if (k.inFav === true) {
          ctx.favSave();
          return true;
        }
        if (k.connectField === true) {
          ctx.connect();
          return true;
        }
      }
      return false;
    }

    return { input, key };
  }

  return Object.freeze({ actions, clicks, typing });
});
