/*
 * Makes P-256 keys and self-signed X.509 certificates at test time and packs each into a
 * TestIdentity with its DER bytes and three spellings of its SHA-256 fingerprint.
 * make_test_identity chooses the name and validity window for each CertKind; for foreign_key it
 * pairs the certificate with a second, unrelated key. install_identity puts an identity on an
 * SSL_CTX. A matching pair goes in directly. Otherwise a certificate for the signing key is
 * installed, and the identity's DER is then decoded into the very object the context holds.
 */
#include "support/test_certs.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <array>
#include <cctype>
#include <stdexcept>

namespace tessary::test {

namespace {

PkeyPtr make_key() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("EVP_EC_gen failed");
    return key;
}

void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as both issuer and subject because it signs itself, so the
    // extension is built against its own names.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("X509V3_EXT_conf_nid failed");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Self-signed by `key`, for `name`, valid between the two offsets (seconds from now).
X509Ptr make_cert(EVP_PKEY* key, const std::string& name, long not_before, long not_after, long serial) {
    X509Ptr cert(X509_new());
    // The version field counts from zero, so 2 makes an X.509 v3 certificate, which the SAN
    // extension requires.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Offsets are seconds from now: -day puts the start one day in the past.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), subject);
    add_extension(cert.get(), NID_subject_alt_name, ("DNS:" + name).c_str());
    // Signing comes last so that the signature covers the subject, the issuer and the SAN added
    // above.
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) throw std::runtime_error("X509_sign failed");
    return cert;
}

std::string der_of(X509* cert) {
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    if (n <= 0) throw std::runtime_error("i2d_X509 failed");
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return out;
}

}  // namespace

std::string sha256_hex(const std::string& bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &n, EVP_sha256(), nullptr);
    std::string hex;
    static const char* digits = "0123456789abcdef";
    for (unsigned int i = 0; i < n; ++i) {
        // High nibble first, then low: a byte 0xA7 becomes "a7", so 32 digest bytes give 64
        // characters.
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 15]);
    }
    return hex;
}

TestIdentity make_test_identity(CertKind kind) {
    // A counter shared by every call, so each certificate in one test program gets a distinct
    // serial: 1001, 1002, and so on.
    static long serial = 1000;
    constexpr long day = 24 * 3600;
    auto key = make_key();
    X509Ptr cert;
    switch (kind) {
        case CertKind::valid:
        case CertKind::foreign_key:
            // foreign_key gets the same certificate as valid; only the key stored below differs.
            cert = make_cert(key.get(), "controller.test", -day, 365 * day, ++serial);
            break;
        case CertKind::expired:
            // Valid from 30 days ago until one day ago, so it has already expired.
            cert = make_cert(key.get(), "controller.test", -30 * day, -day, ++serial);
            break;
        case CertKind::other_name:
            cert = make_cert(key.get(), "other.example", -day, 365 * day, ++serial);
            break;
    }
    TestIdentity id;
    id.der = der_of(cert.get());
    id.fingerprint = sha256_hex(id.der);
    for (std::size_t i = 0; i < id.fingerprint.size(); ++i) {
        char up = static_cast<char>(std::toupper(static_cast<unsigned char>(id.fingerprint[i])));
        id.fingerprint_upper.push_back(up);
        // A colon goes before every pair except the first: 64 digits make 32 pairs joined by 31
        // colons, as in "A7:3F:…".
        if (i > 0 && i % 2 == 0) id.fingerprint_colons.push_back(':');
        id.fingerprint_colons.push_back(up);
    }
    id.cert = std::shared_ptr<X509>(cert.release(), X509Free());
    // For foreign_key a fresh key is stored, so the certificate's public key no longer matches it.
    // The certificate's own key is freed when `key` leaves scope.
    id.key = kind == CertKind::foreign_key ? std::shared_ptr<EVP_PKEY>(make_key().release(), PkeyFree())
                                           : std::shared_ptr<EVP_PKEY>(key.release(), PkeyFree());
    return id;
}

bool install_identity(SSL_CTX* ctx, const TestIdentity& identity) {
    if (X509_check_private_key(identity.cert.get(), identity.key.get()) == 1) {
        return SSL_CTX_use_certificate(ctx, identity.cert.get()) == 1 &&
               SSL_CTX_use_PrivateKey(ctx, identity.key.get()) == 1;
    }
    // Clears the entry left by the failed check so that later OpenSSL calls do not report it.
    ERR_clear_error();
    // The context keeps the very X509 object it is given, so decoding the foreign certificate
    // into that object afterwards changes what the server presents but not what it signs with.
    auto stand_in = make_cert(identity.key.get(), "controller.test", -3600, 3600, 1);
    // One hour either side of now, for the signing key, so that OpenSSL accepts the certificate
    // and key as a pair.
    if (SSL_CTX_use_certificate(ctx, stand_in.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, identity.key.get()) != 1) {
        return false;
    }
    X509* installed = SSL_CTX_get0_certificate(ctx);
    const auto* p = reinterpret_cast<const unsigned char*>(identity.der.data());
    // Passing &installed makes d2i_X509 decode into that existing object and return it, so success
    // means the same pointer comes back.
    if (!installed || d2i_X509(&installed, &p, static_cast<long>(identity.der.size())) != installed) return false;
    // Encoding the object again proves that it now holds exactly the foreign certificate.
    return der_of(installed) == identity.der;
}

}  // namespace tessary::test
