// The control endpoint's lasting changes: what a journey changes on a running controller.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, test } from 'node:test';
import { exchange, loopbackAddress, peerCertificate, sha256, startSim } from '../harness.mjs';

let sim;
let plain; // plain HTTP only, plain login
let secure; // HTTPS as well
before(async () => {
  sim = await startSim([
    { address: loopbackAddress(), scenario: { identity: { apiLevel: 1 }, users: [{ name: 'admin', password: 'old' }] } },
    { address: loopbackAddress(), https: 0 },
  ]);
  [plain, secure] = sim.controllers;
});
after(() => sim.stop());

const control = (c, what, body) => sim.control('POST', `/controllers/${c.id}/${what}`, body);
const get = (c, path, extra = {}) => exchange({ address: c.address, port: c.httpPort, path, ...extra });
const state = async (c) => (await sim.control('GET', `/controllers/${c.id}`)).json;
const plainLogin = (c, pass) => exchange({
  address: c.address, port: c.httpPort, method: 'POST', path: '/login', body: { name: 'admin', pass: sha256(pass) },
});

// A request whose answer the test does not wait for: it counts what has come so far.
function heldRequest(c, path) {
  const socket = net.connect({ host: c.address, port: c.httpPort, allowHalfOpen: true });
  let received = 0;
  socket.once('connect', () => socket.end(`GET ${path} HTTP/1.0\r\nHost: ${c.address}\r\n\r\n`));
  socket.on('data', (bytes) => { received += bytes.length; });
  socket.on('error', () => {});
  return { socket, received: () => received };
}

