#pragma once
// The host-command table and its dispatcher: the one handler the shell hands every page call
// that is not a plug-in operation.

#include "lib/command_args.hpp"
#include "lib/command_call.hpp"
#include "runtime/runtime.hpp"

#include <span>
#include <string>
#include <string_view>

namespace tessary {

// A command's body: reads its arguments and yields its answer as JSON text.
using CommandBody = awaitable<std::string> (*)(ArgReader args);

struct CommandEntry {
    std::string_view name;
    CommandBody body;  // nullptr: answered at once on the calling thread (android_move_to_back)
};

// The fixed table of host commands that are built into this program.
std::span<const CommandEntry> host_commands();

// True when `call` names a host command: it has been answered, or its task will answer it.
// False leaves the call unanswered; the shell then answers "Command <name> not found".
// Never blocks: every command but android_move_to_back runs as a detached task.
bool dispatch_command(CommandCall call);

// The same over any table (tests use their own).
bool dispatch_with(std::span<const CommandEntry> table, CommandCall call);

std::string command_not_found(std::string_view name);

}  // namespace tessary
