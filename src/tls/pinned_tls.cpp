/*
 * Opens a TLS connection to a controller that is trusted by certificate pin. connect_pinned_tls
 * normalises the pin and reuses a cached configuration when pinned, or builds a fresh one when
 * unpinned. It then checks that the address can serve as a server name and runs open_through_gate
 * under one deadline: take a gate slot, connect TCP, set SNI, handshake. A success carries the
 * slot, configuration and stream together, so the slot stays taken while the stream lives; a
 * failure may carry the rejected fingerprint.
 */
#include "tls/pinned_tls.hpp"

#include "runtime/connect.hpp"

#include <openssl/ssl.h>

namespace tessary {

namespace {

using tcp = asio::ip::tcp;

bool is_letter_digit_or_underscore(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Host-name rules: labels of 1 to 63 letters, digits, '_' and inner '-', at most 253
// characters, and a last label that is not all digits (that would be a bad address).
bool is_dns_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    bool last_all_digits = false;
    // The loop runs while start <= size, so a trailing dot yields an empty last label and fails.
    // For "a.b" it visits "a" and then "b", and ends with start = 4.
    while (start <= name.size()) {
        auto end = name.find('.', start);
        if (end == std::string_view::npos) end = name.size();
        auto label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        last_all_digits = true;
        for (char c : label) {
            if (!is_letter_digit_or_underscore(c) && c != '-') return false;
            if (c < '0' || c > '9') last_all_digits = false;
        }
        start = end + 1;
    }
    return !last_all_digits;
}

// Steps that the one deadline covers. Nothing means a failure before the deadline.
awaitable<std::optional<PinnedTlsStream>> open_through_gate(std::shared_ptr<ControllerGate> gate,
                                                            std::shared_ptr<TlsClientConfig> config,
                                                            std::string address, std::uint16_t port,
                                                            TlsServerName name, Clock::time_point deadline) {
    // The slot is the first step, so waiting for it counts against the deadline. On a failure
    // below, the slot is dropped with this frame; on success it moves into the stream.
    auto slot = co_await gate->acquire();

    auto connect = connect_tcp(std::move(address), port, deadline);
    std::optional<tcp::socket> socket = co_await std::move(connect);
    if (!socket) co_return std::nullopt;

    boost::system::error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);

    auto stream = TlsSocket::make(std::move(*socket), config->context.native_handle());
    if (!stream) co_return std::nullopt;
    // No SNI for an address literal, as TLS prescribes.
    if (!name.is_address && SSL_set_tlsext_host_name(stream->native_handle(), name.text.c_str()) != 1) {
        co_return std::nullopt;
    }
    // handshake returns an error code, so a true value means failure. A rejection by the pin ends
    // here and leaves its fingerprint in the verifier.
    if (co_await stream->handshake()) co_return std::nullopt;

    const auto& pin = config->verifier->pin();
    // With a pin, the reported fingerprint is the pin itself, which equals what the callback
    // accepted. Without one, it is what the verifier saw in this handshake.
    std::string fingerprint = pin ? *pin : config->verifier->seen().value_or(std::string());
    co_return PinnedTlsStream(std::move(slot), config, std::move(stream), std::move(fingerprint));
}

Clock::time_point deadline_after(Clock::duration timeout) {
    const auto now = Clock::now();
    // Saturates at the clock's maximum instead of overflowing.
    if (timeout > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + timeout;
}

}  // namespace

std::shared_ptr<TlsClientConfig> TlsClientConfig::make(std::optional<std::string> normalised_pin) {
    auto provider = CryptoProvider::make_default();
    if (!provider) return nullptr;
    SSL_CTX* handle = SSL_CTX_new_ex(provider->library_context(), nullptr, TLS_client_method());
    if (!handle) return nullptr;
    // Any early return after this point frees the SSL_CTX through the context's destructor.
    asio::ssl::context context(handle);  // owns the handle from here on
    if (SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(handle, TLS1_3_VERSION) != 1) {
        return nullptr;
    }
    auto verifier = std::make_shared<PinVerifier>(std::move(normalised_pin), std::move(provider));
    // Peer verification stays on, so a rejection by the callback aborts the handshake; the
    // callback takes the place of the whole chain check.
    SSL_CTX_set_verify(handle, SSL_VERIFY_PEER, nullptr);
    // The callback gets a raw pointer to the verifier; the configuration's shared_ptr keeps the
    // verifier alive alongside the context that calls it.
    SSL_CTX_set_cert_verify_callback(handle, &PinVerifier::openssl_callback, verifier.get());
    return std::shared_ptr<TlsClientConfig>(new TlsClientConfig(std::move(verifier), std::move(context)));
}

std::shared_ptr<TlsClientConfig> TlsConfigCache::find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
}

