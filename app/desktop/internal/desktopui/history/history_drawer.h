// The grid layout's detail drawer: a bar with the shown entry's title, a
// pager through the entries the grid shows, favourite, delete and close
// buttons; the entry's detail body; and the action dock. When the shown
// entry changes, the old title and body slide out while the new ones slide
// in, in the direction of travel through the grid.
//
// The pager pages on past the loaded window: "next" on the last loaded
// entry asks the mirror for the next page and moves once it is there; it
// wraps to the first entry only when the window holds the whole result
// (no page before it, none after), and so does "previous". The counter
// counts places in the whole result, against the service's count when the
// mirror has it.
//
// The drawer keeps its switch state under its root element. It copies an
// entry only when the shown one changes (the outgoing layer's picture of
// it), never per frame.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

struct historyView;

// What a pager step does, decided from the visible list alone.
struct drawerPagerMove {
  enum Kind { none, select, loadMore } kind = none;
  int index = -1;  // for select
};
// A step of `delta` (-1 or +1) from position `j` of `n` visible entries.
// `first` and `last`: the window starts at the result's first entry, and
// ends at its last (no page to load after it).
drawerPagerMove drawerPagerStep(int n, int j, int delta, bool first, bool last);

// "%d / %d": the place of visible position `j` in the whole result, and
// the result's size (the known count, else the loaded number with "+"
// while more pages exist). Empty when `j` < 0 or nothing is visible.
std::string drawerCounterText(const historyView& v, int j, int n);

// Draws the drawer for the selected entry; nothing without one.
void gridDetailDrawer(ui::Ui& ui, const historyView& v, bool dark, const desktopkit::ColorTheme* theme,
                      const std::vector<entry>& visible);

}  // namespace kivo::desktopui
