/*
 * Runs the Node controller simulator as a child process and talks to it. start() writes each
 * setup's scenario into a fresh temporary folder, spawns node with the child's standard output and
 * error piped back, and waits for one line of JSON on standard output that names the control
 * endpoint and each controller. control() then makes one HTTP/1.1 request per call to that
 * endpoint, and renew_certificate() builds on it. The destructor stops the child, closes both
 * pipes and deletes the folder, and it also runs when start() throws partway, because the object
 * is already owned by a unique_ptr.
 */
#include "support/controller_simulator.hpp"

#include "commands/http_message.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

// posix_spawnp is handed the test's own environment, so node is found and run with the same
// variables.
extern char** environ;

namespace tessary::test {

namespace {

using Clock = std::chrono::steady_clock;

// Passed to the child as --max-seconds, so the simulator ends even when no destructor stops it.
constexpr int kMaxSeconds = 90;                    // the simulator ends by itself after this
// Upper bound on the wait for the ready line in start().
constexpr auto kReadyWithin = std::chrono::seconds(20);

// Reads what is there within `wait` ms; false at end of stream or on an error.
bool read_available(int fd, std::string& into, int wait_ms) {
    // A timeout (poll returns 0) and an interrupted poll both return true with nothing appended,
    // so callers must check the clock or whether the text grew. Only poll errors, end of stream
    // and read errors return false.
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, wait_ms);
    if (n <= 0) return n == 0 || errno == EINTR;
    char buf[4096];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) return false;
    into.append(buf, static_cast<std::size_t>(got));
    return true;
}

// Whatever the child wrote to a pipe within about a second, for error messages.
std::string drain(int fd) {
    // Stops at whichever comes first: one second, 64 KiB of text, end of stream, or a 100 ms poll
    // that brings no new bytes. A closed descriptor (-1) gives an empty string.
    std::string text;
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (fd >= 0 && Clock::now() < until && text.size() < 65536) {
        const std::size_t before = text.size();
        if (!read_available(fd, text, 100) || text.size() == before) break;
    }
    return text;
}

}  // namespace

std::string own_loopback_address(int n) {
    // The pid picks the middle two octets and n the last. For example, pid 12345 gives 200 + 45 =
    // 245 and (12345 / 50) % 256 = 246, so n = 1 yields 127.245.246.1.
    const auto pid = static_cast<unsigned>(::getpid());
    return "127." + std::to_string(200 + pid % 50) + "." + std::to_string((pid / 50) % 256) + "." +
           std::to_string(n);
}