void TlsConfigCache::insert(const std::string& key, std::shared_ptr<TlsClientConfig> config) {
    std::lock_guard lock(mutex_);
    entries_[key] = std::move(config);
}

std::size_t TlsConfigCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

bool TlsConfigCache::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return entries_.count(key) != 0;
}

TlsConfigCache& tls_config_cache() {
    static TlsConfigCache cache;
    return cache;
}

std::optional<TlsServerName> tls_server_name(std::string_view address) {
    std::string text(address);
    // An embedded NUL would cut the name short once it is passed to SNI as a C string, so it is
    // refused.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    if (parse_ip_literal(text)) return TlsServerName{text, true};
    // One trailing dot is dropped, so "ctl.example." becomes "ctl.example". A second dot would
    // leave an empty label, which is_dns_name refuses.
    if (!text.empty() && text.back() == '.') text.pop_back();
    if (!is_dns_name(text)) return std::nullopt;
    return TlsServerName{text, false};
}

PinnedTlsStream::PinnedTlsStream(ControllerGate::Slot slot, std::shared_ptr<TlsClientConfig> config,
                                 std::unique_ptr<Stream> stream, std::string fingerprint)
    : slot_(std::move(slot)), config_(std::move(config)), stream_(std::move(stream)), fingerprint_(std::move(fingerprint)) {}

awaitable<PinnedTlsResult> connect_pinned_tls(std::string address, std::uint16_t port, std::optional<std::string> pin,
                                              Clock::duration timeout) {
    auto normalised = normalise_pin(pin);
    // The key holds the normalised pin, so " AB " and "ab" share one entry. An unpinned call
    // builds the key but never uses it.
    const std::string key = address + ":" + std::to_string(port) + "/" + normalised.value_or(std::string());

    std::shared_ptr<TlsClientConfig> config;
    if (normalised) {
        config = tls_config_cache().find(key);
        if (!config) {
            // Built outside the cache's lock; a parallel miss may insert too, the last one stays.
            config = TlsClientConfig::make(normalised);
            if (!config) co_return TlsConnectFailure{};
            tls_config_cache().insert(key, config);
        }
    } else {
        // Unpinned: a verifier of its own, so `seen` is this handshake's certificate.
        config = TlsClientConfig::make(std::nullopt);
        if (!config) co_return TlsConnectFailure{};
    }

    auto name = tls_server_name(address);
    if (!name) co_return TlsConnectFailure{};

    auto gate = controller_gates().find_or_create(address);
    const auto deadline = deadline_after(timeout);
    // A timeout of zero or less fails before anything starts, even before a slot is taken.
    if (timeout <= Clock::duration::zero()) co_return TlsConnectFailure{};

    auto open = open_through_gate(gate, config, address, port, std::move(*name), deadline);
    auto outcome = co_await until_deadline(std::move(open), deadline);
    if (!outcome) co_return TlsConnectFailure{};  // the deadline came first; a stored mismatch stays
    if (*outcome) co_return std::move(**outcome);
    // The open ended without a stream. take_mismatch returns a fingerprint only if the verifier
    // rejected one, and a cached verifier is shared by every attempt with the same key.
    co_return TlsConnectFailure{config->verifier->take_mismatch()};
}

}  // namespace tessary
