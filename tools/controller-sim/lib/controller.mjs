// One simulated M7 controller: a plain HTTP listener, an optional HTTPS listener, and the state a
// controller keeps between requests (sessions, open challenges, failed logins, scripted answers).
import { randomBytes, timingSafeEqual } from 'node:crypto';
import net from 'node:net';
import tls from 'node:tls';
import { makeCertificate } from './certs.mjs';
import { dripResponse, IDLE_MS, jsonResponse, readRequest, writeResponse } from './http.mjs';
import { checkCertificateChoices, isObject, normaliseScenario, ScenarioError } from './scenario.mjs';
import { authMessage, deriveServerKeys, proofIsValid, serverSignature } from './scram.mjs';

const CHALLENGE_MS = 60000;
const CHALLENGE_LIMIT = 64;
const LOG_LIMIT = 500;
// A dripped answer ends by itself after this long, however slow its pace.
const DRIP_LIMIT_MS = 600000;

const ROUTES = new Map([
  ['/dynamic/appinfo', { method: 'GET', handler: 'appInfo' }],
  ['/dynamic/version', { method: 'GET', handler: 'version' }],
  ['/login/challenge', { method: 'POST', handler: 'challenge', login: true }],
  ['/login', { method: 'POST', handler: 'login', login: true }],
  ['/logout', { method: 'POST', handler: 'logout' }],
  ['/dynamic/config', { method: 'GET', handler: 'config' }],
  ['/apcon', { method: 'POST', handler: 'apcon' }],
  ['/webserver.html', { method: 'GET', handler: 'webInterface' }],
  ['/dynamic/session', { method: 'GET', handler: 'session' }],
]);

// What a lasting change may touch; scripts and certificates have controls of their own.
const UPDATABLE = ['identity', 'appInfo', 'version', 'users', 'login', 'redirect', 'config', 'apcon'];

const refusal = (status, err) => jsonResponse(status, { err });
const notFound = () => ({ status: 404, headers: { 'Content-Type': 'text/plain' }, body: 'Not Found' });

export class Controller {
  constructor({ id, address, httpPort, httpsPort, scenario, workDir }) {
    this.id = id;
    this.address = address;
    this.wanted = { httpPort, httpsPort };
    this.scenario = scenario;
    this.workDir = workDir;
    this.httpPort = null;
    this.httpsPort = null;
    this.certificate = null;
    this.sockets = new Set();
    this.requests = [];
    this.sequence = 0;
    this.sessions = new Map();
    this.challenges = new Map();
    this.keyCache = new Map();
    this.failures = 0;
    this.lockedUntil = 0;
    this.settingsReceived = [];
    this.configData = structuredClone(scenario.config.data);
    this.scripts = structuredClone(scenario.scripts);
    this.delays = [];
    this.drips = [];
    // Paths whose answers wait for a release, and the releases of the answers waiting now.
    this.holds = [];
    this.held = [];
    this.pages = new Map();
    this.online = true;
  }

  get hasHttps() {
    return this.wanted.httpsPort !== undefined;
  }

  async start() {
    if (this.hasHttps) {
      this.certificate = await this.makeCertificate();
      this.httpsServer = tls.createServer(
        { key: this.certificate.key, cert: this.certificate.cert, allowHalfOpen: true },
        (socket) => this.serve(socket, 'https'),
      );
      // A client that rejects the certificate (a pin mismatch) ends the handshake; that is normal.
      this.httpsServer.on('tlsClientError', () => {});
    }
    const { redirect } = this.scenario;
    if (redirect.paths.length > 0 && !redirect.location && !this.hasHttps) {
      throw new Error(`controller ${this.id}: redirect.paths needs an HTTPS port or redirect.location`);
    }
    this.httpServer = net.createServer({ allowHalfOpen: true }, (socket) => this.serve(socket, 'http'));
    await this.listenAll(this.wanted);
  }

  async listenAll({ httpPort, httpsPort }) {
    if (this.httpsServer) this.httpsPort = await listen(this.httpsServer, this.address, httpsPort);
    this.httpPort = await listen(this.httpServer, this.address, httpPort);
  }

