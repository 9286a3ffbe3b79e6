// Side-by-side figures for the controller link's I/O, all in one run so that the ratios hold
// on a busy machine:
//
// 1. relay: the same body moved up (PUT) and down (GET) over a direct connection to a fake
//    controller, through the loopback proxy, and through `socat -b 8192` when socat is on
//    PATH; plain and TLS. Prints MiB/s, the relay process's CPU seconds and the ratios.
//    The proxy runs in a child process of its own, so its CPU is the relay's alone.
// 2. rate: sequential http_native GETs to a loopback HTTP/1.0 server beside a plain blocking
//    client of this program's own, against the same server in the same run.
//
// A program to run by hand, not a test:  io_bench [MiB per transfer, 512] [runs, 3] [requests, 2000]
#include "commands/http_native.hpp"
#include "commands/proxy.hpp"
#include "runtime/runtime.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace tessary;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t kChunk = 1 << 16;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "io_bench: %s\n", what.c_str());
    std::exit(1);
}

double now_s() { return Seconds(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// User plus system CPU seconds of a running process, from the kernel's accounting.
double process_cpu_s(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double self_cpu_s() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

sockaddr_in address_of(const char* ip, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    return sa;
}

int listen_on(const char* ip, std::uint16_t port, std::uint16_t* bound) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto sa = address_of(ip, port);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
        ::close(fd);
        return -1;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    if (bound) *bound = ntohs(sa.sin_port);
    return fd;
}

int connect_to(const char* ip, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto sa = address_of(ip, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One blocking byte stream, plain or TLS.
struct Link {
    int fd = -1;
    SSL* ssl = nullptr;
    Link() = default;
    Link(const Link&) = delete;
    ~Link() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
    long read(char* buf, std::size_t n) {
        if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
        return ::recv(fd, buf, n, 0);
    }
    bool write(const char* buf, std::size_t n) {
        while (n > 0) {
            long w = ssl ? SSL_write(ssl, buf, static_cast<int>(n)) : ::send(fd, buf, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            buf += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
    // Up to and including the blank line that ends a head; bytes after it are not read.
    std::string read_head() {
        std::string head;
        char c;
        while (head.size() < 65536 && read(&c, 1) == 1) {
            head.push_back(c);
            if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
        }
        return head;
    }
};

// A self-signed P-256 certificate and its SHA-256 pin.
struct Identity {
    std::shared_ptr<SSL_CTX> server;
    std::string pin;
};

Identity make_identity() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench.controller"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    if (!key || X509_sign(cert, key, EVP_sha256()) <= 0) fail("certificate");
    unsigned char md[32];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha256(), md, &len);
    std::string pin;
    for (unsigned i = 0; i < len; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", md[i]);
        pin += hex;
    }
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_use_certificate(ctx.get(), cert);
    SSL_CTX_use_PrivateKey(ctx.get(), key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return {ctx, pin};
}

// The fake controller: "PUT" reads `size` body bytes and answers 200; anything else gets a
// body of `size` bytes. A thread per connection; lives until the program ends.
void serve_bulk(int listener, std::size_t size, std::shared_ptr<SSL_CTX> tls) {
    std::thread([=] {
        for (;;) {
            int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::thread([=] {
                Link link;
                link.fd = c;
                if (tls) {
                    link.ssl = SSL_new(tls.get());
                    SSL_set_fd(link.ssl, c);
                    if (SSL_accept(link.ssl) != 1) return;
                }
                std::vector<char> buf(kChunk, 'b');
                const std::string head = link.read_head();
                if (head.rfind("PUT ", 0) == 0) {
                    for (std::size_t left = size; left > 0;) {
                        long n = link.read(buf.data(), std::min(left, buf.size()));
                        if (n <= 0) return;
                        left -= static_cast<std::size_t>(n);
                    }
                    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
                    link.write(answer.data(), answer.size());
                } else {
                    const std::string answer =
                        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
                    link.write(answer.data(), answer.size());
                    for (std::size_t left = size; left > 0;) {
                        std::size_t n = std::min(left, buf.size());
                        if (!link.write(buf.data(), n)) return;
                        left -= n;
                    }
                }
                // Waits for the client to close first, so no reset cuts what is in flight.
                char tail[256];
                while (link.read(tail, sizeof tail) > 0) {
                }
            }).detach();
        }
    }).detach();
}

// Seconds for one transfer of `size` bytes over a fresh connection to port; upload or download.
double transfer(std::uint16_t port, std::uint16_t host_port, std::size_t size, bool upload, SSL_CTX* client_tls) {
    Link link;
    link.fd = connect_to("127.0.0.1", port);
    if (link.fd < 0) fail("connect to " + std::to_string(port));
    if (client_tls) {
        link.ssl = SSL_new(client_tls);
        SSL_set_fd(link.ssl, link.fd);
        if (SSL_connect(link.ssl) != 1) fail("TLS connect");
    }
    const std::string host = "Host: 127.0.0.1:" + std::to_string(host_port) + "\r\n";
    std::vector<char> buf(kChunk, 'u');
    const double start = now_s();
    if (upload) {
        const std::string head =
            "PUT /upload HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(size) + "\r\n\r\n";
        link.write(head.data(), head.size());
        for (std::size_t left = size; left > 0;) {
            std::size_t n = std::min(left, buf.size());
            if (!link.write(buf.data(), n)) fail("upload cut");
            left -= n;
        }
        if (link.read_head().empty()) fail("no answer to the upload");
    } else {
        const std::string head = "GET /download HTTP/1.1\r\n" + host + "\r\n";
        link.write(head.data(), head.size());
        if (link.read_head().empty()) fail("no answer to the download");
        for (std::size_t got = 0; got < size;) {
            long n = link.read(buf.data(), buf.size());
            if (n <= 0) fail("download cut");
            got += static_cast<std::size_t>(n);
        }
    }
    return now_s() - start;
}

// The proxy side: a child process started before any thread exists, so that its CPU time is
// the relay's alone. It starts a plain and a TLS proxy, sends their ports, and lives until
// its control pipe closes.
struct ProxyChild {
    pid_t pid = -1;
    std::uint16_t plain_port = 0;
    std::uint16_t tls_port = 0;
    int control = -1;
};

template <class T>
T run_on_runtime(awaitable<T> task) {
    std::promise<T> done;
    spawn_task(std::move(task), [&](std::exception_ptr e, T v) {
        if (e) fail("task failed");
        done.set_value(std::move(v));
    });
    return done.get_future().get();
}

ProxyChild start_proxy_child(std::uint16_t plain_upstream, std::uint16_t tls_upstream, const std::string& pin) {
    int ports[2], control[2];
    if (pipe2(ports, O_CLOEXEC) != 0 || pipe2(control, O_CLOEXEC) != 0) fail("pipe");
    const pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        ::close(ports[0]);
        ::close(control[1]);
        ProxySettings settings;
        settings.plain_port = plain_upstream;
        auto plain = run_on_runtime(start_controller_proxy("127.0.0.1", std::nullopt, std::nullopt, {}, settings));
        auto tls = run_on_runtime(start_controller_proxy("127.0.0.1", tls_upstream, pin));
        if (!plain.is_number() || !tls.is_number()) _exit(2);
        std::uint16_t out[2] = {plain.get<std::uint16_t>(), tls.get<std::uint16_t>()};
        if (::write(ports[1], out, sizeof out) != sizeof out) _exit(2);
        char c;
        while (::read(control[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    ::close(ports[1]);
    ::close(control[0]);
    std::uint16_t in[2] = {0, 0};
    if (::read(ports[0], in, sizeof in) != sizeof in) fail("the proxy child did not start its proxies");
    ::close(ports[0]);
    return {pid, in[0], in[1], control[1]};
}

// One socat for one connection: listens on a port of its own, relays one connection to
// `upstream`, then ends; its CPU comes from wait4.
struct Socat {
    pid_t pid = -1;
    std::uint16_t port = 0;
};

bool socat_available() { return std::system("command -v socat >/dev/null 2>&1") == 0; }

Socat start_socat(const std::string& upstream) {
    std::uint16_t port = 0;
    int probe = listen_on("127.0.0.1", 0, &port);
    if (probe < 0) fail("no free port for socat");
    ::close(probe);
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const std::string listen = "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
    std::vector<std::string> args = {"socat", "-d", "-d", "-b", "8192", listen, upstream};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "socat", &actions, nullptr, argv.data(), environ) != 0) fail("cannot start socat");
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    // Ready once it says it listens.
    std::string said;
    char c;
    while (said.find("listening on") == std::string::npos && ::read(err[0], &c, 1) == 1) said.push_back(c);
    if (said.find("listening on") == std::string::npos) fail("socat did not listen: " + said);
    // The rest of its chatter goes nowhere; a thread drains it so socat never blocks on it.
    std::thread([fd = err[0]] {
        char sink[512];
        while (::read(fd, sink, sizeof sink) > 0) {
        }
        ::close(fd);
    }).detach();
    return {pid, port};
}

double finish_socat(const Socat& s) {
    int status = 0;
    rusage ru{};
    if (wait4(s.pid, &status, 0, &ru) != s.pid) fail("socat lost");
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Sample {
    double mib_s = 0;
    double cpu_s = 0;
};

struct Series {
    std::vector<Sample> samples;
    void add(std::size_t size, double secs, double cpu) {
        samples.push_back({static_cast<double>(size) / (1 << 20) / secs, cpu});
    }
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
    double rate() const {
        std::vector<double> v;
        for (auto& s : samples) v.push_back(s.mib_s);
        return median(v);
    }
    double rate_min() const {
        double m = samples.empty() ? 0 : samples[0].mib_s;
        for (auto& s : samples) m = std::min(m, s.mib_s);
        return m;
    }
    double cpu() const {
        std::vector<double> v;
        for (auto& s : samples) v.push_back(s.cpu_s);
        return median(v);
    }
};

void print_row(const char* name, const Series& s, std::size_t size, bool has_cpu) {
    if (s.samples.empty()) return;
    std::printf("  %-14s %8.1f MiB/s (min %8.1f)", name, s.rate(), s.rate_min());
    if (has_cpu) {
        const double gib = static_cast<double>(size) / (1u << 30);
        std::printf("   relay CPU %6.2f s (%5.2f s/GiB)", s.cpu(), s.cpu() / gib);
    }
    std::printf("\n");
}

void relay_bench(std::size_t size, int runs) {
    auto identity = make_identity();
    std::uint16_t plain_upstream = 0, tls_upstream = 0;
    int plain_listener = listen_on("127.0.0.1", 0, &plain_upstream);
    int tls_listener = listen_on("127.0.0.1", 0, &tls_upstream);
    if (plain_listener < 0 || tls_listener < 0) fail("listen");

    // Before any thread of this process exists.
    ProxyChild proxy = start_proxy_child(plain_upstream, tls_upstream, identity.pin);

    serve_bulk(plain_listener, size, nullptr);
    serve_bulk(tls_listener, size, identity.server);
    std::shared_ptr<SSL_CTX> client(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    const bool with_socat = socat_available();

    std::printf("relay: %zu MiB per transfer, %d runs, medians (min) over 127.0.0.1; proxy pid %d%s\n",
                size >> 20, runs, static_cast<int>(proxy.pid), with_socat ? "" : "; socat not found");
    std::fflush(stdout);
    for (bool tls : {false, true}) {
        for (bool upload : {true, false}) {
            Series direct, via_proxy, via_socat;
            const std::uint16_t upstream = tls ? tls_upstream : plain_upstream;
            const std::uint16_t proxy_port = tls ? proxy.tls_port : proxy.plain_port;
            const std::string socat_target =
                tls ? "OPENSSL:127.0.0.1:" + std::to_string(upstream) + ",verify=0"
                    : "TCP4:127.0.0.1:" + std::to_string(upstream);
            for (int r = 0; r < runs; ++r) {
                direct.add(size, transfer(upstream, upstream, size, upload, tls ? client.get() : nullptr), 0);
                const double before = process_cpu_s(proxy.pid);
                const double secs = transfer(proxy_port, proxy_port, size, upload, nullptr);
                // The relay ends just after the client's last byte; give its close a moment.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                via_proxy.add(size, secs, process_cpu_s(proxy.pid) - before);
                if (with_socat) {
                    Socat s = start_socat(socat_target);
                    const double t = transfer(s.port, s.port, size, upload, nullptr);
                    via_socat.add(size, t, finish_socat(s));
                }
            }
            std::printf("%s %s\n", tls ? "TLS" : "plain", upload ? "up (PUT)" : "down (GET)");
            print_row(tls ? "direct TLS" : "direct", direct, size, false);
            print_row("proxy", via_proxy, size, true);
            print_row("socat -b 8192", via_socat, size, true);
            std::printf("  ratio proxy/direct %.2fx", via_proxy.rate() / direct.rate());
            if (with_socat) {
                std::printf("   proxy/socat %.2fx   CPU proxy/socat %.2fx", via_proxy.rate() / via_socat.rate(),
                            via_proxy.cpu() / via_socat.cpu());
            }
            std::printf("\n");
        }
    }
    ::close(proxy.control);
    int status = 0;
    waitpid(proxy.pid, &status, 0);
}

// A loopback HTTP/1.0 server for the rate bench: one connection at a time, as sequential
// clients need; reads the head, answers a small JSON body with its length, closes.
void serve_small(int listener) {
    std::thread([listener] {
        const std::string body = R"({"cName":"Bench","status":"ok"})";
        const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body;
        for (;;) {
            int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                long n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }).detach();
}

// The reference: what a program spends on one such request with plain blocking calls.
bool plain_get(const char* ip, std::uint16_t port, const std::string& request) {
    int fd = connect_to(ip, port);
    if (fd < 0) return false;
    bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<long>(request.size());
    ::shutdown(fd, SHUT_WR);
    std::string got;
    char buf[4096];
    for (long n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return ok && got.rfind("HTTP/1.0 200", 0) == 0;
}

void rate_bench(int requests, int runs) {
    // http_native speaks to port 80; an address of this process's own on 127/8 keeps it apart
    // from anything else on the machine.
    const int pid = static_cast<int>(getpid());
    const std::string ip = "127.81." + std::to_string((pid >> 8) & 255) + "." + std::to_string((pid & 253) + 1);
    int listener = listen_on(ip.c_str(), 80, nullptr);
    if (listener < 0) {
        std::printf("rate: cannot listen on %s:80 (needs the right to bind port 80); skipped\n", ip.c_str());
        return;
    }
    serve_small(listener);
    const std::string request = "GET /dynamic/appinfo HTTP/1.0\r\nHost: " + ip +
                                "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";

    auto args_for = [&] {
        HttpNativeArgs args;
        args.ip = ip;
        args.path = "/dynamic/appinfo";
        args.method = "GET";
        return args;
    };
    // The same calls awaited one after another inside one task: what the hand-over to a worker
    // and back costs shows as the difference to the row above.
    auto in_one_task = [&]() -> awaitable<bool> {
        for (int i = 0; i < requests; ++i) {
            auto call = http_native(args_for());
            auto answer = co_await std::move(call);
            if (!answer.is_object() || answer["status"] != 200) co_return false;
        }
        co_return true;
    };
    struct Row {
        const char* name;
        std::vector<double> rate, cpu;
    };
    Row rows[] = {{"http_native", {}, {}}, {"  in one task", {}, {}}, {"plain client", {}, {}}};
    auto timed = [&](Row& row, auto&& body) {
        const double cpu = self_cpu_s(), start = now_s();
        body();
        row.rate.push_back(requests / (now_s() - start));
        row.cpu.push_back((self_cpu_s() - cpu) / requests * 1e3);
    };
    for (int r = 0; r < runs; ++r) {
        timed(rows[0], [&] {
            for (int i = 0; i < requests; ++i) {
                // One task per call, as the bridge starts every command.
                auto answer = run_on_runtime(http_native(args_for()));
                if (!answer.is_object() || answer["status"] != 200) fail("http_native got no answer");
            }
        });
        timed(rows[1], [&] {
            if (!run_on_runtime(in_one_task())) fail("http_native got no answer");
        });
        timed(rows[2], [&] {
            for (int i = 0; i < requests; ++i) {
                if (!plain_get(ip.c_str(), 80, request)) fail("the plain client got no answer");
            }
        });
    }
    auto med = [](std::vector<double> v) { return Series::median(std::move(v)); };
    auto lo = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    std::printf("rate: %d sequential GETs to %s:80, %d runs, medians (min); CPU of the whole process per request\n",
                requests, ip.c_str(), runs);
    for (const Row& row : rows) {
        std::printf("  %-14s %8.0f req/s (min %8.0f)   %6.3f ms CPU\n", row.name, med(row.rate), lo(row.rate),
                    med(row.cpu));
    }
    std::printf("  ratio http_native/plain %.2fx   in one task/plain %.2fx\n", med(rows[0].rate) / med(rows[2].rate),
                med(rows[1].rate) / med(rows[2].rate));
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const int requests = argc > 3 ? std::atoi(argv[3]) : 2000;
    if (mib > 0) relay_bench(mib << 20, runs);
    if (requests > 0) rate_bench(requests, runs);
    return 0;
}
