#pragma once
// The file name offered when a page starts a download. The name comes from whoever served the
// file (a controller's page), so it is made harmless before the user sees it: a pure rule, so a
// table tests it.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessary {

// Offered when nothing of the suggested name is left.
inline constexpr std::string_view kDefaultDownloadName = "download";

// Longest name offered, in bytes (file systems allow 255).
inline constexpr std::size_t kMaxDownloadNameBytes = 200;

// The last path part of `suggested` (after "/" or "\"), as valid UTF-8, without invisible
// characters (controls, format, private use, unassigned, separators of lines and paragraphs,
// default ignorables), with every run of white space as one space, without white space at the
// ends or dots in front (no hidden file, no "."/".."), at most kMaxDownloadNameBytes long with
// a short extension kept; the default name when that leaves nothing.
std::string safe_download_name(std::string_view suggested);

// Longest file name that file systems take, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// The name beside the user's `chosen` one (a file name, no folder) under which a download is
// written until it is complete: hidden and marked as partial, so it is never taken for the
// file, and told apart by `tag` from another download to the same name. The chosen part is
// shortened (on a character) so the whole stays within kMaxFileNameBytes.
std::string partial_download_name(std::string_view chosen, std::string_view tag);

}  // namespace tessary
