/*
 * Builds a sample of the main window's shell from fixed data and turns what the user does in it
 * into changes of ShellState. ShellPageView draws it as a page under a scaled root, while
 * ShellView can also sit inside another page. ShellView first settles the layout from the width,
 * then fills the props, and last hands them to SplitView with callbacks that draw the parts. The
 * callbacks write the state while a frame is being built, so values copied from it earlier show
 * the change in the next frame.
 */
#include "app/desktop/cmd/kit-gallery/gallery_shell.h"

#include "app/desktop/cmd/kit-gallery/gallery.h"

#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopkit/activity_rail.h"
#include "app/desktop/internal/desktopkit/highlight.h"
#include "app/desktop/internal/desktopkit/split_view.h"
#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::kitgallery {

using desktopkit::Kit;

// Changes sidebar_hidden only when the width crosses 900, so a user's own toggle survives other
// resizes. s.narrow keeps the side of the last call: negative before the first, then 0 for wide or
// 1 for narrow. From 1000 to 860 the sidebar hides, from 860 to 700 it stays as it was, and back
// at 1000 it shows.
ShellLayout FollowShellWidth(ShellState& s, float content_width) {
  int narrow = content_width < 900 ? 1 : 0;
  if (s.narrow >= 0 && narrow != s.narrow) s.sidebar_hidden = narrow == 1;
  if (s.narrow < 0 && narrow == 1) s.sidebar_hidden = true;  // a window that starts narrow
  // Stored only after both tests above, which compare with the previous side.
  s.narrow = narrow;
  // Both limits are strict: exactly 900 still counts as wide, and exactly 540 keeps the rail.
  return {narrow == 1, content_width < 540};
}

namespace {

// Holds the language by reference, so it must not outlive that string. The Chinese texts passed in
// are the lookup keys.
struct Tr {
  const std::string& language;
  std::string operator()(const char* text) const { return std::string(i18n::Translate(language, text)); }
};

// Gives the same items to both forms of the rail: strip is false for the rail itself and true for
// its copy in the sidebar header. The props are rebuilt at each draw, so the active mark follows
// s.workspace.
desktopkit::ActivityRailProps RailProps(const ShellState& s, const Tr& tr, bool strip) {
  desktopkit::ActivityRailProps p;
  p.Label = tr("工作区");
  p.Strip = strip;
  struct W {
    const char* id;
    const char* label;
    const char* icon;
    const char* hint;
  };
  static const W kWorkspaces[] = {{"history", "历史", "history", "Ctrl+1"},
                                  {"devices", "设备", "devices", "Ctrl+2"},
                                  {"plugins", "插件", "plugins", "Ctrl+3"}};
  for (const W& w : kWorkspaces) {
    desktopkit::ActivityRailItem it;
    it.ID = w.id;
    it.Label = tr(w.label);
    it.Icon = w.icon;
    it.ShortcutHint = w.hint;
    it.Active = s.workspace == w.id;
    // From a temporary: g++ 12 at -O2 warns falsely on a one-character literal.
    if (std::string_view(w.id) == "devices") it.Badge = std::string("2");
    p.Items.push_back(std::move(it));
  }
  desktopkit::ActivityRailItem settings;
  settings.ID = "settings";
  settings.Label = tr("设置");
  settings.Icon = "settings";
  settings.Active = s.workspace == "settings";
  p.FooterItems.push_back(std::move(settings));
  return p;
}

}  // namespace

void ShellPageView(ui::Ui& ui, ShellState& s) {
  Kit kit = desktopkit::For(s.dark);
  kit.ScaledUiRoot(ui, [&] { ShellView(ui, kit, s, nullptr); }, s.zoom);
}

