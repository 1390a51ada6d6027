'use strict';
// The records the program sends to the main window, as its serializers write them (every member,
// in the order written), for the page tests. Each maker takes overrides laid over the defaults;
// nested records have makers of their own. HOSTILE holds texts that must come out of any
// rendering as the same visible text, creating no element and no attribute.

const HOSTILE = Object.freeze({
  tag: '<img src=x onerror=alert(1)>',
  attr: '" style="color:red',
  entity: '&amp;',
  mixed: '<b>&lt;x&gt;</b> " style="x" \' onclick=\'y',
});

const over = (base, o) => Object.assign(base, o || {});

// The window's initial state (get_state and the init script).
function uiState(o) {
  return over({
    theme: 'a',
    language: 'auto',
    lang: 'ru',
    role: null,
    show_advanced: false,
    recent: [],
    platform: 'windows',
    build: '1a2b3c4d',
  }, o);
}

// One element of UiState.recent: empty texts are left out.
function recentHost(o) {
  return over({ mode: 'id', server: 'rdv.example.net:7301', id: '271951601' }, o);
}

function hostListEntry(o) {
  return over({
    key: 'id:271951601',
    mode: 'id',
    address: '',
    server: 'rdv.example.net:7301',
    id: '271951601',
    fingerprint: '',
    trusted: false,
    recent: true,
    favorite: false,
    name: '',
    pin_saved: false,
    pin_fingerprint: '',
    fingerprint_changed: null,
  }, o);
}

function hostSettingsView(o) {
  return over({
    mode: 'service',
    loaded: true,
    values: {},
    live_keys: [],
    overridden: [],
    read_only: ['log.dir'],
    restart_required: [],
    pin_set: true,
    message: null,
    errors: {},
  }, o);
}

function codecView(o) {
  return over({
    installed: false,
    version: '',
    hw_encoder: true,
    offer: false,
    needs_admin: true,
    available: true,
    attribution: 'OpenH264 Video Codec provided by Cisco Systems, Inc.',
    license_url: 'https://codec.example.org/LICENSE.txt',
    license_text: '',
    message: null,
    restart: [],
  }, o);
}

function telemetryView(o) {
  return over({ rtt_ms: 12.5, rx_bps: 48200000, fps: 120, loss_ratio: 0, audio_output_error: null, host_audio_missing: false }, o);
}

function videoView(o) {
  return over({
    width: 1920,
    height: 1080,
    fps: 120,
    codec: 'hevc',
    chroma: 'yuv444',
    local_cursor: false,
    relative_pointer: true,
    resolution_switch: true,
    display_switch: true,
    audio: true,
    ctrl_as_cmd: 'off',
    clipboard_sync: 'on',
    bitrate_cap: null,
    client_cap: null,
    files: 'both',
    encoder: 'nvenc',
  }, o);
}

function sessionStatus(o) {
  return over({
    state: 'idle',
    key: '',
    path: null,
    mode: 'address',
    target: '',
    text: '',
    message_key: 'session.not_connected',
    message_args: {},
    connected_ms: null,
    stalled_ms: null,
    exit: null,
    exit_code: null,
    user: false,
    trust: null,
    replace: null,
    log: null,
    contract: null,
    video: null,
    pointer_captured: null,
    overlay: null,
    audio: null,
    scale: null,
    volume: null,
    resolution: null,
    client_monitor: null,
    host_display: null,
    display_switch: null,
    clip_files: null,
    telemetry: null,
    files: [],
    fingerprint_changed: null,
  }, o);
}

function replaceView(o) {
  return over({ expected: 'ZV1-AAAA-BBBB-CCCC', observed: 'ZV1-DDDD-EEEE-FFFF', from_favorite: false, drops_pin: false, new_host: false }, o);
}

// The host's Status record as the protocol writes it.
function hostStatus(o) {
  return over({
    service: { version: '0.4.33', pid: 4242, started_unix: 1700000000, uptime_s: 360, build: null },
    identity: { device_id: '271951601', fingerprint: 'ZV1-7A3F-22C9-5B10' },
    listen: '0.0.0.0:47989',
    direct: true,
    rendezvous: { state: 'registered', server: 'rdv.example.net:7301', error: null },
    agent: { session: 1, state: 'running' },
    pin_set: true,
    clients: [],
    mode: 'service',
    permissions: null,
    encoder: { backend: 'nvenc', codec: 'hevc', chroma: 'yuv444', adapter: 'NVIDIA RTX 4070', note: null },
  }, o);
}

