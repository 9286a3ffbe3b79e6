// The key schedule of the challenge login (SCRAM-SHA-256 keys, JSON messages of our own) on top
// of Web Crypto. The secret that enters PBKDF2 is the text of the password's SHA-256 hash.

import type { ScramKeys } from "../storage";

const utf8 = new TextEncoder();

type Bytes = Uint8Array<ArrayBuffer>;

export function bytesToHex(bytes: Uint8Array): string {
  let text = "";
  for (const byte of bytes) text += byte.toString(16).padStart(2, "0");
  return text;
}

/** Two hex digits per byte; an odd last digit is dropped, a pair that does not parse gives 0. */
export function hexToBytes(hex: string): Bytes {
  const bytes = new Uint8Array(Math.floor(hex.length / 2));
  for (let i = 0; i < bytes.length; i++) {
    const value = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
    bytes[i] = Number.isNaN(value) ? 0 : value;
  }
  return bytes;
}

async function hmac(key: Bytes, message: Bytes): Promise<Bytes> {
  const cryptoKey = await crypto.subtle.importKey("raw", key, { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
  return new Uint8Array(await crypto.subtle.sign("HMAC", cryptoKey, message));
}

/**
 * PBKDF2-HMAC-SHA-256 over the UTF-8 text of passHash, then the client and server keys.
 * Resolves with null when the platform's cryptography refuses (no Web Crypto, a count it
 * cannot use), so that callers never see an exception.
 */
export async function deriveScramKeys(passHash: string, salt: string, iter: number): Promise<ScramKeys | null> {
  try {
    const password = await crypto.subtle.importKey("raw", utf8.encode(passHash), "PBKDF2", false, ["deriveBits"]);
    const salted = new Uint8Array(
      await crypto.subtle.deriveBits(
        { name: "PBKDF2", hash: "SHA-256", salt: hexToBytes(salt), iterations: iter },
        password,
        256,
      ),
    );
    const clientKey = await hmac(salted, utf8.encode("Client Key"));
    const serverKey = await hmac(salted, utf8.encode("Server Key"));
    return { salt, iter, clientKey: bytesToHex(clientKey), serverKey: bytesToHex(serverKey) };
  } catch {
    return null;
  }
}

/** Client nonce: 16 random bytes as 32 hex digits. */
export function makeClientNonce(): string {
  return bytesToHex(crypto.getRandomValues(new Uint8Array(16)));
}

export function authMessage(name: string, snonce: string, cnonce: string): Bytes {
  return utf8.encode(`${name},${snonce},${cnonce}`);
}

/** ClientKey XOR HMAC(SHA-256(ClientKey), AuthMessage), as hex. */
export async function clientProof(clientKeyHex: string, message: Bytes): Promise<string> {
  const clientKey = hexToBytes(clientKeyHex);
  const storedKey = new Uint8Array(await crypto.subtle.digest("SHA-256", clientKey));
  const signature = await hmac(storedKey, message);
  const proof = new Uint8Array(signature.length);
  for (let i = 0; i < proof.length; i++) proof[i] = (clientKey[i] ?? 0) ^ signature[i];
  return bytesToHex(proof);
}

/** The signature the controller must answer with: HMAC(ServerKey, AuthMessage), as hex. */
export async function serverSignature(serverKeyHex: string, message: Bytes): Promise<string> {
  return bytesToHex(await hmac(hexToBytes(serverKeyHex), message));
}
