#pragma once
// The GTK + WebKitGTK backend's entry points: the builder, the three plug-ins, the end of the
// process and the program's start-up over them. Only the executable defines these; the
// interfaces they hand out are in lib/webview_shell.hpp.

#include "lib/webview_shell.hpp"

#include <memory>

namespace tessary::shell {

std::unique_ptr<Plugin> single_instance_plugin(SingleInstanceCallback on_later_start);
std::unique_ptr<Plugin> http_plugin();
std::unique_ptr<Plugin> shell_plugin();

std::unique_ptr<Builder> make_builder();

// Ends the process at once with `code`, after flushing standard output and error.
[[noreturn]] void end_process(int code);

}  // namespace tessary::shell

namespace tessary {

// Configures the shell, builds the application context on its own thread and gives the main
// thread to the event loop. Never returns: the process ends inside, with 0 when the last window
// has closed.
[[noreturn]] void run();

}  // namespace tessary