// Draws one frame of the shell. An empty content, such as the nullptr passed above, gives the
// sample list instead.
void ShellView(ui::Ui& ui, const Kit& kit, ShellState& s, const std::function<void()>& content) {
  Tr tr{s.language};
  // Measured from the whole window, not from a box the shell may sit in, so an embedded shell
  // changes form at the same window widths.
  float width = desktopkit::splitContentWidth(ui.width(), s.zoom);
  ShellLayout layout = FollowShellWidth(s, width);

  desktopkit::NavAction add_tag{tr("添加标签"), "add"};
  desktopkit::NavAction all_tags{tr("全部标签"), ""};
  desktopkit::SidebarNavProps nav;
  nav.Label = tr("侧栏");
  desktopkit::SidebarNavSection library{.ID = "library", .Title = tr("剪贴板")};
  auto entry = [](std::string id, std::string label, std::string icon, std::string count) {
    desktopkit::SidebarNavItem it;
    it.ID = std::move(id);
    it.Label = std::move(label);
    it.Icon = std::move(icon);
    it.Count = std::move(count);
    return it;
  };
  library.Items = {entry("all", tr("全部"), "copy", "128"), entry("pinned", tr("已固定"), "pin", "6"),
                   entry("images", tr("图片"), "image", "14"), entry("links", tr("链接"), "link", "31")};
  desktopkit::SidebarNavSection tags{.ID = "tags", .Title = tr("标签"), .Separator = true};
  tags.Items = {entry("work", tr("工作"), "", "9"), entry("personal", tr("个人"), "", "3")};
  tags.Items[0].Swatch = "#3B82F6";
  tags.Items[1].Swatch = "#22C55E";
  // The section keeps addresses, not copies, so these actions, like devices_collapse below, must
  // live until SplitView has drawn the sidebar.
  tags.Action = &add_tag;
  tags.More = &all_tags;
  // Devices: names are data, not interface text; a status dot each, the
  // section collapsible (the screen flips its flag on the command).
  static const char* kDevices[] = {"MacBook Pro", "ThinkPad X1", "Pixel 8", "iPhone 15", "iPad Air",
                                   "Galaxy Tab S9", "Surface Go", "Framework 13", "Mac mini", "Steam Deck",
                                   "Chromebook", "OnePlus 12", "Dell XPS 15", "Raspberry Pi"};
  static const desktopkit::StatusTone kOnline = desktopkit::StatusSuccess, kAway = desktopkit::StatusWarning;
  desktopkit::NavCollapse devices_collapse{s.devices_collapsed, tr("折叠或展开")};
  desktopkit::SidebarNavSection devices{.ID = "devices", .Title = tr("设备"), .Separator = true};
  for (size_t i = 0; i < std::size(kDevices); ++i) {
    desktopkit::SidebarNavItem it = entry("dev-" + desktopkit::itoaPos(i), kDevices[i], "", "");
    // Every third device is away: indices 2, 5, 8 and 11 of the 14. The items point at the two
    // tones, which are static for that reason.
    it.Status = i % 3 == 2 ? &kAway : &kOnline;
    devices.Items.push_back(std::move(it));
  }
  devices.Count = desktopkit::itoaPos(std::size(kDevices));
  devices.Collapse = &devices_collapse;
  // Copies the sections, so they must be complete by this line.
  nav.Sections = {library, tags, devices};
  desktopkit::SidebarNavItem settings = entry("prefs", tr("设置"), "settings", "");
  nav.Footer = {settings};

  desktopkit::SplitViewProps p;
  p.ContentScale = s.zoom;
  p.Title = tr("历史");
  p.Subtitle = "128";
  p.ToolbarLoading = s.loading;
  // An empty result means that nothing was picked, and the workspace stays as it is.
  p.ActivityRail = [&] {
    std::string picked = desktopkit::ActivityRail(kit, ui, RailProps(s, tr, false));
    if (!picked.empty()) s.workspace = picked;
  };
  p.ActivityRailHidden = layout.rail_hidden;
  // Without the rail the workspaces would be out of reach, so its items move into the sidebar's
  // header.
  if (layout.rail_hidden) {
    p.SidebarHeader = [&] {
      std::string picked = desktopkit::ActivityRail(kit, ui, RailProps(s, tr, true));
      if (!picked.empty()) s.workspace = picked;
    };
  }
  p.Sidebar = [&] {
    int idx = desktopkit::SidebarNav(kit, ui, &s.nav, nav);
    ui.ElementAt(idx).style.grow = 1;
    // devices_collapse took its value before this callback runs, so the flipped flag shows in the
    // next frame.
    if (s.nav.Command() == std::make_pair(desktopkit::NavCollapseToggle, std::string("devices"))) {
      s.devices_collapsed = !s.devices_collapsed;
    }
  };
  // Passed by address, as detail_open is, so the split view can change it; this function itself
  // only counts the toggles at the end.
  p.SidebarHidden = &s.sidebar_hidden;
  p.SidebarOverlay = layout.overlay;
  p.SidebarToggleLabel = tr("切换侧栏");
  p.SidebarToggleHint = "Ctrl+B";
  p.DetailOpen = &s.detail_open;
  p.BackLabel = tr("返回");
  p.Search = [&] { ShellSearchField(ui, kit, s); };
  p.SearchCentered = true;
  desktopkit::SplitViewResult r;
  ui.Key("workspace-shell");
  r = desktopkit::SplitView(kit, ui, p, [&] {
    ui::Style col;
    col.grow = 1;
    col.padding = ui::Edges::All(20);
    col.gap = 10;
    ui.Key("shell-content");
    ui.Open(ui::Kind::Box, col);
    if (content) {
      content();
    } else {
      // A list whose rows open a detail, as the history workspace does:
      // below 760 the toolbar then offers the way back.
      static const std::vector<std::string> kTerms = {"同步"};
      // Built once and shared by later frames. The detail below reads kRows[0], so there must be
      // at least one row.
      static const std::vector<std::string> kRows = HistoryRows(6);
      for (size_t i = 0; i < kRows.size(); ++i) {
        ui::Style row;
        row.height = 30;
        row.justify = ui::Align::Center;
        ui.Key("shell-row-" + desktopkit::itoaPos(i));
        // The button's element stays open, so the text becomes its child and the Close below ends
        // it.
        ui::ButtonState b = ui::ButtonBase(ui, row, "button", false);
        desktopkit::HighlightedText(kit, ui, kRows[i], kTerms, {.SingleLine = true});
        ui.Close();
        if (b.activated) {
          s.detail_open = true;
          // The detail text below already sees the flag in this frame; the extra frame lets the
          // rest of the shell, such as the way back, follow.
          ui.RequestRedraw();
        }
      }
      if (s.detail_open) {
        ui.Key("shell-detail");
        kit.Text(ui, kRows[0], desktopkit::TextOptions{.Role = desktopkit::TextHeadline});
      }
    }
    ui.Close();
  });
  if (r.SidebarToggled) ++s.toggles;
}

}  // namespace kivo::kitgallery
