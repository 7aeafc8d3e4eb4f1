// Render: one frame of the Floating Stack overlay from the helper's session
// snapshot. The cursor stack shows the queue as a deck of cards under the
// perched pixel cat: the current entry on top with its position, kind and
// the paste chord, the next entry's title, and a chip for a paste error or
// a full queue; an empty session shows a dashed waiting card, a completed
// one its completion card. It only reads the snapshot.
//
// Not drawn yet: the control bar (its mode falls back to the cursor stack).
//
// Thread-safety: UI thread only; it reads nothing but its arguments.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/desktop/internal/stackhelper/coordinator.h"
#include "app/desktop/internal/stackui/pixel_cat.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::stackui {

// The window's commands, called on the UI thread; an absent one does
// nothing.
struct Actions {
  std::function<void()> Prev, Next, Paste, Skip, Exit;
};

void Render(ui::Ui& ui, std::string_view mode, const CatFrame& cat, const std::string& language,
            const stackhelper::Snapshot& s, const Actions& actions);

// An entry title on one line: line breaks and tabs become spaces, the ends
// are trimmed, and nothing at all reads "—".
std::string singleLinePreview(std::string_view text);

}  // namespace kivo::stackui
