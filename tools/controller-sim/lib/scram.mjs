// The controller's side of the challenge login: SCRAM-SHA-256 keys derived from the text of the
// password's SHA-256 hash, and the checks a controller makes on a client proof.
import { createHash, createHmac, pbkdf2, timingSafeEqual } from 'node:crypto';
import { promisify } from 'node:util';

const pbkdf2Async = promisify(pbkdf2);

export function sha256Hex(text) {
  return createHash('sha256').update(text, 'utf8').digest('hex');
}

// The salt travels as hex text; two characters make a byte and an odd last one is dropped.
export function saltBytes(saltHex) {
  const even = saltHex.length - (saltHex.length % 2);
  return Buffer.from(saltHex.slice(0, even), 'hex');
}

function hmac(key, data) {
  return createHmac('sha256', key).update(data).digest();
}

// Keys the controller keeps for one user at one salt and iteration count. The secret is the
// 64 hex characters of the hash as UTF-8 text, not the 32 bytes they spell.
export async function deriveServerKeys(passHash, saltHex, iter) {
  const salted = await pbkdf2Async(Buffer.from(passHash, 'utf8'), saltBytes(saltHex), iter, 32, 'sha256');
  const clientKey = hmac(salted, 'Client Key');
  return {
    storedKey: createHash('sha256').update(clientKey).digest(),
    serverKey: hmac(salted, 'Server Key'),
  };
}

export function authMessage(name, snonce, cnonce) {
  return Buffer.from(`${name},${snonce},${cnonce}`, 'utf8');
}

// The proof is ClientKey XOR ClientSignature; the controller recovers ClientKey and checks that
// it hashes to the StoredKey. Anything but 64 hex digits is a wrong proof.
export function proofIsValid(keys, message, proofHex) {
  if (typeof proofHex !== 'string' || !/^[0-9a-fA-F]{64}$/.test(proofHex)) return false;
  const proof = Buffer.from(proofHex, 'hex');
  const clientSignature = hmac(keys.storedKey, message);
  const clientKey = Buffer.alloc(32);
  for (let i = 0; i < 32; i += 1) clientKey[i] = proof[i] ^ clientSignature[i];
  const candidate = createHash('sha256').update(clientKey).digest();
  return timingSafeEqual(candidate, keys.storedKey);
}

export function serverSignature(keys, message) {
  return hmac(keys.serverKey, message).toString('hex');
}
