/*
 * Keeps one running copy per user and display. A start picks a private folder and per-session file
 * names, then tries a non-blocking exclusive lock on the lock file. The caller then either listens
 * on a Unix socket, when it got the lock, or sends its encoded hand-over to that socket and waits
 * for the holder to close the connection. A hand-over is a NUL-separated byte string: a marker,
 * two desktop tokens, the working directory and the arguments. The decoder also takes the older
 * form without the marker. The listener drains pending connections without blocking and keeps only
 * peers of the same user.
 */
#include "lib/single_instance_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace tessary::instance {

namespace {

// Marks the form with tokens; an older copy reads it as a working directory and ignores it.
constexpr std::string_view kMagic = "tessary-hand-over/2";
// Longest token printable accepts; longer tokens are dropped, both when decoding and when reading
// the environment.
constexpr std::size_t kMaxToken = 512;

bool printable(std::string_view token) {
    if (token.size() > kMaxToken) return false;
    for (unsigned char c : token) {
        // Rejects space, control bytes and DEL; bytes above 0x7F pass, so UTF-8 text is kept.
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

// A final NUL adds no empty last part, but adjacent NULs do: "a\0\0b\0" gives {"a", "", "b"}
// (start 0→2→3→5, which ends the loop).
std::vector<std::string> split_nul(std::string_view bytes) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < bytes.size()) {
        auto end = bytes.find('\0', start);
        if (end == std::string_view::npos) end = bytes.size();
        parts.emplace_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool fill_address(sockaddr_un& addr, const std::string& path) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating NUL inside sun_path; size + 1 below copies that
    // NUL.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A folder of this user alone, and no link to one.
bool private_folder(const std::string& path, uid_t uid) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return false;
    // lstat does not follow links, so a link to a folder fails S_ISDIR; mask 077 requires that no
    // group or other permission bit is set.
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

}  // namespace

// Always writes the marker and three NUL-terminated fields, so the decoder sees at least four
// parts: cwd "/w", args {"x"}, no tokens gives marker\0\0\0/w\0x\0, split as {marker, "", "",
// "/w", "x"}.
std::string encode_hand_over(const HandOver& h) {
    std::string out(kMagic);
    out += '\0';
    for (const std::string* part : {&h.startup_id, &h.activation_token, &h.cwd}) {
        out += *part;
        out += '\0';
    }
    for (const auto& arg : h.args) {
        out += arg;
        out += '\0';
    }
    return out;
}

std::optional<HandOver> decode_hand_over(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    HandOver h;
    auto parts = split_nul(bytes);
    if (parts.empty()) return h;  // a lone NUL: the empty working directory
    std::size_t next = 0;
    if (parts[0] == kMagic) {
        // With the marker, fewer than four parts means the working directory is missing.
        if (parts.size() < 4) return std::nullopt;
        // A token that is not printable is left empty instead of rejecting the whole hand-over.
        if (printable(parts[1])) h.startup_id = parts[1];
        if (printable(parts[2])) h.activation_token = parts[2];
        next = 3;
    }
    // The older form: working directory, then the arguments.
    h.cwd = parts[next];
    // parts[next] exists here (non-empty parts, or at least four with the marker), so next + 1
    // never passes the end; the argument list may be empty.
    h.args.assign(parts.begin() + static_cast<std::ptrdiff_t>(next + 1), parts.end());
    return h;
}

HandOver this_start_hand_over() {
    HandOver h;
    char buf[PATH_MAX];
    // If getcwd fails, for example on a path longer than PATH_MAX, cwd stays empty.
    if (::getcwd(buf, sizeof buf)) h.cwd = buf;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    auto first = args.find('\0');  // the program itself is no argument
    // Each cmdline entry ends in a NUL, so the split gives no trailing empty argument; an
    // unreadable file leaves args empty.
    if (first != std::string::npos) h.args = split_nul(std::string_view(args).substr(first + 1));
    if (const char* id = std::getenv("DESKTOP_STARTUP_ID"); id && printable(id)) h.startup_id = id;
    if (const char* token = std::getenv("XDG_ACTIVATION_TOKEN"); token && printable(token)) h.activation_token = token;
    return h;
}

std::string session_key(std::string_view name) {
    std::string display(name);
    // An X display's screen number names no other session.
    if (auto colon = display.rfind(':'); colon != std::string::npos) {
        // Only a dot after the last colon is cut: ":0.0" becomes ":0", and "host.lan:1.2" becomes
        // "host.lan:1".
        if (auto dot = display.find('.', colon); dot != std::string::npos) display.resize(dot);
    }
    if (display.empty()) return "default";
    static const char* hex = "0123456789abcdef";
    std::string key;
    for (unsigned char c : display) {
        // Other bytes become '_' and two hex digits, so ":0" gives "_3a0". Since '_' itself is
        // escaped, two names never share a key.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.') {
            key += static_cast<char>(c);
        } else {
            key += '_';
            key += hex[c >> 4];
            key += hex[c & 15];
        }
    }
    // Keys up to 40 characters are used as they are.
    if (key.size() <= 40) return key;
    // A long name (a socket path) would not fit a socket address: a stable digest instead.
    std::uint64_t h = 1469598103934665603ull;
    // 64-bit FNV-1a over the display name after the screen number is cut.
    for (unsigned char c : display) h = (h ^ c) * 1099511628211ull;
    std::string digest = "h";
    // Sixteen hex digits from the high nibble down, so a digest key is always 17 characters.
    for (int shift = 60; shift >= 0; shift -= 4) digest += hex[(h >> shift) & 15];
    return digest;
}

std::optional<std::string> guard_folder(const char* runtime_dir, uid_t uid, const std::string& tmp_root,
                                        std::string_view identifier, std::string& error) {
    // The runtime folder is used only when it is absolute and private; otherwise the fallback
    // under tmp_root is used.
    if (runtime_dir && runtime_dir[0] == '/' && private_folder(runtime_dir, uid)) return std::string(runtime_dir);
    std::string folder = tmp_root + "/" + std::string(identifier) + "-" + std::to_string(uid);
    // EEXIST is accepted because an earlier run may have made the folder; the private_folder check
    // below decides whether it can be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make " + folder + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // Someone else may have made it first, to read our hand-overs or to keep us from starting.
    if (!private_folder(folder, uid)) {
        error = folder + " is not a private folder of this user";
        return std::nullopt;
    }
    return folder;
}

GuardPaths guard_paths(const std::string& folder, std::string_view identifier, std::string_view session) {
    // For example folder "/run/user/1000", identifier "app" and session "_3a0" give
    // "/run/user/1000/app._3a0.lock" and ".sock".
    std::string base = folder + "/" + std::string(identifier) + "." + std::string(session);
    return {base + ".lock", base + ".sock"};
}

Lock take_lock(const std::string& path) {
    // CLOEXEC: the web processes must never inherit the lock and outlive us holding it.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return {LockOutcome::failed, -1, "cannot open " + path + ": " + std::strerror(errno)};
    // The returned descriptor must stay open: closing it releases the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {LockOutcome::acquired, fd, {}};
    int err = errno;
    ::close(fd);
    // EWOULDBLOCK means another process holds the lock.
    if (err == EWOULDBLOCK) return {LockOutcome::held_elsewhere, -1, {}};
    return {LockOutcome::failed, -1, "cannot lock " + path + ": " + std::strerror(err)};
}

int listen_for_hand_overs(const std::string& path, std::string& error) {
    sockaddr_un addr;
    if (!fill_address(addr, path)) {
        error = "the socket path " + path + " is too long";
        return -1;
    }
    // We hold the lock: whatever socket is left there belongs to a copy that ended.
    ::unlink(path.c_str());
    // Non-blocking, so accept_hand_overs can drain the queue without waiting.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("cannot make a socket: ") + std::strerror(errno);
        return -1;
    }
    // While binding, the socket file is created without group or other permission bits; the old
    // mask is restored right after.
    mode_t old = ::umask(0077);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::listen(fd, 16) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_hand_over(const std::string& path, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    sockaddr_un addr;
    if (!fill_address(addr, path)) return false;
    int fd = -1;
    // The running copy may still be starting and not listening yet.
    while (Clock::now() < deadline) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        if (fd >= 0) ::close(fd);
        fd = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (fd < 0) return false;
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
        ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // Wait until the running copy has taken it: it closes the connection.
    bool taken = false;
    while (Clock::now() < deadline) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd pfd{fd, POLLIN, 0};
        // The timeout is at least 1 ms; a timeout or poll error stops waiting with taken still
        // false.
        if (::poll(&pfd, 1, static_cast<int>(std::max<long long>(ms, 1))) <= 0) break;
        char buf[64];
        // End of stream or an error counts as taken; data that does arrive is discarded and the
        // wait goes on.
        if (::recv(fd, buf, sizeof buf, 0) <= 0) {
            taken = true;
            break;
        }
    }
    ::close(fd);
    return taken;
}

Accepted accept_hand_overs(int listen_fd, uid_t uid) {
    Accepted out;
    for (;;) {
        // Clients are non-blocking and close on exec; the loop ends only through the return below.
        int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Anything but "nothing pending" would wake the loop again at once.
            if (errno != EAGAIN && errno != EWOULDBLOCK) out.back_off = true;
            return out;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        // Only the same user's starts may hand over.
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != uid) {
            ::close(client);
            continue;
        }
        // The caller owns these descriptors and must close them.
        out.clients.push_back(client);
    }
}

}  // namespace tessary::instance
