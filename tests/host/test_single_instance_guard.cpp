#include "lib/single_instance_guard.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

namespace tessary::instance {
namespace {

using namespace std::chrono_literals;

struct TempDir {
    TempDir() {
        char name[] = "/tmp/tessary-guard-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string path;
};

// Reads a client until the peer has shut its side, as the running copy does.
std::string read_all(int fd) {
    std::string data;
    char buf[512];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 5000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

TEST(SingleInstanceGuard, HandOverCarriesTheTokensAndReadsTheOlderForm) {
    HandOver h{"/home/u", {"--x", "", "a b"}, "launcher-42-host-tessary-0_TIME1234", "wl-token:7f"};
    EXPECT_EQ(decode_hand_over(encode_hand_over(h)), h);
    HandOver bare{"/", {}, "", ""};
    EXPECT_EQ(decode_hand_over(encode_hand_over(bare)), bare);

    // What an older copy sends: working directory, then the arguments.
    EXPECT_EQ(decode_hand_over(std::string("/w\0--a\0b\0", 9)), (HandOver{"/w", {"--a", "b"}, "", ""}));
    EXPECT_EQ(decode_hand_over(""), std::nullopt);

    // A token with control bytes or blanks is dropped; the rest of the hand-over stands.
    HandOver odd{"/", {}, "bad id", std::string("x\ny")};
    EXPECT_EQ(decode_hand_over(encode_hand_over(odd)), (HandOver{"/", {}, "", ""}));
}

TEST(SingleInstanceGuard, ThisStartHandsOverItsTokens) {
    ::setenv("DESKTOP_STARTUP_ID", "id_TIME99", 1);
    ::setenv("XDG_ACTIVATION_TOKEN", "tok", 1);
    auto h = this_start_hand_over();
    ::unsetenv("DESKTOP_STARTUP_ID");
    ::unsetenv("XDG_ACTIVATION_TOKEN");
    EXPECT_EQ(h.startup_id, "id_TIME99");
    EXPECT_EQ(h.activation_token, "tok");
    EXPECT_EQ(h.cwd, std::filesystem::current_path().string());
    EXPECT_EQ(this_start_hand_over().startup_id, "");
}

TEST(SingleInstanceGuard, SessionKeyPerDisplay) {
    const std::pair<const char*, const char*> cases[] = {
        {":0", "_3a0"},           {":0.0", "_3a0"},         {":1", "_3a1"},
        {"wayland-0", "wayland-0"}, {"localhost:10.0", "localhost_3a10"}, {"", "default"},
        {"a/b", "a_2fb"},
    };
    for (const auto& [name, key] : cases) EXPECT_EQ(session_key(name), key) << name;
    // A long name still gives a short, stable part of a file name.
    std::string path = "/run/user/1000/" + std::string(80, 'w');
    EXPECT_EQ(session_key(path), session_key(path));
    EXPECT_LE(session_key(path).size(), 17u);
    EXPECT_NE(session_key(path), session_key(path + "x"));
}

TEST(SingleInstanceGuard, OneLockPerSessionOfTheUser) {
    TempDir dir;
    auto first = take_lock(guard_paths(dir.path, "com.app.tessary", session_key(":0")).lock);
    ASSERT_EQ(first.outcome, LockOutcome::acquired);
    EXPECT_EQ(take_lock(guard_paths(dir.path, "com.app.tessary", session_key(":0.0")).lock).outcome,
              LockOutcome::held_elsewhere);
    // A second graphical session of the same user gets its own copy.
    auto other = take_lock(guard_paths(dir.path, "com.app.tessary", session_key(":1")).lock);
    EXPECT_EQ(other.outcome, LockOutcome::acquired);
    ::close(first.fd);
    ::close(other.fd);
    auto again = take_lock(guard_paths(dir.path, "com.app.tessary", session_key(":0")).lock);
    EXPECT_EQ(again.outcome, LockOutcome::acquired);
    ::close(again.fd);
}

TEST(SingleInstanceGuard, FolderIsAPrivateLocalOne) {
    TempDir dir;
    const uid_t me = ::getuid();
    std::string error;
    std::string runtime = dir.path + "/run";
    ::mkdir(runtime.c_str(), 0700);
    EXPECT_EQ(guard_folder(runtime.c_str(), me, dir.path, "id", error), runtime);

    // No runtime folder, a relative one, or one others can enter: a private folder under tmp.
    std::string shared = dir.path + "/shared";
    ::mkdir(shared.c_str(), 0755);
    ::chmod(shared.c_str(), 0755);
    const std::string fallback = dir.path + "/id-" + std::to_string(me);
    for (const char* given : {static_cast<const char*>(nullptr), "", "run", shared.c_str()}) {
        EXPECT_EQ(guard_folder(given, me, dir.path, "id", error), fallback) << (given ? given : "(unset)");
        struct stat st{};
        ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }

    // A fallback someone else prepared (here: a link, or a folder others can enter) is refused.
    TempDir other;
    const std::string planted = other.path + "/id-" + std::to_string(me);
    ::symlink(runtime.c_str(), planted.c_str());
    EXPECT_EQ(guard_folder(nullptr, me, other.path, "id", error), std::nullopt);
    EXPECT_NE(error, "");
    ::unlink(planted.c_str());
    ::mkdir(planted.c_str(), 0777);
    ::chmod(planted.c_str(), 0777);
    EXPECT_EQ(guard_folder(nullptr, me, other.path, "id", error), std::nullopt);
}

TEST(SingleInstanceGuard, LaterStartHandsOverThroughTheSocket) {
    TempDir dir;
    auto paths = guard_paths(dir.path, "id", "k");
    std::string error;
    int listen_fd = listen_for_hand_overs(paths.socket, error);
    ASSERT_GE(listen_fd, 0) << error;
    HandOver h{"/w", {"a"}, "s_TIME5", "t"};
    auto sent = std::async(std::launch::async, [&] {
        return send_hand_over(paths.socket, encode_hand_over(h), std::chrono::steady_clock::now() + 5s);
    });
    Accepted accepted;
    for (int i = 0; i < 500 && accepted.clients.empty(); ++i) {
        pollfd pfd{listen_fd, POLLIN, 0};
        ::poll(&pfd, 1, 10);
        accepted = accept_hand_overs(listen_fd, ::getuid());
    }
    ASSERT_EQ(accepted.clients.size(), 1u);
    EXPECT_FALSE(accepted.back_off);
    EXPECT_EQ(decode_hand_over(read_all(accepted.clients[0])), h);
    ::close(accepted.clients[0]);
    EXPECT_TRUE(sent.get());
    // No running copy to take it: the later start gives up at its deadline.
    ::close(listen_fd);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(send_hand_over(paths.socket, "x", start + 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not without end
}

TEST(SingleInstanceGuard, AcceptOutOfDescriptorsBacksOffAndLosesNothing) {
    TempDir dir;
    auto paths = guard_paths(dir.path, "id", "k");
    std::string error;
    int listen_fd = listen_for_hand_overs(paths.socket, error);
    ASSERT_GE(listen_fd, 0) << error;
    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, paths.socket.c_str(), paths.socket.size() + 1);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // The lowest free descriptor becomes the limit, so the next accept fails with EMFILE.
    int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto starved = accept_hand_overs(listen_fd, ::getuid());
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(starved.back_off);
    EXPECT_TRUE(starved.clients.empty());

    // Descriptors back: the queued start is still there.
    auto later = accept_hand_overs(listen_fd, ::getuid());
    EXPECT_FALSE(later.back_off);
    ASSERT_EQ(later.clients.size(), 1u);
    for (int fd : later.clients) ::close(fd);
    // Nothing pending is no failure.
    EXPECT_FALSE(accept_hand_overs(listen_fd, ::getuid()).back_off);
    ::close(client);
    ::close(listen_fd);
}

}  // namespace
}  // namespace tessary::instance
