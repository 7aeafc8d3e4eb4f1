// File lists on the clipboard: "text/uri-list" and GNOME's
// "x-special/gnome-copied-files" carry local files as file URLs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/clip/snapshot.h"

namespace kivo::nativeboard {

// The local paths of the file URLs in `list`, one per line, in order. A
// line counts only when it is a "file" URL with an empty or "localhost"
// host and an absolute decoded path; other lines (comments, GNOME's "copy"
// line, other hosts) drop out.
std::vector<std::string> ParseFileURLs(std::string_view list);
// "file://" + the path percent-encoded as a URL path.
std::string FileURL(std::string_view path);
// Paths cleaned lexically; empty or relative results skipped. Size and
// directory come from the file system when it can describe the path.
std::vector<clip::File> ClipboardFiles(const std::vector<std::string>& paths);

}  // namespace kivo::nativeboard