  async stop() {
    for (const socket of this.sockets) socket.destroy();
    await Promise.all([this.httpServer, this.httpsServer].filter((s) => s && s.listening).map(
      (server) => new Promise((resolve) => server.close(() => resolve())),
    ));
  }

  // Off the network: the listeners close, so connects are refused, and open connections drop.
  async goOffline() {
    this.online = false;
    await this.stop();
  }

  // Back on the same ports as before.
  async goOnline() {
    if (this.online) return;
    await this.listenAll({ httpPort: this.httpPort, httpsPort: this.httpsPort });
    this.online = true;
  }

  // Lasting changes in the scenario file's form, merged over what the controller is now.
  update(changes) {
    if (!isObject(changes)) {
      throw new ScenarioError('update: must be an object');
    }
    for (const key of Object.keys(changes)) {
      if (!UPDATABLE.includes(key)) throw new ScenarioError(`update: "${key}" cannot be changed (known: ${UPDATABLE.join(', ')})`);
    }
    const raw = merge(this.scenario.raw, changes);
    // Keep the salt a client may have derived keys with, unless the change names one.
    raw.login = { salt: this.scenario.login.salt, ...(raw.login ?? {}) };
    const next = normaliseScenario(raw, 'update');
    next.scripts = this.scenario.scripts;
    next.tls = this.scenario.tls;
    this.scenario = next;
    if (changes.config && changes.config.data) this.configData = { ...this.configData, ...changes.config.data };
    this.keyCache.clear();
    return this.snapshot();
  }

  // Forgets what logins and requests left behind.
  reset() {
    this.sessions.clear();
    this.challenges.clear();
    this.failures = 0;
    this.lockedUntil = 0;
    this.requests = [];
  }

  // Sessions end as if their time were up: the token is no longer known.
  expireSessions(token) {
    if (token === undefined) {
      const count = this.sessions.size;
      this.sessions.clear();
      return count;
    }
    return this.sessions.delete(token) ? 1 : 0;
  }

  setDelay(paths, ms) {
    if (!Array.isArray(paths) || paths.some((p) => typeof p !== 'string' || !p.startsWith('/'))) {
      throw new ScenarioError('delay: paths must be a list of paths that begin with "/"');
    }
    if (!Number.isInteger(ms) || ms < 0 || ms > 600000) throw new ScenarioError('delay: ms must be an integer from 0 to 600000');
    this.delays = this.delays.filter((d) => !paths.includes(d.path));
    if (ms > 0) this.delays.push(...paths.map((path) => ({ path, ms })));
  }

  // Those paths answer with their head at once and then one body byte every `ms`; 0 removes it.
  setDrip(paths, ms) {
    if (!Array.isArray(paths) || paths.some((p) => typeof p !== 'string' || !p.startsWith('/'))) {
      throw new ScenarioError('drip: paths must be a list of paths that begin with "/"');
    }
    if (!Number.isInteger(ms) || ms < 0 || ms > 60000) throw new ScenarioError('drip: ms must be an integer from 0 to 60000');
    this.drips = this.drips.filter((d) => !paths.includes(d.path));
    if (ms > 0) this.drips.push(...paths.map((path) => ({ path, ms })));
  }

  // Those paths' answers wait until release(): a test makes "the answer comes later" certain
  // without guessing how long its own steps take.
  setHold(paths) {
    if (!Array.isArray(paths) || paths.length === 0 || paths.some((p) => typeof p !== 'string' || !p.startsWith('/'))) {
      throw new ScenarioError('hold: paths must be a non-empty list of paths that begin with "/"');
    }
    this.holds = [...new Set([...this.holds, ...paths])];
  }

  // Ends every hold and lets the answers waiting now go; answers how many there were.
  release() {
    const waiting = this.held;
    this.holds = [];
    this.held = [];
    for (const go of waiting) go();
    return waiting.length;
  }

  dripFor(path) {
    const hit = this.drips.find((d) => matchesPath(d.path, path));
    return hit ? hit.ms : 0;
  }

  delayFor(path) {
    const hit = this.delays.find((d) => matchesPath(d.path, path));
    return hit ? hit.ms : 0;
  }

