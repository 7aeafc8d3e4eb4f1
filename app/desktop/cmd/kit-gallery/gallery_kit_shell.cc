// The kit page's shell section: the main window's shell (split view,
// activity rail, toolbar row, sidebar) in a box as wide as the page, driven
// by the window's width as the main window drives it, so narrowing the
// window below 900, 760 and 540 shows its narrow forms in place.
#include <algorithm>
#include <memory>

#include "app/desktop/cmd/kit-gallery/gallery_kit.h"
#include "app/desktop/cmd/kit-gallery/gallery_shell.h"

namespace kivo::kitgallery {

struct KitShellState {
  ShellState shell;
};

void KitShellSection(KitSectionCtx& c) {
  if (!c.s.shell) c.s.shell = std::make_shared<KitShellState>();
  ShellState& s = c.s.shell->shell;
  s.dark = c.s.dark;
  s.language = c.s.language;
  s.zoom = c.s.scale;
  // The page's padding is 24 on each side; the shell takes a row of its own.
  float page = c.s.scale > 0 ? c.ui.width() / c.s.scale : c.ui.width();
  ui::Style box;
  box.width = std::max(0.f, page - 48);
  box.height = 600;
  box.clip = true;
  box.radius = ui::Corners::All(12);
  box.border_width = 1;
  box.border_color = c.kit.Color("separator-border");
  c.ui.Key("kit-shell");
  c.ui.Open(ui::Kind::Box, box);
  ShellView(c.ui, c.kit, s, nullptr);
  c.ui.Close();
}

}  // namespace kivo::kitgallery
