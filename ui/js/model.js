// The frontend model of the main window: the whole state of the page without any document, and
// every operation on it. The model never touches the page and never calls the program: each
// operation changes the state and says whether a redraw is needed (or returns what the window
// shell must send), and view(now) draws the whole window from the state: the window bar, the
// update notice, the paste note and the dialogs around the screen that the screen engine draws.
// PINs never enter the state; only the number of digits typed does.
//
// Its operations live in three scripts by concern (model-connect.js, model-settings.js,
// model-window.js), and the pure rules for connection data, which the window shell calls too, in
// model-rules.js; this script builds the state and the context they share and publishes the
// model's operations and the rules.
//
// Loaded as a page script it publishes CorvaModel and takes those four from the globals; as a
// module it exports the same object and imports them.
(function (root, factory) {
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = factory(require('./i18n.js'), require('./session.js'), require('./model-rules.js'), require('./model-connect.js'),
      require('./model-settings.js'), require('./model-window.js'));
  } else {
    root.CorvaModel = factory(root.CorvaI18n, root.CorvaSession, root.CorvaModelRules, root.CorvaModelConnect, root.CorvaModelSettings,
      root.CorvaModelWindow);
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function (I, Sess, R, MC, MS, MW) {
  'use strict';

  const { AUTO_CLOSE_MS, TABS, TAB_HOME, FIELDS, LANGUAGES, tabOf, formFromRecent, notApplied,
    SHARE_LABELS, normalizeId, pinOk, endpointProblem, endpointOk, fingerprintOk, validateForm,
    hostKey, formatId, shareText, parseShareText, parsePastedText, versionLabel, adminResultText,
    appPinResultText, pinPairError, isObject, num } = R;

  // The state of a new model, from the init object the program injects.
  function initialState(S, ini) {
    const recent = Array.isArray(ini.recent) ? ini.recent : [];
    return {
      theme: S.THEMES.includes(ini.theme) ? ini.theme : 'a',
      platform: ini.platform === 'macos' ? 'macos' : 'windows',
      build: typeof ini.build === 'string' ? ini.build : '',
      // The rendezvous server the program has built in ('' when none): a share text names the
      // host's server only when it is another.
      rendezvousDefault: typeof ini.rendezvous_default === 'string' ? ini.rendezvous_default.trim() : '',
      screen: 'connect',
      form: formFromRecent(recent),
      session: Object.assign({}, Sess.IDLE),
      host: {},
      appHost: {},
      appHostError: '',
      hostRole: null,
      hostRoleError: '',
      roleFlow: null,
      appVersion: '',
      update: null,
      updateDismissed: '',
      updateConfirm: null,
      updateError: '',
      updateAskSeen: '',
      passed: [],
      connectedAt: null,
      stalledAt: null,
      hosts: [],
      clientSettings: {},
      settingsDirty: {},
      settingsUnset: {},
      settingsMessage: '',
      settingsLoaded: false,
      clientSaved: {},
      hostViews: { service: null, app: null },
      hostEdits: { service: {}, app: {} },
      hostUnset: { service: {}, app: {} },
      hostMode: null,
      hostBusy: false,
      hostMessage: '',
      hostErrors: {},
      codec: null,
      codecBusy: false,
      codecMessage: '',
      serverEdited: false,
      fpOpen: false,
      showAdvanced: ini.show_advanced === true,
      devUnlocked: false,
      logCustom: { client: false, host: false },
      autostart: null,
      autostartError: '',
      logsError: '',
      language: LANGUAGES.includes(ini.language) ? ini.language : 'auto',
      languageError: '',
      streamMessage: '',
      share: null,
      pasted: null,
      pasteMiss: '',
      fav: null,
      sessionDismissed: false,
      autoClose: null,
      error: '',
      // The field whose check failed at the last Connect, so that its message follows the typing.
      errorField: null,
      // A question before a removal: {kind: 'forget-key' | 'forget-host' | 'fav-remove', key}.
      confirm: null,
      trust: null,
      trustError: '',
      replace: null,
      pinLen: 0,
      telemetry: null,
      changed: {},
      hostSeenAt: 0,
      appHostSeenAt: 0,
    };
  }

  // The concerns in the order their operations join the context.
  const CONCERNS = Object.freeze([
    MC.appearance, MC.connectForm, MC.paste, MC.share, MC.favourites, MC.session, MC.questions,
    MS.viewerSettings, MS.hostSettings, MS.hostRole, MS.codecUpdate,
    MW.windowData, MW.windowBars, MW.windowDialogs, MW.windowQuestions, MW.windowView,
  ]);

  // The operations a model offers, besides its state.
  const OPERATIONS = Object.freeze(['tab', 'go', 'setTheme', 'isMac', 'setShowAdvanced',
    'toggleDev', 'setAppVersion', 'setLanguage', 'language', 'languageError', 'setAutostart',
    'autostartError', 'logsError', 'view', 'screenData', 'setField', 'setPinLen', 'openFingerprint',
    'pickHost', 'connectRequest', 'setError', 'setTrustError', 'applyPasted', 'undoPasted',
    'clearPasted', 'pasteMissed', 'shareSource', 'shareOpen', 'shareClose', 'shareSet',
    'shareMessage', 'shareView', 'favOpen', 'favClose', 'favName', 'favClearPin', 'favError',
    'favRequest', 'setSession', 'dismissSession', 'autoCloseTick', 'autoCloseView', 'timerText',
    'stalledText', 'sessView', 'setTelemetry', 'setHosts', 'forgetHost', 'askConfirm',
    'confirmClose', 'confirmError', 'hostKeyForgotten', 'recheck', 'pinOwner', 'blockedHost',
    'blockedOf', 'changedMap', 'setClientSettings', 'setSetting', 'setSmoothing', 'setLogLevel',
    'settingsPatch', 'settingsProblem', 'applyClientProfile', 'settingsSaved', 'settingsError',
    'hostServerFollowUps', 'hostMode', 'setHostMode', 'setHostSettings', 'setHostSetting',
    'hostSettingsForm', 'applyHostProfile', 'hostBusy', 'hostSettingsApplied', 'setHostMessage',
    'setHost', 'setAppHost', 'appHostError', 'setHostRole', 'hostRoleError', 'hostRole', 'roleFlow',
    'roleClick', 'roleFlowPinSaved', 'roleFlowContinue', 'roleFlowCancel', 'roleFlowDone',
    'accessRequest', 'setCodec', 'codecBusy', 'codecError', 'codecHostRestarted',
    'setStreamMessage', 'setUpdate', 'update', 'updateError', 'dismissUpdate', 'setUpdateConfirm',
    'updateConfirm']);

  function createModel(S, init) {
    const ini = isObject(init) ? init : {};
    const st = initialState(S, ini);
    // What every concern reaches: the state, the screen engine, the small helpers below, and
    // (once they have joined) the operations of all concerns.
    const ctx = {
      st,
      S,
      clock: (now) => (num(now) ? now : Date.now()),
      // An operation that stores a message (a command's rejection) in one field of the state.
      storeMessage: (field) => (t) => {
        st[field] = I.norm(t);
        return true;
      },
      isMac: () => st.platform === 'macos',
      entryOf: (key) => st.hosts.find((h) => h.key === key) || null,
    };
    for (const concern of CONCERNS) Object.assign(ctx, concern(ctx));
    const model = { state: st };
    for (const name of OPERATIONS) model[name] = ctx[name];
    return model;
  }

  return Object.freeze({ AUTO_CLOSE_MS, TABS, TAB_HOME, FIELDS, LANGUAGES, createModel, tabOf,
    formFromRecent, notApplied, SHARE_LABELS, normalizeId, pinOk, endpointProblem, endpointOk,
    fingerprintOk, validateForm, hostKey, formatId, shareText, parseShareText, parsePastedText,
    versionLabel, adminResultText, appPinResultText, pinPairError });
});
