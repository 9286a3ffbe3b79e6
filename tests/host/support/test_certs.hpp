#pragma once
// Certificates made at test time with OpenSSL: a key and a self-signed certificate, in the
// variants the TLS tests need.

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace tessary::test {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct TestIdentity {
    std::shared_ptr<X509> cert;      // what the server presents
    std::shared_ptr<EVP_PKEY> key;   // what the server signs the handshake with
    std::string der;                 // the certificate's DER bytes
    std::string fingerprint;         // SHA-256 of `der`, lower-case hex
    std::string fingerprint_upper;   // the same digits in upper case
    std::string fingerprint_colons;  // upper-case pairs joined by ':', as the UI shows it
};

enum class CertKind {
    valid,           // CN and SAN "controller.test", valid from yesterday for a year
    expired,         // validity ended yesterday
    other_name,      // issued for "other.example"
    foreign_key,     // the certificate's key is not the key the server signs with
};

// A P-256 key and a self-signed certificate of the given kind.
TestIdentity make_test_identity(CertKind kind = CertKind::valid);

// Puts the identity on a server context. For `foreign_key` OpenSSL would refuse the pair, so
// a certificate for the signing key is installed and then overwritten in place with the
// foreign one. False when that did not work.
bool install_identity(SSL_CTX* ctx, const TestIdentity& identity);

// The fingerprint of a certificate's DER bytes, computed independently of the program's code.
std::string sha256_hex(const std::string& bytes);

}  // namespace tessary::test
