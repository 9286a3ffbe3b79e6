// Scenario files: what one simulated controller is and how it behaves. Everything has a default,
// so an empty object is a current controller with one user "admin" whose password is "admin".
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { sha256Hex } from './scram.mjs';

const TOP_LEVEL = ['identity', 'appInfo', 'version', 'users', 'login', 'redirect', 'config', 'apcon', 'script', 'tls'];
export const LOGIN_PATHS = ['/login/challenge', '/login'];
const LOGIN_KINDS = ['ok', 'retry', 'fail', 'locked', 'disabled', 'legacy'];
const SCRIPT_KINDS = ['normal', 'silent', 'close', ...LOGIN_KINDS];

export class ScenarioError extends Error {}

function fail(where, message) {
  throw new ScenarioError(`${where}: ${message}`);
}

export function isObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function onlyKeys(where, value, allowed) {
  if (!isObject(value)) fail(where, 'must be an object');
  for (const key of Object.keys(value)) {
    if (!allowed.includes(key)) fail(where, `unknown member "${key}" (known: ${allowed.join(', ')})`);
  }
}

function checkType(where, value, type) {
  if (value === undefined) return;
  const ok = type === 'integer' ? Number.isInteger(value) : typeof value === type;
  if (!ok) fail(where, `must be ${type === 'integer' ? 'an integer' : `a ${type}`}`);
}

// What a certificate may be made with: a scenario's tls, or a new certificate on request.
export function checkCertificateChoices(where, { keyType, expired, name }) {
  if (keyType !== undefined && !['ec', 'rsa'].includes(keyType)) fail(`${where}.keyType`, 'must be "ec" or "rsa"');
  checkType(`${where}.expired`, expired, 'boolean');
  checkType(`${where}.name`, name, 'string');
  if (name !== undefined && (name === '' || /[\r\n=,+]/.test(name))) fail(`${where}.name`, 'must be a plain non-empty text');
}

export function loadScenario(file) {
  let text;
  try {
    text = readFileSync(file, 'utf8');
  } catch (err) {
    throw new ScenarioError(`${file}: cannot read (${err.code || err.message})`);
  }
  let value;
  try {
    value = JSON.parse(text);
  } catch (err) {
    throw new ScenarioError(`${file}: not JSON (${err.message})`);
  }
  return normaliseScenario(value, file);
}

