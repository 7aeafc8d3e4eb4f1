// Render: one frame of the Floating Stack overlay from the helper's session
// snapshot. The cursor stack shows the queue as a deck of cards under the
// perched pixel cat: the current entry on top with its position, kind and
// the paste chord, the next entry's title, and a chip for a paste error or
// a full queue; an empty session shows a dashed waiting card, a completed
// one its completion card. It only reads the snapshot.
//
// The control bar ("bar" mode) is a pill in the Action Cue's style with
// the cat perched on it: the position badge, the current and next titles,
// previous and next (from two entries), paste, skip and exit; a completed
// session leaves only its completion note and exit. Every command leaves
// through Actions; the pill's laid-out rectangle goes to `bar_layout` so
// the window can take clicks there only.
//
// Thread-safety: UI thread only; it reads nothing but its arguments.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/stackhelper/coordinator.h"
#include "app/desktop/internal/stackui/pixel_cat.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::stackui {

// The window's commands, called on the UI thread; an absent one does
// nothing.
struct Actions {
  std::function<void()> Prev, Next, Paste, Skip, Exit;
};

inline constexpr std::string_view kModeBar = "bar";

// `painted`, when given, gets the places (in the last frame) of the boxes
// that paint: the cat, the cards, the bar's pill; a box not laid out yet
// has no size.
void Render(ui::Ui& ui, std::string_view mode, const CatFrame& cat, const std::string& language,
            const stackhelper::Snapshot& s, const Actions& actions,
            const std::function<void(const ui::Rect&)>& bar_layout = nullptr,
            std::vector<ui::Rect>* painted = nullptr);

// The bar's five icons by key, parsed once per process.
const std::map<std::string, std::shared_ptr<const ui::Icon>>& loadStackIcons();

// An entry title on one line: line breaks and tabs become spaces, the ends
// are trimmed, and nothing at all reads "—".
std::string singleLinePreview(std::string_view text);

}  // namespace kivo::stackui
