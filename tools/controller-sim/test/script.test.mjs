// Scripted answers and redirects: the answers a test wants a controller to give on purpose.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { clientLogin, exchange, loopbackAddress, sha256, startSim } from '../harness.mjs';

const scripted = {
  users: [{ name: 'admin', password: 'pw' }],
  login: { mode: 'both', requireOrigin: false },
  apcon: { requireToken: false, onSuccess: 'close' },
  script: {
    '/login': [
      'retry',
      { reply: 'locked', wait: 60 },
      'locked',
      { reply: 'disabled', who: 'app' },
      { reply: 'ok', mustSetPassword: true, token: 'fixed' },
      { reply: 'fail', status: 400 },
      { reply: 'ok', token: null },
    ],
    '/apcon': [{ status: 403, json: 'Forbidden' }, { status: 500, raw: 'RS-485 bus busy' }],
    '/dynamic/appinfo': [{ status: 200, raw: '<html>not json</html>', headers: { 'X-Extra': 'yes' } }],
  },
};
const redirecting = {
  redirect: { paths: ['/login*', '/logout', '/dynamic/config'] },
};
const elsewhere = {
  redirect: { paths: ['/dynamic/config'], status: 301, location: 'https://127.0.0.1:{httpsPort}{path}' },
};

let sim;
let one;
let two;
let three;
before(async () => {
  sim = await startSim([
    { address: loopbackAddress(), https: 0, scenario: scripted },
    { address: loopbackAddress(), https: 0, scenario: redirecting },
    { address: loopbackAddress(), https: 0, scenario: elsewhere },
  ]);
  [one, two, three] = sim.controllers;
});
after(() => sim.stop());

const plain = (c, opts) => exchange({ address: c.address, port: c.httpPort, ...opts });
const secure = (c, opts) => exchange({ address: c.address, port: c.httpsPort, secure: true, ...opts });

test('scripted login answers come in order, then the controller answers by itself again', async () => {
  const expected = [
    [200, { resp: 'retry' }],
    [429, { resp: 'locked', wait: 60 }],
    [429, { resp: 'locked' }],
    [403, { resp: 'disabled', who: 'app' }],
    [200, { resp: 'ok', token: 'fixed', defaultPwHint: false, mustSetPassword: true, commissioningLocked: false, mustSetApPass: false }],
    [400, { resp: 'fail' }],
    [200, { resp: 'ok', defaultPwHint: false, mustSetPassword: false, commissioningLocked: false, mustSetApPass: false }],
  ];
  for (const [status, json] of expected) {
    const answer = await plain(one, { method: 'POST', path: '/login', body: { name: 'admin', pass: 'anything' } });
    assert.deepEqual([answer.status, answer.json], [status, json]);
  }
  const own = await plain(one, { method: 'POST', path: '/login', body: { name: 'admin', pass: sha256('pw') } });
  assert.equal(own.json.resp, 'ok');
  const state = (await sim.control('GET', '/state')).json.controllers[0];
  assert.equal(state.scriptsLeft['/login'], 0);
  assert.ok(state.sessions.some((s) => s.token === 'fixed' && s.user === 'admin'));
  assert.equal(state.sessions.length, 2, 'the "ok" without a token opened no session');
});

test('literal answers on other paths, with their own status, body and headers', async () => {
  const forbidden = await plain(one, { method: 'POST', path: '/apcon', body: {} });
  assert.deepEqual([forbidden.status, forbidden.text], [403, '"Forbidden"']);
  const busy = await secure(one, { method: 'POST', path: '/apcon', body: {} });
  assert.deepEqual([busy.status, busy.text], [500, 'RS-485 bus busy']);
  // Settings it takes make this controller drop the connection without an answer.
  const settings = { ssid: 'Plant', pass: '', stip: '', gw: '', netmask: '255.255.255.0', dhcp: 1 };
  const taken = await plain(one, { method: 'POST', path: '/apcon', body: settings });
  assert.deepEqual([taken.status, taken.text], [0, '']);
  assert.deepEqual((await sim.control('GET', `/controllers/${one.id}`)).json.settingsReceived, [settings]);
  const html = await plain(one, { path: '/dynamic/appinfo' });
  assert.deepEqual([html.status, html.text, html.headers['x-extra']], [200, '<html>not json</html>', 'yes']);
  assert.equal((await plain(one, { path: '/dynamic/appinfo' })).json.cName, 'M7-Sim');
});

test('scripts added through the control endpoint: a wrong signature, silence, a dropped connection', async () => {
  const add = (path, answers) => sim.control('POST', `/controllers/${one.id}/script`, { path, answers });
  assert.equal((await add('/login', [{ reply: 'ok', sig: 'upper' }])).status, 200);
  const challenge = (await secure(one, { method: 'POST', path: '/login/challenge', body: { name: 'admin' } })).json;
  const { proof, sig } = clientLogin({ passHash: sha256('pw'), ...challenge, name: 'admin', cnonce: '42' });
  const ok = await secure(one, { method: 'POST', path: '/login', body: { name: 'admin', snonce: challenge.snonce, cnonce: '42', proof } });
  assert.deepEqual([ok.json.resp, ok.json.sig], ['ok', sig.toUpperCase()]);

  await add('/dynamic/version', ['silent', 'close']);
  const started = Date.now();
  const silent = await plain(one, { path: '/dynamic/version', timeoutMs: 700 });
  assert.deepEqual([silent.status, silent.text], [0, '']);
  assert.ok(Date.now() - started >= 600);
  const closed = await secure(one, { path: '/dynamic/version' });
  assert.equal(closed.status, 0);
  assert.ok(closed.fingerprint, 'the handshake completed before the connection was dropped');
  assert.equal((await plain(one, { path: '/dynamic/version' })).status, 200);

  const refused = await add('/apcon', ['retry']);
  assert.equal(refused.status, 400);
  assert.match(refused.json.error, /login answer/);
});

test('plain HTTP redirects to the HTTPS port for the given paths only', async () => {
  const cases = [
    ['POST', '/login/challenge', 302],
    ['POST', '/login', 302],
    ['POST', '/logout', 302],
    ['GET', '/dynamic/config', 302],
    ['GET', '/dynamic/version', 200],
    ['GET', '/dynamic/appinfo', 200],
  ];
  for (const [method, path, status] of cases) {
    const answer = await plain(two, { method, path, body: method === 'POST' ? { name: 'admin' } : undefined });
    assert.equal(answer.status, status, path);
    if (status === 302) assert.equal(answer.headers.location, `https://${two.address}:${two.httpsPort}${path}`);
  }
  const overTls = await secure(two, { method: 'POST', path: '/login/challenge', headers: { Origin: `https://${two.address}` }, body: { name: 'admin' } });
  assert.equal(overTls.json.resp, 'challenge');
});

test('a redirect can name another place and status', async () => {
  const answer = await plain(three, { path: '/dynamic/config' });
  assert.deepEqual([answer.status, answer.headers.location], [301, `https://127.0.0.1:${three.httpsPort}/dynamic/config`]);
});