std::unique_ptr<ControllerSimulator> ControllerSimulator::start(const std::vector<SimulatedControllerSetup>& setups) {
    // The constructor is private, so make_unique cannot reach it and plain new is used.
    std::unique_ptr<ControllerSimulator> sim(new ControllerSimulator());

    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    char dir_template[] = "/tmp/tessary-sim-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) throw std::runtime_error("cannot make a folder for the scenarios");
    sim->work_dir_ = dir_template;

    const std::string script = std::string(TESSARY_SOURCE_DIR) + "/tools/controller-sim/sim.mjs";
    std::vector<std::string> args{"node", script, "--max-seconds", std::to_string(kMaxSeconds)};
    for (std::size_t i = 0; i < setups.size(); ++i) {
        std::string option = "address=" + setups[i].address;
        if (!setups[i].listeners.empty()) option += "," + setups[i].listeners;
        if (!setups[i].scenario.empty()) {
            const std::string file = sim->work_dir_ + "/scenario-" + std::to_string(i) + ".json";
            // The temporary stream is flushed and closed at the end of this statement, before node
            // can read the file.
            std::ofstream(file) << setups[i].scenario;
            option += ",scenario=" + file;
        }
        args.push_back("--controller");
        args.push_back(option);
    }

    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("cannot make pipes");
    // The child's standard output and error go to the pipes' write ends, and the child closes the
    // read ends it inherited.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<char*> argv;
    // argv points into the strings in args, so args must outlive the spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawnp(&sim->pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // The parent has closed its write ends, so reads return end of stream once the child exits.
    sim->stdout_fd_ = out[0];
    sim->stderr_fd_ = err[0];
    if (spawned != 0) {
        // With pid_ at -1 the destructor sends no signal. It still closes the pipes and deletes
        // the folder while the exception unwinds.
        sim->pid_ = -1;
        throw std::runtime_error("cannot start node (is Node.js installed?)");
    }

    std::string line;
    const auto until = Clock::now() + kReadyWithin;
    // Collects standard output until the first newline. Failure to start shows up as a passed
    // deadline or an ended stream, and either one throws with whatever the child wrote to standard
    // error.
    while (line.find('\n') == std::string::npos) {
        if (Clock::now() > until || !read_available(sim->stdout_fd_, line, 200)) {
            throw std::runtime_error("the controller simulator did not get ready: " + drain(sim->stderr_fd_));
        }
    }
    // Only the first line is parsed. Malformed JSON or a missing key throws from parse() or at().
    const auto ready = nlohmann::json::parse(line.substr(0, line.find('\n')));
    sim->control_address_ = ready.at("control").at("address").get<std::string>();
    sim->control_port_ = ready.at("control").at("port").get<std::uint16_t>();
    for (const auto& c : ready.at("controllers")) {
        SimulatedController controller;
        controller.id = c.at("id").get<int>();
        controller.address = c.at("address").get<std::string>();
        controller.http_port = c.at("httpPort").get<std::uint16_t>();
        // A null httpsPort leaves https_port empty, and a fingerprint that is not a string leaves
        // fingerprint empty.
        if (!c.at("httpsPort").is_null()) controller.https_port = c.at("httpsPort").get<std::uint16_t>();
        if (c.at("fingerprint").is_string()) controller.fingerprint = c.at("fingerprint").get<std::string>();
        sim->controllers_.push_back(controller);
    }
    return sim;
}

ControllerSimulator::~ControllerSimulator() {
    // Asks politely with SIGTERM and polls every 20 ms for up to 5 s, then sends SIGKILL and waits
    // blocking, so the child is always reaped here.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        const auto until = Clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    if (stderr_fd_ >= 0) ::close(stderr_fd_);
    if (!work_dir_.empty()) {
        // The error_code overload keeps remove_all from throwing inside the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(work_dir_, ignored);
    }
}

// The control endpoint is Node's HTTP server, which drops a slow answer once the client has
// half-closed; so this client keeps its sending side open and reads until the server closes.
nlohmann::json ControllerSimulator::control(const std::string& method, const std::string& path,
                                            const std::optional<std::string>& body) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return nullptr;
    // Ten-second send and receive timeouts also bound the receive loop below, which otherwise runs
    // until the server closes.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(control_port_);
    ::inet_pton(AF_INET, control_address_.c_str(), &to.sin_addr);
    std::string received;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        const std::string content = body.value_or("");
        // Content-Length is always sent, as 0 when there is no body. Connection: close makes the
        // server end the stream after its answer.
        const std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + control_address_ +
                                    "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(content.size()) + "\r\n\r\n" + content;
        // MSG_NOSIGNAL turns a broken connection into an error instead of SIGPIPE. Reading happens
        // only when the whole request went out in one send.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buf[4096];
            ssize_t got;
            while ((got = ::recv(fd, buf, sizeof buf, 0)) > 0) received.append(buf, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    const ParsedResponse answer = parse_http_response(received);
    // A status of 0 from parse_http_response, as for an empty or unreadable reply, is reported as
    // null.
    if (answer.status == 0) return nullptr;
    // With exceptions off, a body that is not JSON yields a discarded value instead of throwing.
    return nlohmann::json::parse(answer.body, nullptr, false);
}

std::string ControllerSimulator::renew_certificate(int id) const {
    const auto answer = control("POST", "/controllers/" + std::to_string(id) + "/certificate");
    // A null or non-object answer throws with its dump, so the test failure shows what came back.
    if (!answer.is_object() || !answer.contains("fingerprint")) {
        throw std::runtime_error("the simulator made no new certificate: " + answer.dump());
    }
    return answer.at("fingerprint").get<std::string>();
}

}  // namespace tessary::test
