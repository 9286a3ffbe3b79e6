#pragma once
// Trust in a controller's certificate by its SHA-256 fingerprint alone.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace tessary {

// SHA-256 of the certificate's DER bytes as 64 lower-case hex digits.
std::string certificate_fingerprint(std::string_view der);

// Trimmed of white space, ASCII letters lower-cased; blank or absent gives none. Nothing else
// is changed, so a pin with colons stays as it is and never matches.
std::optional<std::string> normalise_pin(const std::optional<std::string>& pin);

// The crypto library a configuration works with: OpenSSL's default library context with
// its default provider. (A context of one's own per configuration is not an option: OpenSSL
// keeps per-thread state for each context and trips over a freed one at thread exit.)
class CryptoProvider {
public:
    static std::shared_ptr<CryptoProvider> make_default();

    OSSL_LIB_CTX* library_context() const { return nullptr; }  // the default context
};

// Replaces OpenSSL's chain verification (and only that: OpenSSL still checks that the server
// signed the handshake with the key of the certificate it presented).
class PinVerifier {
public:
    PinVerifier(std::optional<std::string> normalised_pin, std::shared_ptr<CryptoProvider> provider);

    const std::optional<std::string>& pin() const { return pin_; }

    // The verdict for the end-entity certificate. Records it in `seen` when accepted and in
    // `mismatch` when rejected.
    bool check_certificate_pin(std::string_view der);

    // The fingerprint of the last accepted certificate.
    std::optional<std::string> seen() const;

    // The fingerprint of the last rejected certificate, emptied by taking it.
    std::optional<std::string> take_mismatch();

    const std::shared_ptr<CryptoProvider>& provider() const { return provider_; }

    std::string describe() const;

    // For SSL_CTX_set_cert_verify_callback; `arg` is the PinVerifier.
    static int openssl_callback(X509_STORE_CTX* store, void* arg);

private:
    const std::optional<std::string> pin_;
    mutable std::mutex seen_mutex_;
    std::optional<std::string> seen_;
    mutable std::mutex mismatch_mutex_;
    std::optional<std::string> mismatch_;
    std::shared_ptr<CryptoProvider> provider_;
};

}  // namespace tessary
