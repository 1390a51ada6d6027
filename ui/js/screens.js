// The screen engine of the main window: turns one screen data record into the markup of one of
// the sixteen screens, in one of the three themes. It keeps no state: every render builds the
// whole body from the record that the frontend model assembles, so a change of theme or
// language redraws the current screen without losing anything the model holds. Besides the
// screens it holds what their markup shares (escaping, translated text with markup, icons,
// setting rows, groups, help tooltips, notices, segmented switches), the settings navigation
// with its visibility rules, the settings page frame, and the few rules that the model and the
// window shell take from here (host titles, the active host mode, the elevation rule of a role
// switch, the countdown ring, the encoder line).
//
// The screens live in their own scripts, which this one puts together: what the screens share
// (screen-parts.js), the connect screen (screen-connect.js), the host's main screen and its
// encoder and codec (screen-host.js), the host settings pages (screen-host-settings.js), and the
// viewer's and the application's settings pages with the stream preview (screen-settings.js).
//
// Loaded as a page script it publishes CorvaScreens and takes those five from the globals (the
// page loads them first); as a module it exports the same object and imports them as modules.
(function (root, factory) {
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = factory(require('./screen-parts.js'), require('./screen-connect.js'), require('./screen-host.js'),
      require('./screen-host-settings.js'), require('./screen-settings.js'));
  } else {
    root.CorvaScreens = factory(root.CorvaScreenParts, root.CorvaScreenConnect, root.CorvaScreenHost,
      root.CorvaScreenHostSettings, root.CorvaScreenSettings);
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function (P, K, H, HS, S) {
  'use strict';

  const { THEMES, FORM_EMPTY, SETTINGS_TREE, SETTINGS_PAGES, SOON, ICON, TIP_IDS, VISIBLE, cspSafe, esc,
    attr, th, ic, note, badge, uacNote, soonLine, seg, tip, tipId, row, settingRow, group,
    advancedToggle, settingsNav, settingsPage, dataOf, hostTitle, activeHostMode, fpAlert,
    roleNeedsUac, ringOffset, encoderLine } = P;
  const { buildConnect, shortFingerprint, savedPinApplies } = K;
  const { buildHostMain, encoderGroup, codecGroup, codecOffer } = H;
  const { buildHostAccess, buildHostVideo, buildHostSound, buildHostNetwork, buildHostSecurity,
    hostSettingsOf, restartNames, hostField, hostControl, hostModeSwitch, hostApplyBar, hostPage,
    HOST_OPTIONS, HOST_UNKNOWN_DEFAULTS } = HS;
  const { buildStream, buildClientScreen, buildClientInput, buildClientSound, buildClientQuality,
    buildAppLaunch, buildAppLogs, buildAppAbout, buildDev, settingControl, clientValue,
    smoothingShown, clientSaveBar, clientPage, clientProfileBlock, serverNotes, logLevelControl,
    updateStatus } = S;

  const SCREENS = Object.freeze([
    { name: 'connect', build: buildConnect },
    { name: 'stream', build: buildStream },
    { name: 'client-screen', build: buildClientScreen },
    { name: 'client-input', build: buildClientInput },
    { name: 'client-sound', build: buildClientSound },
    { name: 'client-quality', build: buildClientQuality },
    { name: 'host-main', build: buildHostMain },
    { name: 'host-access', build: buildHostAccess },
    { name: 'host-video', build: buildHostVideo },
    { name: 'host-sound', build: buildHostSound },
    { name: 'host-network', build: buildHostNetwork },
    { name: 'host-security', build: buildHostSecurity },
    { name: 'app-launch', build: buildAppLaunch },
    { name: 'app-logs', build: buildAppLogs },
    { name: 'app-about', build: buildAppAbout },
    { name: 'dev', build: buildDev },
  ].map(Object.freeze));

  function screenIndex(name) {
    return SCREENS.findIndex((s) => s.name === name);
  }

  // One screen in one theme (anything but the three themes draws "a"): {num, name, title, hint,
  // chrome, body}. An unknown name is a development error.
  function render(name, theme, data) {
    const t = THEMES.includes(theme) ? theme : 'a';
    const at = screenIndex(name);
    if (at < 0) throw new Error('unknown screen: ' + name);
    const r = SCREENS[at].build(t, dataOf(data));
    return { num: at + 1, name: SCREENS[at].name, title: r.title, hint: r.hint, chrome: r.chrome, body: r.body };
  }

  return {
    SCREENS,
    THEMES,
    FORM_EMPTY,
    SETTINGS_TREE,
    SETTINGS_PAGES,
    SOON,
    ICON,
    TIP_IDS,
    VISIBLE,
    render,
    cspSafe,
    screenIndex,
    esc,
    attr,
    th,
    ic,
    note,
    badge,
    uacNote,
    soonLine,
    seg,
    tip,
    tipId,
    row,
    settingRow,
    group,
    advancedToggle,
    settingsNav,
    settingsPage,
    dataOf,
    hostTitle,
    activeHostMode,
    fpAlert,
    shortFingerprint,
    savedPinApplies,
    roleNeedsUac,
    ringOffset,
    encoderLine,
    hostSettingsOf,
    restartNames,
    hostField,
    hostControl,
    hostModeSwitch,
    hostApplyBar,
    hostPage,
    encoderGroup,
    codecGroup,
    codecOffer,
    HOST_OPTIONS,
    HOST_UNKNOWN_DEFAULTS,
    settingControl,
    clientValue,
    smoothingShown,
    clientSaveBar,
    clientPage,
    clientProfileBlock,
    serverNotes,
    logLevelControl,
    updateStatus,
  };
});
