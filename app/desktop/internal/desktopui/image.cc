/*
 * Decides whether a history entry should show a picture, names where the entry came from, and
 * draws the detail image stage and the source application chip. The prediction works from the
 * entry kind, the part list and the file name, falling back to a MIME table that is read once per
 * process. The stage keeps a small fade state between frames and compares it with the current
 * entry, so a change of entry resets the animation channels while a late picture starts a fade.
 * The channels must be jumped before they are animated in the same frame. The program icon is
 * decoded once and then shared by its callers.
 */
#include "app/desktop/internal/desktopui/image.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "app/desktop/internal/desktopkit/highlight.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/desktopui/roomkit/busy_delay.h"
#include "app/desktop/internal/desktopui/mirror/live_images.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/trayicon/trayicon.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/bitmap.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {

// A line such as "image/jpeg jpeg jpg # photos" adds ".jpeg" and ".jpg". A type with no extensions
// after it adds nothing, and repeated extensions collapse in the set.
std::set<std::string, std::less<>> imageExtensionsOf(std::string_view table) {
  std::set<std::string, std::less<>> out;
  std::istringstream lines{std::string(table)};
  for (std::string line; std::getline(lines, line);) {
    // Without a "#", find returns npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string type, ext;
    if (!(words >> type) || !textutil::ToLower(type).starts_with("image/")) continue;
    while (words >> ext) {
      std::string dotted = textutil::ToLower(ext);
      dotted.insert(dotted.begin(), '.');
      out.insert(std::move(dotted));
    }
  }
  return out;
}

namespace {

// The system's table, read once; a table larger than any real one is
// left unread rather than read whole on the caller's thread.
const std::set<std::string, std::less<>>& systemImageExtensions() {
  // The set is allocated once and never deleted, so the reference handed out stays valid until the
  // process ends, even while other statics are being destroyed.
  static const auto* table = [] {
    constexpr std::streamsize kTableLimit = 1 << 20;
    std::string text;
    std::ifstream in("/etc/mime.types", std::ios::binary);
    if (in) {
      // One byte more than the limit is requested, so a table of exactly 1,048,576 bytes can be
      // told from a longer one. A longer table is cleared, and a missing one leaves the text
      // empty; both give an empty set.
      text.resize(static_cast<size_t>(kTableLimit) + 1);
      in.read(text.data(), kTableLimit + 1);
      text.resize(static_cast<size_t>(in.gcount()));
      if (static_cast<std::streamsize>(text.size()) > kTableLimit) text.clear();
    }
    return new std::set<std::string, std::less<>>(imageExtensionsOf(text));
  }();
  return *table;
}

}  // namespace

