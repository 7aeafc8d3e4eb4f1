/*
 * Draws the pending-request workspace and the detail of one suggested device, both rebuilt from
 * the devices view in the frame being built. A button press is only noted while elements are open;
 * the matching window call (approve, ignoreCandidate, pair) or selection change runs after the
 * last Close, so the pane is complete before an action can change what it was drawn from. Several
 * helpers from the devices building blocks leave elements open, so the Close calls here pair with
 * those helpers as well as with the visible Open calls.
 */
#include "app/desktop/internal/desktopui/devices/device_pending.h"
#include "app/desktop/internal/desktopui/devices/devices_view.h"

#include <algorithm>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/panes.h"
#include "app/desktop/internal/desktopui/devices/device_colors.h"
#include "app/desktop/internal/desktopui/devices/device_surfaces.h"
#include "app/desktop/internal/desktopui/devices/device_vocabulary.h"
#include "app/desktop/internal/desktopui/devices/devices_sidebar.h"
#include "app/desktop/internal/desktopui/devices/fingerprint_panel.h"
#include "app/desktop/internal/desktopui/mirror/live_devices.h"
#include "app/desktop/internal/desktopui/transfers/transfer_vocabulary.h"

namespace kivo::desktopui {

namespace {

// True when the request's id belongs to a listed device. An empty id and "local" never match, even
// if an entry carries them, so such a request is labelled as a new device.
bool knownDevice(const devicesView& v, const std::string& id) {
  return !id.empty() && id != "local" && std::ranges::any_of(v.devices, [&](const device& d) { return d.id == id; });
}

// One request's card; its answer is returned, acted on by the caller.
enum class verdict { none, reject, accept };

// Draws one card and reports the button pressed in this frame, or none. `sb` disables both answers
// while the live side is busy.
verdict pendingDetail(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                      const pendingDevice& p, bool sb) {
  const desktopkit::Kit kit{dark, colors};
  ui.Key("pending-detail-" + p.id);
  deviceSectionCard(ui, dark, colors);
  // deviceSectionCard has left the card open, so Current() is the card itself here; its usual
  // border gives way to the warning banner's.
  ui.Current().style.border_color = deviceWarnBannerSurface(dark, colors).border;
  // The panel's state lives under the fingerprint too: a changed
  // fingerprint starts afresh.
  fingerprintPanelState& fp = ui.State<fingerprintPanelState>("pending-fp:" + p.id + ":" + p.fingerprint);
  ui.Key("p-head");
  ui.Open(ui::Kind::Box, deviceRow(12, true));
  ui::Style left = deviceRow(12);
  left.grow = 1;
  left.min_width = 220;
  ui.Key("left");
  ui.Open(ui::Kind::Box, left);
  ui.Key("ic");
  ui.Open(ui::Kind::Box, ui::Style{});
  renderPendingAvatar(v, ui, dark, colors, 48, p);
  ui.Close();
  // Opens two elements, the meta column and the name row in it. The Close after the status pill
  // ends the name row; the one marked "meta" ends the column.
  deviceOpenHeroMeta(ui, 5);
  ui::TextStyle nt;
  nt.size = 16;
  nt.weight = 650;
  nt.color = kit.Color("text-primary");
  nt.single_line = true;
  ui.Key("name");
  ui.Text(p.name, nt);
  ui.Key("st");
  // A listed device that asks again wants a further sync path, so the pill says that instead of
  // announcing a new device.
  statusPill(ui, dark, colors, v.tr(knownDevice(v, p.id) ? "请求新增同步路径" : "新设备请求加入"),
             desktopkit::StatusWarning);
  ui.Close();
  ui.Key("chips");
  ui.Open(ui::Kind::Box, deviceRow(6, true));
  // The path text wins over the code or ticket wording. With `via` empty, `byCode` and `byTicket`
  // both true, the chip reads "通过配对票据"; with `byTicket` false it reads "通过配对码".
  if (!p.via.empty() || p.byCode) {
    ui.Key("via");
    const char* byWhat = p.byTicket ? "通过配对票据" : "通过配对码";
    deviceSpecChip(ui, dark, colors, "", "", p.via.empty() ? v.tr(byWhat) : p.via, false);
  }
  if (std::string names = pendingPathNames(v.context(), p); !names.empty()) {
    ui.Key("paths");
    deviceSpecChip(ui, dark, colors, "", v.tr("同步路径"), names, false);
  }
  ui.Close();
  ui.Close();  // meta
  ui.Close();  // left
  ui.Key("switcher");
  ui.Open(ui::Kind::Box, ui::Style{});
  // The switcher and the body below get the same `fp`, so the mode picked in one is the mode drawn
  // by the other.
  fingerprintModeSwitcher(v, ui, dark, colors, fp);
  ui.Close();
  ui.Close();  // p-head
  ui.Key("fp-body");
  ui.Open(ui::Kind::Box, ui::Style{});
  fingerprintVisualBody(v, ui, dark, colors, p.fingerprint, 0, fp);
  ui.Close();
  ui::Style sep;
  sep.height = 1;
  sep.background = kit.Color("separator-border");
  ui.Key("sep");
  ui.Open(ui::Kind::Box, sep);
  ui.Close();
  ui.Key("p-foot");
  ui.Open(ui::Kind::Box, deviceRow(10, true));
  ui::Style note;
  note.grow = 1;
  note.min_width = 200;
  ui.Key("note");
  kit.Text(ui, v.tr("名称由对方自报，未经验证。拒绝后，对方再次请求会重新出现在这里。"),
           deviceText(desktopkit::TextCaption, desktopkit::ToneSecondary), note);
  deviceActionsRow(ui, "p-acts");
  ui.Key("deny");
  const bool deny = deviceOutlineDangerButton(ui, dark, colors, v.tr("拒绝"), "", sb).activated;
  ui.Key("accept");
  const bool accept = deviceApproveButton(ui, dark, colors, v.tr("接受"), sb).activated;
  ui.Close();
  ui.Close();
  ui.Close();  // card
  // One answer per card and frame: should both buttons report a press, accept wins.
  return accept ? verdict::accept : deny ? verdict::reject : verdict::none;
}

}  // namespace

// Shows every request for "pending:queue", otherwise the one whose id follows "pending:". If
// requests exist but none has that id, the heading stands alone, with its button back to the
// queue.
void pendingWorkspace(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                      const std::string& key) {
  const desktopkit::Kit kit{dark, colors};
  // Without a live side nothing counts as busy and the buttons stay enabled.
  const bool sb = v.live && v.live->showBusy();
  deviceOpenDetail(ui, "approval-workspace");
  ui.Key("heading");
  ui.Open(ui::Kind::Box, deviceRow(8, true));
  ui::Style tc{.gap = 3, .min_width = 180, .grow = 1};
  ui.Key("title-col");
  ui.Open(ui::Kind::Box, tc);
  ui.Key("title-row");
  ui.Open(ui::Kind::Box, deviceRow(8));
  ui.Key("title");
  kit.Text(ui, v.tr("待批准请求"), deviceText(desktopkit::TextTitle, desktopkit::TonePrimary, true));
  if (!v.pending.empty()) {
    ui.Key("count");
    sideCountPill(ui, dark, colors, std::to_string(v.pending.size()), desktopkit::StatusWarning);
  }
  ui.Close();
  ui.Key("hint");
  kit.Text(ui, v.tr("批准前，请扫描猫码或核对完整指纹，确认两端完全一致。"),
           deviceText(desktopkit::TextCaption, desktopkit::ToneSecondary));
  ui.Close();
  bool queue = false;
  if (key != "pending:queue") {
    desktopkit::ButtonProps p;
    p.Size = desktopkit::SizeSmall;
    ui.Key("queue");
    queue = desktopkit::Button(kit, ui, v.tr("查看所有请求"), p).activated;
  }
  ui.Close();  // heading
  std::string acceptID, rejectID;
  if (!v.pending.empty()) {
    // The loop walks its own copy, so `p` stays valid through the card's drawing whatever happens
    // to v.pending meanwhile.
    const std::vector<pendingDevice> list = v.pending;
    for (const auto& p : list) {
      // With key "pending:ab12" a request with id "ab12" is drawn and "cd34" is skipped;
      // "pending:queue" skips none.
      if (key != "pending:queue" && key != "pending:" + p.id) continue;
      ui.Key(p.id);
      ui.Open(ui::Kind::Box, ui::Style{});
      const verdict answer = pendingDetail(v, ui, dark, colors, p, sb);
      ui.Close();
      // Only the id is kept, for use after the pane is closed. Were two cards accepted in one
      // frame, the later one would replace the earlier.
      if (answer == verdict::accept) acceptID = p.id;
      if (answer == verdict::reject) rejectID = p.id;
    }
  } else {
    ui.Key("empty-card");
    deviceSectionCard(ui, dark, colors);
    // Replaces the section card's own 20 by 18 padding, giving the empty message more room.
    ui.Current().style.padding = ui::Edges::XY(24, 36);
    ui.Current().style.align_items = ui::Align::Center;
    ui.Key("empty");
    desktopkit::ContentUnavailable(kit, ui, "shield", v.tr("暂无待批准请求"), "", {});
    ui.Close();
  }
  ui.Close();
  // Every element is closed by now, so these calls no longer run in the middle of the request loop
  // or of an open card.
  if (queue) selectDeviceKey(v, "pending:queue");
  if (!acceptID.empty()) v.window.approve(acceptID, true);
  if (!rejectID.empty()) v.window.approve(rejectID, false);
}

void candidateDetail(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                     const std::string& candidateID) {
  auto it = std::ranges::find(v.candidates, candidateID, &deviceCandidate::id);
  if (it == v.candidates.end()) return;
  // A copy, so the id and channel handed to the window at the end do not depend on the list entry
  // still being there.
  const deviceCandidate c = *it;
  const desktopkit::Kit kit{dark, colors};
  const bool sb = v.live && v.live->showBusy();
  deviceOpenDetail(ui, "cand-detail");
  deviceOpenHero(ui, dark, colors, "c-hero", "row", true);
  // Leaves the name row, the meta column and the left column open, in that nesting. The badge
  // therefore lands beside the name, and the next Close ends only the name row.
  deviceHeroIdentity(ui, kit, c.name, [&] { deviceIconTile(ui, dark, colors, c.icon, false, true, 54); });
  ui.Key("tag");
  inlineBadge(ui, dark, colors, v.tr("可能认识"), desktopkit::StatusNeutral);
  ui.Close();
  ui.Key("specs");
  ui.Open(ui::Kind::Box, deviceRow(7, true));
  ui.Key("intro");
  deviceSpecChip(ui, dark, colors, "", "", fillFormat(v.tr("由 %s 介绍"), {c.introducer}), false);
  // A candidate without a channel gets no path chip, yet can still be joined: pair() then receives
  // the empty channel id.
  if (!c.backendID.empty()) {
    ui.Key("ch");
    deviceSpecChip(ui, dark, colors, "", v.tr("同步路径"), channelDisplayName(v.context(), c.backendID), false);
  }
  ui.Close();
  ui.Close();  // meta
  ui.Close();  // left
  deviceActionsRow(ui, "c-acts");
  desktopkit::ButtonProps ignore;
  ignore.Disabled = sb;
  ui.Key("ignore");
  const bool ignored = desktopkit::Button(kit, ui, v.tr("忽略"), ignore).activated;
  desktopkit::ButtonProps join;
  join.Variant = desktopkit::ButtonPrimary;
  join.Disabled = sb;
  ui.Key("join");
  const bool joined = desktopkit::Button(kit, ui, v.tr("发起连接"), join).activated;
  ui.Close();
  ui.Close();  // row
  ui.Close();  // hero
  ui.Key("c-note");
  deviceSectionCard(ui, dark, colors, 6);
  ui.Key("t");
  kit.Text(ui, v.tr("名称未经验证。连接后仍需双方各自批准。"),
           deviceText(desktopkit::TextCaption, desktopkit::ToneSecondary));
  ui.Close();
  ui.Close();
  if (ignored) v.window.ignoreCandidate(c.id);
  if (joined) v.window.pair(c.id, c.backendID);
}

}  // namespace kivo::desktopui
