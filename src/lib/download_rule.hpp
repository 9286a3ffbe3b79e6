#pragma once
// Whether a download that a page starts asks the user where to save it, or is cancelled without
// a word. A page that downloads in a loop would put the next save dialog up as soon as the user
// answers one and keep the window out of reach; so once the user has cancelled a dialog, only a
// download the user asked for asks, until the next web-interface visit.
//
// "Asked for" is followed press by press. A press of the user's in the controller's frame that
// can follow a link or press a button (the primary button or a touch, Enter or Space) outside a
// text field gives an allowance; the first navigation with WebKit's user-gesture mark that
// follows takes it, and that navigation's download asks, however long the answer takes. An
// allowance no navigation has taken goes at the next press; a taken one at any dialog's answer,
// once its navigation is answered with something that is not a download, or when another
// navigation goes to its address (their answers could not be told apart). Presses on the app's
// own page, in text fields, key releases and presses that went down in a dialog (whose release
// alone reaches the page) give none. No GTK here: the shell feeds the facts, and a table of
// event sequences tests the rule.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// Where a press went down, as the frame it landed in reports it.
struct Press {
    bool in_controller_frame = false;  // in a frame that is not the app's own page
    bool in_text_field = false;        // on or typed into a field that takes text, or editable content
    bool activates = false;            // the primary button or a touch, or Enter or Space
};

class DownloadRule {
public:
    // A key, button or touch went down in a view: whatever it is, the allowance of the press
    // before ends. Known before its frame reports where it landed (press), which it may never do.
    void press_began();

    // The frame a press landed in reports it, in page order, before anything the page does with
    // it; again at the release when the press turned out to put the focus into a text field.
    void press(const Press& where);

    // A navigation is about to go. `user_gesture`: WebKit's mark that the page made it while
    // handling the user's input; `redirect`: the server sent the navigation before on to `address`.
    void navigation(std::string_view address, bool user_gesture, bool redirect);

    // The answer for `address` is in: a download, or something shown or refused.
    void answer(std::string_view address, bool download);

    // A download of `address` begins; true when the user asked for it, which spends the allowance.
    // `chosen_from_menu`: the user's "Download Linked File".
    bool download_started(std::string_view address, bool chosen_from_menu);

    enum class Decision { ask, cancel };
    // The download needs a destination: the dialog, or a cancel without a word.
    Decision destination(bool asked_for) const;

    void dialog_opened();
    void dialog_answered(bool saved);

    // A new web-interface visit: every download asks again.
    void new_visit();

private:
    struct Taken {
        std::vector<std::string> addresses;  // where the navigation went, redirects included
    };
    static constexpr std::size_t kMaxTaken = 8;

    bool asking_every_ = true;
    bool dialog_open_ = false;
    bool allowance_ = false;           // a press's, not yet taken by a navigation
    bool last_navigation_took_ = false;  // the latest navigation took an allowance (for its redirects)
    std::deque<Taken> taken_;          // navigations that took one, whose download has not begun

    // The taken allowance whose navigation went to `address`, or end().
    std::deque<Taken>::iterator find(std::string_view address);
};

}  // namespace tessary
