#!/usr/bin/env node
// Controller simulator: plays one or more M7 controllers for tests. See README.md.
import { mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Controller } from './lib/controller.mjs';
import { loadScenario, normaliseScenario, normaliseScript, ScenarioError } from './lib/scenario.mjs';

const USAGE = `usage: node sim.mjs --controller address=IP[,http=PORT][,https=PORT][,scenario=FILE] ...
                   [--control IP:PORT] [--max-seconds N]
  http defaults to 80; without https the controller has no HTTPS listener; port 0 picks a free port.
  --control   where the control endpoint listens (default 127.0.0.1:0)
  --max-seconds  stop by itself after N seconds (default 600)`;

class UsageError extends Error {}

function parsePort(text, what) {
  if (!/^\d+$/.test(text) || Number(text) > 65535) throw new UsageError(`${what}: "${text}" is no port number`);
  return Number(text);
}

function parseAddress(text, what) {
  if (net.isIP(text) === 0) throw new UsageError(`${what}: "${text}" is no IP address`);
  // Listening on every address would break the promise to listen only where told.
  if (text === '0.0.0.0' || /^[0:]+$/.test(text)) throw new UsageError(`${what}: a wildcard address is not allowed`);
  return text;
}

function parseController(option) {
  const fields = {};
  for (const part of option.split(',')) {
    const eq = part.indexOf('=');
    if (eq <= 0) throw new UsageError(`--controller ${option}: expected key=value, got "${part}"`);
    const key = part.slice(0, eq);
    if (!['address', 'http', 'https', 'scenario'].includes(key)) throw new UsageError(`--controller ${option}: unknown key "${key}"`);
    fields[key] = part.slice(eq + 1);
  }
  if (!fields.address) throw new UsageError(`--controller ${option}: address= is required`);
  return {
    address: parseAddress(fields.address, '--controller'),
    httpPort: fields.http === undefined ? 80 : parsePort(fields.http, '--controller http'),
    httpsPort: fields.https === undefined ? undefined : parsePort(fields.https, '--controller https'),
    scenario: fields.scenario === undefined ? normaliseScenario({}) : loadScenario(fields.scenario),
  };
}

function parseArgs(argv) {
  const options = { controllers: [], control: { address: '127.0.0.1', port: 0 }, maxSeconds: 600 };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new UsageError(`${arg} needs a value`);
      i += 1;
      return argv[i];
    };
    if (arg === '--help' || arg === '-h') {
      process.stdout.write(`${USAGE}\n`);
      process.exit(0);
    } else if (arg === '--controller') {
      options.controllers.push(parseController(value()));
    } else if (arg === '--control') {
      const text = value();
      const colon = text.lastIndexOf(':');
      if (colon <= 0) throw new UsageError(`--control ${text}: expected IP:PORT`);
      options.control = { address: parseAddress(text.slice(0, colon), '--control'), port: parsePort(text.slice(colon + 1), '--control') };
    } else if (arg === '--max-seconds') {
      const text = value();
      if (!/^\d+(\.\d+)?$/.test(text) || Number(text) <= 0) throw new UsageError(`--max-seconds ${text}: expected a positive number`);
      options.maxSeconds = Number(text);
    } else {
      throw new UsageError(`unknown argument "${arg}"`);
    }
  }
  if (options.controllers.length === 0) throw new UsageError('at least one --controller is needed');
  return options;
}

function findController(controllers, id) {
  if (/^\d+$/.test(id)) return controllers[Number(id)] ?? null;
  return controllers.find((c) => c.address === id) ?? null;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > 1 << 20) req.destroy(new Error('body too large'));
      else chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

class Conflict extends Error {}

