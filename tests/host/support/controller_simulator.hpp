#pragma once
// Runs the controller simulator (tools/controller-sim, a Node program written apart from the
// host) as a child process for host tests. It listens only on the 127.x.y.z addresses it is
// given, stops by itself after a time limit, and is stopped by the destructor.
//
//   auto sim = ControllerSimulator::start({{"127.200.1.1", "https=0", R"({"identity":{"apiLevel":2}})"}});
//   sim->controllers()[0].fingerprint ...

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tessary::test {

struct SimulatedControllerSetup {
    std::string address;
    std::string listeners;  // extra fields of --controller, e.g. "https=0"; http stays on 80
    std::string scenario;   // JSON text of the scenario file; empty for the defaults
};

struct SimulatedController {
    int id = 0;
    std::string address;
    std::uint16_t http_port = 0;
    std::optional<std::uint16_t> https_port;
    std::string fingerprint;  // empty without HTTPS
};

class ControllerSimulator {
public:
    // Starts the simulator and waits (bounded) until it says it is ready. Throws with the
    // simulator's standard error when it cannot start.
    static std::unique_ptr<ControllerSimulator> start(const std::vector<SimulatedControllerSetup>& setups);

    ~ControllerSimulator();
    ControllerSimulator(const ControllerSimulator&) = delete;
    ControllerSimulator& operator=(const ControllerSimulator&) = delete;

    const std::vector<SimulatedController>& controllers() const { return controllers_; }

    // One request to the control endpoint; the parsed JSON answer, null when none came.
    nlohmann::json control(const std::string& method, const std::string& path,
                           const std::optional<std::string>& body = std::nullopt) const;

    // A fresh certificate for a controller; later connections present it. Its fingerprint.
    std::string renew_certificate(int id) const;

private:
    ControllerSimulator() = default;

    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::string work_dir_;
    std::string control_address_;
    std::uint16_t control_port_ = 0;
    std::vector<SimulatedController> controllers_;
};

// A 127.x.y.z address that belongs to this test process (n = 1, 2, ... for several), so that
// test processes running side by side each bind port 80 on their own addresses.
std::string own_loopback_address(int n);

}  // namespace tessary::test
