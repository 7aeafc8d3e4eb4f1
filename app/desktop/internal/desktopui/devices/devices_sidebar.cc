/*
 * Builds the navigation sidebar of the devices page anew each frame: a scrolling roster with the
 * pending requests, paired devices, external channels and candidates, then an optional
 * announcement and a sync channel summary. devicesSidebar opens the scroll container first and
 * draws the pending row next, because myDevices works out from their bounds which device rows need
 * building. Measured row heights and the focused row are kept between frames in the section's UI
 * state. A click in any part ends in selectDeviceKey, which stores one string key. The parts
 * compare that key with their own to draw the selected state.
 */
#include "app/desktop/internal/desktopui/devices/devices_sidebar.h"
#include "app/desktop/internal/desktopui/devices/devices_view.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_map>
#include <vector>

#include "app/desktop/internal/desktopui/devices/device_colors.h"
#include "app/desktop/internal/desktopui/devices/device_surfaces.h"
#include "app/desktop/internal/desktopui/devices/device_vocabulary.h"
#include "app/desktop/internal/desktopui/display_helpers.h"
#include "app/desktop/internal/desktopui/transfers/transfer_vocabulary.h"

namespace kivo::desktopui {

namespace {

// Both the heading's fixed height and a term in myDevices' sum for the first row's place, so a
// heading that grew with its text would put the computed rows off.
constexpr float kHeadingHeight = 24;
// Set as the layout gap of a roster section and also added by hand between rows in myDevices; the
// two uses have to stay equal.
constexpr float kSectionGap = 2;
constexpr float kRowEstimate = 42;  // a row's least height
// The room built beyond each edge of the roster's viewport: a wheel step
// shows rows that were already there.
constexpr float kRosterOverscan = 160;

ui::TextStyle line(float size, int weight, ui::Color color) {
  ui::TextStyle t;
  t.size = size;
  t.weight = weight;
  t.color = color;
  t.single_line = true;
  return t;
}

// Alpha of a token scaled by `f`, as the selected and hovered rows take it.
ui::Color scaled(ui::Color c, double f) { return withAlphaTimes(c, f); }

// The radius is half of the 7 px side, which makes the box a circle, and shrink 0 keeps it whole
// when a long name squeezes the row.
void statusDot(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, int tone) {
  ui::Style s;
  s.width = s.height = 7;
  s.radius = ui::Corners::All(3.5f);
  s.shrink = 0;
  s.background = statusPillColors(dark, colors, tone).dot;
  ui.Key("status-dot");
  ui.Open(ui::Kind::Box, s);
  ui.Current().role = "presentation";
  ui.Close();
}

// Takes the untranslated text and runs it through v.tr itself, so callers pass the source string.
// The count uses tabular digits, which keep its width steady as digits change.
void heading(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, std::string_view text,
             size_t count) {
  const desktopkit::Kit kit{dark, colors};
  ui::Style s = deviceRow(4);
  s.height = kHeadingHeight;
  s.padding = ui::Edges::XY(8, 0);
  ui.Key("heading");
  ui.Open(ui::Kind::Box, s);
  ui::Style grow;
  grow.grow = 1;
  const ui::Color tertiary = kit.Color("text-tertiary");
  ui.Key("t");
  ui.Text(v.tr(text), line(11, 600, tertiary), grow);
  ui.Current().role = "heading";
  ui.Current().value = std::string("2");
  ui::TextStyle n = line(11, 400, tertiary);
  n.features = "tnum";
  ui::Style fixed;
  fixed.shrink = 0;
  ui.Key("n");
  ui.Text(std::to_string(count), n, fixed);
  ui.Close();
}

// The zero minimum widths let the column and its texts get narrower than their content, so a long
// name gives way instead of pushing the status dot out of the row.
void rowLabel(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, const std::string& title,
              const std::string& subtitle, bool selected) {
  const desktopkit::Kit kit{dark, colors};
  ui::Style col;
  col.grow = 1;
  col.min_width = 0;
  col.gap = 1;
  ui.Key("label");
  ui.Open(ui::Kind::Box, col);
  ui::Style min0;
  min0.min_width = 0;
  ui.Key("title");
  ui.Text(title, line(13, selected ? 600 : 500, kit.Color("text-primary")), min0);
  ui.Key("subtitle");
  ui.Text(subtitle, line(11, 400, kit.Color("text-secondary")), min0);
  ui.Close();
}

// Opens the navigation button `key` of row style `s` (rounded, never
// shrinking) that assistive technology reads as `label` and
// `description`; the caller adds its children and closes it.
ui::ButtonState navButton(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, const std::string& key,
                          ui::Style s, const std::string& label, const std::string& description, bool selected) {
  const desktopkit::Kit kit{dark, colors};
  // Minimum width, radius and shrink are set here over whatever the caller put in the style; the
  // caller decides height, padding and gap.
  s.min_width = 0;
  s.radius = ui::Corners::All(8);
  s.shrink = 0;
  ui.Key(key);
  ui::ButtonState b = ui::ButtonBase(ui, s, "button", false);
  // The label, focus ring and surface are written to the current element, so this has to happen
  // before the caller opens a child inside the button.
  ui::Element& e = ui.Current();
  e.label = label;
  e.description = description;
  e.selected = selected;
  e.focus_ring_color = kit.Color("border-focus-ring");
  e.focus_ring_offset = -3;
  applyDeviceSideNavSurface(ui, dark, colors, selected, b.hovered);
  return b;
}

// Opens a list row keyed by `key`; the caller adds its children and closes it.
ui::ButtonState sideRow(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, const std::string& key,
                        const std::string& title, const std::string& subtitle, bool selected) {
  ui::Style s = deviceRow(10);
  // kRowEstimate starts from the same 42. If the two drift apart, the first guess for unmeasured
  // rows is off and the list needs another pass to settle.
  s.min_height = 42;
  s.padding = ui::Edges::XY(8, 5);
  return navButton(ui, dark, colors, key, s, title, subtitle, selected);
}

// What the roster's scroll container showed: its viewport's height and
// this frame's offset, and where its first child (the pending row) lay,
// which places the sections below it in the container's content. Empty
// bounds before the first layout.
struct rosterViewport {
  ui::Rect view, first;
  float offset = 0;
  // Where the first child starts within the content; added back because places are measured from
  // that child and not from the container's top.
  float padTop = 0;
};

// The paired devices' rows as they are laid out: measured heights by key,
// the height of a row not measured yet, the row that had the focus.
struct rosterRows {
  // Keyed by device id and not by index, so a measured height stays with its device when the list
  // is reordered or gains entries.
  std::unordered_map<std::string, float> heights;
  float estimate = kRowEstimate;
  std::string focused;
};

// Builds one row and reports back through its references: the measured height goes into rows,
// while relayout, focused and picked are set only when this row has something to say. The click is
// not acted on here, so the selection stays the same while the section's rows are drawn.
void rosterDeviceRow(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, ui::Color base,
                     const device& d, float used, rosterRows& rows, bool& relayout, std::string& focused,
                     std::string& picked) {
  const bool local = d.id == "local";
  // A device without deviceInfo still gets an OS: "linux" for the local one, "unknown" for the
  // others.
  const std::string os = d.deviceInfo ? d.deviceInfo->os : (local ? "linux" : "unknown");
  const deviceStatus st = deviceAggregateStatus(v.context(), d);
  // The local device shows the translated "本机" in place of its status text, though its dot below
  // still takes the status tone.
  const std::string subtitle = deviceOSLabel(v.context(), os) + " · " + (local ? v.tr("本机") : st.text);
  const bool selected = v.deviceList == d.id;
  const std::string name = displayName(v, d);
  ui::ButtonState b = sideRow(ui, dark, colors, d.id, name, subtitle, selected);
  // Empty bounds mean the row has not been laid out yet, so there is nothing to measure. Otherwise
  // the height is remembered and also becomes the guess for rows never measured. Example: a row
  // placed with 42 that measures 46 differs by 4, which is over 0.5, so a redraw is asked for; the
  // next frame places it with 46 and the requests stop.
  if (!b.bounds.Empty()) {
    rows.heights[d.id] = b.bounds.h;
    rows.estimate = b.bounds.h;
    if (std::fabs(b.bounds.h - used) > 0.5f) relayout = true;
  }
  if (b.focused) focused = d.id;
  ui.Key("avatar");
  ui::Style av;
  av.shrink = 0;
  ui.Open(ui::Kind::Box, av);
  // The avatar is handed the row's background as a mixed colour, worked out from the same selected
  // and hovered state that the button's surface was painted with.
  renderDeviceAvatar(v, ui, dark, colors, 28, d, deviceSideRowBg(dark, colors, selected, b.hovered, base));
  ui.Close();
  rowLabel(ui, dark, colors, name, subtitle, selected);
  statusDot(ui, dark, colors, st.tone);
  ui.Close();
  if (b.activated) picked = d.id;
}

// The room of rows left out, keeping the section's height and the rows
// after them in place.
void rowsSpacer(ui::Ui& ui, size_t from, float h) {
  // The height is clamped at zero and may not shrink; if it did, the rows after it would move away
  // from the places myDevices computed.
  ui::Style s;
  s.height = std::max(0.f, h);
  s.shrink = 0;
  // Device ids are the keys of the neighbouring rows, so the leading control byte keeps a spacer's
  // key apart from them. The index of the first row left out tells several spacers in one frame
  // apart.
  ui.Key("\x01" "rows-" + std::to_string(from));
  ui.Open(ui::Kind::Box, s);
  ui.Current().role = "presentation";
  ui.Close();
}

// Only the rows that meet the roster's viewport (with kRosterOverscan
// either side) are built, and the focused row with its neighbours, so the
// focus stays while the row scrolls away and Tab walks on from it. A frame
// with hundreds of devices costs what one with a screenful does.
void myDevices(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, ui::Color base,
               const rosterViewport& vp) {
  ui.Key("my-devices");
  ui::Style sec;
  sec.gap = kSectionGap;
  sec.shrink = 0;
  const ui::Interaction self = ui.Open(ui::Kind::Box, sec);
  // Survives from frame to frame: the heights and the focus read below were recorded by earlier
  // passes.
  rosterRows& rows = ui.State<rosterRows>("rows");
  heading(v, ui, dark, colors, "我的设备", v.devices.size());

  const size_t n = v.devices.size();
  std::vector<float> heights(n), tops(n + 1);
  // Where the rows lie in the roster's content, and what of it shows.
  const bool laidOut = !vp.view.Empty() && !vp.first.Empty() && !self.bounds.Empty();
  // Subtracting the pending row's top from the section's cancels the scroll shift they share,
  // leaving a place in the content. With a 30 px pending row, the 14 px roster gap and no top
  // padding, the section starts at 44 and its first row at 44 + 24 + 2 = 70. Before the first
  // layout the section is taken to start at 0.
  float y = (laidOut ? self.bounds.y - vp.first.y + vp.padTop : 0) + kHeadingHeight + kSectionGap;
  for (size_t i = 0; i < n; ++i) {
    auto it = rows.heights.find(v.devices[i].id);
    heights[i] = it != rows.heights.end() ? it->second : rows.estimate;
    tops[i] = y;
    y += heights[i] + kSectionGap;
  }
  // One entry past the last row, gap included, so that skip(n) can size the room after the last
  // built row like any other.
  tops[n] = y;
  // Example with rows of 42 starting at 70, an offset of 500 and a viewport of 600: the range is
  // 340 to 1260, so rows 6 (334 to 376) to 27 (top 1258) are built. Until the viewport has bounds,
  // the height of the whole UI stands in for it.
  const float viewTop = vp.offset - kRosterOverscan;
  const float viewBottom = vp.offset + (laidOut ? vp.view.h : ui.height()) + kRosterOverscan;
  std::vector<size_t> build;
  for (size_t i = 0; i < n; ++i) {
    if (tops[i] + heights[i] > viewTop && tops[i] < viewBottom) build.push_back(i);
  }
  // Uses the focus recorded last frame. A device that has since left the list is not found, and
  // nothing extra is built.
  if (!rows.focused.empty()) {
    auto it = std::ranges::find(v.devices, rows.focused, &device::id);
    if (it != v.devices.end()) {
      const size_t f = static_cast<size_t>(it - v.devices.begin());
      // Adds the focused row and one on either side, cut off at the ends of the list. These may
      // lie far above or below the visible range or repeat rows already in it, hence the sort and
      // the removal of duplicates: the loop below needs rising indices, and a repeat would open
      // the same key twice.
      for (size_t i = f == 0 ? 0 : f - 1; i <= f + 1 && i < n; ++i) build.push_back(i);
      std::ranges::sort(build);
      build.erase(std::unique(build.begin(), build.end()), build.end());
    }
  }

  std::string picked, focused;
  bool relayout = false;
  size_t next = 0;
  // Fills the gap between the last built row and row `to`. The layout adds its own gap after the
  // spacer, so one gap is taken off. Leaving out rows 0 to 5 of height 42 gives 6 × 44 − 2 = 262,
  // which is six rows and the five gaps between them.
  auto skip = [&](size_t to) {
    if (to > next) rowsSpacer(ui, next, tops[to] - tops[next] - kSectionGap);
  };
  for (size_t i : build) {
    skip(i);
    rosterDeviceRow(v, ui, dark, colors, base, v.devices[i], heights[i], rows, relayout, focused, picked);
    next = i + 1;
  }
  skip(n);
  ui.Close();
  // Becomes empty when no built row reported focus. That is why the focused row has to be built
  // even out of view: otherwise it could not report, and its focus would be forgotten here.
  rows.focused = focused;
  // Drops heights of devices no longer listed, but only once the map has clearly outgrown the
  // list, since each entry is searched for in the whole list. With 10 devices this starts at 37
  // entries.
  if (rows.heights.size() > 2 * n + 16) {
    std::erase_if(rows.heights, [&](const auto& kv) {
      return std::ranges::find(v.devices, kv.first, &device::id) == v.devices.end();
    });
  }
  // A row whose height differs from the one its place was worked out with
  // moved the rows below it: lay them out again at once.
  if (relayout) ui.RequestRedraw();
  // Applied after the loop, so all rows of the section were drawn against the same selection.
  if (!picked.empty()) selectDeviceKey(v, picked);
}

// Opens the roster section `key` under its heading; the caller adds the
// rows and closes it.
void openRosterSection(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                       std::string_view key, std::string_view title, size_t count) {
  ui.Key(std::string(key));
  ui::Style sec;
  sec.gap = kSectionGap;
  sec.shrink = 0;
  ui.Open(ui::Kind::Box, sec);
  heading(v, ui, dark, colors, title, count);
}

// A whole roster row: the picture `tile` draws, the name over its subtitle
// and the status dot of `tone`; true when it was clicked.
bool rosterEntry(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                 const std::string& key, const std::string& name, const std::string& subtitle,
                 const std::function<void()>& tile, int tone) {
  // The row's UI key doubles as its selection key, so callers must pass the very string they later
  // hand to selectDeviceKey.
  const bool selected = v.deviceList == key;
  const ui::ButtonState b = sideRow(ui, dark, colors, key, name, subtitle, selected);
  // Runs at once, between the opening of the row and its label, so the picture comes first and the
  // callers' lambdas may capture loop variables by reference.
  tile();
  rowLabel(ui, dark, colors, name, subtitle, selected);
  statusDot(ui, dark, colors, tone);
  ui.Close();
  return b.activated;
}

// Unlike the candidates, this section is drawn even when empty, with a count of 0.
void externalChannels(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors) {
  openRosterSection(v, ui, dark, colors, "external-channels", "外部渠道", v.channels.size());
  std::string picked;
  for (const externalChannel& c : v.channels) {
    // The subtitle names the backend id unless a sync channel with that id gives a non-empty
    // implementation id, which then replaces it.
    std::string impl = c.backendID;
    if (auto s = std::ranges::find(v.syncChannels, c.backendID, &syncChannel::id);
        s != v.syncChannels.end() && !s->implementationID.empty()) {
      impl = s->implementationID;
    }
    // The prefix keeps channels apart from device ids and candidates, which share the single
    // deviceList string; a channel with id "7" is selected as "channel:7".
    const std::string key = "channel:" + c.id;
    const std::string subtitle = impl + " · " + v.tr("第三方");
    const auto tile = [&] { externalChannelIconTile(v, ui, dark, colors, c.backendID, false, 28); };
    const int tone = c.enabled ? desktopkit::StatusSuccess : desktopkit::StatusNeutral;
    if (rosterEntry(v, ui, dark, colors, key, c.name, subtitle, tile, tone)) picked = key;
  }
  ui.Close();
  if (!picked.empty()) selectDeviceKey(v, picked);
}

void candidates(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors) {
  // Leaves before the section is opened, so neither a heading nor an empty box taking up a roster
  // gap appears.
  if (v.candidates.empty()) return;
  openRosterSection(v, ui, dark, colors, "candidates", "可能认识", v.candidates.size());
  std::string picked;
  for (const deviceCandidate& c : v.candidates) {
    const std::string key = "candidate:" + c.id;
    const std::string subtitle = fillFormat(v.tr("由 %s 介绍"), {c.introducer});
    const auto tile = [&] { deviceIconTile(ui, dark, colors, c.icon, false, false, 28); };
    if (rosterEntry(v, ui, dark, colors, key, c.name, subtitle, tile, desktopkit::StatusNeutral)) picked = key;
  }
  ui.Close();
  if (!picked.empty()) selectDeviceKey(v, picked);
}

// Draws the entry for waiting requests and returns its bounds, which devicesSidebar hands on as
// the origin for placing the sections. It must therefore stay the roster's first child.
ui::Rect pendingRow(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors) {
  const desktopkit::Kit kit{dark, colors};
  // Matches on the prefix, so the row stays highlighted for any "pending:" key and not just the
  // "pending:queue" that a click on it selects.
  const bool selected = v.deviceList.starts_with("pending:");
  std::string names;
  // Joins the requesters' names for the button's description; two requests from A and B read as
  // "A、B". With none waiting, a fixed text takes its place.
  for (const auto& p : v.pending) names += (names.empty() ? "" : "、") + p.name;
  ui::Style s = deviceRow(8);
  s.height = 30;
  s.padding = ui::Edges::XY(8, 0);
  const ui::ButtonState b = navButton(ui, dark, colors, "pending:queue", s, v.tr("待批准请求"),
                                      names.empty() ? v.tr("暂无待批准请求") : names, selected);
  // The first match wins: selection outranks waiting requests, and those outrank hover, so the
  // yellow does not vanish under the pointer.
  const ui::Color iconColor = selected             ? kit.Color(dark ? "accent-400" : "accent-600")
                              : !v.pending.empty() ? kit.Color("status-yellow-text")
                              : b.hovered          ? kit.Color("foreground-icon-primary")
                                                   : kit.Color("foreground-icon-secondary");
  ui.Key("icon");
  kit.Icon(ui, "shield", 16, iconColor);
  ui.Current().role = "presentation";
  ui::Style grow;
  grow.grow = 1;
  grow.min_width = 0;
  ui.Key("label");
  ui.Text(v.tr("待批准请求"), line(13, selected ? 500 : 400, kit.Color("text-primary")), grow);
  // Waiting requests are counted in a filled badge, whose minimum width of 18 equals its height so
  // that a single digit sits in a circle. An empty queue shows a plain 0 instead.
  if (!v.pending.empty()) {
    ui::Style badge = deviceRow(0);
    badge.min_width = 18;
    badge.height = 18;
    badge.padding = ui::Edges::XY(5, 0);
    badge.radius = ui::Corners::All(9);
    badge.justify = ui::Align::Center;
    badge.background = kit.Color("status-yellow-text");
    ui.Key("badge");
    ui.Open(ui::Kind::Box, badge);
    ui::TextStyle t = line(11, 600, ui::Color::Rgba(255, 255, 255));
    t.features = "tnum";
    ui.Key("t");
    ui.Text(std::to_string(v.pending.size()), t);
    ui.Close();
  } else {
    ui::TextStyle t = line(11, selected ? 500 : 400, kit.Color("text-secondary"));
    t.features = "tnum";
    ui::Style fixed;
    fixed.shrink = 0;
    ui.Key("count");
    ui.Text("0", t, fixed);
    ui.Current().role = "presentation";
  }
  ui.Close();
  if (b.activated) selectDeviceKey(v, "pending:queue");
  return b.bounds;
}

void channelsFooter(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors) {
  const desktopkit::Kit kit{dark, colors};
  // Points into v.syncChannels and keeps its order, so the first running channel there is the one
  // named below.
  std::vector<const syncChannel*> running;
  for (const auto& c : v.syncChannels) {
    if (c.state == "running") running.push_back(&c);
  }
  const size_t n = running.size();
  const bool selected = v.deviceList == "channels:overview";
  // Serves as the button's description and, when nothing is running, as the visible line too.
  const std::string desc = fillFormat(v.tr("%d 个渠道运行中"), {std::to_string(n)});
  ui::Style s;
  s.padding = ui::Edges::XY(10, 8);
  s.gap = 5;
  s.radius = ui::Corners::All(8);
  s.min_width = 0;
  s.border_width = 1;
  ui.Key("channels:overview");
  ui::ButtonState b = ui::ButtonBase(ui, s, "button", false);
  ui::Element& e = ui.Current();
  e.label = v.tr("同步渠道运行状态");
  e.description = desc;
  e.selected = selected;
  // Colours are written to the button's own style, so this comes before its children are opened.
  // The dark theme marks selection with translucent tints, the light one with solid colours and a
  // shadow.
  if (selected && dark) {
    e.style.background = scaled(kit.Color("text-primary"), 0.095);
    e.style.border_color = scaled(kit.Color("accent-400"), 0.45);
  } else if (selected) {
    e.style.background = kit.Color("background-primary-default");
    e.style.border_color = kit.Color("accent-500");
    e.style.shadows.push_back(ui::Shadow{0, 1, 2, 0, kit.Color("sidebar-selection-shadow")});
  } else {
    e.style.background = kit.CardSurface();
    e.style.border_color = b.hovered ? deviceCardBorderHover(dark, colors) : deviceCardBorder(dark, colors);
  }
  ui::Style top = deviceRow(4);
  top.min_width = 0;
  ui.Key("top");
  ui.Open(ui::Kind::Box, top);
  ui::Style grow;
  grow.grow = 1;
  ui.Key("title");
  ui.Text(v.tr("同步渠道运行状态"), line(11, 600, kit.Color(selected ? "text-primary" : "text-secondary")), grow);
  ui::TextStyle num = line(11, 400, kit.Color("text-tertiary"));
  num.features = "tnum";
  ui::Style fixed;
  fixed.shrink = 0;
  ui.Key("n");
  ui.Text("· " + std::to_string(n), num, fixed);
  ui.Key("chev");
  kit.Icon(ui, "chevronRight", 12, kit.Color("foreground-icon-tertiary"));
  ui.Current().role = "presentation";
  ui.Close();
  // Names just the first running channel and sums up the rest: with three running, the first name
  // is followed by "+2"; with one, no number is added.
  if (n >= 1) {
    ui::Style r = deviceRow(6);
    ui.Key("channels");
    ui.Open(ui::Kind::Box, r);
    statusDot(ui, dark, colors, desktopkit::StatusSuccess);
    ui.Key("name");
    ui.Text(channelDisplayName(v.context(), running[0]->id), line(11.5f, 500, kit.Color("text-primary")), grow);
    if (n >= 2) {
      ui.Key("more");
      ui.Text("+" + std::to_string(n - 1), num, fixed);
    }
    ui.Close();
  } else {
    ui.Key("none");
    ui.Text(desc, line(11, 400, kit.Color("text-tertiary")));
  }
  ui.Close();
  if (b.activated) selectDeviceKey(v, "channels:overview");
}

}  // namespace

ui::Color deviceSideRowBg(bool dark, const desktopkit::ColorTheme* colors, bool selected, bool hovered,
                          ui::Color base) {
  const desktopkit::Kit kit{dark, colors};
  if (selected) {
    return dark ? oklabMix(base, kit.Color("text-primary"), 0.095) : kit.Color("background-primary-default");
  }
  if (hovered) return dark ? oklabMix(base, kit.Color("text-primary"), 0.045) : kit.Color("background-secondary-hover");
  return base;
}

// Paints the current element, so it must be called after the row is opened and before any child
// is. Selection takes precedence over hover, and a row in neither state keeps the background it
// came with.
void applyDeviceSideNavSurface(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, bool selected,
                               bool hovered) {
  const desktopkit::Kit kit{dark, colors};
  ui::Style& s = ui.Current().style;
  // The border width is set in every state, not just the selected one, so selecting a row does not
  // change the size of its box.
  s.border_width = 1;
  s.border_color = ui::Color{};
  if (selected) {
    if (dark) {
      s.background = withAlphaTimes(kit.Color("text-primary"), 0.095);
    } else {
      s.background = kit.Color("background-primary-default");
      s.border_color = kit.Color("separator-border");
      s.shadows.push_back(ui::Shadow{0, 1, 2, 0, kit.Color("sidebar-selection-shadow")});
    }
  } else if (hovered) {
    s.background = dark ? withAlphaTimes(kit.Color("text-primary"), 0.045) : kit.Color("background-secondary-hover");
  }
}

// The one place here that changes the selection; it writes through the const view. The key is a
// bare device id or one with a prefix such as "channel:" or "pending:". Renaming is ended and the
// note cleared so that neither carries over to the newly chosen entry, and this happens as well
// when the same key is picked again.
void selectDeviceKey(const devicesView& v, const std::string& key) {
  v.deviceList = key;
  v.deviceActions.renaming = false;
  v.deviceActions.deviceDetailOpen = true;
  v.deviceActions.deviceNote.clear();
  // In the compact layout, choosing an entry also puts the sidebar away.
  if (v.compact) v.sidebarHidden = true;
}

// Sets no key of its own before opening the box, so a caller that needs one sets it first. The
// radius is half the height of 19, giving round ends, and the minimum width of 20 keeps a single
// digit from making the pill narrower than it is tall.
void sideCountPill(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, std::string_view text, int tone) {
  const desktopkit::Kit kit{dark, colors};
  const toneColors c = statusPillColors(dark, colors, tone);
  ui::Style s = deviceRow(0);
  s.min_width = 20;
  s.height = 19;
  s.padding = ui::Edges::XY(6, 0);
  s.radius = ui::Corners::All(9.5f);
  s.justify = ui::Align::Center;
  s.shrink = 0;
  s.background = c.fill;
  ui.Open(ui::Kind::Box, s);
  deviceColoredLabel(ui, kit, "lbl", text, desktopkit::TextCaption, c.text, true);
  ui.Close();
}

void devicesSidebar(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                    bool announcement, bool splitPadding) {
  const desktopkit::Kit kit{dark, colors};
  const ui::Color base = kit.Color("background-secondary-default");
  ui::Style col;
  col.grow = 1;
  col.min_height = 0;
  // Applies to the top, bottom and left. The right side stays 0 because the roster, announcement,
  // separator and footer each bring their own 12.
  const float pad = splitPadding ? 4 : 12;
  col.padding = ui::Edges{pad, 0, pad, pad};
  ui.Open(ui::Kind::Box, col);
  ui.Current().role = "navigation";
  ui.Current().label = v.tr("设备管理");

  ui::Style list;
  // The roster takes the height left over and may become smaller than its content, so it scrolls
  // while the footer stays in place.
  list.grow = 1;
  list.min_height = 0;
  list.gap = 14;
  list.padding.right = 12;
  ui.Key("roster");
  rosterViewport vp;
  // The scroll offset is read from the current element, which is the container only until the
  // pending row is opened.
  vp.view = ui.Open(ui::Kind::Scroll, list).bounds;
  vp.offset = ui.Current().scroll_y;
  vp.padTop = list.padding.top;
  // The pending row comes first: the sections' places in the content are
  // measured from it.
  vp.first = pendingRow(v, ui, dark, colors);
  myDevices(v, ui, dark, colors, base, vp);
  externalChannels(v, ui, dark, colors);
  candidates(v, ui, dark, colors);
  ui.Close();

  // The announcement is dereferenced without a test, so the caller may pass true only when
  // v.window.announcement is set.
  if (announcement) {
    ui::Style slot;
    slot.shrink = 0;
    slot.padding.right = 12;
    // The margins are added only for a visible card, so a hidden one leaves no empty strip above
    // the separator.
    if (sidebarAnnouncementCard(*v.window.announcement).visible) {
      slot.margin.top = 8;
      slot.margin.bottom = 4;
    }
    ui.Key("announcement-slot");
    ui.Open(ui::Kind::Box, slot);
    sidebarAnnouncement(kit, ui, *v.window.announcement, v.window.announcementHooks(),
                        [&v](std::string_view t) { return v.tr(t); });
    ui.Close();
  }

  ui::Style sep;
  sep.height = 1;
  sep.shrink = 0;
  sep.background = kit.Color("separator-border");
  sep.margin = ui::Edges{6, 12, 6, 0};
  ui.Key("footer-sep");
  ui.Open(ui::Kind::Box, sep);
  ui.Close();

  // Lies outside the scroll container and does not shrink, so the channel summary stays in view
  // however long the roster gets.
  ui::Style foot;
  foot.shrink = 0;
  foot.padding = ui::Edges{0, 12, 4, 0};
  ui.Key("footer-wrap");
  ui.Open(ui::Kind::Box, foot);
  channelsFooter(v, ui, dark, colors);
  ui.Close();
  ui.Close();
}

}  // namespace kivo::desktopui