// POST /controllers/ID/<name>: each answers a JSON value; a bad body is a ScenarioError (400).
const CONTROLS = {
  script: (c, body) => {
    c.appendScript(body.path, normaliseScript('script', body.path, body.answers));
    return { scriptsLeft: c.snapshot().scriptsLeft };
  },
  certificate: async (c, body) => {
    if (!c.hasHttps) throw new Conflict(`controller ${c.id} has no HTTPS port`);
    return { fingerprint: await c.renewCertificate(body) };
  },
  update: (c, body) => {
    c.update(body);
    return { updated: true };
  },
  offline: async (c) => {
    await c.goOffline();
    return { online: false };
  },
  online: async (c) => {
    await c.goOnline();
    return { online: true, httpPort: c.httpPort, httpsPort: c.httpsPort };
  },
  reset: (c) => {
    c.reset();
    return { reset: true };
  },
  'expire-sessions': (c, body) => {
    if (body.token !== undefined && typeof body.token !== 'string') throw new ScenarioError('expire-sessions: token must be a text');
    return { expired: c.expireSessions(body.token) };
  },
  delay: (c, body) => {
    c.setDelay(body.paths, body.ms);
    return { delays: c.delays };
  },
  drip: (c, body) => {
    c.setDrip(body.paths, body.ms);
    return { drips: c.drips };
  },
  hold: (c, body) => {
    c.setHold(body.paths);
    return { holds: c.holds };
  },
  release: (c) => ({ released: c.release() }),
  page: (c, body) => {
    c.servePage(body.path, body);
    return { pages: [...c.pages.keys()] };
  },
};

function startControl(controllers, { address, port }, shutdown) {
  const server = http.createServer(async (req, res) => {
    const send = (status, value) => {
      res.writeHead(status, { 'Content-Type': 'application/json', Connection: 'close' });
      res.end(JSON.stringify(value));
    };
    try {
      const url = new URL(req.url, 'http://control');
      const parts = url.pathname.split('/').filter(Boolean).map(decodeURIComponent);
      if (req.method === 'GET' && url.pathname === '/state') {
        return send(200, { controllers: controllers.map((c) => c.snapshot()) });
      }
      if (req.method === 'POST' && url.pathname === '/stop') {
        send(200, { stopping: true });
        return setImmediate(() => shutdown('stopped through the control endpoint'));
      }
      if (parts[0] === 'controllers' && parts.length >= 2) {
        const controller = findController(controllers, parts[1]);
        if (!controller) return send(404, { error: `no controller "${parts[1]}"` });
        if (req.method === 'GET' && parts.length === 2) return send(200, controller.snapshot());
        if (req.method === 'POST' && parts.length === 3) {
          const text = await readBody(req);
          const body = text.trim() === '' ? {} : JSON.parse(text);
          if (typeof body !== 'object' || body === null || Array.isArray(body)) {
            return send(400, { error: 'the body must be a JSON object' });
          }
          if (Object.hasOwn(CONTROLS, parts[2])) return send(200, await CONTROLS[parts[2]](controller, body));
        }
      }
      return send(404, { error: 'unknown control request' });
    } catch (err) {
      const status = err instanceof Conflict ? 409 : err instanceof ScenarioError || err instanceof SyntaxError ? 400 : 500;
      return send(status, { error: err.message });
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', (err) => reject(new Error(`cannot listen for control on ${address} port ${port}: ${err.code || err.message}`)));
    server.listen({ host: address, port }, () => resolve(server));
  });
}

async function main() {
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (err) {
    if (!(err instanceof UsageError || err instanceof ScenarioError)) throw err;
    process.stderr.write(`controller-sim: ${err.message}\n${err instanceof UsageError ? `${USAGE}\n` : ''}`);
    process.exit(2);
  }

  const workDir = mkdtempSync(join(tmpdir(), 'controller-sim-'));
  const controllers = options.controllers.map((c, id) => new Controller({ id, workDir, ...c }));
  let control = null;
  let stopping = false;
  const shutdown = async (why, code = 0) => {
    if (stopping) return;
    stopping = true;
    if (why) process.stderr.write(`controller-sim: ${why}\n`);
    await Promise.race([
      Promise.all([...controllers.map((c) => c.stop().catch(() => {})), control && new Promise((r) => control.close(r))]),
      new Promise((r) => setTimeout(r, 2000)),
    ]);
    rmSync(workDir, { recursive: true, force: true });
    process.exit(code);
  };
  process.on('SIGTERM', () => shutdown());
  process.on('SIGINT', () => shutdown());
  const limit = setTimeout(() => shutdown(`stopping after ${options.maxSeconds} s (--max-seconds)`), options.maxSeconds * 1000);
  limit.unref();

  try {
    for (const controller of controllers) await controller.start();
    control = await startControl(controllers, options.control, shutdown);
  } catch (err) {
    await shutdown(err.message, 1);
    return;
  }
  // Keep the process alive for the whole allowed time even if every listener were idle.
  limit.ref();
  const where = control.address();
  process.stdout.write(`${JSON.stringify({
    ready: true,
    control: { address: where.address, port: where.port },
    controllers: controllers.map((c) => c.describe()),
  })}\n`);
}

main();
