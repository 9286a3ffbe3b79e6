// Self-signed certificates for the HTTPS listeners. Node can read X.509 but not make it, so the
// openssl command-line tool writes a key and certificate into the simulator's own temp folder.
import { execFile } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';

const execFileAsync = promisify(execFile);

const KEY_OPTIONS = {
  ec: ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1'],
  rsa: ['-newkey', 'rsa:2048'],
};

let serial = 0;

export async function makeCertificate(dir, { keyType = 'ec', commonName = 'm7-controller' } = {}) {
  serial += 1;
  const keyFile = join(dir, `key-${serial}.pem`);
  const certFile = join(dir, `cert-${serial}.pem`);
  try {
    await execFileAsync('openssl', [
      'req', '-x509', ...KEY_OPTIONS[keyType], '-nodes', '-sha256', '-days', '3650',
      '-subj', `/CN=${commonName}`, '-keyout', keyFile, '-out', certFile,
    ], { timeout: 30000 });
  } catch (err) {
    throw new Error(`openssl could not make a certificate: ${(err.stderr || err.message).trim()}`);
  }
  const [key, cert] = await Promise.all([readFile(keyFile), readFile(certFile)]);
  return { key, cert, fingerprint: fingerprintOf(cert) };
}

// SHA-256 of the DER form, 64 lower-case hex digits: the form of every pin.
export function fingerprintOf(certPem) {
  return createHash('sha256').update(new X509Certificate(certPem).raw).digest('hex');
}