  servePage(path, { body, contentType, status, headers }) {
    if (typeof path !== 'string' || !path.startsWith('/')) throw new ScenarioError('page: path must begin with "/"');
    if (typeof body !== 'string') throw new ScenarioError('page: body must be a text');
    const extra = headers ?? {};
    if (typeof extra !== 'object' || Object.entries(extra).some(([k, v]) => typeof v !== 'string' || /[\r\n]/.test(k + v))) {
      throw new ScenarioError('page: headers must be an object of single-line texts');
    }
    if (status !== undefined && (!Number.isInteger(status) || status < 100 || status > 599)) {
      throw new ScenarioError('page: status must be an HTTP status');
    }
    this.pages.set(path, {
      status: status ?? 200,
      headers: { 'Content-Type': contentType ?? 'text/html; charset=utf-8', ...extra },
      body,
    });
  }

  makeCertificate({ keyType, name, expired } = {}) {
    const { tls: chosen, identity } = this.scenario;
    return makeCertificate(this.workDir, {
      keyType: keyType ?? chosen.keyType, commonName: name ?? chosen.name ?? identity.name, expired: expired ?? chosen.expired,
    });
  }

  // Later connections present the new certificate; the changed-certificate path of a client.
  // Options: keyType "ec" or "rsa", expired, and a name other than the controller's.
  async renewCertificate(options = {}) {
    if (!this.hasHttps) throw new Error(`controller ${this.id} has no HTTPS port`);
    checkCertificateChoices('certificate', options);
    const next = await this.makeCertificate(options);
    this.httpsServer.setSecureContext({ key: next.key, cert: next.cert });
    this.certificate = next;
    return next.fingerprint;
  }

  describe() {
    return {
      id: this.id,
      address: this.address,
      httpPort: this.httpPort,
      httpsPort: this.httpsPort,
      fingerprint: this.certificate ? this.certificate.fingerprint : null,
    };
  }

  certificateInfo() {
    if (!this.certificate) return null;
    const { keyType, commonName, expired } = this.certificate;
    return { keyType, name: commonName, expired };
  }

  snapshot() {
    const scriptsLeft = {};
    for (const [path, entries] of Object.entries(this.scripts)) scriptsLeft[path] = entries.length;
    return {
      ...this.describe(),
      sessions: [...this.sessions].map(([token, s]) => ({ token, user: s.user })),
      failures: this.failures,
      lockedFor: this.lockedSeconds(),
      config: this.configData,
      settingsReceived: this.settingsReceived,
      scriptsLeft,
      online: this.online,
      certificate: this.certificateInfo(),
      identity: { mac: this.scenario.identity.mac, name: this.scenario.identity.name, apiLevel: this.scenario.identity.apiLevel },
      loginMode: this.scenario.login.mode,
      delays: this.delays,
      drips: this.drips,
      holds: this.holds,
      held: this.held.length,
      pages: [...this.pages.keys()],
      requests: this.requests,
    };
  }

  appendScript(path, entries) {
    (this.scripts[path] ??= []).push(...entries);
  }

  async serve(socket, listener) {
    this.sockets.add(socket);
    socket.on('close', () => this.sockets.delete(socket));
    socket.on('error', () => {});
    socket.setTimeout(IDLE_MS, () => socket.destroy());
    const req = await readRequest(socket);
    if (!req) {
      socket.destroy();
      return;
    }
    if (req.error) {
      writeResponse(socket, refusal(req.error, 'bad request'));
      return;
    }
    const logged = this.record(req, listener);
    let answer;
    try {
      answer = await this.answer(req, listener);
    } catch (err) {
      process.stderr.write(`controller-sim: controller ${this.id}: ${err.stack || err}\n`);
      answer = refusal(500, 'internal error');
    }
    const wait = this.delayFor(req.path);
    if (wait > 0) {
      await new Promise((resolve) => setTimeout(resolve, wait));
      if (socket.destroyed) return;
    }
    if (this.holds.some((path) => matchesPath(path, req.path))) {
      await new Promise((resolve) => this.held.push(resolve));
      if (socket.destroyed) return;
    }
    if (answer.kind === 'silent') return; // held until the client gives up or the idle time ends
    if (answer.kind === 'close') {
      socket.destroy();
      return;
    }
    const drip = this.dripFor(req.path);
    if (drip > 0) {
      dripResponse(socket, answer, drip, DRIP_LIMIT_MS);
      return;
    }
    // A test that waits for a late answer to be out knows it from the log, without a sleep.
    writeResponse(socket, answer, (error) => {
      if (!error) logged.answeredAt = Date.now();
    });
  }

