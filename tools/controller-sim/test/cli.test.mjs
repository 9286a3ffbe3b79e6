// Starting and stopping: clear refusals of bad input, and an instance that always ends.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';
import { exchange, loopbackAddress, runSim, startSim } from '../harness.mjs';

const dir = mkdtempSync(join(tmpdir(), 'controller-sim-cli-'));
after(() => rmSync(dir, { recursive: true, force: true }));

function scenarioFile(name, value) {
  const file = join(dir, name);
  writeFileSync(file, typeof value === 'string' ? value : JSON.stringify(value));
  return file;
}

test('bad arguments and scenarios are refused with a message that names the fault', async (t) => {
  const address = loopbackAddress();
  const cases = [
    ['no controller', [], /at least one --controller/],
    ['wildcard address', ['--controller', 'address=0.0.0.0'], /wildcard/],
    ['not an address', ['--controller', 'address=controller.local'], /no IP address/],
    ['bad port', ['--controller', `address=${address},http=70000`], /no port number/],
    ['unknown scenario member', ['--controller', `address=${address},scenario=${scenarioFile('a.json', { identty: {} })}`], /unknown member "identty"/],
    ['scenario not JSON', ['--controller', `address=${address},scenario=${scenarioFile('b.json', '{')}`], /not JSON/],
    ['password and hash', ['--controller', `address=${address},scenario=${scenarioFile('c.json', { users: [{ name: 'a', password: 'x', passHash: 'y' }] })}`], /either password or passHash/],
    ['login answer on another path', ['--controller', `address=${address},scenario=${scenarioFile('d.json', { script: { '/apcon': ['locked'] } })}`], /login answer/],
    ['unknown scripted reply', ['--controller', `address=${address},scenario=${scenarioFile('e.json', { script: { '/login': ['maybe'] } })}`], /unknown reply "maybe"/],
  ];
  for (const [name, args, message] of cases) {
    await t.test(name, async () => {
      const run = runSim(args);
      const { code } = await run.exited;
      assert.equal(code, 2);
      assert.match(run.stderr(), message);
    });
  }
});

test('a port that is taken ends the start with exit code 1', async () => {
  const sim = await startSim([{ address: loopbackAddress() }]);
  try {
    const [c] = sim.controllers;
    const run = runSim(['--controller', `address=${c.address},http=${c.httpPort}`]);
    const { code } = await run.exited;
    assert.equal(code, 1);
    assert.match(run.stderr(), /port is in use/);
  } finally {
    await sim.stop();
  }
});

test('the instance stops by itself after --max-seconds, and on a stop request', async () => {
  // The time counts from the start, so a loaded machine may stop it before its ready line: only
  // the exit decides.
  const run = runSim(['--controller', `address=${loopbackAddress()},http=0`, '--max-seconds', '1']);
  const { code } = await run.exited;
  assert.equal(code, 0);
  assert.match(run.stderr(), /stopping after 1 s/);

  const sim = await startSim([{ address: loopbackAddress() }]);
  assert.equal((await sim.control('POST', '/stop')).status, 200);
  assert.equal((await sim.exited).code, 0);
});

test('without http= the controller listens on port 80', { skip: process.getuid?.() !== 0 && 'needs root' }, async () => {
  const sim = await startSim([{ address: loopbackAddress(), http: null }]);
  try {
    const [c] = sim.controllers;
    assert.equal(c.httpPort, 80);
    assert.equal((await exchange({ address: c.address, port: 80, path: '/dynamic/appinfo' })).status, 200);
  } finally {
    await sim.stop();
  }
});
