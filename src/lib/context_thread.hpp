#pragma once
// The thread that builds the application context during start-up, and start-up's fixed values.

#include "lib/app_context.hpp"

#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace tessary {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr int kContextFailureExit = 101;

struct ContextThreadFailure {
    bool thread_not_created = false;
    std::string description;  // the system's error when the thread could not be made
};

// Runs `build` on a new thread named after its work, with an 8 MiB stack, and waits for it.
std::variant<AppContext, ContextThreadFailure> build_context_on_thread(
    std::function<AppContext(EmbeddedAssets)> build, EmbeddedAssets assets,
    std::size_t stack_size = kContextThreadStack);

}  // namespace tessary