  record(req, listener) {
    this.sequence += 1;
    const logged = {
      seq: this.sequence,
      at: Date.now(),
      listener,
      method: req.method,
      path: req.target,
      headers: req.headers,
      body: req.body.toString('utf8'),
    };
    this.requests.push(logged);
    if (this.requests.length > LOG_LIMIT) this.requests.shift();
    return logged;
  }

  async answer(req, listener) {
    if (listener === 'http') {
      const location = this.redirectFor(req);
      if (location) return { status: this.scenario.redirect.status, headers: { Location: location }, body: '' };
    }
    const page = this.pages.get(req.path);
    if (page) return { ...page, headers: { ...page.headers } };
    const route = ROUTES.get(req.path);
    if (route && route.method !== req.method) {
      return { ...refusal(405, 'method not allowed'), headers: { 'Content-Type': 'application/json', Allow: route.method } };
    }
    if (!route || !route.login) {
      const scripted = this.scriptedAnswer(req.path);
      if (scripted) return scripted;
    }
    if (!route) return notFound();
    return this[route.handler](req, listener);
  }

  redirectFor(req) {
    const { paths, location } = this.scenario.redirect;
    const hit = paths.some((p) => matchesPath(p, req.path));
    if (!hit) return null;
    const host = net.isIPv6(this.address) ? `[${this.address}]` : this.address;
    const template = location ?? 'https://{address}:{httpsPort}{path}';
    return template.replaceAll('{address}', host).replaceAll('{httpsPort}', String(this.httpsPort)).replaceAll('{path}', req.target);
  }

  takeScript(path) {
    const queue = this.scripts[path];
    return queue && queue.length > 0 ? queue.shift() : null;
  }

  // The kinds that mean the same on every path; null lets the path's own handling run.
  scriptedAnswer(path, entry = this.takeScript(path)) {
    if (!entry) return null;
    if (entry.literal) {
      const body = entry.hasJson ? JSON.stringify(entry.json) : entry.raw;
      const type = entry.hasJson ? 'application/json' : 'text/plain';
      return { status: entry.status, headers: { 'Content-Type': type, ...entry.headers }, body };
    }
    if (entry.reply === 'silent' || entry.reply === 'close') return { kind: entry.reply };
    return null;
  }

  // --- read-only paths

  appInfo() {
    const { identity, appInfo } = this.scenario;
    return jsonResponse(200, {
      cName: identity.cName, status: 'ON', m7ok: 1, displayL: '', displayS: '', al: 0, err: 0, ...appInfo,
    });
  }

  version() {
    if (!this.scenario.version) return notFound();
    const { identity } = this.scenario;
    const body = { mac: identity.mac, apiLevel: identity.apiLevel, name: identity.name };
    if (identity.httpsMode === 'given') {
      if (identity.httpsPort !== null) body.httpsPort = identity.httpsPort;
    } else if (this.hasHttps) {
      body.httpsPort = this.httpsPort;
    }
    return jsonResponse(200, body);
  }

  webInterface() {
    return { status: 200, headers: { 'Content-Type': 'text/html; charset=utf-8' }, body: webPage(this.scenario.identity.name) };
  }

  session(req) {
    return jsonResponse(200, { valid: Boolean(this.sessionOf(req)) });
  }

  // --- login

  loginGuards(req, listener) {
    const body = parseJsonObject(req.body);
    if (!body || typeof body.name !== 'string') return { answer: refusal(400, 'bad request') };
    if (this.scenario.login.requireOrigin && !originMatches(req, listener)) {
      return { answer: jsonResponse(403, { resp: 'fail', err: 'origin' }) };
    }
    const entry = this.takeScript(req.path);
    if (entry) {
      const generic = this.scriptedAnswer(req.path, entry);
      if (generic) return { answer: generic };
      if (entry.reply !== 'normal') return { body, entry };
    }
    const { disabled } = this.scenario.login;
    if (disabled !== undefined) return { answer: jsonResponse(403, { resp: 'disabled', who: disabled }) };
    const wait = this.lockedSeconds();
    if (wait > 0) return { answer: jsonResponse(429, { resp: 'locked', wait }) };
    return { body };
  }

