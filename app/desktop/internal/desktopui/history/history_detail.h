// The detail pane of the history workspace in list layout: the selected
// entry's header line (kind, where and when it came from, source
// application), its framed content, and the fact cards beneath.
//
// The pane keeps no data of its own: it reads the view and the mirror each
// frame and writes only `quickLook` (the Quick Look button).
//
// Thread-safety: the window's UI thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

struct historyView;

// A files entry lists at most this many of its lines.
inline constexpr size_t kDetailFileRows = 200;

// The icon of the sync plug-in that delivered the entry (16 px, keyed
// "source-icon"), beside the source's name in the pane's header and the
// drawer's bar; nothing when the plug-in has none.
void sourcePluginIcon(ui::Ui& ui, const historyView& v, const entry& e);

// The PreviewFrame style of the entry: code 1, files and folders 3, others
// 0; the image stage (2) when a picture is expected and is there or loading.
int detailFrameStyle(const historyView& v, const entry& e);
// While the detail loads, a text or code entry without an HTML part shows
// its list preview instead of a skeleton.
bool detailLoadPlaceholder(const historyView& v, const entry& e);
// The value of the "spec" fact card: the entry's size, else the character
// count of its text.
std::string detailSpecValue(const historyView& v, const entry& e);

// What differs between the pane's body and the grid drawer's.
struct detailBodyVariant {
  float textInset = 24;  // body text and streaming tail
  float imageStageHeight = 220;
  float errorPadY = 20, errorPadX = 24;
  float skeletonPadY = 20, skeletonPadX = 24;
  // False on a layer that is sliding out: no Quick Look button, and the
  // preview cards' buttons take no input.
  bool current = true;
  bool drawer = false;  // the grid drawer's preview card colours
  std::optional<ui::Color> factBackground;  // none: the kit's subtle card surface
  bool imageFacts = true;                    // the picture's dimensions and size
  // The keys of the tags and delivery sections; an empty tags key leaves
  // the tags out (a layer sliding out has no editor).
  std::string tagsKey = "detail-tags";
  std::string deliveryKey = "detail-delivery";
};

// The entry's preview (a rich card, else its framed content), the fact
// cards, the image facts, the tags and the delivery section.
void renderDetailContent(ui::Ui& ui, const desktopkit::Kit& kit, const historyView& v, const entry& e,
                         const std::vector<std::string>& terms, const std::string& source,
                         const detailBodyVariant& variant);

// Draws the pane into the current container.
void historyDetailPane(ui::Ui& ui, const desktopkit::Kit& kit, const historyView& v);

}  // namespace kivo::desktopui
