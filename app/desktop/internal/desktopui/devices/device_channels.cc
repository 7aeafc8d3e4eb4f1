/*
 * Builds the channel parts of the devices page: the detail of one external channel, and an
 * overview that lays the sync channels out as a grid of cards. The detail and the cards note
 * clicks in local flags while their elements are open and call the window after closing them,
 * though the rename box gets a callback that calls it directly. A card finds what belongs to its
 * channel by matching its id against the external channels or the devices' bindings. Opens and
 * closes must balance, including those made by the device helpers.
 */
#include "app/desktop/internal/desktopui/devices/device_channels.h"
#include "app/desktop/internal/desktopui/devices/devices_view.h"

#include <algorithm>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/panes.h"
#include "app/desktop/internal/desktopui/devices/device_colors.h"
#include "app/desktop/internal/desktopui/devices/device_detail.h"
#include "app/desktop/internal/desktopui/devices/device_surfaces.h"
#include "app/desktop/internal/desktopui/devices/device_vocabulary.h"
#include "app/desktop/internal/desktopui/display_helpers.h"
#include "app/desktop/internal/desktopui/mirror/live_devices.h"
#include "app/desktop/internal/desktopui/plugins/plugin_lookup.h"
#include "app/desktop/internal/desktopui/transfers/transfer_vocabulary.h"
#include "app/desktop/revorir/toggle.h"

