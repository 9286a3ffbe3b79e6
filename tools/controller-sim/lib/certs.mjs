// Self-signed certificates for the HTTPS listeners. Node can read X.509 but not make it, so the
// openssl command-line tool writes a key and certificate into the simulator's own temp folder.
import { execFile } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';

const execFileAsync = promisify(execFile);

const KEY_OPTIONS = {
  ec: ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1'],
  rsa: ['-newkey', 'rsa:2048'],
};

let serial = 0;

// expired: valid only in January 2020, so any client that checks dates refuses it.
export async function makeCertificate(dir, { keyType = 'ec', commonName = 'm7-controller', expired = false } = {}) {
  serial += 1;
  const keyFile = join(dir, `key-${serial}.pem`);
  const certFile = join(dir, `cert-${serial}.pem`);
  const subject = `/CN=${commonName.replace(/[/\\]/g, '\\$&')}`;
  try {
    if (!expired) {
      await openssl(['req', '-x509', ...KEY_OPTIONS[keyType], '-nodes', '-sha256', '-days', '3650',
        '-subj', subject, '-keyout', keyFile, '-out', certFile]);
    } else {
      // "req -x509" cannot date a certificate in the past; a self-signing "ca" run can.
      const csrFile = join(dir, `csr-${serial}.pem`);
      const db = join(dir, `index-${serial}.txt`);
      const config = join(dir, `ca-${serial}.cnf`);
      await writeFile(db, '');
      await writeFile(join(dir, `serial-${serial}`), '01\n');
      await writeFile(config, [
        '[ca]', 'default_ca = expired', '[expired]', `database = ${db}`, `new_certs_dir = ${dir}`,
        `serial = ${join(dir, `serial-${serial}`)}`, 'default_md = sha256', 'policy = any', 'unique_subject = no',
        '[any]', 'commonName = supplied', '',
      ].join('\n'));
      await openssl(['req', '-new', ...KEY_OPTIONS[keyType], '-nodes', '-subj', subject, '-keyout', keyFile, '-out', csrFile]);
      await openssl(['ca', '-batch', '-config', config, '-selfsign', '-keyfile', keyFile, '-in', csrFile, '-out', certFile,
        '-startdate', '20200101000000Z', '-enddate', '20200201000000Z', '-notext']);
    }
  } catch (err) {
    throw new Error(`openssl could not make a certificate: ${(err.stderr || err.message).trim()}`);
  }
  const [key, cert] = await Promise.all([readFile(keyFile), readFile(certFile)]);
  return { key, cert, fingerprint: fingerprintOf(cert), keyType, commonName, expired };
}

function openssl(args) {
  return execFileAsync('openssl', args, { timeout: 30000 });
}

// SHA-256 of the DER form, 64 lower-case hex digits: the form of every pin.
export function fingerprintOf(certPem) {
  return createHash('sha256').update(new X509Certificate(certPem).raw).digest('hex');
}
