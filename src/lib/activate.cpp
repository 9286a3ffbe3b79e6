#include "lib/activate.hpp"

namespace tessary {

void activate_existing_instance(shell::Application& app, std::vector<std::string> /*args*/,
                                std::string /*cwd*/) {
    auto windows = app.webview_windows();
    if (windows.empty()) return;
    auto* window = windows.front().second;
    // Each step runs even when an earlier one failed.
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
}

}  // namespace tessary
