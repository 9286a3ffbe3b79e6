/*
 * Locates helper programs on absolute PATH entries and runs them with a deadline, returning their
 * standard output. run_program spawns the program directly with posix_spawn, its output on a pipe
 * and stdin and stderr on /dev/null, then reads the pipe with poll until end of output or the
 * deadline, and afterwards polls waitpid for the exit. Past the deadline the program is killed and
 * reaped and the call gives nothing.
 */
#include "commands/external_program.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tessary {

namespace {

using Clock = std::chrono::steady_clock;

bool is_executable_file(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to an executable regular file passes.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Clamps to 0..60000 ms for poll: a deadline 90 s away gives 60000, and the loop simply polls
// again.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

}  // namespace

std::optional<std::string> find_program(std::string_view name, const std::vector<std::string>& extra_dirs) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> dirs;
    const char* path = std::getenv("PATH");
    // With PATH unset this fixed list is searched.
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = rest.find(':');
        // Splitting "/usr/bin::." gives "/usr/bin", "" and "."; the last two are skipped below.
        dirs.emplace_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    dirs.insert(dirs.end(), extra_dirs.begin(), extra_dirs.end());
    for (const auto& dir : dirs) {
        // Relative entries (".", "") would make the working directory choose the program.
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate = dir;
        if (candidate.back() != '/') candidate += '/';
        candidate += name;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> run_program(const std::string& path, const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout) {
    if (!is_executable_file(path)) return std::nullopt;
    const auto deadline = Clock::now() + timeout;

    int pipe_fds[2];
    // O_CLOEXEC keeps both ends out of the child; the dup2 onto descriptor 1 makes a copy without
    // that flag, so the program still gets its output end.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    Fd read_end(pipe_fds[0]);
    Fd write_end(pipe_fds[1]);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Nothing else of ours (sockets, files) reaches the program.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The program starts with no blocked signals and SIGPIPE at its default, whatever this
    // process has set for its own threads.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // Our copy of the write end must be closed, or the reads below would never see end of output
    // after the program exits.
    write_end.reset();
    if (spawned != 0) return std::nullopt;

    std::string output;
    bool timed_out = false;
    char buffer[4096];
    for (;;) {
        if (Clock::now() >= deadline) {
            timed_out = true;
            break;
        }
        pollfd p{read_end.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            timed_out = true;  // cannot watch the pipe: give up on the program
            break;
        }
        // A poll that timed out goes round again so the deadline check at the top decides.
        if (ready == 0) continue;
        const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of output
        // Reading continues past the cap so the program never blocks on a full pipe; with 1048000
        // bytes held, a 4096-byte read appends only the 576 that fit.
        if (output.size() < kProgramOutputCap) {
            output.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), kProgramOutputCap - output.size()));
        }
    }

    // The output is complete; wait for the exit within what is left of the time.
    while (!timed_out) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no child left to wait for, and the output is returned then as
        // well; the exit status is never used.
        if (r == pid || (r < 0 && errno == ECHILD)) return output;
        if (r < 0 && errno != EINTR) break;
        if (Clock::now() >= deadline) {
            timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

}  // namespace tessary
