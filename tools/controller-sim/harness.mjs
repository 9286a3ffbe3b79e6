// Starting the simulator from a Node test, and a client that talks to it the way the host does.
import { spawn } from 'node:child_process';
import { createHash, createHmac, pbkdf2Sync } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import tls from 'node:tls';
import { fileURLToPath } from 'node:url';

export const SIM = join(dirname(fileURLToPath(import.meta.url)), 'sim.mjs');

// A loopback address of this test process's own, so parallel test files do not meet.
let nextHost = 1;
export function loopbackAddress() {
  const host = nextHost;
  nextHost += 1;
  return `127.${80 + (process.pid % 100)}.${(process.pid >> 8) & 255}.${host}`;
}

// The deadlines below bound a test that would hang, not the simulator: a loaded machine (CI beside
// other builds) gets far more time than a quiet one needs, and a passing test never waits for them.
export function runSim(args, { timeoutMs = 60000 } = {}) {
  const child = spawn(process.execPath, [SIM, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (c) => { stdout += c; });
  child.stderr.on('data', (c) => { stderr += c; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ready line within ${timeoutMs} ms; stderr: ${stderr}`)), timeoutMs);
    const onData = () => {
      const nl = stdout.indexOf('\n');
      if (nl < 0) return;
      clearTimeout(timer);
      child.stdout.off('data', onData);
      resolve(JSON.parse(stdout.slice(0, nl)));
    };
    child.stdout.on('data', onData);
    exited.then(({ code }) => {
      clearTimeout(timer);
      reject(new Error(`simulator exited with ${code} before it was ready; stderr: ${stderr}`));
    });
  });
  ready.catch(() => {});
  return { child, ready, exited, stderr: () => stderr };
}

// controllers: [{ address, http (default 0, a free port), https (optional), scenario (object, optional) }]
export async function startSim(controllers, extraArgs = []) {
  const dir = mkdtempSync(join(tmpdir(), 'controller-sim-test-'));
  const args = [...extraArgs, '--max-seconds', '120'];
  controllers.forEach((c, i) => {
    // http: null leaves the port to the simulator's default (80).
    let option = c.http === null ? `address=${c.address}` : `address=${c.address},http=${c.http ?? 0}`;
    if (c.https !== undefined) option += `,https=${c.https}`;
    if (c.scenario) {
      const file = join(dir, `scenario-${i}.json`);
      writeFileSync(file, JSON.stringify(c.scenario));
      option += `,scenario=${file}`;
    }
    args.push('--controller', option);
  });
  const run = runSim(args);
  let info;
  try {
    info = await run.ready;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  const control = async (method, path, body) => {
    const res = await fetch(`http://${info.control.address}:${info.control.port}${path}`, {
      method, body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: res.status, json: await res.json() };
  };
  const stop = async () => {
    if (run.child.exitCode === null && run.child.signalCode === null) run.child.kill('SIGTERM');
    const timer = setTimeout(() => run.child.kill('SIGKILL'), 5000);
    const result = await run.exited;
    clearTimeout(timer);
    return result;
  };
  return { ...info, control, stop, child: run.child, exited: run.exited, stderr: run.stderr };
}

// One exchange as the host makes it: HTTP/1.0 with Connection: close, extra headers after the fixed
// ones, a JSON body with Content-Type and Content-Length, and over plain TCP a half-close once the
// request is written. Resolves when the controller closes, or after the time-out with what came
// (a test of a silent answer gives its own short one).
export function exchange({ address, port, secure = false, method = 'GET', path, headers = {}, body, timeoutMs = 30000 }) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let fingerprint = null;
    let done = false;
    const lines = [`${method} ${path} HTTP/1.0`, `Host: ${address}`, 'Accept: application/json', 'Connection: close'];
    for (const [k, v] of Object.entries(headers)) lines.push(`${k}: ${v}`);
    const bodyText = body === undefined ? null : (typeof body === 'string' ? body : JSON.stringify(body));
    if (bodyText !== null) lines.push('Content-Type: application/json', `Content-Length: ${Buffer.byteLength(bodyText)}`);
    const request = `${lines.join('\r\n')}\r\n\r\n${bodyText ?? ''}`;

    const socket = secure
      ? tls.connect({ host: address, port, rejectUnauthorized: false, allowHalfOpen: true })
      : net.connect({ host: address, port, allowHalfOpen: true });
    const finish = (err) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      socket.destroy();
      if (err) reject(err);
      else resolve({ ...parseResponse(Buffer.concat(chunks)), fingerprint });
    };
    const timer = setTimeout(() => finish(), timeoutMs);
    socket.once(secure ? 'secureConnect' : 'connect', () => {
      if (secure) fingerprint = createHash('sha256').update(socket.getPeerCertificate().raw).digest('hex');
      if (secure) socket.write(request);
      else socket.end(request);
    });
    socket.on('data', (c) => chunks.push(c));
    socket.on('end', () => finish());
    socket.on('close', () => finish());
    socket.on('error', (err) => (chunks.length > 0 || fingerprint ? finish() : finish(err)));
  });
}

// The certificate a TLS listener presents, as an X509Certificate.
export function peerCertificate({ address, port }) {
  return new Promise((resolve, reject) => {
    const s = tls.connect({ host: address, port, rejectUnauthorized: false }, () => {
      const cert = s.getPeerX509Certificate();
      s.destroy();
      resolve(cert);
    });
    s.once('error', reject);
  });
}

export function parseResponse(bytes) {
  const end = bytes.indexOf('\r\n\r\n');
  if (end < 0) return { status: 0, headers: {}, text: '', json: undefined, bytes: bytes.length };
  const [statusLine, ...rest] = bytes.subarray(0, end).toString('utf8').split('\r\n');
  const headers = {};
  for (const line of rest) {
    const colon = line.indexOf(':');
    headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
  }
  let bodyBytes = bytes.subarray(end + 4);
  if (headers['content-length'] !== undefined) bodyBytes = bodyBytes.subarray(0, Number(headers['content-length']));
  const text = bodyBytes.toString('utf8');
  let json;
  try { json = JSON.parse(text); } catch { json = undefined; }
  return { status: Number(statusLine.split(' ')[1]) || 0, headers, text, json, bodyLength: bytes.length - end - 4 };
}

// The client's side of the challenge login, written from the key schedule itself and kept apart
// from the simulator's code.
export function clientLogin({ passHash, salt, iter, name, snonce, cnonce }) {
  const hmac = (key, data) => createHmac('sha256', key).update(data).digest();
  const salted = pbkdf2Sync(Buffer.from(passHash, 'utf8'), Buffer.from(salt.slice(0, salt.length & ~1), 'hex'), iter, 32, 'sha256');
  const clientKey = hmac(salted, 'Client Key');
  const serverKey = hmac(salted, 'Server Key');
  const storedKey = createHash('sha256').update(clientKey).digest();
  const message = `${name},${snonce},${cnonce}`;
  const signature = hmac(storedKey, message);
  const proof = Buffer.from(clientKey.map((b, i) => b ^ signature[i])).toString('hex');
  return { proof, sig: hmac(serverKey, message).toString('hex') };
}

export const sha256 = (text) => createHash('sha256').update(text, 'utf8').digest('hex');