namespace kivo::desktopui {

namespace {

int stateTone(const std::string& state) {
  if (state == "running") return desktopkit::StatusSuccess;
  if (state == "restarting") return desktopkit::StatusWarning;
  if (state == "unavailable") return desktopkit::StatusError;
  // A state not named above reads as neutral, so a new one needs its own line here to stand out.
  return desktopkit::StatusNeutral;
}

void line(ui::Ui& ui, const desktopkit::Kit& kit) {
  ui::Style s;
  s.height = 1;
  s.background = kit.Color("separator-border");
  ui.Open(ui::Kind::Box, s);
  ui.Close();
}

}  // namespace

std::string syncChannelTypes(const devicesView& v, const syncChannel& c) {
  std::string out;
  // The flags are negative, so a set flag leaves its type out. With just noImages set the result
  // is "文本 · 文件"; with all three set it is "无".
  auto add = [&](bool off, std::string_view label) {
    if (off) return;
    if (!out.empty()) out += " · ";
    out += v.tr(label);
  };
  add(c.noText, "文本");
  add(c.noImages, "图片");
  add(c.noFiles, "文件");
  return out.empty() ? v.tr("无") : out;
}

void externalChannelDetail(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                           const std::string& channelID) {
  auto it = std::ranges::find(v.channels, channelID, &externalChannel::id);
  // A channel that is no longer in the list draws nothing. The return comes before the first
  // element is opened, so the element stack stays balanced.
  if (it == v.channels.end()) return;
  const externalChannel c = *it;  // the actions below may replace the list
  const desktopkit::Kit kit{dark, colors};
  // showBusy() governs how the controls are drawn, while the plain busy flag is checked again when
  // a removal is acted on. Both are false when there is no live state.
  const bool sb = v.live && v.live->showBusy();
  const bool busy = v.live && v.live->busy;

  // The helpers from here on leave boxes open. The closes marked meta, left, hero-row, hero and
  // channel-detail have no matching Open in this method, so adding or dropping a helper means
  // adjusting them.
  deviceOpenDetail(ui, "channel-detail");
  deviceOpenHero(ui, dark, colors, "hero", "hero-row", true);
  deviceHeroIdentity(ui, kit, c.name, [&] { externalChannelIconTile(v, ui, dark, colors, c.backendID, true, 54); });
  const bool renameClicked = deviceRenameButton(v, ui, kit);
  ui.Key("st");
  statusPill(ui, dark, colors, v.tr(c.enabled ? "已启用" : "已停用"),
             c.enabled ? desktopkit::StatusSuccess : desktopkit::StatusNeutral);
  ui.Close();
  ui.Key("specs");
  ui.Open(ui::Kind::Box, deviceRow(7, true));
  ui.Key("type");
  deviceSpecChip(ui, dark, colors, "", v.tr("类型"), v.tr("外部渠道"), false);
  ui.Key("source");
  deviceSpecChip(ui, dark, colors, "", v.tr("来源插件"), c.backendID, false);
  ui.Close();
  ui.Close();  // meta
  ui.Close();  // left
  ui.Key("remove-channel");
  const bool remove = deviceOutlineDangerButton(ui, dark, colors, v.tr("移除渠道"), "", sb).activated;
  ui.Close();  // hero-row
  ui.Close();  // hero

  if (v.deviceActions.renaming) {
    ui.Key("rename-channel");
    ui.Open(ui::Kind::Box, ui::Style{});
    // An empty name is ignored. The callback holds its own copy of the channel, so the id and
    // revision it sends belong to the channel this form was drawn for; nullopt stands for the
    // fields it does not set.
    inlineRenameBox(v, ui, dark, colors, v.tr("渠道名称"), "", false, "", [&v, c](const std::string& name) {
      if (!name.empty()) v.window.updateChannel(c.id, c.revision, name, std::nullopt, std::nullopt);
    });
    ui.Close();
  }

  if (!c.lastError.empty()) {
    ui::Style err = deviceRow(8);
    err.padding = ui::Edges::XY(14, 10);
    err.radius = ui::Corners::All(12);
    err.background = kit.Color("notification-error-background");
    err.border_width = 1;
    err.border_color = withAlphaTimes(kit.Color("text-error-primary"), 0.3);
    ui.Key("error");
    ui.Open(ui::Kind::Box, err);
    kit.Text(ui, bindingErrorLabel(v.context(), c.lastError),
             deviceText(desktopkit::TextCaption, desktopkit::ToneSecondary));
    ui.Current().text_style.color = kit.Color("notification-error-foreground");
    ui.Close();
  }

  ui.Key("controls");
  deviceSectionCard(ui, dark, colors, 12);
  deviceSectionHeader(ui, dark, colors, v.tr("渠道控制"),
                      v.tr("外部渠道无法提供 Kivo 设备身份证明，因此没有设备指纹，也不共享设备级信任。"));
  ui::Style box;
  box.radius = ui::Corners::All(12);
  box.background = kit.SubtleCardSurface();
  box.border_width = 1;
  box.border_color = deviceCardBorder(dark, colors);
  box.clip = true;
  ui.Key("rows");
  ui.Open(ui::Kind::Box, box);
  // The switches write to these locals. The channel itself changes through updateChannel, called
  // after the elements are closed.
  bool enabled = c.enabled, autoApply = c.autoApply;
  auto switchRow = [&](std::string_view key, std::string_view title, std::string_view hint, bool* value,
                       bool disabled) {
    ui::Style row = deviceRow(10);
    row.padding = ui::Edges::XY(14, 12);
    ui.Key(std::string(key));
    ui.Open(ui::Kind::Box, row);
    ui::Style txt;
    txt.gap = 2;
    txt.grow = 1;
    txt.min_width = 0;
    ui.Open(ui::Kind::Box, txt);
    kit.Text(ui, v.tr(title), deviceText(desktopkit::TextBody, desktopkit::TonePrimary, true));
    kit.Text(ui, v.tr(hint), deviceText(desktopkit::TextCaption, desktopkit::ToneSecondary));
    ui.Close();
    revorir::SwitchOptions so;
    so.Label = v.tr(title);
    // The title is already drawn as text beside the switch, so the switch's own label is hidden
    // but still set.
    so.HideLabel = true;
    so.Disabled = disabled;
    ui.Key("sw");
    const bool changed = revorir::Switch(kit.rv(), ui, value, so).changed;
    ui.Close();
    return changed;
  };
  const bool enabledChanged = switchRow("enabled", "启用此渠道同步", "关闭后停止经此外部渠道收发内容", &enabled, sb);
  line(ui, kit);
  // This looks at the stored c.enabled and not at the local the first switch has just written, so
  // turning the channel on does not free this switch within the same build.
  const bool autoChanged = switchRow("auto-apply", "收到时自动写入剪贴板",
                                     "开启后来自此渠道的内容会自动应用到系统剪贴板", &autoApply, sb || !c.enabled);
  ui.Close();  // rows
  ui.Close();  // controls
  ui.Close();  // channel-detail

  // The rename box was tested for further up, so setting the flag here makes it appear with the
  // next build, filled with the current name.
  if (renameClicked) {
    v.deviceActions.renaming = true;
    v.devicesUI.renameValue = c.name;
  }
  // A click does not remove the channel yet: it asks for confirmation and passes the id behind a
  // "channel:" prefix as the key. The text depends on remoteRevocation, since in one case leaving
  // the remote group is attempted and in the other just the local record goes.
  if (remove && !busy) {
    v.window.confirm(
        fillFormat(v.tr("移除外部渠道「%s」？"), {c.name}),
        v.tr(c.remoteRevocation ? "将停用并尝试退出远端群组，退出成功后清除本机记录；若退出失败将保留并标示异常。"
                                : "此操作仅从本机移除该外部渠道记录，不影响第三方远端群组状态。"),
        v.tr("移除渠道"), "channel:" + c.id);
  }
  // Each call carries the one field that changed, with nullopt for the rest, plus the revision
  // read at the start of this build.
  if (enabledChanged) v.window.updateChannel(c.id, c.revision, std::nullopt, enabled, std::nullopt);
  if (autoChanged && c.enabled) v.window.updateChannel(c.id, c.revision, std::nullopt, std::nullopt, autoApply);
}

void syncChannelCard(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, bool embedded,
                     const syncChannel& c) {
  const desktopkit::Kit kit{dark, colors};
  deviceSubCard(ui, dark, colors, 10);
  // Growing from a basis of 0 gives the cards of a row equal widths whatever their text, and a
  // minimum width of 0 lets a long name shrink and not push the card wider.
  ui.Current().style.grow = 1;
  ui.Current().style.basis = 0;
  ui.Current().style.min_width = 0;
  ui.Key("top");
  ui.Open(ui::Kind::Box, ui::Style{.axis = ui::Axis::Row, .gap = 8, .align_items = ui::Align::Start});
  ui.Open(ui::Kind::Box, ui::Style{.gap = 3, .min_width = 0, .grow = 1});
  ui.Key("title");
  ui.Open(ui::Kind::Box, deviceRow(6));
  if (auto img = v.window.pluginImage(c.id)) devicePluginPicture(ui, "img", *img, 18);
  ui::Style min0;
  min0.min_width = 0;
  ui.Key("name");
  kit.Text(ui, channelDisplayName(v.context(), c.id),
           deviceText(desktopkit::TextBody, desktopkit::TonePrimary, true, true), min0);
  ui.Close();
  ui.Key("meta");
  kit.Text(ui, c.implementationID + " · " + syncChannelTypes(v, c),
           deviceText(desktopkit::TextCaption, desktopkit::ToneSecondary, false, true));
  ui.Close();
  ui.Key("st");
  statusPill(ui, dark, colors, channelStateLabel(v.context(), c.state), stateTone(c.state));
  ui.Close();  // top
  if (c.restart) {
    ui.Key("restart");
    ui::Style start;
    // Without this the box would take its alignment from the card; here it stays at the start
    // edge.
    start.align_self = ui::Align::Start;
    ui.Open(ui::Kind::Box, start);
    inlineBadge(ui, dark, colors, v.tr("需重启"), desktopkit::StatusWarning);
    ui.Close();
  }
  bool settings = false;
  // An embedded card has no foot, so `settings` stays false and the card never opens the plug-in
  // settings.
  if (!embedded) {
    line(ui, kit);
    ui.Key("foot");
    ui.Open(ui::Kind::Box, deviceRow(8));
    std::vector<std::string> names;
    // A channel that carries external channels lists those whose backendID is its id. Otherwise it
    // lists devices with an authorized binding to it; any_of stops at the first match, so a device
    // with two such bindings is named once.
    if (c.externalChannels) {
      for (const auto& e : v.channels) {
        if (e.backendID == c.id) names.push_back(e.name);
      }
    } else {
      for (const auto& d : v.devices) {
        if (std::ranges::any_of(
                d.bindings, [&](const deviceBinding& b) { return b.state == "authorized" && b.instanceID == c.id; })) {
          names.push_back(displayName(v, d));
        }
      }
    }
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : " · ") + n;
    if (names.empty()) list = v.tr("无");
    ui::Style grow;
    grow.grow = 1;
    grow.min_width = 0;
    ui.Key("links");
    kit.Text(ui, fillFormat(v.tr(c.externalChannels ? "外部渠道：%s" : "关联设备：%s"), {list}),
             deviceText(desktopkit::TextCaption, desktopkit::ToneSecondary, false, true), grow);
    desktopkit::ButtonProps link;
    link.Variant = desktopkit::ButtonLink;
    link.Size = desktopkit::SizeSmall;
    ui.Key("plugin-settings");
    settings = desktopkit::Button(kit, ui, v.tr("插件设置"), link).activated;
    ui.Close();
  }
  ui.Close();  // card
  // This waits for the card to be closed, but the overview's grid is still open around it.
  if (settings) v.window.openPluginSettings(c.id);
}

