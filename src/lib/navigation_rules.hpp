#pragma once
// Where the web view may go. The window shows the app's own page in its main frame and
// nothing else there; the app's origin never shows inside a frame, where whoever framed it
// would share its storage and reach the bridge. Pure rules, so a table tests them.

#include <string_view>

namespace tessary {

inline constexpr std::string_view kAppOrigin = "app://localhost";

// True when `uri` belongs to the app's own origin.
bool is_app_origin(std::string_view uri);

// True for any address of the app's scheme, whatever its host.
bool is_app_scheme(std::string_view uri);

// Decided before a request is made, when the frame is not yet known: only the schemes a
// page or a controller's web interface loads in some frame; never local files.
bool may_navigate(std::string_view uri);

// Decided once the answer is in and the frame is known.
bool may_show(std::string_view uri, bool main_frame);

// An address the user clicked that leaves the app goes to the system's browser.
bool opens_in_browser(std::string_view uri);

}  // namespace tessary
