// The certificate a controller presents, and presenting another one later.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { exchange, loopbackAddress, peerCertificate, startSim } from '../harness.mjs';

let sim;
before(async () => {
  sim = await startSim([
    { address: loopbackAddress(), https: 0 },
    { address: loopbackAddress(), https: 0, scenario: { tls: { keyType: 'rsa' } } },
    { address: loopbackAddress() },
    { address: loopbackAddress(), https: 0, scenario: { tls: { expired: true, name: 'other.example' } } },
  ]);
});
after(() => sim.stop());

const presented = async (c) => (await exchange({ address: c.address, port: c.httpsPort, secure: true, path: '/dynamic/appinfo' })).fingerprint;

test('each HTTPS controller presents the certificate whose fingerprint the ready line names', async () => {
  const [ec, rsa, none] = sim.controllers;
  for (const c of [ec, rsa]) {
    assert.match(c.fingerprint, /^[0-9a-f]{64}$/);
    assert.equal(await presented(c), c.fingerprint);
  }
  assert.notEqual(ec.fingerprint, rsa.fingerprint);
  assert.equal(none.fingerprint, null);
});

test('a new certificate on request: later connections present it, the state reports it', async () => {
  const [ec] = sim.controllers;
  const before = await presented(ec);
  const renewed = await sim.control('POST', `/controllers/${ec.address}/certificate`);
  assert.equal(renewed.status, 200);
  const { fingerprint } = renewed.json;
  assert.match(fingerprint, /^[0-9a-f]{64}$/);
  assert.notEqual(fingerprint, before);
  assert.equal(await presented(ec), fingerprint);
  assert.equal((await sim.control('GET', `/controllers/${ec.id}`)).json.fingerprint, fingerprint);
  const answer = await exchange({ address: ec.address, port: ec.httpsPort, secure: true, path: '/dynamic/version' });
  assert.equal(answer.status, 200, 'the controller still answers under its new certificate');
});

test('a controller without HTTPS has no certificate to change', async () => {
  const answer = await sim.control('POST', `/controllers/${sim.controllers[2].id}/certificate`);
  assert.equal(answer.status, 409);
  assert.equal((await sim.control('POST', '/controllers/9/certificate')).status, 404);
});

test('a scenario can start a controller with an expired certificate of another name', async () => {
  const c = sim.controllers[3];
  const cert = await peerCertificate({ address: c.address, port: c.httpsPort });
  assert.match(cert.subject, /CN=other\.example/);
  assert.ok(new Date(cert.validTo) < new Date(), `valid to ${cert.validTo}`);
  assert.equal(cert.fingerprint256.replaceAll(':', '').toLowerCase(), c.fingerprint);
});
