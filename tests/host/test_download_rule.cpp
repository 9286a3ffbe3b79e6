/*
 * Replays scripted sequences of shell events against a DownloadRule and checks, for each download,
 * whether the rule decides to ask. run turns each comma-separated step into calls: a press calls
 * press_began and then press, nav and redirect call navigation, answer calls answer, and download
 * or menu calls download_started and passes its result to destination. When the decision is ask,
 * the script also calls dialog_opened, so a later cancel or save step reaches dialog_answered.
 * Most rows begin with kCancelled, so they test how the rule behaves after the user has once
 * cancelled the page's own download.
 */
#include "lib/download_rule.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tessary {
namespace {

// Splits on any run of white space, so the space left after each comma disappears. A step that is
// only blanks gives an empty vector, which run's ASSERT_FALSE rejects.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Exact whole-word match anywhere in the step, the first word included. For example, "click frame
// field" gives true for "field" and false for "fiel".
bool has(const std::vector<std::string>& w, const char* word) {
    for (const auto& x : w) {
        if (x == word) return true;
    }
    return false;
}

// Runs `steps` (separated by ","), each one event as the shell feeds it:
//   click|right|tap|Enter|Space|a  frame|app  [field]  a press (the view's, then its frame's report)
//   down                                             a press whose frame never reports where
//   nav ADDRESS [gesture]  redirect ADDRESS [gesture]  answer ADDRESS download|page
//   download ADDRESS ask|cancel   menu ADDRESS ask   the decision expected; "ask" opens the dialog
//   cancel | save                                    the user answers the open dialog
//   visit                                            a new web-interface visit
void run(const char* name, const std::string& steps) {
    // Each scenario gets a fresh rule, so no press, dialog or cancel carries over from one row to
    // the next.
    DownloadRule rule;
    std::string step;
    std::istringstream all(steps);
    int index = 0;
    // A trailing comma adds no step, because getline fails once nothing is left to read. Two
    // commas in a row do yield an empty step.
    while (std::getline(all, step, ',')) {
        ++index;
        auto w = words(step);
        // Failures are tagged with the row name, the 1-based step number and the raw step text, so
        // a failing expectation points at one event.
        SCOPED_TRACE(std::string(name) + ", step " + std::to_string(index) + ":" + step);
        // ASSERT returns from run only, so the remaining steps of this row are skipped while later
        // rows still run.
        ASSERT_FALSE(w.empty());
        const std::string& what = w[0];
        if (what == "click" || what == "right" || what == "tap" || what == "Enter" || what == "Space" ||
            what == "a") {
            // A press needs at least its place word, "frame" or "app", after the kind of press.
            ASSERT_GE(w.size(), 2u);
            // press_began always comes before press, mirroring a press going down before its frame
            // reports where it landed. The "down" step stops after this call alone.
            rule.press_began();
            // Only the word "frame" counts as inside the controller's frame; "app" or any other
            // word gives false. A right click and a plain key ("a") do not activate, while click,
            // tap, Enter and Space do.
            rule.press(Press{.in_controller_frame = w[1] == "frame",
                             .in_text_field = has(w, "field"),
                             .activates = what != "right" && what != "a"});
        } else if (what == "down") {
            rule.press_began();
        } else if (what == "nav" || what == "redirect") {
            ASSERT_GE(w.size(), 2u);
            // The gesture flag comes from the word "gesture" anywhere after the address.
            // "redirect" differs from "nav" only in the third argument.
            rule.navigation(w[1], has(w, "gesture"), what == "redirect");
        } else if (what == "answer") {
            ASSERT_EQ(w.size(), 3u);
            // Any third word other than "download", such as "page", passes false.
            rule.answer(w[1], w[2] == "download");
        } else if (what == "download" || what == "menu") {
            ASSERT_EQ(w.size(), 3u);
            // The menu flag marks Download Linked File. Whatever download_started returns is
            // handed unchanged to destination.
            bool asked_for = rule.download_started(w[1], what == "menu");
            auto decision = rule.destination(asked_for);
            // Only ask versus not-ask is compared, so any decision other than ask satisfies an
            // expected "cancel".
            EXPECT_EQ(decision == DownloadRule::Decision::ask, w[2] == "ask");
            // The dialog is opened only when the rule asked, so a following cancel or save step
            // answers exactly that dialog.
            if (decision == DownloadRule::Decision::ask) rule.dialog_opened();
        } else if (what == "cancel" || what == "save") {
            // save passes true and cancel passes false. The script keeps these steps right after
            // an asking download.
            rule.dialog_answered(what == "save");
        } else if (what == "visit") {
            rule.new_visit();
        } else {
            // A mistyped step word fails the row instead of being silently skipped.
            FAIL() << "unknown step";
        }
    }
}

// Every row begins the same way: the page's own first download asks, and the user cancels it.
constexpr const char* kCancelled = "nav /first, answer /first download, download /first ask, cancel, ";

// Each row expects the rule not to ask for a download that only the page's own input, a stale
// press or a reused allowance could have caused. A row ends with ask only where an earlier, real
// press still owns that download.
TEST(DownloadRule, ThePagesOwnInputNeverPassesForTheUsersPress) {
    const struct {
        const char* name;
        std::string steps;
    } cases[] = {
        // A click into the page's text, then on the app's Back: the frame's blur handler downloads.
        {"a press on the app's page", std::string(kCancelled) +
                                          "click frame, click app, nav /f gesture, answer /f download, download /f "
                                          "cancel, click app, nav /g gesture, answer /g download, download /g cancel"},
        // Escape goes down in the dialog; its release alone reaches the page, whose keyup downloads.
        {"a key released after the dialog's answer", std::string(kCancelled) +
                                                         "click frame, nav /f gesture, answer /f download, download /f "
                                                         "ask, cancel, nav /g gesture, answer /g download, download /g "
                                                         "cancel"},
        {"a press made while a slow download was on its way, after a dialog's answer",
         std::string(kCancelled) +
             "click frame, nav /f gesture, click frame, answer /f download, download /f ask, cancel, nav /g gesture, "
             "answer /g download, download /g cancel"},
        {"keys typed into a text field, Space and Enter too",
         std::string(kCancelled) +
             "click frame field, a frame field, a frame field, Space frame field, nav /f gesture, answer /f download, "
             "download /f cancel, Enter frame field, nav /g gesture, answer /g download, download /g cancel"},
        {"a click into a text field", std::string(kCancelled) +
                                          "click frame field, nav /f gesture, answer /f download, download /f cancel"},
        {"a second navigation of one press", std::string(kCancelled) +
                                                 "click frame, nav /a gesture, nav /b gesture, nav /c gesture, answer "
                                                 "/a download, download /a ask, cancel, answer /b download, download "
                                                 "/b cancel, answer /c download, download /c cancel"},
        {"the second download of one press, the first not yet answered",
         std::string(kCancelled) +
             "click frame, nav /a gesture, nav /b gesture, answer /b download, download /b cancel, answer /a "
             "download, download /a ask"},
        // The frame of a slow link is removed, so its navigation ends unanswered; later the page loads it.
        {"the page's own load of an address the user asked for", std::string(kCancelled) +
                                                                     "click frame, nav /slow gesture, nav /slow, "
                                                                     "answer /slow download, download /slow cancel"},
        {"a navigation of the page's own at a press that asks for nothing",
         std::string(kCancelled) + "click frame, a frame field, nav /slow gesture, answer /slow download, download "
                                   "/slow cancel"},
        {"a press whose frame never says where it landed",
         std::string(kCancelled) + "click frame, down, nav /f gesture, answer /f download, download /f cancel"},
        {"a right click", std::string(kCancelled) + "right frame, nav /f gesture, answer /f download, download /f cancel"},
        {"an allowance after its navigation was answered with a page",
         std::string(kCancelled) + "click frame, nav /p gesture, answer /p page, download /p cancel"},
        {"an allowance after a saved dialog", std::string(kCancelled) +
                                                  "click frame, menu /m ask, save, nav /f gesture, answer /f "
                                                  "download, download /f cancel"},
        {"a redirect of the page's own navigation",
         std::string(kCancelled) +
             "click frame, nav /f gesture, a frame field, nav /r gesture, redirect /x gesture, answer /x download, "
             "download /x cancel, answer /f download, download /f ask"},
        {"a looping page's own downloads, whatever the user presses",
         std::string(kCancelled) +
             "nav /l1, download /l1 cancel, a frame, nav /l2, answer /l2 download, download /l2 cancel, click frame, "
             "nav /l3, answer /l3 download, download /l3 cancel, click app, nav /l4 gesture, answer /l4 download, "
             "download /l4 cancel"},
    };
    // Each row runs independently. A fatal failure inside run ends only that row's replay.
    for (const auto& c : cases) run(c.name, c.steps);
}

// Rows where a real user action, a new visit, or a dialog not yet cancelled must make the download
// ask. Every asked dialog is answered before the next one is expected.
TEST(DownloadRule, WhatTheUserAsksForAsks) {
    const struct {
        const char* name;
        std::string steps;
    } cases[] = {
        {"every download before a cancel, one dialog at a time",
         "nav /a, answer /a download, download /a ask, nav /b, download /b cancel, save, nav /c, answer /c download, "
         "download /c ask"},
        {"every download of a new visit", std::string(kCancelled) + "visit, nav /a, download /a ask"},
        {"a click on a link", std::string(kCancelled) + "click frame, nav /f gesture, answer /f download, download /f ask"},
        {"a tap", std::string(kCancelled) + "tap frame, nav /f gesture, answer /f download, download /f ask"},
        {"Enter on a link", std::string(kCancelled) + "Enter frame, nav /f gesture, answer /f download, download /f ask"},
        {"Space on a button", std::string(kCancelled) + "Space frame, nav /f gesture, answer /f download, download /f ask"},
        {"a slow answer, with presses and other downloads meanwhile",
         std::string(kCancelled) +
             "click frame, nav /f gesture, a frame field, click frame, Enter app, nav /l, answer /l download, download "
             "/l cancel, answer /f download, download /f ask"},
        {"a link the server sends on", std::string(kCancelled) +
                                           "click frame, nav /export gesture, redirect /report gesture, redirect "
                                           "/file gesture, answer /file download, download /file ask"},
        {"Download Linked File", std::string(kCancelled) + "menu /f ask, cancel, menu /f ask"},
        {"each press, one after another", std::string(kCancelled) +
                                              "click frame, nav /f gesture, answer /f download, download /f ask, "
                                              "cancel, Enter frame, nav /f gesture, answer /f download, download /f "
                                              "ask"},
        {"the press after one in a text field", std::string(kCancelled) +
                                                    "click frame field, a frame field, click frame, nav /f gesture, "
                                                    "answer /f download, download /f ask"},
    };
    // Same replay as above, with ask expected wherever the script says so.
    for (const auto& c : cases) run(c.name, c.steps);
}

}  // namespace
}  // namespace tessary
