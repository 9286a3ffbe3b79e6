/*
 * Answers a page's call at most once, through the shared state of a Responder, and turns JSON
 * values into text the page can parse.
 */
#include "lib/command_call.hpp"

#include <algorithm>

namespace tessary {

bool CallingWindow::is_single_webview_window() const {
    // A window with no web views passes, because all_of is true on an empty range.
    return std::all_of(webview_labels.begin(), webview_labels.end(),
                       [this](const std::string& l) { return l == label; });
}

void Responder::answer(Answer a) const {
    if (!state_) return;
    // exchange returns the old flag, so when two threads answer at once only the first delivers; a
    // default-made Responder has no state and drops every answer.
    if (state_->done.exchange(true)) return;
    if (state_->deliver) state_->deliver(std::move(a));
}

void Responder::resolve(const nlohmann::json& value) const { resolve_json_text(to_json_text(value)); }

void Responder::resolve(const nlohmann::ordered_json& value) const { resolve_json_text(to_json_text(value)); }

std::string to_json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_json_text(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tessary
