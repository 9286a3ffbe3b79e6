// A deliberately small HTTP server side: one request per connection, every answer with
// Content-Length and Connection: close. Written on raw sockets so that a client that half-closes
// after its request (as the host does) still gets its answer, and so that an answer can also be
// withheld or cut off on purpose.

const HEAD_LIMIT = 16384;
const BODY_LIMIT = 1 << 20;
export const IDLE_MS = 30000;

const REASONS = {
  200: 'OK', 204: 'No Content', 301: 'Moved Permanently', 302: 'Found', 307: 'Temporary Redirect',
  308: 'Permanent Redirect', 400: 'Bad Request', 401: 'Unauthorized', 403: 'Forbidden',
  404: 'Not Found', 405: 'Method Not Allowed', 411: 'Length Required', 413: 'Payload Too Large',
  423: 'Locked', 429: 'Too Many Requests', 431: 'Request Header Fields Too Large',
  500: 'Internal Server Error',
};

// Resolves with the parsed request, or with { error: status } for a request that cannot be read,
// or with null when the client went away before a whole request arrived.
export function readRequest(socket) {
  return new Promise((resolve) => {
    let buffer = Buffer.alloc(0);
    let head = null;
    let settled = false;
    const finish = (value) => {
      if (settled) return;
      settled = true;
      socket.off('data', onData);
      socket.off('end', onEnd);
      socket.off('close', onEnd);
      resolve(value);
    };
    const onEnd = () => finish(null);
    const onData = (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      if (!head) {
        const end = buffer.indexOf('\r\n\r\n');
        if (end < 0) {
          if (buffer.length > HEAD_LIMIT) finish({ error: 431 });
          return;
        }
        head = parseHead(buffer.subarray(0, end).toString('latin1'));
        if (!head) return finish({ error: 400 });
        if (head.headers['transfer-encoding']) return finish({ error: 411 });
        const length = head.headers['content-length'];
        if (length !== undefined && !/^\d+$/.test(length)) return finish({ error: 400 });
        head.length = length === undefined ? 0 : Number(length);
        if (head.length > BODY_LIMIT) return finish({ error: 413 });
        buffer = buffer.subarray(end + 4);
      }
      if (buffer.length >= head.length) {
        head.body = buffer.subarray(0, head.length);
        delete head.length;
        finish(head);
      }
    };
    socket.on('data', onData);
    socket.on('end', onEnd);
    socket.on('close', onEnd);
  });
}

function parseHead(text) {
  const lines = text.split('\r\n');
  const match = /^([A-Z]+) (\S+) HTTP\/1\.[01]$/.exec(lines[0]);
  if (!match) return null;
  const headers = {};
  for (const line of lines.slice(1)) {
    const colon = line.indexOf(':');
    if (colon <= 0) return null;
    const name = line.slice(0, colon).trim().toLowerCase();
    // The first of a repeated header counts, as on the client's side.
    if (!(name in headers)) headers[name] = line.slice(colon + 1).trim();
  }
  const target = match[2];
  const query = target.indexOf('?');
  return {
    method: match[1],
    target,
    path: query < 0 ? target : target.slice(0, query),
    headers,
  };
}

/** Writes the answer and ends the connection; `onWritten` runs once all of it is handed to the system. */
export function writeResponse(socket, { status, headers = {}, body = '' }, onWritten) {
  const bytes = Buffer.isBuffer(body) ? body : Buffer.from(body, 'utf8');
  let text = `HTTP/1.1 ${status} ${REASONS[status] || 'Status'}\r\n`;
  for (const [name, value] of Object.entries(headers)) text += `${name}: ${value}\r\n`;
  text += `Content-Length: ${bytes.length}\r\nConnection: close\r\n\r\n`;
  socket.end(Buffer.concat([Buffer.from(text, 'utf8'), bytes]), onWritten);
}

// The same answer, but its body goes out one byte every `everyMs` after the head: a host that
// keeps each read of its client alive and takes minutes for an answer of a few lines. It stops
// when the client leaves or after `limitMs`, whichever comes first.
export function dripResponse(socket, { status, headers = {}, body = '' }, everyMs, limitMs) {
  const bytes = Buffer.isBuffer(body) ? body : Buffer.from(body, 'utf8');
  let text = `HTTP/1.1 ${status} ${REASONS[status] || 'Status'}\r\n`;
  for (const [name, value] of Object.entries(headers)) text += `${name}: ${value}\r\n`;
  text += `Content-Length: ${bytes.length}\r\nConnection: close\r\n\r\n`;
  socket.write(text);
  let sent = 0;
  const giveUp = setTimeout(() => socket.destroy(), limitMs);
  const timer = setInterval(() => {
    if (socket.destroyed || sent >= bytes.length) {
      clearInterval(timer);
      clearTimeout(giveUp);
      if (!socket.destroyed) socket.end();
      return;
    }
    socket.write(bytes.subarray(sent, sent + 1));
    sent += 1;
  }, everyMs);
  socket.once('close', () => {
    clearInterval(timer);
    clearTimeout(giveUp);
  });
}

export function jsonResponse(status, value, headers = {}) {
  return { status, headers: { 'Content-Type': 'application/json', ...headers }, body: JSON.stringify(value) };
}
