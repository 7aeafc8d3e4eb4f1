// Which history entries show a picture, and how an entry's origin is named.
//
// expectImagePreview answers from what the mirror already holds (the
// entry, and the raw item's parts): it never reads content, so the list
// may ask it for every file row it draws.
//
// Thread-safety: the window's UI thread; isImageFilename is pure and
// appIcon may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/ui/bitmap.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

struct frameContext;
struct viewState;

// A file of one part larger than this never expects a picture: it is past
// what the picture reader takes.
inline constexpr int64_t kImageFileLimit = 32ll << 20;

// The last path element's extension is a picture's: a fixed list, or one
// the system's MIME table ("/etc/mime.types") gives an "image/" type; case
// and surrounding blanks do not matter.
bool isImageFilename(std::string_view name);
// The extensions (lower case, with their dot) that a MIME table in the
// mime.types form gives an "image/" type.
std::set<std::string, std::less<>> imageExtensionsOf(std::string_view table);
// An image entry, an entry already holding a picture, or a files entry of
// one file of at most kImageFileLimit bytes with a picture's name.
bool expectImagePreview(const liveState* live, const entry& e);
// The plug-in that delivered the entry by name, else the view's name of
// its source (device, origin, "外部来源", "已移除设备").
std::string historySourceName(const viewState& v, const entry& e);
// "同步渠道" for an external entry, else "来源设备" (translated).
std::string historySourceLabel(const frameContext& v, const entry& e);

// The image stage of the detail pane (height 220) and the grid drawer
// (210), keyed "img-stage": a shimmer while no picture is there, the
// picture fitted whole; a picture arriving after its entry was selected
// fades in over 150 ms, a scaled-down one is veiled (blurred) until the
// full-size one replaces it, and the "正在加载原图…" badge shows once the
// detail load has run for 120 ms.
void renderDetailImagePreview(ui::Ui& ui, const desktopkit::Kit& kit, const frameContext& v, const liveState* live,
                              float height, const entry& e);
// The chip of the application the copy came from ("source-application"
// is the caller's key): nothing without an application name.
void sourceApplication(ui::Ui& ui, const desktopkit::Kit& kit, const frameContext& v, const entry& e);

// The program's own picture (the one its windows carry as their icon),
// decoded on the first call from any thread and kept for the process.
std::shared_ptr<ui::Bitmap> appIcon();

}  // namespace kivo::desktopui
