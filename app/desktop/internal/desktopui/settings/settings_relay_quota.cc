// The relay group's monthly quota rows: shown for the official relay while
// the cloud account is signed in. They only draw the account's usage
// snapshot; when to fetch it is the cloud settings' decision
// (ensureCloudUsageLoaded), asked every frame the rows are drawn.
#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopui/account/cloud_usage.h"
#include "app/desktop/internal/desktopui/display_helpers.h"
#include "app/desktop/internal/desktopui/settings/settings_relay.h"
#include "app/desktop/internal/desktopui/settings/settings_widgets.h"

namespace kivo::desktopui {
namespace {

// Replaces just the first "%s" and inserts the value literally, so a percent sign inside the value
// is not read as another placeholder. A translation that lacks the placeholder comes back
// unchanged, without the value.
std::string fill(std::string text, const std::string& value) {
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

void usageText(settingsFrame& f, std::string_view key, const std::string& s, std::string_view color) {
  ui::TextStyle ts;
  ts.size = 12;
  ts.weight = 600;
  ts.color = f.kit.Color(color);
  ts.single_line = true;
  f.ui.Key(std::string(key));
  f.ui.Text(s, ts, {});
}

void usageBar(settingsFrame& f, double usedPercent, std::string_view fill) {
  ui::Style bar;
  bar.axis = ui::Axis::Row;
  bar.width = 72;
  bar.height = 6;
  bar.radius = ui::Corners::All(3);
  // Clipping cuts the square ends of the segments to the track's rounded shape; the radius of 3 is
  // half the height of 6.
  bar.clip = true;
  bar.background = f.kit.Color("background-tertiary-default");
  f.ui.Key("bar");
  f.ui.Open(ui::Kind::Box, bar);
  f.ui.Current().role = "presentation";
  quotaBarSegments(f.ui, f.kit, usedPercent, fill);
  f.ui.Close();
}

}  // namespace

// The caller passes the config to judge by. The rows pass the page's working copy, so they follow
// the relay address being edited there.
bool relayQuotaShown(const cloudAccountState& account, const localconfig::Config& cfg) {
  return account.signedIn && officialRelayInUse(cfg);
}

void relayQuotaRows(settingsFrame& f) {
  const cloudAccountState& c = *f.room->host.cloud;
  if (!relayQuotaShown(c, f.copy)) return;
  // The hook may be unset; the rows then draw whatever snapshot the account already holds.
  if (f.room->host.ensureCloudUsage) f.room->host.ensureCloudUsage(f.copy);
  const bool syncOff = !f.copy.sync.enabled;
  // Without a positive quota there is nothing to measure against. A loaded snapshot with quota 0
  // draws nothing, a first fetch under way draws the placeholder row, and neither loaded nor
  // loading draws nothing. While usageLoaded stays true, a later refetch does not bring the
  // placeholder back.
  if (!c.usageLoaded || c.usage.quota_bytes <= 0) {
    if (c.usageLoaded || !c.usageLoading) return;
    f.ui.Key("relay-quota-loading");
    desktopkit::SettingsRow(f.kit, f.ui, f.tr("本月用量"), f.tr("正在读取官方中转额度…"), syncOff, nullptr,
                            [&] { usageText(f, "dash", "—", "text-secondary"); });
    return;
  }
  const relayUsageFigures fig = relayUsageMetrics(c, *f.room, f.now());
  // A plan that carries less per transfer than the configured size sends
  // the larger payloads only directly; an unset size (0) never conflicts.
  const int64_t stored = f.copy.sync.relay.max_bytes;
  // Equal sizes do not warn. With a plan limit of 10 MiB (10485760) and a stored size of 50 MiB
  // (52428800) the strip is drawn; with a limit of 100 MiB, or a limit of 0, it is skipped.
  if (fig.maxTransferBytes > 0 && stored > 0 && fig.maxTransferBytes < stored) {
    ui::Style strip;
    strip.padding = ui::Edges::XY(16, 8);
    strip.background = f.kit.Color("status-yellow-background");
    strip.min_width = 0;
    f.ui.Key("relay-max-conflict");
    f.ui.Open(ui::Kind::Box, strip);
    ui::TextStyle ts;
    ts.size = 12;
    ts.color = f.kit.Color("status-yellow-text");
    f.ui.Key("text");
    f.ui.Text(fill(f.tr("当前套餐服务端单次上限为 %s，高于该上限的载荷将仅通过 P2P 直连发送。"),
                   humanBytes(fig.maxTransferBytes)),
              ts, {});
    f.ui.Close();
  }
  // The thresholds belong to relayUsageMetrics; here a tone other than "err" or "warn" counts as
  // normal. The two flags exclude each other, so the order of the choices below does not matter.
  const bool exhausted = fig.tone == "err", high = fig.tone == "warn";
  const std::string_view color = exhausted ? "text-error-primary" : high ? "status-yellow-text" : "text-primary";
  // Differs from the colour of the figures in the normal state alone, where the bar takes the
  // accent colour.
  const std::string_view barColor = exhausted ? "text-error-primary" : high ? "status-yellow-text" : "accent-500";
  const std::string description = exhausted ? f.tr("本月额度已用完，P2P 直连不受影响。")
                                            : fill(f.tr("将于 %s 重置 · 共享账号月度额度"), fig.resetLabel);
  f.ui.Key("relay-quota-summary");
  desktopkit::SettingsRow(
      f.kit, f.ui, f.tr("本月用量"), description, syncOff,
      [&] {
        if (!exhausted && !high) return;
        f.ui.Key("relay-quota-pill");
        settingsPill(f.ui, f.kit, f.tr(exhausted ? "已用完" : "偏高"),
                     exhausted ? desktopkit::StatusError : desktopkit::StatusWarning, true, false);
      },
      [&] {
        ui::Style row;
        row.axis = ui::Axis::Row;
        row.gap = 8;
        row.align_items = ui::Align::Center;
        f.ui.Key("relay-quota-ctrl");
        f.ui.Open(ui::Kind::Box, row);
        usageBar(f, fig.usedPercent, barColor);
        // The figures come straight from the snapshot, while the bar's length comes from the
        // derived percentage.
        usageText(f, "figures", humanBytes(c.usage.used_bytes) + " / " + humanBytes(c.usage.quota_bytes), color);
        f.ui.Key("details");
        if (desktopkit::Button(f.kit, f.ui, f.tr("查看详情"),
                               {.Variant = desktopkit::ButtonSecondary, .Size = desktopkit::SizeSmall})
                .clicked) {
          // The section changes while this row is still open, so control must go on to the Close
          // below; returning here would leave the box unclosed.
          settingsSectionPicked(*f.room, "cloud");
        }
        f.ui.Close();
      });
}

}  // namespace kivo::desktopui