  async challenge(req, listener) {
    const { answer, body, entry } = this.loginGuards(req, listener);
    if (answer) return answer;
    if (entry) return this.scriptedLogin(entry, body);
    const { login } = this.scenario;
    if (login.mode === 'plain') return jsonResponse(200, { resp: 'legacy' });
    const user = this.user(body.name);
    // An unknown user gets a challenge as well, so that the answer does not tell names apart.
    const salt = user?.salt ?? login.salt;
    const iter = user?.iter ?? login.iter;
    const snonce = login.snonce ?? randomBytes(16).toString('hex');
    this.pruneChallenges();
    this.challenges.set(snonce, { name: body.name, salt, iter, at: Date.now() });
    return jsonResponse(200, { resp: 'challenge', salt, snonce, iter });
  }

  async login(req, listener) {
    const { answer, body, entry } = this.loginGuards(req, listener);
    if (answer) return answer;
    const proofForm = ['snonce', 'cnonce', 'proof'].some((k) => Object.hasOwn(body, k));
    if (proofForm && ['snonce', 'cnonce', 'proof'].some((k) => typeof body[k] !== 'string')) {
      return refusal(400, 'bad request');
    }
    if (!proofForm && typeof body.pass !== 'string') return refusal(400, 'bad request');
    const pending = proofForm ? this.takeChallenge(body.snonce, body.name) : null;
    const message = proofForm ? authMessage(body.name, body.snonce, body.cnonce) : null;
    if (entry) return this.scriptedLogin(entry, body, { pending, message });

    const { mode } = this.scenario.login;
    const user = this.user(body.name);
    if (proofForm) {
      if (mode === 'plain') return jsonResponse(401, { resp: 'fail' });
      // A challenge that is unknown, spent, expired or issued to another name: ask for a new one.
      if (!pending) return jsonResponse(200, { resp: 'retry' });
      const keys = user ? await this.keysFor(user, pending.salt, pending.iter) : null;
      if (!keys || !proofIsValid(keys, message, body.proof)) return this.refuse();
      return this.accept(body.name, { sig: serverSignature(keys, message) });
    }
    if (mode === 'challenge') return jsonResponse(401, { resp: 'fail' });
    if (!user || !sameText(body.pass, user.passHash)) return this.refuse();
    return this.accept(body.name, {});
  }

  async scriptedLogin(entry, body, { pending = null, message = null } = {}) {
    const { reply, status, sig, ...members } = entry;
    switch (reply) {
      case 'ok': {
        const extra = {};
        if (message) {
          const user = this.user(body.name);
          const salt = pending?.salt ?? user?.salt ?? this.scenario.login.salt;
          const iter = pending?.iter ?? user?.iter ?? this.scenario.login.iter;
          const keys = user ? await this.keysFor(user, salt, iter) : null;
          const right = keys ? serverSignature(keys, message) : randomBytes(32).toString('hex');
          extra.sig = sig === undefined ? right : scriptedSignature(sig, right);
        } else if (sig !== undefined) {
          extra.sig = sig;
        }
        return this.accept(body.name, { ...extra, ...members }, status);
      }
      case 'retry': return jsonResponse(status ?? 200, { resp: 'retry', ...members });
      case 'fail': return jsonResponse(status ?? 401, { resp: 'fail', ...members });
      case 'locked': return jsonResponse(status ?? 429, { resp: 'locked', ...members });
      case 'disabled': return jsonResponse(status ?? 403, { resp: 'disabled', ...members });
      case 'legacy': return jsonResponse(status ?? 200, { resp: 'legacy', ...members });
      default: throw new Error(`unhandled scripted reply ${reply}`);
    }
  }

