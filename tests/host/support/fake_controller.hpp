#pragma once
// A controller on the loopback interface that speaks real bytes: HTTPS with a test
// certificate (or plain HTTP on port 80). It runs on a thread of its own, stops accepting
// after a minute and bounds every wait, so a test that forgets it cannot hang.

#include "support/test_certs.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessary::test {

enum class FakeBehaviour {
    answer,                 // read one request, (wait `reply_delay`,) write `reply`, close
    close_after_handshake,  // close right after the TLS handshake (after accept, for plain)
    hold,                   // keep the connection open until the client leaves or release_held()
};

struct FakeControllerOptions {
    bool tls = true;
    CertKind cert = CertKind::valid;     // for TLS, unless `identity` is given
    std::optional<TestIdentity> identity;
    // TLS: listens on this address at a port of the system's choice. Plain: port 80 on this
    // address; empty picks a free 127.x.y.z.
    std::string address = "127.0.0.1";
    FakeBehaviour behaviour = FakeBehaviour::answer;
    std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    std::chrono::milliseconds reply_delay{0};
    int max_tls_version = 0;  // e.g. TLS1_2_VERSION; 0 keeps OpenSSL's default
};

class FakeController {
public:
    explicit FakeController(FakeControllerOptions options = {});
    ~FakeController();
    FakeController(const FakeController&) = delete;
    FakeController& operator=(const FakeController&) = delete;

    const std::string& address() const;
    std::uint16_t port() const;
    const TestIdentity& identity() const;

    std::vector<std::string> requests() const;      // each request as received
    std::vector<std::string> server_names() const;  // SNI of each handshake, "" when none sent
    int accepted() const;                           // TCP connections accepted
    int handshakes() const;                         // TLS handshakes completed
    int active() const;                             // connections open now (see max_active)
    // The most connections open at once, counted from accept until the answer is about to
    // be written (or the connection ends), so a client's next connection never overlaps it.
    int max_active() const;

    // Ends every held connection.
    void release_held();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tessary::test
