// A dripping path: the head at once, then the body one byte at a time, and the whole answer the
// controller's own once it has all come. No test here waits on the pace: the simulator's paces are
// longer than any wait of a test or short enough to be waited out, and the pace itself is checked
// on a clock of the test's own.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, test } from 'node:test';
import { exchange, loopbackAddress, parseResponse, startSim } from '../harness.mjs';
import { dripResponse, jsonResponse } from '../lib/http.mjs';

// Bounds a test that would hang; a passing test never waits for it.
const WAIT_MS = 20000;
// Longer than the simulator lives (--max-seconds): a byte of this pace never comes during a test.
const NEVER_MS = 60000;

let sim;
let c;
before(async () => {
  sim = await startSim([{ address: loopbackAddress(), scenario: { identity: { cName: 'Drip' } } }]);
  [c] = sim.controllers;
});
after(() => sim.stop());

const drip = (body) => sim.control('POST', `/controllers/${c.id}/drip`, body);

// What one connection receives, gathered as it comes; `until` resolves once `done` holds for it.
function reader({ host, port, request }) {
  const socket = net.connect({ host, port, allowHalfOpen: true });
  let bytes = Buffer.alloc(0);
  let ended = false;
  const waiting = new Set();
  const look = () => waiting.forEach((check) => check());
  if (request) socket.once('connect', () => socket.end(request));
  socket.on('data', (chunk) => {
    bytes = Buffer.concat([bytes, chunk]);
    look();
  });
  socket.on('end', () => {
    ended = true;
    look();
  });
  socket.on('error', () => {});
  const until = (done, what) => new Promise((resolve, reject) => {
    const check = () => {
      if (!done(bytes, ended)) return;
      clearTimeout(timer);
      waiting.delete(check);
      resolve(bytes);
    };
    const timer = setTimeout(() => {
      waiting.delete(check);
      reject(new Error(`${what}: not within ${WAIT_MS} ms, after ${bytes.length} bytes`));
    }, WAIT_MS);
    waiting.add(check);
    check();
  });
  return { socket, until };
}

const headEnd = (bytes) => bytes.indexOf('\r\n\r\n');
const simRequest = (path) => reader({ host: c.address, port: c.httpPort, request: `GET ${path} HTTP/1.0\r\nHost: ${c.address}\r\n\r\n` });

test('a dripped answer is the normal answer once it has all come; other paths are not dripped', async () => {
  const normal = await exchange({ address: c.address, port: c.httpPort, path: '/dynamic/appinfo' });
  assert.equal((await drip({ paths: ['/dynamic/appinfo'], ms: 20 })).status, 200);
  assert.deepEqual((await sim.control('GET', `/controllers/${c.id}`)).json.drips, [{ path: '/dynamic/appinfo', ms: 20 }]);

  const dripped = simRequest('/dynamic/appinfo');
  const whole = parseResponse(await dripped.until((_bytes, ended) => ended, 'the whole answer'));
  dripped.socket.destroy();
  assert.equal(whole.status, 200);
  assert.deepEqual(whole.json, normal.json);
  assert.equal(Number(whole.headers['content-length']), Buffer.byteLength(whole.text), 'the head announces the whole body');

  // A pace that never comes: an answer that is whole came undripped.
  await drip({ paths: ['/dynamic/appinfo'], ms: NEVER_MS });
  const version = await exchange({ address: c.address, port: c.httpPort, path: '/dynamic/version' });
  assert.equal(version.status, 200);
  assert.equal(version.bodyLength, Number(version.headers['content-length']), 'the version answer came whole');
  await drip({ paths: ['/dynamic/appinfo'], ms: 0 });
});

test('a client that gives up after the head has no body byte; ms 0 removes the drip; bad bodies are refused', async () => {
  await drip({ paths: ['/dynamic/appinfo'], ms: NEVER_MS });
  const early = simRequest('/dynamic/appinfo');
  const head = await early.until((bytes) => headEnd(bytes) >= 0, 'the head');
  early.socket.destroy();
  const answer = parseResponse(head);
  assert.equal(answer.status, 200, 'the head came');
  assert.equal(answer.bodyLength, 0, 'no body byte before the first pace');
  assert.ok(Number(answer.headers['content-length']) > 0, 'the head announces the body still to come');

  await drip({ paths: ['/dynamic/appinfo'], ms: 0 });
  const again = await exchange({ address: c.address, port: c.httpPort, path: '/dynamic/appinfo' });
  assert.equal(again.json.cName, 'Drip');
  assert.deepEqual((await sim.control('GET', `/controllers/${c.id}`)).json.drips, []);

  for (const body of [{ paths: 'x', ms: 10 }, { paths: ['nope'], ms: 10 }, { paths: ['/x'], ms: -1 }, { paths: ['/x'], ms: 1.5 }]) {
    assert.equal((await drip(body)).status, 400, JSON.stringify(body));
  }
});

test('the pace, on the test\'s own clock: the whole head at once, then each body byte at its pace and not before', async (t) => {
  // Only the pace's interval is the test's; the test's own bounds keep the real clock.
  t.mock.timers.enable({ apis: ['setInterval'] });
  const PACE = 20;
  const body = { cName: 'Drip', status: 'ON' };
  const text = JSON.stringify(body);
  let served;
  const server = net.createServer((socket) => {
    served = socket;
    dripResponse(socket, jsonResponse(200, body), PACE, 600000);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const client = reader({ host: '127.0.0.1', port: server.address().port });
  try {
    const head = await client.until((bytes) => headEnd(bytes) >= 0, 'the head');
    const headLength = headEnd(head) + 4;
    assert.equal(served.bytesWritten, headLength, 'the whole head, and nothing else, before any pace');
    assert.equal(head.length, headLength);
    assert.equal(Number(parseResponse(head).headers['content-length']), text.length);

    for (let sent = 1; sent <= text.length; sent += 1) {
      t.mock.timers.tick(PACE - 1);
      assert.equal(served.bytesWritten, headLength + sent - 1, `byte ${sent} waits for its pace`);
      t.mock.timers.tick(1);
      assert.equal(served.bytesWritten, headLength + sent, `byte ${sent} goes at its pace, alone`);
      // Nothing more was written, so what comes is exactly this much, in order.
      const got = await client.until((bytes) => bytes.length >= headLength + sent, `byte ${sent}`);
      assert.equal(got.subarray(headLength).toString(), text.slice(0, sent));
    }
    t.mock.timers.tick(PACE);
    const whole = await client.until((_bytes, ended) => ended, 'the end after the last byte');
    assert.deepEqual(parseResponse(whole).json, body);
  } finally {
    client.socket.destroy();
    server.close();
  }
});