  // A scripted answer may name its own token, which then is the session's, or null for an "ok"
  // that carries no token and opens no session.
  accept(name, members, status = 200) {
    this.failures = 0;
    const body = { resp: 'ok', ...this.scenario.login.hints, ...members };
    if (members.token === null) {
      delete body.token;
      return jsonResponse(status, body);
    }
    body.token = typeof members.token === 'string' && members.token !== ''
      ? members.token
      : this.scenario.login.token ?? randomBytes(18).toString('base64');
    this.sessions.set(body.token, { user: name, at: Date.now() });
    return jsonResponse(status, body);
  }

  refuse() {
    const { lockAfter, lockSeconds } = this.scenario.login;
    this.failures += 1;
    if (lockAfter > 0 && this.failures >= lockAfter) {
      this.failures = 0;
      this.lockedUntil = Date.now() + lockSeconds * 1000;
      return jsonResponse(429, { resp: 'locked', wait: lockSeconds });
    }
    return jsonResponse(401, { resp: 'fail' });
  }

  lockedSeconds() {
    const left = this.lockedUntil - Date.now();
    return left > 0 ? Math.ceil(left / 1000) : 0;
  }

  user(name) {
    return this.scenario.users.find((u) => u.name === name) ?? null;
  }

  takeChallenge(snonce, name) {
    const pending = this.challenges.get(snonce);
    this.challenges.delete(snonce);
    if (!pending || pending.name !== name || Date.now() - pending.at > CHALLENGE_MS) return null;
    return pending;
  }

  pruneChallenges() {
    const now = Date.now();
    for (const [snonce, c] of this.challenges) {
      if (now - c.at > CHALLENGE_MS) this.challenges.delete(snonce);
    }
    while (this.challenges.size >= CHALLENGE_LIMIT) this.challenges.delete(this.challenges.keys().next().value);
  }

  // Null when the scenario's salt and count admit no derivation (an iteration count below 1).
  async keysFor(user, salt, iter) {
    if (!Number.isInteger(iter) || iter < 1) return null;
    const key = JSON.stringify([user.name, user.passHash, salt, iter]);
    if (!this.keyCache.has(key)) this.keyCache.set(key, deriveServerKeys(user.passHash, salt, iter));
    return this.keyCache.get(key);
  }

  // --- session paths

  sessionOf(req) {
    const token = req.headers['x-session-token'];
    return token === undefined ? null : this.sessions.get(token) ?? null;
  }

  logout(req) {
    const token = req.headers['x-session-token'];
    if (token === undefined || !this.sessions.delete(token)) return refusal(401, 'Unauthorized');
    return jsonResponse(200, { resp: 'ok' });
  }

  guarded(flag) {
    return flag ?? this.scenario.guardsSettings(this.hasHttps);
  }

  config(req) {
    if (this.guarded(this.scenario.config.requireToken) && !this.sessionOf(req)) return refusal(401, 'Unauthorized');
    return jsonResponse(200, this.configData);
  }

  apcon(req) {
    const settings = parseJsonObject(req.body);
    if (!settings) return refusal(400, 'bad request');
    const { apcon, login } = this.scenario;
    if (this.guarded(apcon.requireToken)) {
      const session = this.sessionOf(req);
      if (!session) return refusal(401, 'Unauthorized');
      if (session.user !== apcon.adminUser) return refusal(403, 'Forbidden');
      if (login.hints.mustSetPassword || login.hints.mustSetApPass || login.hints.commissioningLocked) {
        return refusal(403, 'Change the admin password and the access point key first');
      }
    }
    if (apcon.validate) {
      const problem = settingsProblem(settings);
      if (problem) return refusal(400, problem);
    }
    this.settingsReceived.push(settings);
    const dhcp = settings.dhcp === 0 ? 0 : 1;
    this.configData = {
      ...this.configData,
      staSsid: String(settings.ssid ?? ''),
      staIp: dhcp ? '' : String(settings.stip ?? ''),
      gw: dhcp ? '' : String(settings.gw ?? ''),
      netmask: String(settings.netmask ?? ''),
      dhcp,
    };
    // A controller that switches networks at once drops the connection without an answer.
    if (apcon.onSuccess === 'close') return { kind: 'close' };
    return jsonResponse(200, { resp: 'ok' });
  }
}