bool isImageFilename(std::string_view name) {
  name = textutil::TrimSpace(name);
  const size_t dot = name.rfind('.');
  // A slash after the last dot means the dot belongs to a directory: "v1.2/readme" has no
  // extension.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return false;
  const std::string ext = textutil::ToLower(name.substr(dot));
  // A name ending in a dot, such as "photo.", leaves only "." and is turned down.
  if (ext.size() < 2) return false;
  static constexpr std::array<std::string_view, 10> kImageExtensions = {
      ".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".tif", ".tiff", ".heic", ".heif"};
  // The fixed list is tried first, so common extensions never cause the system table to be read.
  if (std::find(kImageExtensions.begin(), kImageExtensions.end(), ext) != kImageExtensions.end()) return true;
  return systemImageExtensions().contains(ext);
}

bool expectImagePreview(const liveState* live, const entry& e) {
  if (e.kind == "image" || e.image) return true;
  if (e.kind != "files") return false;
  // The part check applies only when the mirror holds the raw item. Otherwise the name alone
  // decides.
  if (live) {
    if (auto it = live->history.items.find(e.id); it != live->history.items.end()) {
      int files = 0;
      int64_t size = 0;
      for (const auto& p : it->second.parts) {
        if (p.kind != "file") continue;
        ++files;
        size = p.size;
      }
      // The size is that of the last file part seen, which is meaningful because exactly one file
      // is required here. A file of exactly kImageFileLimit bytes still passes.
      if (files != 1 || size > kImageFileLimit) return false;
    }
  }
  std::string_view name = textutil::TrimSpace(e.text.empty() ? e.preview : e.text);
  if (name.empty()) name = textutil::TrimSpace(e.title);
  // A line break means the text is more than a single file name, so no picture is expected.
  if (name.empty() || name.find('\n') != std::string_view::npos) return false;
  return isImageFilename(name);
}

std::string historySourceName(const viewState& v, const entry& e) {
  // The name callback may be unset, so it is tested before the call. An empty answer from it falls
  // through to the view's own source name.
  if (!e.sourceBackendID.empty() && v.history.syncPluginName) {
    if (std::string name = v.history.syncPluginName(e.sourceBackendID); !name.empty()) return name;
  }
  return v.sourceName(e.source);
}

std::string historySourceLabel(const frameContext& v, const entry& e) {
  return v.tr(e.source == "external" ? "同步渠道" : "来源设备");
}

namespace {

// Kept by the UI between frames. hadImage records whether the entry in lastID has already shown a
// picture, so the arrival fade runs at most once per selection.
struct detailImageFadeState {
  bool initialized = false;
  std::string lastID;
  bool hadImage = false;
};

constexpr ui::CubicBezier kFadeOut{0, 0, 0.58, 1};

}  // namespace

void renderDetailImagePreview(ui::Ui& ui, const desktopkit::Kit& kit, const frameContext& v, const liveState* live,
                              float height, const entry& e) {
  // The loaded picture's bitmap is preferred, and the image held by the entry itself stands in
  // until there is one.
  std::shared_ptr<ui::Bitmap> source = e.picture && e.picture->bitmap ? e.picture->bitmap : e.image;
  const bool scaledDown = e.picture && e.picture->edge != 0;
  ui::Style stage;
  stage.height = height;
  // An image element measures nothing of its own: a stage sized by its
  // content would be 0 wide in a frame that centres its body, and so would
  // the picture stretched across it. The stage takes the frame's width.
  stage.align_self = ui::Align::Stretch;
  stage.clip = true;
  stage.align_items = stage.justify = ui::Align::Center;
  ui.Key("img-stage");
  ui.Open(ui::Kind::Box, stage);
  auto& fade = ui.State<detailImageFadeState>("detail-img-fade");
  // On a new entry both channels jump straight to their resting values, so a picture already at
  // hand appears at full opacity and nothing carries over from the entry before.
  if (!fade.initialized || fade.lastID != e.id) {
    fade.initialized = true;
    fade.lastID = e.id;
    fade.hadImage = source != nullptr;
    ui.JumpChannel("img-a", 1);
    ui.JumpChannel("img-blur", scaledDown ? 1 : 0);
  } else if (!fade.hadImage && source) {
    fade.hadImage = true;
    // Opacity restarts from 0 only when the picture arrives after the shimmer was shown. The
    // Animate call below then carries it to 1.
    ui.JumpChannel("img-a", 0);
  }
  // Both are fades, not motion: they run under reduced motion too.
  const double alpha = ui.Animate("img-a", 1, 150, kFadeOut, true);
  const double blur = ui.Animate("img-blur", scaledDown ? 1 : 0, 210, kFadeOut, true);
  if (!source) {
    ui::Style fill;
    fill.absolute = true;
    fill.left = fill.top = fill.right = fill.bottom = 0;
    ui.Key("img-skel");
    desktopkit::ShimmerBox(kit, ui, 8, fill);
  } else {
    ui::Style img;
    img.width = ui::kAuto;
    img.height = height;
    img.align_self = ui::Align::Stretch;
    // Near the end of a fade the opacity and blur are left at their style defaults, so a settled
    // picture carries no effect.
    if (alpha < 0.999) img.opacity = static_cast<float>(alpha);
    if (blur > 0.01) {
      img.blur = static_cast<float>(6 * blur);
      // At blur 1 the picture has a blur of 6 and a scale of 1.03, and at 0.5 a blur of 3 and a
      // scale of 1.015. Reduced motion drops the scaling but keeps the blur.
      if (!ui.reduced_motion()) img.transform.scale = static_cast<float>(1 + 0.03 * blur);
    }
    ui.Key("img");
    bitmapPreview{source, e.picture}.element(ui, img);
    // The image has no children: it is the last element made. The whole
    // picture shows, centred, its proportions kept.
    ui.ElementAt(static_cast<int>(ui.elements().size()) - 1).image_contain = true;
  }
  const runtime::TimePoint since = live ? live->details.loadingSince : runtime::TimePoint{};
  // The badge needs both a scaled-down picture and a load that has run long enough, so a quick
  // load does not make it flash.
  if (scaledDown && live && busyDelay{since}.shown(live->now())) {
    ui::Style badge;
    badge.absolute = true;
    badge.right = badge.bottom = 10;
    badge.axis = ui::Axis::Row;
    badge.padding = ui::Edges::XY(9, 4);
    badge.radius = ui::Corners::All(999);
    badge.gap = 5;
    badge.align_items = ui::Align::Center;
    badge.background = ui::Color::Rgba(17, 17, 20, 163);
    badge.z = 2;
    ui.Key("hd-badge");
    ui.Open(ui::Kind::Box, badge);
    ui::Style spin;
    spin.width = spin.height = 11;
    spin.shrink = 0;
    ui.Key("spin");
    ui.Open(ui::Kind::Box, spin);
    // Out of the accessibility tree, not out of the picture: a hidden
    // element is not painted, and neither is its spinner.
    ui.Current().role = "presentation";
    ui::Spinner(ui, 11, ui::Color::Rgba(255, 255, 255, 255));
    ui.Close();
    ui.Key("lbl");
    desktopkit::TextOptions o;
    o.Role = desktopkit::TextCaption;
    o.SingleLine = true;
    kit.Text(ui, v.tr("正在加载原图…"), o);
    ui.Current().text_style.color = ui::Color::Rgba(255, 255, 255, 255);
    ui.Close();
  }
  ui.Close();
}

void sourceApplication(ui::Ui& ui, const desktopkit::Kit& kit, const frameContext& v, const entry& e) {
  if (e.sourceAppName.empty()) return;
  std::string tip = e.sourceAppName;
  // The identifier goes on a second tooltip line only when it adds something to the name.
  if (!e.sourceAppID.empty() && e.sourceAppID != e.sourceAppName) tip += "\n" + e.sourceAppID;
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.gap = 5;
  row.align_items = ui::Align::Center;
  // A zero minimum width and shrinking, here and on the name, let a long name give way within the
  // 180 limit while the icon keeps its size.
  row.min_width = 0;
  row.max_width = 180;
  row.shrink = 1;
  ui::Interaction chip = ui.Open(ui::Kind::Box, row);
  ui.Current().role = "group";
  ui.Current().label = v.tr("来源应用");
  ui::Style icon;
  icon.width = icon.height = 16;
  icon.shrink = 0;
  ui.Key("icon");
  ui.Open(e.sourceAppIcon ? ui::Kind::Image : ui::Kind::Box, icon);
  ui.Current().role = "image";
  ui.Current().label = e.sourceAppName;
  if (e.sourceAppIcon) {
    ui.Current().image = e.sourceAppIcon->surface();
    ui.Current().image_contain = true;
  } else {
    kit.Icon(ui, "package", 16, kit.Color("text-secondary"));
  }
  ui.Close();
  desktopkit::TextOptions o;
  o.Tone = desktopkit::ToneSecondary;
  o.SingleLine = true;
  ui::Style name;
  name.min_width = 0;
  name.shrink = 1;
  ui.Key("name");
  kit.Text(ui, e.sourceAppName, o, name);
  ui.Close();
  // The tooltip is attached after the chip is closed, using the interaction saved when it was
  // opened.
  desktopkit::WithTooltip(kit, ui, chip, tip);
}

std::shared_ptr<ui::Bitmap> appIcon() {
  // A function-local static: the first caller decodes, any caller at the
  // same time waits for it.
  static const std::shared_ptr<ui::Bitmap> icon = [] {
    auto px = trayicon::DecodePng(trayicon::BuiltInPicture(trayicon::kProgramPicture));
    std::shared_ptr<ui::Bitmap> b;
    if (px) {
      // The toolkit's pictures are premultiplied; the decoder's are not.
      for (size_t i = 0; i + 3 < px->rgba.size(); i += 4) {
        const unsigned a = px->rgba[i + 3];
        // Adding 127 before dividing rounds to the nearest value: 200 at alpha 128 gives 25727 /
        // 255 = 100. Alpha 255 leaves a channel unchanged and alpha 0 makes it 0.
        for (size_t c = 0; c < 3; ++c) px->rgba[i + c] = static_cast<uint8_t>((px->rgba[i + c] * a + 127) / 255);
      }
      // Only the pixel buffer is moved out. px itself still holds a value, which lets the message
      // below tell a decoding error from a refused bitmap.
      b = ui::Bitmap::FromRGBA(px->width, px->height, std::move(px->rgba));
    }
    if (!b) {
      // Bytes built into the program: a failure is a broken build.
      fmt::print(stderr, "kivo-desktop: the built-in program icon does not decode: {}\n",
                 px ? std::string("refused by the toolkit") : px.error().Text());
      std::abort();
    }
    return b;
  }();
  return icon;
}

}  // namespace kivo::desktopui