// A host's View: connected with a status unless overridden.
function hostView(o) {
  return over({ connected: true, level: 't2', status: hostStatus(), files: [], error: null }, o);
}

function appHostView(o) {
  return over({ state: 'off', message: null, exit_code: null, restarts: 0, pin_set: false, host: null }, o);
}

function hostRoleView(o) {
  return over({
    choice: 'off',
    phase: 'off',
    off_allowed: true,
    app_allowed: true,
    app_needs_uac: false,
    unattended_allowed: true,
    app_start_allowed: true,
    reason: null,
    service_installed: true,
    message: null,
  }, o);
}

function updateView(o) {
  return over({
    supported: true,
    enabled: true,
    current: '0.4.33',
    phase: 'idle',
    latest: null,
    notes: '',
    done: 0,
    total: 0,
    error: null,
    offered: false,
    ask: null,
  }, o);
}

// A screen data record whose every text field holds hostile text.
function hostileScreenData() {
  const h = HOSTILE.mixed;
  const entry = hostListEntry({ name: h, fingerprint: h, server: h, favorite: true, trusted: true, fingerprint_changed: h, pin_fingerprint: h });
  const status = hostStatus({
    identity: { device_id: h, fingerprint: h },
    listen: h,
    rendezvous: { state: 'error', server: h, error: h },
    clients: [{ session: 7, client_fingerprint: h, path: 'relay', peer_ip: h, since_unix: 0, duration_s: 5 }],
    encoder: { backend: h, codec: 'h264', chroma: 'avc444', adapter: h, note: 'vpl_too_wide:5120x1440' },
  });
  return {
    mac: false,
    form: { mode: 'id', address: h, server: h, id: h, fingerprint: h },
    fpOpen: true,
    hosts: [entry],
    known: entry,
    error: h,
    pinLen: 3,
    sess: { s: sessionStatus({ state: 'closed', target: h, log: h, exit: 'other', exit_code: 3 }), active: false, live: h, info: { title: h, hint: h, cls: 'err' } },
    sessionCard: true,
    blocked: { expected: h, observed: h },
    changed: { [entry.key]: h },
    streamMessage: h,
    clientSavedServer: h,
    settings: { 'rendezvous.server': h, 'log.dir': h, 'log.filter': h, 'client.window_size': h },
    settingsLoaded: true,
    settingsMessage: h,
    host: hostView({ status, error: h, files: [{ session: 7, name: h, items: 1, files: 1, bytes: 10 }] }),
    appHost: appHostView({ state: 'error', message: h, host: hostView({ status }) }),
    appHostError: h,
    hostRole: hostRoleView({ reason: h, message: h }),
    hostRoleError: h,
    roleFlow: null,
    hostSettings: { mode: 'app', view: hostSettingsView({ mode: 'app', values: { 'rendezvous.server': h, 'host.listen': h, 'log.dir': h }, message: h, errors: { '': h } }), edits: { 'log.filter': h }, busy: false, message: h, errors: { 'host.listen': h } },
    codec: { view: codecView({ version: h, attribution: h, license_text: h, message: h }), busy: false, message: h },
    autostart: { enabled: false, stale: true },
    autostartError: h,
    language: 'auto',
    languageError: h,
    hostServers: { service: h, app: h },
    serverFollow: ['service'],
    update: updateView({ phase: 'available', latest: '0.5.0', notes: h, offered: true, error: h }),
    updateError: h,
    build: h,
    appVersion: h,
    showAdvanced: true,
    devUnlocked: true,
    logCustom: { client: true, host: true },
  };
}

module.exports = {
  HOSTILE,
  uiState,
  recentHost,
  hostListEntry,
  hostSettingsView,
  codecView,
  telemetryView,
  videoView,
  sessionStatus,
  replaceView,
  hostStatus,
  hostView,
  appHostView,
  hostRoleView,
  updateView,
  hostileScreenData,
};
