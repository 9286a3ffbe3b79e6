#include "lib/download_rule.hpp"

#include <algorithm>

namespace tessary {

void DownloadRule::press_began() { allowance_ = false; }

void DownloadRule::press(const Press& where) {
    allowance_ = where.in_controller_frame && !where.in_text_field && where.activates;
}

void DownloadRule::navigation(std::string_view address, bool user_gesture, bool redirect) {
    if (redirect && user_gesture && last_navigation_took_ && !taken_.empty()) {
        taken_.back().addresses.emplace_back(address);
        return;
    }
    if (!redirect && user_gesture && allowance_) {
        allowance_ = false;
        if (taken_.size() == kMaxTaken) taken_.pop_front();
        taken_.push_back(Taken{{std::string(address)}});
        last_navigation_took_ = true;
        return;
    }
    last_navigation_took_ = false;
    // Another navigation to where a taken one went: their answers cannot be told apart, and
    // the page's own must not pass for the user's.
    for (auto it = find(address); it != taken_.end(); it = find(address)) taken_.erase(it);
}

void DownloadRule::answer(std::string_view address, bool download) {
    if (download) return;  // the download itself spends it
    for (auto it = find(address); it != taken_.end(); it = find(address)) taken_.erase(it);
}

bool DownloadRule::download_started(std::string_view address, bool chosen_from_menu) {
    if (chosen_from_menu) return true;
    auto it = find(address);
    if (it == taken_.end()) return false;
    taken_.erase(it);
    return true;
}

DownloadRule::Decision DownloadRule::destination(bool asked_for) const {
    // One question at a time: while the user cannot press for another, a download is the page's.
    if (dialog_open_) return Decision::cancel;
    return asking_every_ || asked_for ? Decision::ask : Decision::cancel;
}

void DownloadRule::dialog_opened() { dialog_open_ = true; }

void DownloadRule::dialog_answered(bool saved) {
    dialog_open_ = false;
    if (!saved) asking_every_ = false;
    allowance_ = false;
    last_navigation_took_ = false;
    taken_.clear();
}

void DownloadRule::new_visit() {
    asking_every_ = true;
    allowance_ = false;
    last_navigation_took_ = false;
    taken_.clear();
}

std::deque<DownloadRule::Taken>::iterator DownloadRule::find(std::string_view address) {
    return std::find_if(taken_.begin(), taken_.end(), [&](const Taken& t) {
        return std::find(t.addresses.begin(), t.addresses.end(), address) != t.addresses.end();
    });
}

}  // namespace tessary
