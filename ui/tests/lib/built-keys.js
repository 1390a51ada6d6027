'use strict';
// Catalogue keys that the pages and the program build from parts at run time, with where each
// list comes from. The key-use check holds every one of them against the three catalogues.

const fs = require('node:fs');
const path = require('node:path');

const EXIT_OUTCOMES = [
  'cancelled', 'user', 'done', 'fingerprint', 'bad_pin', 'host_offline', 'network',
  'host_disconnected', 'server_unreachable', 'rate_limited', 'fingerprint_changed', 'spawn', 'other',
];
// Names of failed transfers by wire code, with the variants by side and host platform.
const FILE_ERRORS = [
  'permission_denied', 'internal', 'file_not_found', 'file_access_denied', 'file_access_denied_local',
  'file_access_denied_mac', 'file_exists', 'disk_full', 'digest_mismatch', 'job_cancelled',
  'file_name_invalid', 'file_source_changed', 'receiver_unavailable_win', 'receiver_unavailable_mac',
  'file_job_too_large', 'file_job_invalid', 'file_access_timeout', 'timeout', 'unknown',
];
const JOB_STATES = ['scanning', 'queued', 'sending', 'paused', 'resuming', 'done', 'failed', 'cancelled', 'pasted'];
const SETTINGS_PAGES = [
  'client-screen', 'client-input', 'client-sound', 'client-quality', 'host-access', 'host-video',
  'host-sound', 'host-network', 'host-security', 'app-launch', 'app-logs', 'app-about', 'dev',
];
const ROLE_PHASES = [
  'off', 'app_needs_pin', 'app_starting', 'app_running', 'app_restarting', 'app_error',
  'service_starting', 'service_running', 'service_stopping', 'service_not_running', 'scm_unknown',
  'switching',
];
const ENCODERS = ['nvenc', 'amf', 'vpl', 'openh264', 'videotoolbox'];
const ROLES = ['off', 'app', 'unattended'];
const APP_HOST_STATES = ['off', 'starting', 'running', 'restarting', 'error'];
const PERMISSION_STATES = ['granted', 'denied', 'not_determined', 'unknown'];
const MONITOR_RESULTS = ['failed', 'not_found', 'unsupported', 'superseded', 'invalid', 'busy'];
const CLIP_REASONS = ['entries', 'bytes', 'list', 'time', 'other'];
const SCALE_MODES = ['fit', 'one_to_one', 'stretch'];
const PROFILES = ['speed', 'medium', 'quality', 'custom'];
const SOON = ['screen', 'sound_client', 'video', 'sound_host', 'security'];

function each(list, make, why) {
  return list.map((x) => ({ key: make(x), why }));
}

// The settings catalogue's rows (name, help, and unit where a row has one), once its script exists.
function settingRowKeys(uiDir) {
  const file = path.join(uiDir, 'js', 'settings-catalog.js');
  if (!fs.existsSync(file)) return [];
  const { GENERAL, CLIENT, HOST } = require(file);
  const out = [];
  for (const [scope, table] of [['general', GENERAL], ['client', CLIENT], ['host', HOST]]) {
    for (const [key, row] of Object.entries(table)) {
      const base = `set.${scope}.${key}`;
      const why = `settings catalogue row ${row.id}`;
      out.push({ key: `${base}.name`, why }, { key: `${base}.help`, why });
      if ('unit' in row) out.push({ key: `${base}.unit`, why });
    }
  }
  return out;
}

// The quality profiles' setting names, once their script exists.
function profileKeyNames(uiDir) {
  const file = path.join(uiDir, 'js', 'quality-profiles.js');
  if (!fs.existsSync(file)) return [];
  const { HOST_KEYS, CLIENT_KEYS } = require(file);
  return each([...HOST_KEYS, ...CLIENT_KEYS], (k) => `profile.key.${k}`, 'quality profile setting names');
}

function builtKeys(uiDir) {
  return [
    ...each(EXIT_OUTCOMES, (o) => `session.exit.${o}.title`, 'session outcome titles'),
    ...each(EXIT_OUTCOMES, (o) => `session.exit.${o}.hint`, 'session outcome hints'),
    ...each(FILE_ERRORS, (n) => `files.err.${n}`, 'transfer errors by wire code'),
    ...each(JOB_STATES, (s) => `panel.files.state.${s}`, 'transfer job states'),
    ...each(SETTINGS_PAGES, (p) => `settings.page.${p}`, 'settings page titles'),
    ...each(ROLE_PHASES, (p) => `host.role.phase.${p}`, 'host role phases'),
    ...each([...ENCODERS, 'fake'], (e) => `encoder.name.${e}`, 'encoder names'),
    ...each(ENCODERS, (e) => `encoder.short.${e}`, 'short encoder names'),
    ...ROLES.flatMap((r) => each(['title', 'cap', 'desc'], (p) => `host.role.${r}.${p}`, 'host roles')),
    ...each(APP_HOST_STATES, (s) => `host.app.state.${s}`, 'app-mode host states'),
    ...each(PERMISSION_STATES, (s) => `host.mac.perm.state.${s}`, 'macOS permission states'),
    ...each(MONITOR_RESULTS, (r) => `panel.monitor.result.${r}`, 'monitor switch results'),
    ...['from_host', 'to_host'].flatMap((d) => each(CLIP_REASONS, (r) => `panel.clip_files.${d}.${r}`, 'clipboard file notices')),
    ...each(SCALE_MODES, (m) => `panel.scale.${m}`, 'picture scale modes'),
    ...each(PROFILES, (p) => `profile.name.${p}`, 'quality profile names'),
    ...each(PROFILES, (p) => `profile.desc.${p}`, 'quality profile descriptions'),
    ...each(SOON, (s) => `settings.soon.${s}`, 'coming-soon lines'),
    { key: 'settings.badge.stage10', why: 'settings navigation badges' },
    ...settingRowKeys(uiDir),
    ...profileKeyNames(uiDir),
  ];
}

// The configuration keys that the settings catalogue's rows stand for: literals of the scripts
// that look like catalogue keys (encoder.backend) but are not.
function configKeys(uiDir) {
  const file = path.join(uiDir, 'js', 'settings-catalog.js');
  if (!fs.existsSync(file)) return [];
  const { GENERAL, CLIENT, HOST } = require(file);
  return [...new Set([GENERAL, CLIENT, HOST].flatMap((t) => Object.keys(t)))];
}

module.exports = { builtKeys, configKeys };
