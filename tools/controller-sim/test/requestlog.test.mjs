// The request log tells when each request came, so a test can tell its requests from later ones.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { exchange, loopbackAddress, startSim } from '../harness.mjs';

let sim;
before(async () => {
  sim = await startSim([{ address: loopbackAddress(), https: 0, scenario: { identity: { httpsPort: null } } }]);
});
after(() => sim.stop());

test('each logged request carries its time of arrival', async () => {
  const [c] = sim.controllers;
  const before = Date.now();
  await exchange({ address: c.address, port: c.httpPort, path: '/dynamic/appinfo' });
  const between = Date.now();
  await exchange({ address: c.address, port: c.httpPort, path: '/dynamic/version' });
  const end = Date.now();
  const log = (await sim.control('GET', `/controllers/${c.id}`)).json.requests;
  assert.deepEqual(log.map((r) => r.path), ['/dynamic/appinfo', '/dynamic/version']);
  assert.ok(log[0].at >= before && log[0].at <= between, `${before} <= ${log[0].at} <= ${between}`);
  assert.ok(log[1].at >= log[0].at && log[1].at <= end);
});

test('each logged request names the listener it came in on', async () => {
  const [c] = sim.controllers;
  await sim.control('POST', `/controllers/${c.id}/reset`, {});
  await exchange({ address: c.address, port: c.httpPort, path: '/dynamic/version' });
  await exchange({ address: c.address, port: c.httpsPort, secure: true, path: '/dynamic/version' });
  const log = (await sim.control('GET', `/controllers/${c.id}`)).json.requests;
  assert.deepEqual(log.map((r) => r.listener), ['http', 'https']);
});

test('a logged request tells when its answer was written, and an answer held back has no time', async () => {
  const [c] = sim.controllers;
  await sim.control('POST', `/controllers/${c.id}/reset`, {});
  await sim.control('POST', `/controllers/${c.id}/delay`, { paths: ['/dynamic/version'], ms: 400 });
  try {
    await exchange({ address: c.address, port: c.httpPort, path: '/dynamic/version' });
  } finally {
    await sim.control('POST', `/controllers/${c.id}/delay`, { paths: ['/dynamic/version'], ms: 0 });
  }
  await sim.control('POST', `/controllers/${c.id}/script`, { path: '/dynamic/appinfo', answers: ['silent'] });
  await exchange({ address: c.address, port: c.httpPort, path: '/dynamic/appinfo', timeoutMs: 300 }).catch(() => null);
  const [late, silent] = (await sim.control('GET', `/controllers/${c.id}`)).json.requests;
  assert.ok(late.answeredAt >= late.at + 350, `${late.at} + 350 <= ${late.answeredAt}`);
  assert.equal(silent.path, '/dynamic/appinfo');
  assert.equal(silent.answeredAt, undefined);
});
