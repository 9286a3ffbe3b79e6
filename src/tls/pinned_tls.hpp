#pragma once
// A TLS connection to a controller whose certificate is trusted by its pin, through the
// controller's gate.

#include "runtime/deadline.hpp"
#include "runtime/runtime.hpp"
#include "tls/controller_gate.hpp"
#include "tls/pin_verifier.hpp"
#include "tls/tls_socket.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessary {

// A client configuration with its verifier. Connections keep it alive while they run.
struct TlsClientConfig {
    std::shared_ptr<PinVerifier> verifier;
    asio::ssl::context context;

    // TLS 1.3 and 1.2, OpenSSL's defaults otherwise, no client certificate, and the
    // verifier in place of chain, name and date checks. Nothing when OpenSSL refuses.
    static std::shared_ptr<TlsClientConfig> make(std::optional<std::string> normalised_pin);

private:
    TlsClientConfig(std::shared_ptr<PinVerifier> v, asio::ssl::context c)
        : verifier(std::move(v)), context(std::move(c)) {}
};

// Pinned configurations by "address:port/pin"; never evicted, the last insertion wins.
class TlsConfigCache {
public:
    std::shared_ptr<TlsClientConfig> find(const std::string& key) const;
    void insert(const std::string& key, std::shared_ptr<TlsClientConfig> config);
    std::size_t size() const;
    bool contains(const std::string& key) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<TlsClientConfig>> entries_;
};

TlsConfigCache& tls_config_cache();

// What goes into the TLS server name: an address literal (sent without SNI) or a DNS name
// without its trailing dot. Nothing for any other text.
struct TlsServerName {
    std::string text;
    bool is_address = false;
};
std::optional<TlsServerName> tls_server_name(std::string_view address);

// A handshaken TLS stream that holds one slot of its controller's gate. Destroying it closes
// the connection and then gives the slot back; nothing else releases the slot.
class PinnedTlsStream {
public:
    using Stream = TlsSocket;

    PinnedTlsStream(ControllerGate::Slot slot, std::shared_ptr<TlsClientConfig> config,
                    std::unique_ptr<Stream> stream, std::string fingerprint);
    PinnedTlsStream(PinnedTlsStream&&) noexcept = default;
    PinnedTlsStream& operator=(PinnedTlsStream&&) noexcept = default;

    // Ready for application data.
    Stream& stream() { return *stream_; }

    // The normalised pin when one was given, else the fingerprint the controller presented.
    const std::string& fingerprint() const { return fingerprint_; }

private:
    // Members go in reverse: the stream closes first, then the configuration it used goes,
    // then the slot is given back.
    ControllerGate::Slot slot_;
    std::shared_ptr<TlsClientConfig> config_;
    std::unique_ptr<Stream> stream_;
    std::string fingerprint_;
};

struct TlsConnectFailure {
    // The fingerprint the controller presented, when the handshake failed on the pin.
    std::optional<std::string> mismatch;
};

// A failure first, so that a default-made result (asio needs one on its exception path) is one.
using PinnedTlsResult = std::variant<TlsConnectFailure, PinnedTlsStream>;

// Opens a TLS connection to address:port. One deadline (now + timeout) covers the wait for a
// gate slot, name resolution, the TCP connect and the handshake. The stream's I/O runs on the
// caller's executor.
awaitable<PinnedTlsResult> connect_pinned_tls(std::string address, std::uint16_t port,
                                              std::optional<std::string> pin, Clock::duration timeout);

}  // namespace tessary