// Asks again until `done` holds; the bound only ends a test that would hang.
async function until(done, what, boundMs = 20000) {
  const deadline = Date.now() + boundMs;
  while (!(await done())) {
    if (Date.now() > deadline) throw new Error(`${what}: not within ${boundMs} ms`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function connects(address, port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: address, port });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

test('identity, API level, HTTPS port and app-info values change and stay changed', async () => {
  const changed = await control(plain, 'update', {
    identity: { mac: 'AA:BB:CC:00:00:09', name: 'M7-Renamed', apiLevel: 2, httpsPort: 8443 },
    appInfo: { status: 'OFF', m7ok: 0, displayL: 'Line', displayS: 'S', al: 3, err: 7 },
  });
  assert.equal(changed.status, 200);
  for (let i = 0; i < 2; i += 1) {
    assert.deepEqual((await get(plain, '/dynamic/version')).json,
      { mac: 'AA:BB:CC:00:00:09', apiLevel: 2, name: 'M7-Renamed', httpsPort: 8443 });
  }
  await control(plain, 'update', { identity: { cName: 'Hall' }, appInfo: { err: 0 } });
  assert.deepEqual((await get(plain, '/dynamic/appinfo')).json,
    { cName: 'Hall', status: 'OFF', m7ok: 0, displayL: 'Line', displayS: 'S', al: 3, err: 0 },
    'a later change merges over the earlier one');
  await control(plain, 'update', { identity: { apiLevel: 1, httpsPort: null } });
  assert.equal((await get(plain, '/dynamic/version')).json.httpsPort, undefined);
  await control(plain, 'update', { version: false });
  assert.equal((await get(plain, '/dynamic/version')).status, 404, 'old firmware: no version path');
  await control(plain, 'update', { version: true });
});

test('passwords and the login mode change for later logins', async () => {
  assert.equal((await plainLogin(plain, 'old')).json.resp, 'ok');
  await control(plain, 'update', { users: [{ name: 'admin', password: 'new' }] });
  assert.equal((await plainLogin(plain, 'old')).json.resp, 'fail');
  assert.equal((await plainLogin(plain, 'new')).json.resp, 'ok');

  const challenge = () => exchange({ address: plain.address, port: plain.httpPort, method: 'POST', path: '/login/challenge', body: { name: 'admin' } });
  assert.equal((await challenge()).json.resp, 'legacy');
  await control(plain, 'update', { login: { mode: 'challenge' } });
  const { json } = await challenge();
  assert.equal(json.resp, 'challenge');
  assert.equal((await plainLogin(plain, 'new')).status, 401, 'challenge mode refuses the plain form');
  await control(plain, 'update', { login: { mode: 'plain' } });
  assert.equal((await challenge()).json.resp, 'legacy');
  assert.equal((await state(plain)).loginMode, 'plain');
});

test('the configuration changes and is served from then on', async () => {
  await control(plain, 'update', { config: { data: { staSsid: 'Plant', dhcp: 0, staIp: '10.1.1.5' } } });
  const { json } = await get(plain, '/dynamic/config');
  assert.equal(json.staSsid, 'Plant');
  assert.equal(json.staIp, '10.1.1.5');
  assert.equal(json.netmask, '255.255.255.0', 'members not named stay');
});

test('a bad change is refused and changes nothing', async () => {
  const before = (await get(plain, '/dynamic/version')).json;
  for (const body of [
    { identity: { mac: 5 } }, { login: { mode: 'sideways' } }, { script: {} }, { tls: { keyType: 'rsa' } }, { nonsense: 1 },
    { users: [{ name: 'x' }] },
  ]) {
    const answer = await control(plain, 'update', body);
    assert.equal(answer.status, 400, JSON.stringify(body));
    assert.ok(answer.json.error);
  }
  assert.deepEqual((await get(plain, '/dynamic/version')).json, before);
  assert.equal((await control(plain, 'no-such-control', {})).status, 404);
  assert.equal((await control(plain, 'constructor', {})).status, 404);
});

test('offline refuses connects; online listens again on the same ports', async () => {
  const { httpPort, httpsPort } = secure;
  assert.equal(await connects(secure.address, httpPort), true);
  assert.equal((await control(secure, 'offline')).status, 200);
  assert.equal(await connects(secure.address, httpPort), false);
  assert.equal(await connects(secure.address, httpsPort), false);
  assert.equal((await state(secure)).online, false);
  const back = await control(secure, 'online');
  assert.deepEqual(back.json, { online: true, httpPort, httpsPort });
  assert.equal((await get(secure, '/dynamic/appinfo')).status, 200);
  assert.equal((await exchange({ address: secure.address, port: httpsPort, secure: true, path: '/dynamic/appinfo' })).status, 200);
  assert.equal((await control(secure, 'online')).status, 200, 'online twice is no fault');
});

test('reset forgets locks, sessions, failed logins and the request log; sessions expire on request', async () => {
  const c = plain;
  await control(c, 'update', { users: [{ name: 'admin', password: 'pw' }], login: { mode: 'plain', lockAfter: 2, lockSeconds: 600 } });
  const { json: ok } = await plainLogin(c, 'pw');
  const session = { 'X-Session-Token': ok.token };
  assert.equal((await get(c, '/dynamic/session', { headers: session })).json.valid, true);
  await plainLogin(c, 'wrong');
  assert.equal((await plainLogin(c, 'wrong')).json.resp, 'locked');
  let s = await state(c);
  assert.ok(s.lockedFor > 0 && s.sessions.length >= 1 && s.requests.length > 0);

  assert.equal((await control(c, 'reset')).status, 200);
  s = await state(c);
  assert.deepEqual([s.lockedFor, s.failures, s.sessions, s.requests], [0, 0, [], []]);
  assert.equal((await get(c, '/dynamic/session', { headers: session })).json.valid, false);

  const first = (await plainLogin(c, 'pw')).json.token;
  const second = (await plainLogin(c, 'pw')).json.token;
  assert.deepEqual((await control(c, 'expire-sessions', { token: first })).json, { expired: 1 });
  assert.equal((await get(c, '/dynamic/session', { headers: { 'X-Session-Token': first } })).json.valid, false);
  assert.equal((await get(c, '/dynamic/session', { headers: { 'X-Session-Token': second } })).json.valid, true);
  assert.deepEqual((await control(c, 'expire-sessions', {})).json, { expired: 1 });
  assert.equal((await get(c, '/dynamic/session', { headers: { 'X-Session-Token': second } })).json.valid, false);
  await control(c, 'update', { login: { lockAfter: 0 } });
});

test('a delay holds chosen paths only, and goes again', async () => {
  const c = secure;
  // Longer than the simulator lives: while it holds, only the order of events decides.
  assert.equal((await control(c, 'delay', { paths: ['/dynamic/app*'], ms: 600000 })).status, 200);
  // A query of its own tells this request from earlier ones in the log.
  const held = heldRequest(c, '/dynamic/appinfo?held');
  try {
    await until(async () => (await state(c)).requests.some((r) => r.path === '/dynamic/appinfo?held'), 'the delayed request arrived');
    const other = await get(c, '/dynamic/version');
    assert.equal(other.status, 200, 'the other path answers meanwhile');
    assert.equal(held.received(), 0, 'the delayed path still holds its answer');
  } finally {
    held.socket.destroy();
  }
  await control(c, 'delay', { paths: ['/dynamic/app*'], ms: 0 });
  assert.equal((await get(c, '/dynamic/appinfo')).status, 200, 'no delay after ms 0');
  assert.deepEqual((await state(c)).delays, []);

  // A delay short enough to wait out answers, and no sooner than its time.
  await control(c, 'delay', { paths: ['/dynamic/app*'], ms: 600 });
  const started = Date.now();
  assert.equal((await get(c, '/dynamic/appinfo')).status, 200);
  const waited = Date.now() - started;
  assert.ok(waited >= 550, `the delayed path waited ${waited} ms`);
  await control(c, 'delay', { paths: ['/dynamic/app*'], ms: 0 });
  for (const body of [{ paths: ['x'], ms: 5 }, { paths: ['/a'], ms: -1 }, { paths: '/a', ms: 5 }]) {
    assert.equal((await control(c, 'delay', body)).status, 400, JSON.stringify(body));
  }
});

test('certificate choices: RSA or EC, expired, another name', async () => {
  const c = secure;
  const cases = [
    [{ keyType: 'rsa' }, { type: 'rsa', name: 'M7-Sim', expired: false }],
    [{ keyType: 'ec', expired: true }, { type: 'ec', name: 'M7-Sim', expired: true }],
    [{ name: 'other.example' }, { type: 'ec', name: 'other.example', expired: false }],
  ];
  for (const [body, want] of cases) {
    const answer = await control(c, 'certificate', body);
    assert.equal(answer.status, 200, JSON.stringify(body));
    const cert = await peerCertificate({ address: c.address, port: c.httpsPort });
    assert.equal(cert.fingerprint256.replaceAll(':', '').toLowerCase(), answer.json.fingerprint);
    assert.equal(cert.publicKey.asymmetricKeyType, want.type, JSON.stringify(body));
    assert.match(cert.subject, new RegExp(`CN=${want.name.replace('.', '\\.')}`));
    assert.equal(new Date(cert.validTo) < new Date(), want.expired, `${JSON.stringify(body)}: valid to ${cert.validTo}`);
    assert.deepEqual((await state(c)).certificate, { keyType: want.type, name: want.name, expired: want.expired });
  }
  for (const body of [{ keyType: 'dsa' }, { name: '' }, { name: 'a,b=c' }, { expired: 'yes' }]) {
    assert.equal((await control(c, 'certificate', body)).status, 400, JSON.stringify(body));
  }
});

test('a page of the test\'s own at a path, on both listeners, until the end', async () => {
  const c = secure;
  const html = '<!doctype html><iframe src="app://localhost/"></iframe><a target="_top" href="app://localhost/">back</a>';
  assert.equal((await control(c, 'page', { path: '/frame.html', body: html })).status, 200);
  for (let i = 0; i < 2; i += 1) {
    const answer = await get(c, '/frame.html');
    assert.equal(answer.status, 200);
    assert.equal(answer.headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(answer.text, html);
  }
  const overHttps = await exchange({ address: c.address, port: c.httpsPort, secure: true, path: '/frame.html' });
  assert.equal(overHttps.text, html);
  await control(c, 'page', { path: '/dynamic/appinfo', body: '{"status":"X"}', contentType: 'application/json', status: 503, headers: { 'X-Why': 'test' } });
  const replaced = await get(c, '/dynamic/appinfo');
  assert.deepEqual([replaced.status, replaced.headers['x-why'], replaced.json], [503, 'test', { status: 'X' }]);
  for (const body of [{ path: 'x', body: '' }, { path: '/x' }, { path: '/x', body: '', headers: { 'A': 'b\r\nc' } }]) {
    assert.equal((await control(c, 'page', body)).status, 400, JSON.stringify(body));
  }
});

test('held answers wait for the release, other paths do not, and the hold ends with it', async () => {
  const before = (await state(plain)).requests.length;
  assert.deepEqual((await control(plain, 'hold', { paths: ['/dynamic/version'] })).json, { holds: ['/dynamic/version'] });
  const waiting = heldRequest(plain, '/dynamic/version');
  try {
    await until(async () => (await state(plain)).held === 1, 'the request is held');
    assert.equal((await get(plain, '/dynamic/appinfo')).status, 200, 'another path answers at once');
    assert.equal(waiting.received(), 0);
    assert.equal((await state(plain)).requests[before].answeredAt, undefined);

    assert.deepEqual((await control(plain, 'release', {})).json, { released: 1 });
    await until(() => waiting.received() > 0, 'the held answer comes');
    await until(async () => (await state(plain)).requests[before].answeredAt !== undefined, 'its time is logged');
    assert.equal((await get(plain, '/dynamic/version')).status, 200, 'the hold has ended');
    assert.deepEqual((await state(plain)).holds, []);
  } finally {
    waiting.socket.destroy();
    await control(plain, 'release', {});
  }
  for (const bad of [{}, { paths: [] }, { paths: ['dynamic/version'] }]) {
    assert.equal((await control(plain, 'hold', bad)).status, 400, JSON.stringify(bad));
  }
});
