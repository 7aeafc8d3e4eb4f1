// Which history entries show a picture, and how an entry's origin is named.
//
// expectImagePreview answers from what the mirror already holds (the
// entry, and the raw item's parts): it never reads content, so the list
// may ask it for every file row it draws.
//
// Thread-safety: the window's UI thread; isImageFilename is pure.
#pragma once

#include <string>
#include <string_view>

#include "app/desktop/internal/desktopui/live.h"

namespace kivo::desktopui {

struct viewState;

// A file of one part larger than this never expects a picture: it is past
// what the picture reader takes.
inline constexpr int64_t kImageFileLimit = 32ll << 20;

// The last path element's extension is a picture's (a fixed list; case and
// surrounding blanks do not matter).
bool isImageFilename(std::string_view name);
// An image entry, an entry already holding a picture, or a files entry of
// one file of at most kImageFileLimit bytes with a picture's name.
bool expectImagePreview(const viewState& v, const entry& e);
// The plug-in that delivered the entry by name, else the view's name of
// its source (device, origin, "外部来源", "已移除设备").
std::string historySourceName(const viewState& v, const entry& e);
// "同步渠道" for an external entry, else "来源设备" (translated).
std::string historySourceLabel(const viewState& v, const entry& e);

}  // namespace kivo::desktopui
