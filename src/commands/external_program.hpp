#pragma once
// Runs a helper program (the Wi-Fi name reader, a status reader) the way the interface
// listing needs it: found on the search path, started directly without a shell, standard
// input empty, standard error discarded, and stopped when it runs too long.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

inline constexpr std::chrono::milliseconds kProgramTimeout{5000};
// Output beyond this is read and dropped, so a chatty program cannot fill the memory.
inline constexpr std::size_t kProgramOutputCap = 1 << 20;

// The absolute path of an executable regular file called `name` in one of the absolute
// directories of PATH, then of `extra_dirs`. A name holding "/" is never searched for.
std::optional<std::string> find_program(std::string_view name, const std::vector<std::string>& extra_dirs = {});

// The program's standard output once it has exited, or nothing when it could not be found or
// started, or did not finish within `timeout` (it is then killed). The exit status is not
// looked at.
std::optional<std::string> run_program(const std::string& path, const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout = kProgramTimeout);

}  // namespace tessary
