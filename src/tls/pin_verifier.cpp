/*
 * Decides whether a controller's certificate is trusted by comparing the SHA-256 hex fingerprint
 * of its DER bytes with a normalised pin, in place of OpenSSL's chain check. During the handshake
 * OpenSSL calls openssl_callback, which encodes the leaf certificate and passes it to
 * check_certificate_pin. That records the fingerprint either as seen or as a mismatch, each under
 * its own mutex. The connecting code then reads seen or takes the mismatch to report it.
 */
#include "tls/pin_verifier.hpp"

#include "util/text.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <array>

namespace tessary {

std::string certificate_fingerprint(std::string_view der) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // A failed digest gives an empty string, which check_certificate_pin rejects without recording
    // anything.
    if (EVP_Digest(der.data(), der.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // Each byte becomes two digits, high nibble first: 0x3f gives "3f", so a 32-byte digest
        // yields 64 characters.
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0f]);
    }
    return text;
}

std::optional<std::string> normalise_pin(const std::optional<std::string>& pin) {
    if (!pin) return std::nullopt;
    auto text = ascii_lower(trim_white_space(*pin));
    if (text.empty()) return std::nullopt;
    return text;
}

std::shared_ptr<CryptoProvider> CryptoProvider::make_default() {
    return std::make_shared<CryptoProvider>();
}

PinVerifier::PinVerifier(std::optional<std::string> normalised_pin, std::shared_ptr<CryptoProvider> provider)
    : pin_(std::move(normalised_pin)), provider_(std::move(provider)) {}

bool PinVerifier::check_certificate_pin(std::string_view der) {
    auto fingerprint = certificate_fingerprint(der);
    if (fingerprint.empty()) return false;  // no digest: nothing to compare or report
    // Without a pin, every certificate whose digest can be taken is accepted, and only its
    // fingerprint is kept.
    if (!pin_ || *pin_ == fingerprint) {
        std::lock_guard lock(seen_mutex_);
        seen_ = std::move(fingerprint);
        return true;
    }
    std::lock_guard lock(mismatch_mutex_);
    mismatch_ = std::move(fingerprint);
    return false;
}

std::optional<std::string> PinVerifier::seen() const {
    std::lock_guard lock(seen_mutex_);
    return seen_;
}

std::optional<std::string> PinVerifier::take_mismatch() {
    std::lock_guard lock(mismatch_mutex_);
    // An optional that has been moved from still holds an empty string, so the reset is what makes
    // the next take return nothing.
    auto taken = std::move(mismatch_);
    mismatch_.reset();
    return taken;
}

std::string PinVerifier::describe() const {
    auto field = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("none"); };
    std::optional<std::string> mismatch;
    {
        std::lock_guard lock(mismatch_mutex_);
        mismatch = mismatch_;
    }
    return "PinVerifier { pin: " + field(pin_) + ", seen: " + field(seen()) + ", mismatch: " + field(mismatch) +
           ", provider: " + (provider_ ? "OpenSSL default" : "none") + " }";
}

int PinVerifier::openssl_callback(X509_STORE_CTX* store, void* arg) {
    auto* verifier = static_cast<PinVerifier*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the DER buffer itself, and it is freed below once
    // the check is done.
    const int length = leaf ? i2d_X509(leaf, &der) : -1;
    bool accepted = false;
    if (length > 0) {
        accepted = verifier->check_certificate_pin(
            std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length)));
        OPENSSL_free(der);
    }
    if (accepted) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    // The application error makes the handshake fail, and the caller then looks for the stored
    // mismatch.
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

}  // namespace tessary
