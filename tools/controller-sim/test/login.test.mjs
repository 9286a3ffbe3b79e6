// The controller's side of both logins: the proof check, the server signature, and the rules
// around them (single-use challenges, Origin, lock-out, login switched off).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { clientLogin, exchange, loopbackAddress, sha256, startSim } from '../harness.mjs';

// A vector computed apart from Node (Python's hashlib) for the password "sésame ouvre-toi".
const VECTOR = {
  password: 'sésame ouvre-toi',
  passHash: 'e57af8c544cfda356be5574d1c8f3d85de5689785ead877b83d99ef79b59a574',
  salt: '5eed0fc0ffee0123456789abcdef0123',
  iter: 10000,
  snonce: '0f1e2d3c4b5a69788796a5b4c3d2e1f0',
  cnonce: '00112233445566778899aabbccddeeff',
  proof: '965b660114cdf01f06d754d40dafc3c17bb273920eb5f04da3ae2b946e8e0759',
  sig: '395fe69116b500a965054ce3fe6e9ec2f09607b2fd0776f3f879a32fce4a6d69',
};

const scenarios = {
  fixed: {
    users: [{ name: 'admin', password: VECTOR.password }],
    login: { salt: VECTOR.salt, iter: VECTOR.iter, snonce: VECTOR.snonce, token: 'tok+en/1=' },
  },
  keys: {
    users: [
      { name: 'admin', password: 'pw-admin' },
      { name: 'service', password: 'pw-service', salt: 'abc', iter: 200000 },
    ],
    login: { mode: 'both', iter: 10000 },
  },
  lock: {
    users: [{ name: 'admin', password: 'pw-admin' }],
    login: { mode: 'both', lockAfter: 3, lockSeconds: 30 },
  },
  off: { login: { disabled: 'app' } },
  strict: { users: [{ name: 'admin', password: 'pw' }], login: { mode: 'challenge' } },
};

let sim;
const at = {};
before(async () => {
  const names = Object.keys(scenarios);
  sim = await startSim(names.map((n) => ({ address: loopbackAddress(), https: 0, scenario: scenarios[n] })));
  names.forEach((n, i) => { at[n] = sim.controllers[i]; });
});
after(() => sim.stop());

function post(c, path, body, { secure = true, origin = true } = {}) {
  const headers = origin ? { Origin: `${secure ? 'https' : 'http'}://${c.address}` } : {};
  return exchange({ address: c.address, port: secure ? c.httpsPort : c.httpPort, secure, method: 'POST', path, headers, body });
}

async function login(c, name, password, { cnonce = 'ab'.repeat(16), tamper } = {}) {
  const challenge = (await post(c, '/login/challenge', { name })).json;
  if (challenge.resp !== 'challenge') return { challenge, answer: { json: challenge } };
  const computed = clientLogin({ passHash: sha256(password), ...challenge, name, cnonce });
  const proof = tamper ? tamper(computed.proof) : computed.proof;
  const answer = await post(c, '/login', { name, snonce: challenge.snonce, cnonce, proof });
  return { challenge, answer, sig: computed.sig };
}

test('the proof of a fixed vector is accepted and answered with its server signature', async () => {
  const c = at.fixed;
  assert.equal(sha256(VECTOR.password), VECTOR.passHash);
  const challenge = await post(c, '/login/challenge', { name: 'admin' });
  assert.deepEqual(challenge.json, { resp: 'challenge', salt: VECTOR.salt, snonce: VECTOR.snonce, iter: VECTOR.iter });
  const body = { name: 'admin', snonce: VECTOR.snonce, cnonce: VECTOR.cnonce, proof: VECTOR.proof };
  const ok = await post(c, '/login', body);
  assert.deepEqual([ok.status, ok.json.resp, ok.json.sig, ok.json.token], [200, 'ok', VECTOR.sig, 'tok+en/1=']);
  // A challenge is spent by its answer: the same proof again only earns a "retry".
  assert.deepEqual((await post(c, '/login', body)).json, { resp: 'retry' });
});