// "/login*" matches every path that begins with "/login".
function matchesPath(pattern, path) {
  return pattern.endsWith('*') ? path.startsWith(pattern.slice(0, -1)) : path === pattern;
}

// Objects merge member by member; anything else (lists too) replaces.
function merge(base, changes) {
  const out = structuredClone(base ?? {});
  for (const [key, value] of Object.entries(changes)) {
    out[key] = isObject(value) && isObject(out[key]) ? merge(out[key], value) : structuredClone(value);
  }
  return out;
}

function listen(server, address, port) {
  return new Promise((resolve, reject) => {
    const onError = (err) => {
      const why = {
        EADDRINUSE: 'the port is in use',
        EADDRNOTAVAIL: 'the address is not on this machine',
        EACCES: 'a port below 1024 needs root',
      }[err.code] || err.message;
      reject(new Error(`cannot listen on ${address} port ${port}: ${why}`));
    };
    server.once('error', onError);
    server.listen({ host: address, port, exclusive: true }, () => {
      server.off('error', onError);
      resolve(server.address().port);
    });
  });
}

function parseJsonObject(bytes) {
  try {
    const value = JSON.parse(bytes.toString('utf8'));
    return typeof value === 'object' && value !== null && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

// Login requests from API level 2 on name the controller as their origin, in the scheme used.
function originMatches(req, listener) {
  const { origin, host } = req.headers;
  if (!origin || !host) return false;
  try {
    const from = new URL(origin);
    return from.protocol === `${listener}:` && from.hostname === new URL(`${listener}://${host}`).hostname;
  } catch {
    return false;
  }
}

function sameText(a, b) {
  const x = Buffer.from(a, 'utf8');
  const y = Buffer.from(b, 'utf8');
  return x.length === y.length && timingSafeEqual(x, y);
}

function scriptedSignature(sig, right) {
  if (sig === 'upper') return right.toUpperCase();
  if (sig === 'wrong') return (right[0] === '0' ? '1' : '0') + right.slice(1);
  return sig;
}

const QUAD = /^(25[0-5]|2[0-4]\d|1?\d?\d)(\.(25[0-5]|2[0-4]\d|1?\d?\d)){3}$/;

function settingsProblem(s) {
  const bytes = (v) => Buffer.byteLength(typeof v === 'string' ? v : '', 'utf8');
  if (typeof s.ssid !== 'string' || bytes(s.ssid) < 1 || bytes(s.ssid) > 32) return 'SSID must be 1 to 32 bytes';
  const key = s.pass ?? '';
  if (typeof key !== 'string' || (key !== '' && (bytes(key) < 8 || bytes(key) > 63))) {
    return 'Wi-Fi key must be 8 to 63 characters';
  }
  if (s.dhcp !== 0 && s.dhcp !== 1) return 'Invalid static IP settings';
  if (s.dhcp === 0) {
    if (![s.stip, s.gw, s.netmask].every((v) => typeof v === 'string' && QUAD.test(v))) return 'Invalid static IP settings';
    if (s.stip.startsWith('192.168.4.')) return 'Static IP must not be in the access point network';
  }
  return null;
}

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// The controller's own web interface, reduced to what a test needs to see: the token that
// arrived in the "#st=" fragment, and whether the controller knows it as a session.
function webPage(name) {
  return `<!doctype html>
<html><head><meta charset="utf-8"><title>M7 ${escapeHtml(name)}</title></head>
<body>
<h1>M7 web interface</h1>
<p>Controller: <span id="name">${escapeHtml(name)}</span></p>
<p>Session token: <code id="token">(none)</code></p>
<p>Session: <span id="session">unknown</span></p>
<script>
(function () {
  var token = '';
  var m = /^#st=(.*)$/.exec(location.hash);
  if (m) { try { token = decodeURIComponent(m[1]); } catch (e) { token = m[1]; } }
  document.getElementById('token').textContent = token || '(none)';
  var show = function (text) { document.getElementById('session').textContent = text; };
  fetch('/dynamic/session', { headers: token ? { 'X-Session-Token': token } : {} })
    .then(function (r) { return r.json(); })
    .then(function (j) { show(j.valid ? 'valid' : 'invalid'); })
    .catch(function () { show('error'); });
})();
</script>
</body></html>
`;
}