void syncChannelOverview(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                         bool embedded, float width) {
  const desktopkit::Kit kit{dark, colors};
  // The header counts channels in the running state, while the grid shows the whole list: three
  // channels with one stopped read as 2 running above three cards.
  const size_t running = static_cast<size_t>(
      std::ranges::count_if(v.syncChannels, [](const syncChannel& c) { return c.state == "running"; }));
  ui.Key("channel-overview");
  deviceSectionCard(ui, dark, colors);
  bool go = false;
  // The callback draws the button inside the header and records the click in `go`, which is read
  // at the end of the method.
  deviceSectionHeader(ui, dark, colors, v.tr(embedded ? "同步渠道运行概览" : "同步渠道管理"),
                      fillFormat(v.tr("%d 个渠道运行中"), {std::to_string(running)}), [&] {
                        desktopkit::ButtonProps p;
                        p.Variant = embedded ? desktopkit::ButtonLink : desktopkit::ButtonSecondary;
                        p.Size = desktopkit::SizeSmall;
                        ui.Key("go-plugins");
                        go = desktopkit::Button(kit, ui, v.tr("前往插件设置"), p).activated;
                      });
  if (v.syncChannels.empty()) {
    ui.Key("empty");
    desktopkit::ContentUnavailable(kit, ui, "package", v.tr("当前没有运行中的同步渠道（仅本地历史模式）"), "", {});
  } else {
    const size_t cols = width >= 580 ? 2 : 1;
    ui::Style grid;
    grid.gap = 12;
    ui.Key("grid");
    ui.Open(ui::Kind::Box, grid);
    // A card may call the window while this loop is still running, so the loop walks a copy, and
    // its indices and references hold even if the view's list changes.
    const std::vector<syncChannel> list = v.syncChannels;
    // With five channels in two columns, i takes the values 0, 2 and 4 and the rows are keyed
    // row-0 to row-2.
    for (size_t i = 0; i < list.size(); i += cols) {
      ui::Style row;
      row.axis = ui::Axis::Row;
      row.gap = 12;
      row.align_items = ui::Align::Stretch;
      ui.Key("row-" + std::to_string(i / cols));
      ui.Open(ui::Kind::Box, row);
      for (size_t j = i; j < std::min(i + cols, list.size()); ++j) {
        ui.Key("card-" + list[j].id);
        syncChannelCard(v, ui, dark, colors, embedded, list[j]);
      }
      // A short last row gets an empty box with the cards' grow and basis, so a lone card keeps
      // half the width. With five channels in two columns, i is 4 and 4 + 2 exceeds 5. In one
      // column this can't happen, as i + 1 is at most the size.
      if (i + cols > list.size()) {
        ui::Style filler{.grow = 1, .basis = 0};
        ui.Key("filler");
        ui.Open(ui::Kind::Box, filler);
        ui.Close();
      }
      ui.Close();
    }
    ui.Close();
  }
  ui.Close();
  // No channel is named here, unlike the link on a card, which passes that card's id.
  if (go) v.window.openPluginSettings("");
}

}  // namespace kivo::desktopui
