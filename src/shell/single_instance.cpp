// The single-instance guard, keyed by the identifier per user session. It needs no D-Bus: the
// running copy holds a lock file and listens on a Unix socket beside it, both in the user's
// runtime folder; a later start that cannot take the lock hands over through the socket.

#include "shell/gtk_shell.hpp"

#include <glib-unix.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tessary::shell {

namespace {

constexpr std::size_t kMaxHandOver = 64 * 1024;
constexpr auto kReachTimeout = std::chrono::seconds(3);

using SteadyClock = std::chrono::steady_clock;

std::string runtime_path(const std::string& identifier, const char* suffix) {
    char* p = g_build_filename(g_get_user_runtime_dir(), (identifier + suffix).c_str(), nullptr);
    std::string out = p;
    g_free(p);
    return out;
}

bool fill_address(sockaddr_un& addr, const std::string& path) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The hand-over: working directory, then each argument, each ended by a NUL byte.
std::string hand_over_message() {
    std::string msg;
    char* cwd = g_get_current_dir();
    msg += cwd;
    msg += '\0';
    g_free(cwd);
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    auto first = args.find('\0');  // the program itself is no argument
    if (first != std::string::npos) msg += args.substr(first + 1);
    return msg;
}

// A later start: hand over to the running copy, give it a bounded time, then end with 0.
[[noreturn]] void hand_over_and_exit(const std::string& socket_path) {
    const auto deadline = SteadyClock::now() + kReachTimeout;
    sockaddr_un addr;
    if (!fill_address(addr, socket_path)) end_process(0);
    int fd = -1;
    // The running copy may still be starting and not listening yet.
    while (SteadyClock::now() < deadline) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        if (fd >= 0) close(fd);
        fd = -1;
        usleep(50 * 1000);
    }
    if (fd < 0) end_process(0);
    std::string msg = hand_over_message();
    const char* p = msg.data();
    std::size_t left = msg.size();
    while (left > 0) {
        ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
        if (n <= 0) end_process(0);
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    // Wait until the running copy has taken it (it closes the connection).
    while (SteadyClock::now() < deadline) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(std::max<long long>(ms, 1))) <= 0) break;
        char buf[64];
        if (recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
    end_process(0);
}

class SingleInstancePlugin;

struct Incoming {
    SingleInstancePlugin* plugin;
    int fd;
    std::string data;
    guint watch = 0;
    guint timer = 0;
};

class SingleInstancePlugin : public Plugin {
public:
    explicit SingleInstancePlugin(SingleInstanceCallback cb) : callback_(std::move(cb)) {}

    std::string name() const override { return "single-instance"; }

    std::optional<std::string> setup(Application& app, const AppContext& context) override {
        app_ = &app;
        const auto& id = context.package.identifier;
        g_mkdir_with_parents(g_get_user_runtime_dir(), 0700);
        std::string lock_path = runtime_path(id, ".lock");
        std::string socket_path = runtime_path(id, ".sock");
        // CLOEXEC: the web processes must never inherit the lock and outlive us holding it.
        lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_fd_ < 0) return "cannot open " + lock_path + ": " + std::strerror(errno);
        if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) hand_over_and_exit(socket_path);
            return "cannot lock " + lock_path + ": " + std::strerror(errno);
        }
        // We are the running copy: whatever socket is left there belongs to a copy that ended.
        unlink(socket_path.c_str());
        sockaddr_un addr;
        if (!fill_address(addr, socket_path)) return "the runtime folder path is too long";
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        mode_t old = umask(0077);
        int rc = listen_fd_ < 0 ? -1 : bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        umask(old);
        if (rc != 0 || listen(listen_fd_, 16) != 0) {
            return "cannot listen on " + socket_path + ": " + std::strerror(errno);
        }
        g_unix_fd_add(listen_fd_, G_IO_IN, on_accept, this);
        return std::nullopt;
    }

    bool handle(PluginCall&) override { return false; }

private:
    static gboolean on_accept(gint fd, GIOCondition, gpointer data) {
        auto* self = static_cast<SingleInstancePlugin*>(data);
        for (;;) {
            int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) break;
            ucred cred{};
            socklen_t len = sizeof cred;
            // Only the same user's starts may hand over.
            if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
                close(client);
                continue;
            }
            auto* in = new Incoming{self, client, {}};
            in->watch = g_unix_fd_add(client, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_data, in);
            in->timer = g_timeout_add_seconds(2, on_timeout, in);
        }
        return G_SOURCE_CONTINUE;
    }

    static void finish(Incoming* in, bool complete) {
        g_source_remove(in->timer);
        close(in->fd);
        if (complete) {
            auto& data = in->data;
            auto nul = data.find('\0');
            std::string cwd = data.substr(0, nul);
            std::vector<std::string> args;
            if (nul != std::string::npos) {
                std::size_t start = nul + 1;
                while (start < data.size()) {
                    auto end = data.find('\0', start);
                    if (end == std::string::npos) end = data.size();
                    args.push_back(data.substr(start, end - start));
                    start = end + 1;
                }
            }
            if (in->plugin->callback_) in->plugin->callback_(*in->plugin->app_, std::move(args), std::move(cwd));
        }
        delete in;
    }

    static gboolean on_data(gint fd, GIOCondition, gpointer data) {
        auto* in = static_cast<Incoming*>(data);
        char buf[4096];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                in->data.append(buf, static_cast<std::size_t>(n));
                if (in->data.size() > kMaxHandOver) {
                    finish(in, false);
                    return G_SOURCE_REMOVE;
                }
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
            finish(in, n == 0);
            return G_SOURCE_REMOVE;
        }
    }

    static gboolean on_timeout(gpointer data) {
        auto* in = static_cast<Incoming*>(data);
        g_source_remove(in->watch);
        in->timer = 0;
        close(in->fd);
        delete in;
        return G_SOURCE_REMOVE;
    }

    SingleInstanceCallback callback_;
    Application* app_ = nullptr;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(SingleInstanceCallback on_later_start) {
    return std::make_unique<SingleInstancePlugin>(std::move(on_later_start));
}

}  // namespace tessary::shell