test('wrong proofs are refused', async (t) => {
  const c = at.fixed;
  const flip = (hex) => (hex[0] === '0' ? '1' : '0') + hex.slice(1);
  const cases = [
    ['one bit of the proof changed', { proof: flip(VECTOR.proof) }],
    ['proof for another client nonce', { cnonce: 'ff'.repeat(16) }],
    ['proof in upper case still proves the key', { proof: VECTOR.proof.toUpperCase() }, 'ok'],
    ['proof too short', { proof: VECTOR.proof.slice(2) }],
    ['proof that is no hex', { proof: 'zz'.repeat(32) }],
  ];
  for (const [name, change, expected = 'fail'] of cases) {
    await t.test(name, async () => {
      await post(c, '/login/challenge', { name: 'admin' });
      const body = { name: 'admin', snonce: VECTOR.snonce, cnonce: VECTOR.cnonce, proof: VECTOR.proof, ...change };
      const answer = await post(c, '/login', body);
      assert.equal(answer.json.resp, expected);
      if (expected === 'fail') assert.equal(answer.status, 401);
    });
  }
});

test('per-user salt and iteration count, an odd salt, an unknown user', async () => {
  const c = at.keys;
  const service = await login(c, 'service', 'pw-service');
  assert.deepEqual([service.challenge.salt, service.challenge.iter], ['abc', 200000]);
  assert.deepEqual([service.answer.json.resp, service.answer.json.sig], ['ok', service.sig]);

  const admin = await login(c, 'admin', 'pw-admin');
  assert.equal(admin.challenge.iter, 10000);
  assert.match(admin.challenge.salt, /^[0-9a-f]{32}$/);
  assert.equal(admin.answer.json.sig, admin.sig);

  const stranger = await login(c, 'nobody', 'pw-admin');
  assert.equal(stranger.challenge.resp, 'challenge');
  assert.equal(stranger.answer.json.resp, 'fail');
});

test('a challenge answered under another name, or never issued, asks for a retry', async () => {
  const c = at.keys;
  const challenge = (await post(c, '/login/challenge', { name: 'admin' })).json;
  const { proof } = clientLogin({ passHash: sha256('pw-service'), ...challenge, name: 'service', cnonce: '01' });
  assert.equal((await post(c, '/login', { name: 'service', snonce: challenge.snonce, cnonce: '01', proof })).json.resp, 'retry');
  assert.equal((await post(c, '/login', { name: 'admin', snonce: 'ffff', cnonce: '01', proof })).json.resp, 'retry');
});

test('both logins where the mode allows them', async () => {
  const plain = await post(at.keys, '/login', { name: 'admin', pass: sha256('pw-admin') });
  assert.equal(plain.json.resp, 'ok');
  const refused = await post(at.strict, '/login', { name: 'admin', pass: sha256('pw') });
  assert.deepEqual([refused.status, refused.json], [401, { resp: 'fail' }]);
  assert.equal((await login(at.strict, 'admin', 'pw')).answer.json.resp, 'ok');
});

test('login requests need an Origin that names the controller in the scheme used', async () => {
  const c = at.strict;
  const cases = [
    ['none', {}],
    ['plain scheme over HTTPS', { Origin: `http://${c.address}` }],
    ['another host', { Origin: 'https://127.0.0.1' }],
  ];
  for (const [, headers] of cases) {
    const answer = await exchange({ address: c.address, port: c.httpsPort, secure: true, method: 'POST', path: '/login/challenge', headers, body: { name: 'admin' } });
    assert.deepEqual([answer.status, answer.json.resp], [403, 'fail']);
  }
  const plain = await post(c, '/login/challenge', { name: 'admin' }, { secure: false });
  assert.equal(plain.json.resp, 'challenge');
});

test('wrong passwords lock the login for its time, also for the right password', async () => {
  const c = at.lock;
  assert.equal((await login(c, 'admin', 'wrong')).answer.json.resp, 'fail');
  assert.equal((await post(c, '/login', { name: 'admin', pass: sha256('wrong') })).json.resp, 'fail');
  const third = await login(c, 'admin', 'wrong');
  assert.deepEqual([third.answer.status, third.answer.json], [429, { resp: 'locked', wait: 30 }]);
  const locked = await post(c, '/login/challenge', { name: 'admin' });
  assert.equal(locked.json.resp, 'locked');
  assert.ok(locked.json.wait > 0 && locked.json.wait <= 30);
  assert.equal((await post(c, '/login', { name: 'admin', pass: sha256('pw-admin') })).json.resp, 'locked');
  const state = (await sim.control('GET', `/controllers/${c.id}`)).json;
  assert.ok(state.lockedFor > 0);
});

test('a controller whose app login is switched off says who switched it off', async () => {
  for (const path of ['/login/challenge', '/login']) {
    const answer = await post(at.off, path, { name: 'admin', pass: sha256('admin') });
    assert.deepEqual([answer.status, answer.json], [403, { resp: 'disabled', who: 'app' }]);
  }
});
