#pragma once
// The POSIX side of the single-instance guard: where its lock and socket live, the lock, the
// hand-over's bytes, and taking hand-overs without spinning. The shell wires it to its loop.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::instance {

// What a later start hands to the running copy. The tokens let the running copy's window
// come to the front where the desktop prevents focus stealing.
struct HandOver {
    std::string cwd;
    std::vector<std::string> args;
    std::string startup_id;        // DESKTOP_STARTUP_ID (X11 startup notification)
    std::string activation_token;  // XDG_ACTIVATION_TOKEN (Wayland activation)
    bool operator==(const HandOver&) const = default;
};

std::string encode_hand_over(const HandOver& hand_over);
// Nothing for bytes that are no hand-over. Tokens that are not plain printable text are dropped.
std::optional<HandOver> decode_hand_over(std::string_view bytes);
// This process's own hand-over: working directory, arguments and the two tokens.
HandOver this_start_hand_over();

// A file-name part for the graphical session, from the display's name: each display of the
// user gets a guard of its own (":0.0" and ":0" are one display).
std::string session_key(std::string_view display_name);

// The folder for the lock and the socket: the user's runtime folder when it is a private
// folder of this user; else a private folder under `tmp_root` (local to the machine, unlike a
// home folder that may be shared over the network). Nothing, with `error` set, when no safe
// folder can be had.
std::optional<std::string> guard_folder(const char* runtime_dir, uid_t uid, const std::string& tmp_root,
                                        std::string_view identifier, std::string& error);

struct GuardPaths {
    std::string lock;
    std::string socket;
};
GuardPaths guard_paths(const std::string& folder, std::string_view identifier, std::string_view session);

enum class LockOutcome { acquired, held_elsewhere, failed };
struct Lock {
    LockOutcome outcome;
    int fd = -1;  // held while the process runs (acquired only)
    std::string error;
};
Lock take_lock(const std::string& path);

// A listening socket only this user can reach; -1 with `error` set on failure.
int listen_for_hand_overs(const std::string& path, std::string& error);

// Sends `bytes` to the running copy within `deadline` and waits, to the same deadline, until
// it has taken them. False when it could not be reached.
bool send_hand_over(const std::string& path, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

struct Accepted {
    std::vector<int> clients;  // non-blocking, of this user
    // Accepting failed for want of descriptors or memory: the pending connections stay queued,
    // and the caller waits before it tries again instead of being woken at once.
    bool back_off = false;
};
Accepted accept_hand_overs(int listen_fd, uid_t uid);

}  // namespace tessary::instance
