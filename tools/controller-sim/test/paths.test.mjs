// Every path of the controller's HTTP interface, over plain HTTP and over HTTPS.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import { clientLogin, exchange, loopbackAddress, sha256, startSim } from '../harness.mjs';

const PASSWORD = 'correct horse';
const SALT = '0a1b2c3d4e5f60718293a4b5c6d7e8f9';

const current = {
  identity: { mac: 'AA:BB:CC:00:00:01', name: 'M7-Hall', apiLevel: 3, cName: 'Hall' },
  appInfo: { status: 'RUN', displayL: 'line 1', al: 2 },
  users: [{ name: 'admin', password: PASSWORD }, { name: 'user', password: 'other' }],
  login: { salt: SALT, iter: 10000 },
  config: { data: { staSsid: 'Site', staIp: '', gw: '', netmask: '255.255.255.0', dhcp: 1 } },
};
const old = {
  identity: { name: 'M7-Old', apiLevel: 1 },
  version: false,
  users: [{ name: 'admin', passHash: sha256(PASSWORD) }],
};

// No HTTPS, but of the RQ5 family: settings only from a logged-in admin, and only once the
// default password has been changed.
const fresh = {
  identity: { name: 'RQ5-Fresh', apiLevel: 2 },
  users: [{ name: 'admin', password: 'admin' }],
  login: { hints: { mustSetPassword: true } },
};

let sim;
let cur;
let legacy;
let rq5;
before(async () => {
  sim = await startSim([
    { address: loopbackAddress(), https: 0, scenario: current },
    { address: loopbackAddress(), scenario: old },
    { address: loopbackAddress(), scenario: fresh },
  ]);
  [cur, legacy, rq5] = sim.controllers;
});
after(() => sim.stop());

const via = (c, secure) => (opts) => exchange({ address: c.address, port: secure ? c.httpsPort : c.httpPort, secure, ...opts });
const origin = (c, secure) => ({ Origin: `${secure ? 'https' : 'http'}://${c.address}` });

async function challengeLogin(send, c, secure, name = 'admin', password = PASSWORD) {
  const challenge = await send({ method: 'POST', path: '/login/challenge', headers: origin(c, secure), body: { name } });
  assert.equal(challenge.json.resp, 'challenge');
  const cnonce = 'c0ffee'.repeat(5) + '00';
  const { proof, sig } = clientLogin({ passHash: sha256(password), ...challenge.json, name, cnonce });
  const answer = await send({
    method: 'POST', path: '/login', headers: origin(c, secure),
    body: { name, snonce: challenge.json.snonce, cnonce, proof },
  });
  return { challenge: challenge.json, answer, sig };
}