export function normaliseScenario(raw, where = 'scenario') {
  onlyKeys(where, raw, TOP_LEVEL);

  const identity = raw.identity ?? {};
  onlyKeys(`${where}: identity`, identity, ['mac', 'name', 'apiLevel', 'httpsPort', 'cName']);
  checkType(`${where}: identity.mac`, identity.mac, 'string');
  checkType(`${where}: identity.name`, identity.name, 'string');
  checkType(`${where}: identity.cName`, identity.cName, 'string');
  // apiLevel and httpsPort are reported as given, so a test can also hand the client odd values.
  const name = identity.name ?? 'M7-Sim';
  const apiLevel = identity.apiLevel ?? 3;

  const appInfo = raw.appInfo ?? {};
  if (!isObject(appInfo)) fail(`${where}: appInfo`, 'must be an object');
  checkType(`${where}: version`, raw.version, 'boolean');

  if (!Array.isArray(raw.users ?? [])) fail(`${where}: users`, 'must be an array');
  const users = (raw.users ?? [{ name: 'admin', password: 'admin' }]).map((user, i) => {
    const at = `${where}: users[${i}]`;
    onlyKeys(at, user, ['name', 'password', 'passHash', 'salt', 'iter']);
    checkType(`${at}.name`, user.name, 'string');
    if (user.name === undefined) fail(at, 'needs a name');
    if ((user.password === undefined) === (user.passHash === undefined)) fail(at, 'needs either password or passHash');
    checkType(`${at}.password`, user.password, 'string');
    if (user.passHash !== undefined && !/^[0-9a-f]{64}$/.test(user.passHash)) {
      fail(`${at}.passHash`, 'must be 64 lower-case hex digits (SHA-256 of the UTF-8 password)');
    }
    checkSalt(`${at}.salt`, user.salt);
    checkType(`${at}.iter`, user.iter, 'integer');
    return {
      name: user.name,
      passHash: user.passHash ?? sha256Hex(user.password),
      salt: user.salt,
      iter: user.iter,
    };
  });

  const login = raw.login ?? {};
  onlyKeys(`${where}: login`, login, ['mode', 'salt', 'iter', 'snonce', 'token', 'hints', 'lockAfter', 'lockSeconds', 'disabled', 'requireOrigin']);
  const mode = login.mode ?? (apiLevel >= 3 ? 'challenge' : 'plain');
  if (!['challenge', 'plain', 'both'].includes(mode)) fail(`${where}: login.mode`, 'must be "challenge", "plain" or "both"');
  checkSalt(`${where}: login.salt`, login.salt);
  checkType(`${where}: login.iter`, login.iter, 'integer');
  checkType(`${where}: login.snonce`, login.snonce, 'string');
  checkType(`${where}: login.token`, login.token, 'string');
  if (login.token === '') fail(`${where}: login.token`, 'must not be empty');
  if (login.hints !== undefined && !isObject(login.hints)) fail(`${where}: login.hints`, 'must be an object');
  checkType(`${where}: login.lockAfter`, login.lockAfter, 'integer');
  checkType(`${where}: login.lockSeconds`, login.lockSeconds, 'integer');
  checkType(`${where}: login.disabled`, login.disabled, 'string');
  checkType(`${where}: login.requireOrigin`, login.requireOrigin, 'boolean');

  const httpsMode = Object.hasOwn(identity, 'httpsPort') ? 'given' : 'auto';

  const redirect = raw.redirect ?? {};
  onlyKeys(`${where}: redirect`, redirect, ['paths', 'status', 'location']);
  const redirectPaths = redirect.paths ?? [];
  if (!Array.isArray(redirectPaths) || redirectPaths.some((p) => typeof p !== 'string' || !p.startsWith('/'))) {
    fail(`${where}: redirect.paths`, 'must be a list of paths that begin with "/"');
  }
  const redirectStatus = redirect.status ?? 302;
  if (![301, 302, 307, 308].includes(redirectStatus)) fail(`${where}: redirect.status`, 'must be 301, 302, 307 or 308');
  checkType(`${where}: redirect.location`, redirect.location, 'string');

  const config = raw.config ?? {};
  onlyKeys(`${where}: config`, config, ['requireToken', 'data']);
  checkType(`${where}: config.requireToken`, config.requireToken, 'boolean');
  if (config.data !== undefined && !isObject(config.data)) fail(`${where}: config.data`, 'must be an object');

  const apcon = raw.apcon ?? {};
  onlyKeys(`${where}: apcon`, apcon, ['requireToken', 'adminUser', 'validate', 'onSuccess']);
  checkType(`${where}: apcon.requireToken`, apcon.requireToken, 'boolean');
  checkType(`${where}: apcon.adminUser`, apcon.adminUser, 'string');
  checkType(`${where}: apcon.validate`, apcon.validate, 'boolean');
  if (apcon.onSuccess !== undefined && !['ok', 'close'].includes(apcon.onSuccess)) {
    fail(`${where}: apcon.onSuccess`, 'must be "ok" or "close"');
  }

  const script = raw.script ?? {};
  if (!isObject(script)) fail(`${where}: script`, 'must be an object of path: [answers]');
  const scripts = {};
  for (const [path, entries] of Object.entries(script)) {
    scripts[path] = normaliseScript(`${where}: script["${path}"]`, path, entries);
  }

  const tls = raw.tls ?? {};
  onlyKeys(`${where}: tls`, tls, ['keyType', 'expired', 'name']);
  checkCertificateChoices(`${where}: tls`, tls);

  // A controller with HTTPS, or of the RQ5 family, takes settings only from a logged-in admin.
  const guardsSettings = (hasHttps) => hasHttps || /^rq5/i.test(name);

  return {
    identity: {
      mac: identity.mac ?? '02:00:00:00:00:01',
      name,
      apiLevel,
      cName: identity.cName ?? name,
      httpsMode,
      httpsPort: identity.httpsPort,
    },
    appInfo,
    version: raw.version ?? true,
    users,
    login: {
      mode,
      salt: login.salt ?? randomBytes(16).toString('hex'),
      iter: login.iter ?? 10000,
      snonce: login.snonce,
      token: login.token,
      hints: login.hints ?? { defaultPwHint: false, mustSetPassword: false, commissioningLocked: false, mustSetApPass: false },
      lockAfter: login.lockAfter ?? 0,
      lockSeconds: login.lockSeconds ?? 300,
      disabled: login.disabled,
      requireOrigin: login.requireOrigin ?? (typeof apiLevel === 'number' && apiLevel >= 2),
    },
    redirect: { paths: redirectPaths, status: redirectStatus, location: redirect.location },
    config: {
      requireToken: config.requireToken,
      data: config.data ?? { staSsid: '', staIp: '', gw: '', netmask: '255.255.255.0', dhcp: 1 },
    },
    apcon: {
      requireToken: apcon.requireToken,
      adminUser: apcon.adminUser ?? 'admin',
      validate: apcon.validate ?? true,
      onSuccess: apcon.onSuccess ?? 'ok',
    },
    guardsSettings,
    scripts,
    tls: { keyType: tls.keyType ?? 'ec', expired: tls.expired ?? false, name: tls.name },
    // as given, so a lasting change can be merged over it and checked again
    raw: structuredClone(raw),
  };
}

