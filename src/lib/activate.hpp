#pragma once
// What the running copy does when a later start hands over to it.

#include "lib/webview_shell.hpp"

#include <string>
#include <vector>

namespace tessary {

// A later start handed over: bring the main window back (restore, show, focus). The later
// start's arguments and working directory are not used; failures are ignored.
void activate_existing_instance(shell::Application& app, std::vector<std::string> args, std::string cwd);

}  // namespace tessary