for (const secure of [false, true]) {
  describe(secure ? 'over HTTPS' : 'over plain HTTP', () => {
    test('app info and version describe the controller; answers carry Content-Length and close', async () => {
      const send = via(cur, secure);
      const info = await send({ path: '/dynamic/appinfo' });
      assert.equal(info.status, 200);
      assert.deepEqual(info.json, { cName: 'Hall', status: 'RUN', m7ok: 1, displayL: 'line 1', displayS: '', al: 2, err: 0 });
      assert.equal(info.headers['content-length'], String(info.bodyLength));
      assert.equal(info.headers.connection, 'close');
      if (secure) assert.equal(info.fingerprint, cur.fingerprint);

      const version = await send({ path: '/dynamic/version' });
      assert.equal(version.status, 200);
      assert.deepEqual(version.json, { mac: 'AA:BB:CC:00:00:01', apiLevel: 3, name: 'M7-Hall', httpsPort: cur.httpsPort });
    });

    test('a challenge login, then config, settings, the web interface and logout with its token', async () => {
      const send = via(cur, secure);
      const { challenge, answer, sig } = await challengeLogin(send, cur, secure);
      assert.deepEqual({ salt: challenge.salt, iter: challenge.iter }, { salt: SALT, iter: 10000 });
      assert.match(challenge.snonce, /^[0-9a-f]{32}$/);
      assert.equal(answer.status, 200);
      assert.equal(answer.json.resp, 'ok');
      assert.equal(answer.json.sig, sig);
      assert.deepEqual(
        [answer.json.defaultPwHint, answer.json.mustSetPassword, answer.json.commissioningLocked, answer.json.mustSetApPass],
        [false, false, false, false],
      );
      const token = answer.json.token;
      assert.ok(token.length > 0);

      assert.equal((await send({ path: '/dynamic/config' })).status, 401);
      const config = await send({ path: '/dynamic/config', headers: { 'X-Session-Token': token } });
      assert.equal(config.status, 200);
      assert.deepEqual(Object.keys(config.json).sort(), ['dhcp', 'gw', 'netmask', 'staIp', 'staSsid']);

      const settings = { ssid: secure ? 'Plant-tls' : 'Plant-plain', pass: 'wifi-key-1', stip: '', gw: '', netmask: '255.255.255.0', dhcp: 1 };
      assert.equal((await send({ method: 'POST', path: '/apcon', body: settings })).status, 401);
      const bad = await send({ method: 'POST', path: '/apcon', headers: { 'X-Session-Token': token }, body: { ...settings, pass: 'short' } });
      assert.deepEqual([bad.status, bad.json], [400, { err: 'Wi-Fi key must be 8 to 63 characters' }]);
      const sent = await send({ method: 'POST', path: '/apcon', headers: { 'X-Session-Token': token }, body: settings });
      assert.deepEqual([sent.status, sent.json], [200, { resp: 'ok' }]);
      const after = await send({ path: '/dynamic/config', headers: { 'X-Session-Token': token } });
      assert.equal(after.json.staSsid, settings.ssid);

      const page = await send({ path: '/webserver.html' });
      assert.equal(page.status, 200);
      assert.match(page.headers['content-type'], /^text\/html/);
      assert.match(page.text, /#st=/);
      assert.match(page.text, /id="token"/);
      const session = await send({ path: '/dynamic/session', headers: { 'X-Session-Token': token } });
      assert.deepEqual(session.json, { valid: true });

      assert.equal((await send({ method: 'POST', path: '/logout', headers: { 'X-Session-Token': token }, body: {} })).status, 200);
      assert.equal((await send({ path: '/dynamic/config', headers: { 'X-Session-Token': token } })).status, 401);
      assert.equal((await send({ method: 'POST', path: '/logout', headers: { 'X-Session-Token': token }, body: {} })).status, 401);
    });
  });
}

test('settings from a user other than the admin are refused as Forbidden', async () => {
  const send = via(cur, true);
  const { answer } = await challengeLogin(send, cur, true, 'user', 'other');
  const settings = { ssid: 'Plant', pass: '', stip: '', gw: '', netmask: '255.255.255.0', dhcp: 1 };
  const refused = await send({ method: 'POST', path: '/apcon', headers: { 'X-Session-Token': answer.json.token }, body: settings });
  assert.deepEqual([refused.status, refused.json], [403, { err: 'Forbidden' }]);
});

test('old firmware: no version endpoint, "legacy" challenge, plain login, settings without a token', async () => {
  const send = via(legacy, false);
  assert.equal(legacy.httpsPort, null);
  assert.equal((await send({ path: '/dynamic/version' })).status, 404);
  const challenge = await send({ method: 'POST', path: '/login/challenge', body: { name: 'admin' } });
  assert.deepEqual(challenge.json, { resp: 'legacy' });
  const wrong = await send({ method: 'POST', path: '/login', body: { name: 'admin', pass: sha256('nope') } });
  assert.deepEqual([wrong.status, wrong.json], [401, { resp: 'fail' }]);
  const ok = await send({ method: 'POST', path: '/login', body: { name: 'admin', pass: sha256(PASSWORD) } });
  assert.equal(ok.json.resp, 'ok');
  assert.equal(ok.json.sig, undefined);
  const settings = { ssid: 'Plant', pass: '', stip: '10.0.0.9', gw: '10.0.0.1', netmask: '255.255.255.0', dhcp: 0 };
  assert.equal((await send({ method: 'POST', path: '/apcon', body: settings })).status, 200);
  const inAp = await send({ method: 'POST', path: '/apcon', body: { ...settings, stip: '192.168.4.20' } });
  assert.deepEqual(inAp.json, { err: 'Static IP must not be in the access point network' });
});

test('an RQ5 controller that still has its default password refuses settings until it is changed', async () => {
  const send = via(rq5, false);
  const settings = { ssid: 'Plant', pass: '', stip: '', gw: '', netmask: '255.255.255.0', dhcp: 1 };
  assert.equal((await send({ method: 'POST', path: '/apcon', body: settings })).status, 401);
  const ok = await send({ method: 'POST', path: '/login', headers: origin(rq5, false), body: { name: 'admin', pass: sha256('admin') } });
  assert.deepEqual([ok.json.resp, ok.json.mustSetPassword], ['ok', true]);
  const refused = await send({ method: 'POST', path: '/apcon', headers: { 'X-Session-Token': ok.json.token }, body: settings });
  assert.deepEqual([refused.status, refused.json], [403, { err: 'Change the admin password and the access point key first' }]);
});

test('unknown paths, wrong methods and bodies that are not JSON', async () => {
  const send = via(cur, false);
  assert.equal((await send({ path: '/nothing' })).status, 404);
  const wrongMethod = await send({ method: 'GET', path: '/login' });
  assert.deepEqual([wrongMethod.status, wrongMethod.headers.allow], [405, 'POST']);
  assert.equal((await send({ method: 'POST', path: '/login', headers: origin(cur, false), body: 'not json' })).status, 400);
});

test('listens only on its own address', async () => {
  const refused = await new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port: cur.httpPort });
    socket.on('connect', () => { socket.destroy(); resolve(false); });
    socket.on('error', (err) => resolve(err.code === 'ECONNREFUSED'));
  });
  assert.ok(refused, `something answered on 127.0.0.1 port ${cur.httpPort}`);
});