function checkSalt(where, salt) {
  if (salt === undefined) return;
  if (typeof salt !== 'string' || !/^[0-9a-fA-F]*$/.test(salt)) fail(where, 'must be hex text');
}

// One scripted answer: a kind name, or an object { reply: kind, ...members } for the login
// kinds and "silent"/"close", or a literal answer { status, json | raw, headers }.
export function normaliseScript(where, path, entries) {
  if (typeof path !== 'string' || !path.startsWith('/')) fail(where, 'the path must begin with "/"');
  if (!Array.isArray(entries)) fail(where, 'must be a list of answers');
  return entries.map((entry, i) => {
    const at = `${where}[${i}]`;
    if (typeof entry === 'string') entry = { reply: entry };
    if (!isObject(entry)) fail(at, 'must be a kind name or an object');
    if (entry.reply !== undefined) {
      if (!SCRIPT_KINDS.includes(entry.reply)) fail(at, `unknown reply "${entry.reply}" (known: ${SCRIPT_KINDS.join(', ')})`);
      if (LOGIN_KINDS.includes(entry.reply) && !LOGIN_PATHS.includes(path)) {
        fail(at, `"${entry.reply}" is a login answer; use it for ${LOGIN_PATHS.join(' or ')}`);
      }
      checkType(`${at}.status`, entry.status, 'integer');
      return { ...entry };
    }
    onlyKeys(at, entry, ['status', 'json', 'raw', 'headers']);
    checkType(`${at}.status`, entry.status, 'integer');
    checkType(`${at}.raw`, entry.raw, 'string');
    if (Object.hasOwn(entry, 'json') && entry.raw !== undefined) fail(at, 'has both json and raw');
    if (entry.headers !== undefined && (!isObject(entry.headers)
        || Object.entries(entry.headers).some(([k, v]) => typeof v !== 'string' || /[\r\n]/.test(k + v)))) {
      fail(`${at}.headers`, 'must be an object of single-line texts');
    }
    return {
      literal: true,
      status: entry.status ?? 200,
      hasJson: Object.hasOwn(entry, 'json'),
      json: entry.json,
      raw: entry.raw ?? '',
      headers: entry.headers ?? {},
    };
  });
}
