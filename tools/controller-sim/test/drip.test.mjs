// A dripping path: the head at once, then the body one byte at a time, and the whole answer the
// controller's own once it has all come.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, test } from 'node:test';
import { exchange, loopbackAddress, parseResponse, startSim } from '../harness.mjs';

let sim;
let c;
before(async () => {
  sim = await startSim([{ address: loopbackAddress(), scenario: { identity: { cName: 'Drip' } } }]);
  [c] = sim.controllers;
});
after(() => sim.stop());

const drip = (body) => sim.control('POST', `/controllers/${c.id}/drip`, body);

// The pieces of one answer as they arrive, each with its time; ends when the controller closes.
function pieces(path, deadlineMs = 20000) {
  return new Promise((resolve, reject) => {
    const seen = [];
    const socket = net.connect({ host: c.address, port: c.httpPort, allowHalfOpen: true });
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`no end within ${deadlineMs} ms after ${seen.length} pieces`));
    }, deadlineMs);
    socket.once('connect', () => socket.end(`GET ${path} HTTP/1.0\r\nHost: ${c.address}\r\n\r\n`));
    socket.on('data', (bytes) => seen.push({ at: Date.now(), bytes }));
    socket.on('error', () => {});
    socket.on('close', () => {
      clearTimeout(timer);
      resolve(seen);
    });
  });
}

test('a dripped answer sends its head, then the body byte by byte, and is the normal answer in the end', async () => {
  const normal = await exchange({ address: c.address, port: c.httpPort, path: '/dynamic/appinfo' });
  assert.equal((await drip({ paths: ['/dynamic/appinfo'], ms: 20 })).status, 200);

  const seen = await pieces('/dynamic/appinfo');
  const whole = parseResponse(Buffer.concat(seen.map((p) => p.bytes)));
  assert.equal(whole.status, 200);
  assert.deepEqual(whole.json, normal.json);
  const length = Buffer.byteLength(whole.text);
  assert.equal(Number(whole.headers['content-length']), length, 'the head announces the whole body');
  assert.ok(seen[0].bytes.includes('\r\n\r\n'), 'the head comes first, in one piece');
  assert.ok(seen.length >= 3, `the body came in ${seen.length - 1} pieces`);
  // Each byte waits its turn: the last one cannot come before (length - 1) paces after the first.
  assert.ok(seen.at(-1).at - seen[0].at >= (length - 1) * 20 - 5, 'the body took its paces');
  assert.deepEqual((await sim.control('GET', `/controllers/${c.id}`)).json.drips, [{ path: '/dynamic/appinfo', ms: 20 }]);

  const version = await exchange({ address: c.address, port: c.httpPort, path: '/dynamic/version' });
  assert.equal(version.status, 200, 'other paths answer at once');
});

test('a client that gives up early has the head and hardly any body; ms 0 removes the drip; bad bodies are refused', async () => {
  await drip({ paths: ['/dynamic/appinfo'], ms: 1000 });
  const early = await exchange({ address: c.address, port: c.httpPort, path: '/dynamic/appinfo', timeoutMs: 300 });
  assert.equal(early.status, 200, 'the head came');
  assert.ok(early.bodyLength < 2, 'no more than one body byte before the client left');

  await drip({ paths: ['/dynamic/appinfo'], ms: 0 });
  const again = await exchange({ address: c.address, port: c.httpPort, path: '/dynamic/appinfo' });
  assert.equal(again.json.cName, 'Drip');
  assert.deepEqual((await sim.control('GET', `/controllers/${c.id}`)).json.drips, []);

  for (const body of [{ paths: 'x', ms: 10 }, { paths: ['nope'], ms: 10 }, { paths: ['/x'], ms: -1 }, { paths: ['/x'], ms: 1.5 }]) {
    assert.equal((await drip(body)).status, 400, JSON.stringify(body));
  }
});
