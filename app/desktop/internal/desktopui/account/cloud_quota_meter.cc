// The relay quota meter of the cloud page's services group: it only draws
// the usage snapshot and its figures; its buttons start a usage fetch, open
// the cloud's usage page or switch to the sync page.
#include <algorithm>

#include <fmt/format.h>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/layout_tokens.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopui/account/cloud_usage.h"
#include "app/desktop/internal/desktopui/display_helpers.h"
#include "app/desktop/internal/desktopui/settings/settings_widgets.h"

namespace kivo::desktopui {
namespace {

// The style is filled in before the key is set because `Key` names the element opened next, so
// `Key` and `Text` have to stay adjacent. `color` is a kit colour name looked up in this frame's
// kit, not a literal colour value.
void text(const accountPage& f, std::string_view key, const std::string& s, float size, int weight, std::string_view color,
          const ui::Style& box = {}, bool single = false) {
  ui::TextStyle ts;
  ts.size = size;
  ts.weight = weight;
  ts.color = f.kit.Color(color);
  ts.single_line = single;
  f.ui.Key(std::string(key));
  f.ui.Text(s, ts, box);
}

// A wrapping row whose two ends are pushed apart, its items aligned by `align`.
ui::Style spreadRow(ui::Align align) {
  ui::Style row = settingsWrapRow(8);
  row.align_items = align;
  row.justify = ui::Align::SpaceBetween;
  return row;
}

// The kit draws the text in its caption role and the colour is then overwritten on the element
// just added. Nothing may be drawn between the two calls, or `Current()` would refer to another
// element.
void caption(const accountPage& f, std::string_view key, const std::string& s, std::string_view color) {
  f.ui.Key(std::string(key));
  f.kit.Text(f.ui, s, {.Role = desktopkit::TextCaption});
  f.ui.Current().text_style.color = f.kit.Color(color);
}

// The stored error is translated while drawing, so `usageErr` holds text that `tr` can look up
// rather than a finished sentence. The retry button is both drawn disabled and checked again after
// the click, so no second fetch starts while one is running.
void errorBar(const accountPage& f, std::string_view key) {
  cloudAccountState& c = f.room.cloud;
  f.ui.Key(std::string(key));
  settingsFooterBar(f.ui, f.kit, f.tr(c.usageErr), true, [&] {
    f.ui.Key("retry");
    if (desktopkit::Button(
            f.kit, f.ui, f.tr("重试"),
            {.Variant = desktopkit::ButtonSecondary, .Size = desktopkit::SizeSmall, .Disabled = c.usageLoading})
            .clicked &&
        !c.usageLoading) {
      refreshCloudUsage(f.room, f.copy);
    }
  });
}

// `background` and `color` are kit colour names that belong together, such as a status background
// with its text colour. With `switchSelf` the bar also offers a button that opens the sync
// section, where another relay can be set.
void noticeBar(const accountPage& f, std::string_view key, std::string_view background, const std::string& message,
               std::string_view color, bool switchSelf) {
  f.ui.Key(std::string(key));
  f.ui.Open(ui::Kind::Box, settingsBarStyle(f.kit.Color(background)));
  // The message starts from a width of 180, takes what the button leaves free and may shrink below
  // its text's natural width.
  ui::Style msg{.min_width = 0, .grow = 1, .basis = 180};
  text(f, "msg", message, 12, 400, color, msg);
  if (switchSelf) {
    f.ui.Key("switch-self");
    if (desktopkit::Button(f.kit, f.ui, f.tr("切换自建"),
                           {.Variant = desktopkit::ButtonSecondary, .Size = desktopkit::SizeSmall})
            .clicked) {
      f.room.pickSection("sync");
    }
  }
  f.ui.Close();
}

// Expects a loaded snapshot with a quota above zero, which `cloudQuotaMeterBlock` checks before
// calling. The figures in `fig` come from that same snapshot, so the raw byte counts and the
// derived labels agree.
void meter(const accountPage& f, const relayUsageFigures& fig) {
  cloudAccountState& c = f.room.cloud;
  // A tone other than "warn" and "err" counts as normal, so a new tone would be drawn in the
  // normal colours until it is handled here.
  const bool ok = fig.tone != "warn" && fig.tone != "err";
  const std::string_view fill = ok ? "accent-500" : fig.tone == "warn" ? "status-yellow-text" : "text-error-primary";
  // The remaining amount takes the bar's colour only as a warning. In the normal case it stays
  // plain text instead of turning the accent colour.
  const std::string_view emphasis = ok ? "text-primary" : fill;
  ui::Style col{.gap = 11, .padding = ui::Edges::XY(16, 15), .min_width = 0};
  // With a lapsed sign-in the last known figures stay visible but dimmed.
  if (c.reauthRequired) col.opacity = 0.62f;
  f.ui.Key("meter");
  f.ui.Open(ui::Kind::Box, col);
  {
    const ui::Style head = spreadRow(ui::Align::End);
    f.ui.Key("head");
    f.ui.Open(ui::Kind::Box, head);
    // Copied from the outer row to keep its wrapping and bottom alignment; only the packing and
    // the gap change, so the amount and its caption sit together.
    ui::Style left = head;
    left.justify = ui::Align::Start;
    left.gap = 7;
    f.ui.Key("left");
    f.ui.Open(ui::Kind::Box, left);
    text(f, "primary", humanBytes(c.usage.used_bytes), 20, 700, "text-primary");
    caption(f, "sub", f.tr("本月已用"), "text-secondary");
    f.ui.Close();
    caption(f, "cap", fmt::format("{} {} ({})", f.tr("额度"), humanBytes(c.usage.quota_bytes), fig.percentLabel),
            "text-secondary");
    f.ui.Close();
  }
  {
    ui::Style bar;
    bar.axis = ui::Axis::Row;
    bar.height = 8;
    bar.radius = ui::Corners::All(4);
    // The segments have square corners of their own, so clipping gives the bar its round ends.
    bar.clip = true;
    bar.background = f.kit.Color("background-tertiary-default");
    f.ui.Key("bar");
    f.ui.Open(ui::Kind::Box, bar);
    f.ui.Current().role = "presentation";
    quotaBarSegments(f.ui, f.kit, fig.usedPercent, fill);
    f.ui.Close();
  }
  {
    ui::Style facts{.axis = ui::Axis::Row, .gap = 8, .min_width = 0, .wrap = true, .line_gap = 8};
    f.ui.Key("facts");
    f.ui.Open(ui::Kind::Box, facts);
    auto tile = [&](std::string_view key, std::string_view label, const std::string& value, std::string_view color) {
      ui::Style t;
      // Three tiles at this basis need 3 × 160 + 2 × 8 = 496 in width; in a narrower row they
      // wrap, and `grow` fills the space left on each line.
      t.basis = 160;
      t.grow = 1;
      t.min_width = 130;
      t.padding = ui::Edges::XY(11, 9);
      t.gap = 2;
      t.radius = ui::Corners::All(9);
      t.background = f.kit.SubtleCardSurface();
      t.border_width = 1;
      t.border_color = f.kit.Color("border-button-default");
      f.ui.Key(std::string(key));
      f.ui.Open(ui::Kind::Box, t);
      caption(f, "l", f.tr(label), "text-secondary");
      text(f, "v", value, 13.5f, 600, color, {}, true);
      f.ui.Close();
    };
    tile("remaining", "剩余可用", humanBytes(fig.remainingBytes), emphasis);
    tile("reset", "下次重置（本地时间）", fig.resetLabel, "text-primary");
    tile("max", "服务端单次上限", humanBytes(fig.maxTransferBytes), "text-primary");
    f.ui.Close();
  }
  {
    const ui::Style foot = spreadRow(ui::Align::Center);
    f.ui.Key("foot");
    f.ui.Open(ui::Kind::Box, foot);
    caption(f, "updated", fig.freshnessLabel, "text-tertiary");
    // The meter can still show for a lapsed session, where `signedIn` is false, and then has no
    // manage button.
    if (c.signedIn) {
      f.ui.Key("manage");
      if (desktopkit::Button(f.kit, f.ui, f.tr("管理额度 ↗"),
                             {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall})
              .clicked) {
        if (f.room.openLink) (void)f.room.openLink(cloudUsageManageURL(f.room.cloud));  // a failure is not shown
      }
    }
    f.ui.Close();
  }
  f.ui.Close();
}

}  // namespace

// The two segments share the width by their grow factors: 30 percent gives 30 against 70. At 120
// percent the rest is clamped to zero and the used part fills the whole bar; at zero only the
// empty part is drawn. Segments without a share are left out.
void quotaBarSegments(ui::Ui& ui, const desktopkit::Kit& kit, double usedPercent, std::string_view fill) {
  const double rest = std::max(0.0, 100 - usedPercent);
  if (usedPercent > 0) {
    ui::Style used;
    used.grow = static_cast<float>(usedPercent);
    used.background = kit.Color(fill);
    ui.Key("used");
    ui.Open(ui::Kind::Box, used);
    ui.Close();
  }
  if (rest > 0) {
    ui::Style rem;
    rem.grow = static_cast<float>(rest);
    ui.Key("rem");
    ui.Open(ui::Kind::Box, rem);
    ui.Close();
  }
}

// Picks one of four states: the first fetch running, a usable snapshot, only an error, or nothing
// at all. The last covers a page that has not fetched yet as well as an account whose quota is
// zero and has no error.
void cloudQuotaMeterBlock(const accountPage& f) {
  cloudAccountState& c = f.room.cloud;
  // Only a fetch without an earlier snapshot shows the progress bar. While `usageLoaded` holds, a
  // running fetch leaves the figures in place.
  if (c.usageLoading && !c.usageLoaded) {
    ui::Style col;
    col.padding = ui::Edges::XY(16, 14);
    col.gap = 10;
    col.min_width = 0;
    f.ui.Key("loading");
    f.ui.Open(ui::Kind::Box, col);
    const std::string& label = f.tr("正在读取本月混合中转用量…");
    caption(f, "lbl", label, "text-secondary");
    f.ui.Key("bar");
    desktopkit::ProgressBar(f.kit, f.ui, label, nullptr);
    f.ui.Close();
    return;
  }
  if (c.usageLoaded && c.usage.quota_bytes > 0) {
    const relayUsageFigures fig = relayUsageMetrics(f.room.cloud, f.room.frame, f.now());
    meter(f, fig);
    // At most one bar follows the meter. A fetch error comes before the quota bars, since the
    // figures may then be outdated, and a lapsed sign-in suppresses them.
    if (!c.usageErr.empty()) {
      errorBar(f, "err-bar");
    } else if (c.reauthRequired) {
      // Dimmed, without the quota bars.
    } else if (fig.tone == "err") {
      noticeBar(f, "exhausted-bar", "background-tertiary-error",
                f.tr("本月混合中转额度已用完。设备在线时仍优先 P2P 直连同步，不受影响；您也可切换自建中转。"),
                "text-error-primary", true);
    } else if (fig.tone == "warn") {
      // The text is translated with its placeholder still in it, so the lookup key does not vary
      // with the figure. A plain replace also means percent signs in the label are not read as
      // format directives.
      std::string message = f.tr("本月额度即将用完（已用 %s）。设备在线时优先 P2P 直连，不消耗中转额度。");
      if (size_t at = message.find("%s"); at != std::string::npos) message.replace(at, 2, fig.percentLabel);
      noticeBar(f, "warn-bar", "status-yellow-background", message, "status-yellow-text", false);
    }
    return;
  }
  if (!c.usageErr.empty()) errorBar(f, "err-only");
}

}  // namespace kivo::desktopui
