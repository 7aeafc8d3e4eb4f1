/*
 * Builds the detail pages of a paired device and of the local machine for one frame and carries
 * out what the user pressed. For a paired device the lists are first read into one trustedFacts;
 * the hero, the approval box and the path section draw from it and report presses in small
 * structs, on which trustedDeviceDetail acts after the page is closed. Path cards differ: they act
 * on their own presses once drawn. What must outlast a frame, such as the renaming flag, the typed
 * name and the expanded cards, lives in v.deviceActions and v.devicesUI.
 */
#include "app/desktop/internal/desktopui/devices/device_detail.h"
#include "app/desktop/internal/desktopui/devices/devices_view.h"

#include <algorithm>
#include <set>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/menus.h"
#include "app/desktop/internal/desktopkit/text_fields.h"
#include "app/desktop/internal/desktopui/devices/device_channels.h"
#include "app/desktop/internal/desktopui/devices/device_colors.h"
#include "app/desktop/internal/desktopui/devices/device_surfaces.h"
#include "app/desktop/internal/desktopui/devices/device_vocabulary.h"
#include "app/desktop/internal/desktopui/devices/devices.h"
#include "app/desktop/internal/desktopui/devices/fingerprint_panel.h"
#include "app/desktop/internal/desktopui/display_helpers.h"
#include "app/desktop/internal/desktopui/i18n.h"
#include "app/desktop/internal/desktopui/mirror/live_devices.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/plugins/plugin_lookup.h"
#include "app/desktop/internal/desktopui/transfers/transfer_vocabulary.h"
#include "app/desktop/revorir/toggle.h"
#include "internal/localconfig/config.h"
#include "internal/localconfig/encode.h"
#include "internal/localconfig/parse.h"

namespace kivo::desktopui {

namespace {

constexpr std::string_view kSep = " · ";

// The separator is added only once something has been written, so a leading empty part brings
// none, but a later one does: {"a", "", "b"} gives two in a row. Callers here leave out empty
// optional parts beforehand.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Decides how controls look: they are drawn disabled while it holds. Without live state nothing
// counts as busy.
bool showBusy(const devicesView& v) { return v.live && v.live->showBusy(); }
// Tested at the moment of acting, so a control that showBusy() left enabled is still refused if
// this flag is set.
bool busy(const devicesView& v) { return v.live && v.live->busy; }

// "%s", or "%N$s" taking the N-th argument.
std::string fillPositional(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      // Plain placeholders take the arguments in turn with their own counter, which numbered ones
      // do not advance. With arguments {A, B}, "%s-%s" gives "A-B" and "%2$s-%1$s" gives "B-A".
      if (format[i + 1] == 's' && next < args.size()) {
        // Inserted text goes straight to the output and is not scanned again, so a device name
        // that contains "%s" cannot use up the next argument.
        out += args[next++];
        ++i;
        continue;
      }
      if (i + 3 < format.size() && format[i + 1] >= '1' && format[i + 1] <= '9' && format[i + 2] == '$' &&
          format[i + 3] == 's') {
        const size_t n = static_cast<size_t>(format[i + 1] - '1');
        // A number past the arguments falls through, as does a plain "%s" with none left, and the
        // placeholder is copied out literally instead of being dropped.
        if (n < args.size()) {
          out += args[n];
          i += 3;
          continue;
        }
      }
    }
    out += format[i];
  }
  return out;
}

// The result is borrowed from v.syncChannels and must not be used after that list changes. It is
// null when the list has no such channel.
const syncChannel* channelOf(const devicesView& v, const std::string& id) {
  auto it = std::ranges::find(v.syncChannels, id, &syncChannel::id);
  return it == v.syncChannels.end() ? nullptr : &*it;
}

// An unset direction counts as "bidirectional", so a binding with empty text and files and
// "bidirectional" images is not custom. One differing direction is enough to make it so.
bool customPolicy(const deviceBinding& b) {
  auto dir = [](const std::string& d) { return d.empty() ? std::string("bidirectional") : d; };
  return dir(b.policy.text) != "bidirectional" || dir(b.policy.images) != "bidirectional" ||
         dir(b.policy.files) != "bidirectional";
}

struct connectionLook {
  std::string text;
  int tone = desktopkit::StatusNeutral;
};

// The pause is tested first, so a paused path reads as paused whatever its connection field says.
// A connected one gathers optional parts, for example "已连接 · 12 ms" when it has a latency of 12
// but no path label; a latency of 0 is left out. States other than "connected" and "connecting"
// show as not connected.
connectionLook connectionOf(const devicesView& v, const deviceBinding& b) {
  if (!b.syncEnabled) return {v.tr("已暂停"), desktopkit::StatusNeutral};
  if (b.connection == "connected") {
    std::vector<std::string> items{v.tr("已连接")};
    if (!b.connectionPath.empty()) {
      const std::string label = bindingPathLabel(v.context(), b.connectionPath);
      if (!label.empty()) items.push_back(label);
    }
    if (b.latencyMs > 0) items.push_back(fillFormat("%d ms", {std::to_string(b.latencyMs)}));
    return {joined(items, kSep), desktopkit::StatusSuccess};
  }
  if (b.connection == "connecting") return {v.tr("正在重连…"), desktopkit::StatusWarning};
  return {v.tr("未连接"), desktopkit::StatusNeutral};
}

// Empty stays empty, which callers use to leave out a whole fact instead of showing a bare prefix.
std::string relative(const devicesView& v, const std::string& text) {
  return text.empty() ? std::string() : v.window.relativeTime(text);
}

// The path's title row: the channel's icon and name, its connection and
// the badges of a custom policy or a stopped channel.
void pathTitleRow(const devicesView& v, ui::Ui& ui, const desktopkit::Kit& kit, const deviceBinding& b,
                  const std::string& channelName, const syncChannel* channel, bool custom, bool stopped) {
  const bool dark = kit.Dark;
  const desktopkit::ColorTheme* colors = kit.Colors;
  ui.Key("trow");
  ui.Open(ui::Kind::Box, deviceRow(7, true));
  if (auto img = v.window.pluginImage(b.instanceID)) devicePluginPicture(ui, "plugin-icon", *img, 15);
  ui.Key("name");
  kit.Text(ui, channelName, deviceText(desktopkit::TextBody, desktopkit::TonePrimary, true));
  const connectionLook conn = connectionOf(v, b);
  ui.Key("conn-pill");
  statusPill(ui, dark, colors, conn.text, conn.tone);
  // A paused path gets no badge even with a custom policy; its menu still offers the reset.
  if (custom && b.syncEnabled) {
    ui.Key("custom-badge");
    inlineBadge(ui, dark, colors, v.tr("自定义"), desktopkit::StatusAccent);
  }
  if (stopped) {
    ui.Key("stop-badge");
    // `stopped` implies a listed channel, because pathCard derives it from a non-null pointer, so
    // the dereference has no test of its own. A new caller must keep to that.
    inlineBadge(ui, dark, colors, channelStateLabel(v.context(), channel->state), desktopkit::StatusWarning);
  }
  ui.Close();  // trow
}

// The lines under the title: the implementation and times, the policy's
// summary while collapsed, the last error and, for a stopped channel, a
// link to its plug-in's settings; true when that link was activated.
bool pathFacts(const devicesView& v, ui::Ui& ui, const desktopkit::Kit& kit, const deviceBinding& b, bool expanded,
               bool stopped) {
  std::vector<std::string> meta;
  if (!b.implementationID.empty()) meta.push_back(b.implementationID);
  if (std::string r = relative(v, b.lastChecked); !r.empty()) meta.push_back(v.tr("上次检测 ") + r);
  if (std::string r = relative(v, b.lastActive); !r.empty()) meta.push_back(v.tr("最近活动 ") + r);
  if (!meta.empty()) {
    ui.Key("meta-line");
    kit.Text(ui, joined(meta, kSep), deviceText(desktopkit::TextCaption, desktopkit::ToneSecondary, false, true));
  }
  // An expanded card shows the full policy panel, so the one-line summary appears only while that
  // panel is hidden.
  if (!expanded) {
    ui.Key("pol-sum");
    kit.Text(ui, bindingPolicySummary(v.context(), b),
             deviceText(desktopkit::TextCaption, desktopkit::ToneTertiary, false, true));
  }
  // The error line is held back for a paused path, and also for a stopped channel, where the
  // warning row below takes its place.
  if (!b.lastError.empty() && b.syncEnabled && !stopped) {
    ui.Key("err");
    kit.Text(ui, bindingErrorLabel(v.context(), b.lastError), deviceText(desktopkit::TextCaption, desktopkit::ToneError));
    ui.Current().text_style.color = kit.Color("text-error-primary");
  }
  bool jump = false;
  if (stopped) {
    ui.Key("warn-row");
    ui.Open(ui::Kind::Box, deviceRow(4, true));
    ui.Key("w");
    kit.Text(ui, v.tr("对应同步渠道未运行"), deviceText(desktopkit::TextCaption, desktopkit::ToneSecondary));
    ui.Current().text_style.color = kit.Color("status-yellow-text");
    desktopkit::ButtonProps link;
    link.Variant = desktopkit::ButtonLink;
    link.Size = desktopkit::SizeSmall;
    ui.Key("jump");
    // The link sits inside the card's expand button, so its press is reported upward: pathCard
    // uses it to keep the same click from folding the card as well.
    jump = desktopkit::Button(kit, ui, v.tr("前往插件设置"), link).activated;
    ui.Close();
  }
  return jump;
}

// What the head's controls asked for this frame.
struct pathPress {
  bool flipped = false;  // the sync switch changed, to `on`
  bool on = false;
  std::string picked;  // the "more" menu's entry
};

// The sync switch and the "more" menu at the head's end.
pathPress pathControls(const devicesView& v, ui::Ui& ui, const desktopkit::Kit& kit, const deviceBinding& b,
                       const std::string& channelName, bool custom, bool sb) {
  // The switch writes into this local copy and leaves the binding as it was; the new value travels
  // on only in the returned press.
  bool on = b.syncEnabled;
  ui.Key("sw");
  revorir::SwitchOptions so;
  so.Label = v.tr("同步") + " " + channelName;
  so.HideLabel = true;
  so.Disabled = sb;
  const bool flipped = revorir::Switch(kit.rv(), ui, &on, so).changed;
  std::vector<desktopkit::MenuEntry> entries;
  if (custom) {
    entries.push_back(
        desktopkit::MenuEntry{.ID = "reset-policy", .Label = v.tr("恢复默认策略"), .Icon = "retry", .Disabled = sb});
  }
  // Stays enabled while busy, since picking it leads to the plug-in settings and changes nothing
  // on the path.
  entries.push_back(desktopkit::MenuEntry{.ID = "policy", .Label = v.tr("查看同步渠道策略…"), .Icon = "settings"});
  entries.push_back(desktopkit::MenuEntry{
      .ID = "remove", .Label = v.tr("移除此路径"), .Icon = "delete", .Destructive = true, .Disabled = sb});
  desktopkit::MenuProps mp;
  mp.Entries = std::move(entries);
  mp.Label = v.tr("更多操作");
  mp.Icon = "more";
  mp.IconOnly = true;
  mp.Variant = desktopkit::ButtonQuiet;
  mp.Size = desktopkit::SizeSmall;
  ui.Key("more");
  return {flipped, on, desktopkit::Menu(kit, ui, mp).Picked};
}

// Draws one authorized sync path: a head with the expand button and the controls side by side, and
// the policy panel below. `n` is the number of authorized paths of the device; a sole path is
// always expanded and has no chevron.
void pathCard(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, const device& d,
              const deviceBinding& b, size_t n) {
  const desktopkit::Kit kit{dark, colors};
  const bool sb = showBusy(v);
  const syncChannel* channel = channelOf(v, b.instanceID);
  // Only a listed channel in a state other than "running" is stopped. A channel missing from the
  // list gives no stop badge and no warning row.
  const bool stopped = channel && channel->state != "running";
  const std::string channelName = channelDisplayName(v.context(), b.instanceID);
  bool expanded = true;
  if (n >= 2) {
    // With several paths a card starts collapsed, because a binding without an entry counts as not
    // expanded.
    auto it = v.devicesUI.expandedBindings.find(b.id);
    expanded = it != v.devicesUI.expandedBindings.end() && it->second;
  }
  const bool custom = customPolicy(b);

  ui::Style card;
  card.radius = ui::Corners::All(12);
  card.background = kit.SubtleCardSurface();
  card.border_width = 1;
  card.border_color = deviceCardBorder(dark, colors);
  card.clip = true;
  // Keyed by the binding's id and not by its position, so a card keeps its identity when the list
  // is reordered.
  ui.Key("path-" + b.id);
  ui.Open(ui::Kind::Box, card);

  ui::Style head = deviceRow(8);
  head.padding = ui::Edges::XY(14, 12);
  ui.Key("head");
  ui.Open(ui::Kind::Box, head);

  ui::Style toggle;
  toggle.axis = ui::Axis::Row;
  toggle.grow = 1;
  toggle.min_width = 0;
  toggle.gap = 6;
  toggle.align_items = ui::Align::Start;
  ui.Key("toggle-expand");
  // ButtonBase leaves the button open, so the title row and the facts become its content and
  // ui.Current() means the button for the fields set next. The press is known here already but is
  // weighed only after the content is drawn, since `jump` comes from there.
  ui::ButtonState t = ui::ButtonBase(ui, toggle, "button", false);
  ui.Current().label = v.tr("展开或收起同步策略") + " " + channelName;
  ui.Current().expanded = expanded;
  ui.Current().focus_ring_color = kit.Color("border-focus-ring");
  ui.Current().focus_ring_offset = 1;
  if (n >= 2) {
    ui::Style chev;
    chev.padding.top = 3;
    chev.shrink = 0;
    ui.Key("chev");
    ui.Open(ui::Kind::Box, chev);
    ui.Key("ic");
    kit.Icon(ui, expanded ? "chevronDown" : "chevronRight", 12, kit.Color("foreground-icon-tertiary"));
    ui.Current().role = "presentation";
    ui.Close();
  }
  ui::Style info;
  info.gap = 3;
  info.grow = 1;
  info.min_width = 0;
  ui.Key("info");
  ui.Open(ui::Kind::Box, info);
  pathTitleRow(v, ui, kit, b, channelName, channel, custom, stopped);
  const bool jump = pathFacts(v, ui, kit, b, expanded, stopped);
  ui.Close();  // info
  ui.Close();  // toggle
  // The stored state flips from the value this frame was drawn with, so the first click on a card
  // without an entry stores true. The panel below still follows the old value until the next
  // frame. A click on the settings link does not count, and a sole path has nothing to fold.
  if (t.activated && !jump && n >= 2) v.devicesUI.expandedBindings[b.id] = !expanded;

  // The controls are siblings of the expand button and not its children, so using the switch or
  // the menu is no press on the card itself.
  deviceActionsRow(ui, "acts", 6);
  const pathPress press = pathControls(v, ui, kit, b, channelName, custom, sb);
  ui.Close();  // acts
  ui.Close();  // head

  if (expanded) {
    ui.Key("pol-panel");
    ui.Open(ui::Kind::Box, ui::Style{});
    bindingPolicyPanel(v, ui, dark, colors, channel, sb, b);
    ui.Close();
  }
  ui.Close();  // card

  // Acting after the card is built: each action may change the lists the
  // card was drawn from.
  if (jump) v.window.openPluginSettings(b.instanceID);
  // The revision passed along is the one the card was drawn from, which ties the change to the
  // state the user saw.
  if (press.flipped) v.window.setBindingSync(b.id, b.revision, press.on);
  if (press.picked == "policy") {
    v.window.openPluginSettings(b.instanceID);
  } else if (press.picked == "reset-policy") {
    // All three directions go back to the default that customPolicy() compares with, after which
    // the badge and the reset entry disappear. The optional holds true only for a paused path and
    // is left empty for one that already syncs.
    v.window.setBindingPolicy(b.id, b.revision, b.syncEnabled ? std::nullopt : std::optional<bool>(true),
                              "bidirectional", "bidirectional", "bidirectional");
  } else if (press.picked == "remove" && !busy(v)) {
    // Nothing is removed here, only a confirmation is requested. Its key names the kind of action
    // and the target: device d1 and binding b7 give "binding:d1:b7".
    v.window.confirm(fillFormat(v.tr("移除 %s 路径？"), {channelName}),
                     pathRemovalText(v, displayName(v, d), channelName), v.tr("移除路径"),
                     "binding:" + d.id + ":" + b.id);
  }
}

void fingerprintSection(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                        const std::string& scope, const std::string& fingerprint) {
  ui.Key("fp-sec");
  deviceSectionCard(ui, dark, colors);
  deviceSectionHeader(ui, dark, colors, v.tr("安全核对（设备指纹）"), v.tr("由双方公钥共同派生，两端应完全一致"));
  fingerprintVisualPanel(v, ui, dark, colors, scope, fingerprint, 2);
  ui.Close();
}

}  // namespace

std::string pathRemovalText(const devicesView& v, const std::string& deviceName, const std::string& channelName) {
  // The device name is the first argument and the channel the second. The source text takes them
  // in that order, while a translation that needs the channel first can write "%2$s" before
  // "%1$s", which fillPositional() supports.
  return fillPositional(v.tr("仅移除与「%s」通过 %s 的同步路径。设备信任与其他同步路径将保留，日后可重新配对添加。"),
                        {deviceName, channelName});
}

// Both device details share this box and its text in v.devicesUI.renameValue, so a caller must
// fill that string when it turns the renaming flag on, or the previous text would show. The box
// sets no key of its own, so callers wrap it in a keyed one. `commit` is not called on cancel, nor
// with an empty name unless `allowEmpty` is set.
void inlineRenameBox(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                     std::string_view label, std::string_view placeholder, bool allowEmpty, std::string_view hint,
                     const std::function<void(const std::string&)>& commit) {
  const desktopkit::Kit kit{dark, colors};
  ui::Style box;
  box.padding = ui::Edges::XY(12, 10);
  box.radius = ui::Corners::All(10);
  box.gap = 8;
  box.background = kit.SubtleCardSurface();
  box.border_width = 1;
  box.border_color = kit.Color("accent-400");
  ui.Open(ui::Kind::Box, box);
  // A reference and not a copy: the field edits the stored string in place, so what was typed
  // survives from one frame to the next.
  std::string& value = v.devicesUI.renameValue;
  const bool sb = showBusy(v);
  desktopkit::FormFieldProps fp;
  fp.Label = std::string(label);
  fp.Value = &value;
  fp.Placeholder = std::string(placeholder);
  fp.Hint = std::string(hint);
  fp.Disabled = sb;
  fp.AutoFocus = true;
  ui.Key("field");
  desktopkit::FieldResult f = desktopkit::FormField(kit, ui, fp);
  // Taken after the field has run, so the buttons judge what was typed in this very frame.
  const std::string name = deviceTrimmed(value);
  const bool saveEnabled = !sb && (allowEmpty || !name.empty());
  // Submitting from the field does not pass through the save button, whose disabled state is
  // therefore not enough. The same rule is tested again with busy() in place of showBusy(); if it
  // refuses, the box stays open with its text.
  const bool mayCommit = !busy(v) && (allowEmpty || !name.empty());
  ui::Style acts = deviceRow(8);
  acts.justify = ui::Align::End;
  ui.Key("acts");
  ui.Open(ui::Kind::Box, acts);
  desktopkit::ButtonProps cancel;
  cancel.Size = desktopkit::SizeSmall;
  ui.Key("cancel");
  const bool cancelled = desktopkit::Button(kit, ui, v.tr("取消"), cancel).activated;
  desktopkit::ButtonProps save;
  save.Variant = desktopkit::ButtonPrimary;
  save.Size = desktopkit::SizeSmall;
  save.Disabled = !saveEnabled;
  ui.Key("save");
  const bool saved = desktopkit::Button(kit, ui, v.tr("保存"), save).activated;
  ui.Close();
  ui.Close();
  // Closing is drawn by the next frame, which an idle window only draws
  // when asked.
  if (cancelled || f.Cancelled) {
    v.deviceActions.renaming = false;
    ui.RequestRedraw();
  } else if ((saved || f.Submitted) && mayCommit) {
    // Cancelling wins if both arrive in one frame. commit() runs last, after the box is closed and
    // the flag is cleared, because it may change the data this page is drawn from.
    v.deviceActions.renaming = false;
    ui.RequestRedraw();
    commit(name);
  }
}

namespace {

// What the paired device's detail shows and acts on, read once a frame.
struct trustedFacts {
  // These are borrowed pointers into the device's bindings, as `request` points into v.pending and
  // `addable` into v.syncChannels. They hold only as long as those lists are not replaced.
  std::vector<const deviceBinding*> authorized;
  size_t n = 0;
  bool allPaused = false;
  deviceStatus status;
  // The pending request that carries this device's id, or null when there is none.
  const pendingDevice* request = nullptr;
  // Running channels that allow pairing and that no binding of this device uses yet, in list
  // order.
  std::vector<const syncChannel*> addable;
  // Also true when each running pairable channel is already bound, so it can hold while `addable`
  // is empty.
  bool anyPairable = false;
  std::string summary;
  std::string name;
};

trustedFacts trustedFactsOf(const devicesView& v, const device& d) {
  trustedFacts t;
  for (const auto& b : d.bindings) {
    if (b.state == "authorized") t.authorized.push_back(&b);
  }
  t.n = t.authorized.size();
  // none_of() is true for an empty list, so the count is tested first; otherwise a device without
  // paths would read as fully paused.
  t.allPaused = t.n > 0 && std::none_of(t.authorized.begin(), t.authorized.end(),
                                        [](const deviceBinding* b) { return b->syncEnabled; });
  t.status = deviceAggregateStatus(v.context(), d);
  if (auto it = std::ranges::find(v.pending, d.id, &pendingDevice::id); it != v.pending.end()) t.request = &*it;
  std::set<std::string> bound;
  // Bindings in any state count here, not just authorized ones, so a channel whose binding is not
  // yet authorized is not offered a second time.
  for (const auto& b : d.bindings) bound.insert(b.instanceID);
  for (const auto& c : v.syncChannels) {
    if (!c.pairing || c.state != "running") continue;
    t.anyPairable = true;
    if (!bound.contains(c.id)) t.addable.push_back(&c);
  }
  // The first authorized path that is both connected and not paused supplies the summary; later
  // ones are not looked at.
  for (const deviceBinding* b : t.authorized) {
    if (b->connection == "connected" && b->syncEnabled) {
      t.summary = connectionSummaryText(v.context(), *b,
                                        [&v](const std::string& t) { return v.window.relativeTime(t); });
      break;
    }
  }
  // Falls back to the first authorized path with a check time, which also covers a connected path
  // whose summary came out empty. If this finds nothing either, the hero shows no connection chip.
  if (t.summary.empty()) {
    for (const deviceBinding* b : t.authorized) {
      if (!b->lastChecked.empty()) {
        t.summary = connectionSummaryText(v.context(), *b,
                                          [&v](const std::string& t) { return v.window.relativeTime(t); });
        break;
      }
    }
  }
  t.name = displayName(v, d);
  return t;
}

// Presses gathered while the hero is drawn, so that none of them changes the device halfway
// through the page.
struct trustedHeroActs {
  bool rename = false, toggleAll = false, remove = false;
};

trustedHeroActs trustedHero(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                            const device& d, const trustedFacts& t) {
  const desktopkit::Kit kit{dark, colors};
  const bool sb = showBusy(v);
  trustedHeroActs out;
  // This call and the next leave boxes open for the code below to add to. The Close() calls
  // further down end them together with the action row, so adding or dropping one would put what
  // follows into the wrong parent.
  deviceOpenHero(ui, dark, colors, "hero", "hero-row", true);
  deviceHeroIdentity(ui, kit, t.name, [&] { renderDeviceAvatar(v, ui, dark, colors, 54, d, kit.CardSurface()); });
  out.rename = deviceRenameButton(v, ui, kit);
  ui.Key("st");
  statusPill(ui, dark, colors, t.status.text, t.status.tone);
  ui.Close();
  // Shown only when the user's own name hides a different reported one. With either name empty, or
  // both equal, the line would tell nothing new.
  if (!d.userName.empty() && !d.reportedName.empty() && d.userName != d.reportedName) {
    ui.Key("reported");
    kit.Text(ui, v.tr("对方自报：") + d.reportedName,
             deviceText(desktopkit::TextCaption, desktopkit::ToneSecondary, false, true));
  }
  heroDeviceSpecs(v, ui, dark, colors, {[&] {
                    if (std::string seen = relative(v, d.lastSeen); !seen.empty()) {
                      ui.Key("seen");
                      deviceSpecChip(ui, dark, colors, "", v.tr("最近活动"), seen, false);
                    }
                    if (!t.summary.empty()) {
                      ui.Key("conn");
                      deviceSpecChip(ui, dark, colors, "", "", t.summary, false);
                    }
                  }},
                  d);
  ui.Close();  // meta
  ui.Close();  // left
  deviceActionsRow(ui, "hero-acts");
  // A single path has its own switch, so the bulk button appears from two paths on. With one of
  // three still syncing it offers to pause; it offers to resume only when all are paused, and the
  // action later uses the same flag.
  if (t.n >= 2) {
    desktopkit::ButtonProps p;
    p.Size = desktopkit::SizeSmall;
    p.Disabled = sb;
    ui.Key("toggle-all-paths");
    out.toggleAll = desktopkit::Button(kit, ui, v.tr(t.allPaused ? "恢复全部路径" : "暂停全部路径"), p).activated;
  }
  ui.Key("remove-device");
  out.remove = deviceOutlineDangerButton(ui, dark, colors, v.tr("移除设备"), "", sb).activated;
  ui.Close();  // acts
  ui.Close();  // hero-row
  ui.Close();  // hero

  return out;
}

struct pathApprovalActs {
  bool deny = false, approve = false;
};

// A new sync path of a trusted device waits for its fingerprint check.
pathApprovalActs inlinePathApproval(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                                    const pendingDevice& request) {
  const desktopkit::Kit kit{dark, colors};
  const bool sb = showBusy(v);
  pathApprovalActs out;
  const deviceSurface accent = deviceAccentSurface(dark, colors);
  ui.Key("inline-approve");
  ui.Open(ui::Kind::Box,
          deviceFilled(ui::Style{.gap = 12, .padding = ui::Edges::XY(18, 16)}, 14, accent.fill, accent.border, 1.5f));
  ui::Style head = deviceRow(8);
  head.align_items = ui::Align::Start;
  ui.Key("head");
  ui.Open(ui::Kind::Box, head);
  ui.Key("ic");
  kit.Icon(ui, "shield", 16, kit.Color("accent-500"));
  ui.Current().role = "presentation";
  ui::Style txt;
  txt.gap = 2;
  txt.grow = 1;
  txt.min_width = 0;
  ui.Key("txt");
  ui.Open(ui::Kind::Box, txt);
  ui.Key("t");
  kit.Text(ui, v.tr("待批准新同步路径：") + pendingPathNames(v.context(), request),
           deviceText(desktopkit::TextBody, desktopkit::TonePrimary, true));
  ui.Key("s");
  kit.Text(ui, v.tr("此设备已受信任，但新增同步路径仍需核对指纹并显式批准。"),
           deviceText(desktopkit::TextCaption, desktopkit::ToneSecondary));
  ui.Close();
  ui.Close();
  ui.Key("fp");
  ui.Open(ui::Kind::Box, ui::Style{});
  // The request was matched to the device by id, so this panel and the page's other fingerprint
  // panel are built from the same id. The "inline-path-" prefix keeps their scopes apart from each
  // other.
  fingerprintVisualPanel(v, ui, dark, colors, "inline-path-" + request.id, request.fingerprint, 0);
  ui.Close();
  ui::Style ar = deviceRow(8);
  ar.justify = ui::Align::End;
  ui.Key("acts");
  ui.Open(ui::Kind::Box, ar);
  ui.Key("deny-path");
  out.deny = deviceOutlineDangerButton(ui, dark, colors, v.tr("拒绝"), "", sb).activated;
  ui.Key("approve-path");
  out.approve = deviceApproveButton(ui, dark, colors, v.tr("接受"), sb).activated;
  ui.Close();
  ui.Close();
  return out;
}

struct syncPathsActs {
  bool probe = false, addPath = false, addFirst = false, goPlugins = false;
};

// Draws the path cards under a header with the probe and add buttons, or a placeholder when no
// path is authorized. The header's buttons are built in a callback that writes into `out`. Presses
// on the cards do not show up there, as the cards handle those themselves.
syncPathsActs syncPathsSection(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                               const device& d, const trustedFacts& t) {
  const desktopkit::Kit kit{dark, colors};
  const bool sb = showBusy(v);
  syncPathsActs out;
  ui.Key("sync-paths");
  deviceSectionCard(ui, dark, colors, 12);
  ui.Key("head");
  ui.Open(ui::Kind::Box, ui::Style{});
  deviceSectionHeader(ui, dark, colors, fillFormat(v.tr("同步路径 (%d)"), {std::to_string(t.n)}),
                      v.tr("单路径开关控制是否暂停该路径；策略仅控制本机自动同步与接收，手动发送不受限制。"), [&] {
                        ui::Style ha = deviceRow(6);
                        ha.shrink = 0;
                        ui.Key("head-acts");
                        ui.Open(ui::Kind::Box, ha);
                        const auto& a = v.deviceActions;
                        if (t.n > 0) {
                          // An empty refreshingDeviceID counts as a check that covers this device
                          // too. While a different device is being checked, the button is disabled
                          // but keeps its normal label.
                          const bool checking = a.refreshingDevices &&
                                                (a.refreshingDeviceID.empty() || a.refreshingDeviceID == d.id);
                          desktopkit::ButtonProps p;
                          p.Variant = desktopkit::ButtonQuiet;
                          p.Size = desktopkit::SizeSmall;
                          p.Icon = "retry";
                          p.Disabled = sb || a.refreshingDevices;
                          ui.Key("probe-device");
                          out.probe = desktopkit::Button(kit, ui, v.tr(checking ? "检测中…" : "检测连接"), p).activated;
                        }
                        desktopkit::ButtonProps p;
                        p.Variant = desktopkit::ButtonLink;
                        p.Size = desktopkit::SizeSmall;
                        p.Icon = "add";
                        // This button is drawn even when it cannot be used, and then its tooltip
                        // gives the reason.
                        p.Disabled = sb || t.addable.empty();
                        if (t.addable.empty()) p.Tooltip = v.tr("所有运行中的可配对同步渠道均已关联");
                        ui.Key("add-path");
                        out.addPath = desktopkit::Button(kit, ui, v.tr("添加路径"), p).activated;
                        ui.Close();
                      });
  ui.Close();
  if (t.n > 0) {
    ui::Style box;
    box.gap = 10;
    ui.Key("paths-box");
    ui.Open(ui::Kind::Box, box);
    // The cards act on copies: an action may replace the device list.
    const device copy = d;
    for (const auto& b : copy.bindings) {
      // t.n was counted with the same test, so it equals the number of cards drawn here and
      // settles whether they can be folded.
      if (b.state == "authorized") pathCard(v, ui, dark, colors, copy, b, t.n);
    }
    ui.Close();
  } else {
    ui.Key("empty-paths");
    deviceSubCard(ui, dark, colors, 8);
    ui.Current().style.align_items = ui::Align::Center;
    ui.Key("t");
    kit.Text(ui, v.tr("暂无已授权同步路径"), deviceText(desktopkit::TextBody, desktopkit::TonePrimary, true));
    ui.Key("s");
    kit.Text(ui, v.tr("设备信任仍然保留，但目前不会同步任何内容。通过同步渠道重新关联即可恢复。"),
             deviceText(desktopkit::TextCaption, desktopkit::ToneSecondary));
    ui.Current().text_style.halign = ui::TextStyle::HAlign::Center;
    desktopkit::ButtonProps p;
    p.Variant = desktopkit::ButtonPrimary;
    p.Size = desktopkit::SizeSmall;
    // The test is on anyPairable and not on addable, so the add button also appears when the
    // channels are already bound. Without a running pairable channel there is nothing to pair
    // through, and the plug-in settings are offered instead.
    if (t.anyPairable) {
      p.Icon = "add";
      p.Disabled = sb;
      ui.Key("add-first-path");
      out.addFirst = desktopkit::Button(kit, ui, v.tr("添加同步路径"), p).activated;
    } else {
      ui.Key("go-plugins-path");
      out.goPlugins = desktopkit::Button(kit, ui, v.tr("前往插件设置"), p).activated;
    }
    ui.Close();
  }
  ui.Close();  // sync-paths

  return out;
}

}  // namespace

// The facts are taken once before drawing, so the hero, the approval box and the path section
// agree with each other within a frame. The order on the page is hero, rename box, approval box,
// paths and fingerprint; the presses are handled below, after the last Close().
void trustedDeviceDetail(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                         const device& d) {
  const trustedFacts t = trustedFactsOf(v, d);
  deviceOpenDetail(ui, "trusted-detail");
  const trustedHeroActs h = trustedHero(v, ui, dark, colors, d, t);
  if (v.deviceActions.renaming) {
    ui.Key("rename-peer");
    ui.Open(ui::Kind::Box, ui::Style{});
    const std::string hint = d.reportedName.empty()
                                 ? v.tr("只修改本机显示的名称；留空则恢复使用对方自报名。")
                                 : fillFormat(v.tr("只修改本机显示的名称；留空则恢复使用对方自报名（%s）。"),
                                              {d.reportedName});
    // Id and revision are copied into the callback by value, so it does not depend on the device
    // entry when it runs.
    const std::string id = d.id;
    const int64_t rev = d.revision;
    inlineRenameBox(v, ui, dark, colors, v.tr("设备备注名"), d.reportedName, true, hint,
                    [&v, id, rev](const std::string& nm) { v.window.renamePeer(id, rev, nm); });
    ui.Close();
  }

  // Without a request the default value leaves both presses false.
  const pathApprovalActs a = t.request ? inlinePathApproval(v, ui, dark, colors, *t.request) : pathApprovalActs{};
  const syncPathsActs p = syncPathsSection(v, ui, dark, colors, d, t);
  if (!d.fingerprint.empty()) fingerprintSection(v, ui, dark, colors, "trusted-" + d.id, d.fingerprint);
  ui.Close();  // trusted-detail

  // The rename box has already had its turn in this frame, so it appears in the next one. The
  // field starts from the user's own name or, lacking one, from the name shown in the hero.
  if (h.rename) {
    v.deviceActions.renaming = true;
    v.devicesUI.renameValue = d.userName.empty() ? t.name : d.userName;
  }
  if (h.toggleAll) {
    // The bindings are copied, so the call does not work on pointers into the device list.
    // allPaused doubles as the new state: with one of two paths paused it is false and both are
    // paused; with both paused it is true and both resume.
    std::vector<deviceBinding> paths;
    for (const deviceBinding* b : t.authorized) paths.push_back(*b);
    v.window.setAllBindingsSync(paths, t.allPaused);
  }
  if (h.remove && !busy(v)) {
    v.window.confirm(fillFormat(v.tr("移除「%s」？"), {t.name}),
                     v.tr("将撤销此设备的信任并移除全部同步路径。对方需要重新配对并批准。已同步到对方的内容无法撤回。"),
                     v.tr("移除设备"), "device:" + d.id);
  }
  if (t.request) {
    // The id is copied first because it lives in v.pending, which the calls below may change.
    const std::string rid = t.request->id;
    if (a.deny) v.window.rejectPendingPaths(rid);
    if (a.approve) v.window.approve(rid, true);
  }
  if (p.probe) v.window.refreshDevices(d.id);
  if (p.addPath && !busy(v) && !t.addable.empty()) openPairingSheet(v, d.id, t.addable.front()->id);
  // The first addable channel is passed to the sheet, but there may be none although the button
  // was shown. If the only pairable channel already has a binding that is not authorized,
  // anyPairable is true and addable is empty, and the sheet is opened without a channel.
  if (p.addFirst && !busy(v)) openPairingSheet(v, d.id, t.addable.empty() ? std::string() : t.addable.front()->id);
  if (p.goPlugins) v.window.openPluginSettings("");
}

// Draws this machine's own page: hero, rename box, device ID and the embedded channel overview, to
// which `width` is handed on. The rename and copy presses are kept in locals and handled after the
// last Close().
void localDeviceDetail(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                       const device& d, float width) {
  const desktopkit::Kit kit{dark, colors};
  deviceOpenDetail(ui, "local-detail");
  deviceOpenHero(ui, dark, colors, "hero", "hero-row", false);
  ui.Key("ic");
  ui.Open(ui::Kind::Box, ui::Style{});
  renderDeviceAvatar(v, ui, dark, colors, 54, d, kit.CardSurface());
  ui.Close();
  const std::string name = displayName(v, d);
  deviceHeroName(ui, kit, name);
  const bool rename = deviceRenameButton(v, ui, kit);
  ui.Key("st");
  statusPill(ui, dark, colors, v.tr("本机"), desktopkit::StatusSuccess);
  ui.Close();
  heroDeviceSpecs(v, ui, dark, colors, {[&] {
                    ui.Key("e2ee");
                    deviceSpecChip(ui, dark, colors, "shield", v.tr("端到端加密"), v.tr("已启用"), false);
                  }},
                  d);
  ui.Close();
  ui.Close();
  ui.Close();

  if (v.deviceActions.renaming) {
    ui.Key("rename-local");
    ui.Open(ui::Kind::Box, ui::Style{});
    // Unlike the box of a paired device this one refuses an empty name, as there is no reported
    // name to fall back on.
    inlineRenameBox(v, ui, dark, colors, v.tr("本机名称"), "", false, v.tr("其他设备在配对与列表中将看到此自报名。"),
                    [&v](const std::string& nm) {
                      // The callback makes its own checks: without a live configuration object, or
                      // if that does not parse, nothing is saved.
                      if (nm.empty() || !v.live || !v.live->configState.is_object()) return;
                      auto cfg = localconfig::ConfigFromJson(v.live->configState.value("config", api::Json::object()));
                      if (!cfg) return;
                      // The configuration is saved as a whole, so it is first read from the
                      // current state and only the name is replaced. Starting from a fresh one
                      // would lose the other settings.
                      cfg->device_name = nm;
                      v.window.saveConfig(localconfig::ToJson(*cfg));
                    });
    ui.Close();
  }

  bool copy = false;
  // Without an ID the whole section is left out along with its button, so `copy` stays false.
  if (!d.deviceID.empty()) {
    ui.Key("local-id");
    deviceSectionCard(ui, dark, colors, 12);
    deviceSectionHeader(ui, dark, colors, v.tr("本机设备 ID"),
                        v.tr("配对安全指纹由双方公钥共同派生，请在具体远端设备详情中核对。"), [&] {
                          desktopkit::ButtonProps p;
                          p.Size = desktopkit::SizeSmall;
                          p.Icon = "copy";
                          ui.Key("copy-id");
                          copy = desktopkit::Button(kit, ui, v.tr("复制"), p).activated;
                        });
    ui::Style idBox = deviceRow(10);
    idBox.padding = ui::Edges::XY(13, 10);
    idBox.radius = ui::Corners::All(10);
    idBox.background = kit.SubtleCardSurface();
    idBox.border_width = 1;
    idBox.border_color = deviceCardBorder(dark, colors);
    ui.Key("id-box");
    ui.Open(ui::Kind::Box, idBox);
    desktopkit::TextOptions mono = deviceText(desktopkit::TextSmall, desktopkit::TonePrimary, false, true);
    mono.Mono = true;
    // A minimum width of 0 lets a long ID shrink below its natural width, which leaves room for
    // the badge beside it.
    ui::Style grow;
    grow.grow = 1;
    grow.min_width = 0;
    ui.Key("id");
    kit.Text(ui, d.deviceID, mono, grow);
    ui.Key("alg");
    inlineBadge(ui, dark, colors, "Ed25519", desktopkit::StatusNeutral);
    ui.Close();
    if (!v.deviceActions.deviceNote.empty()) {
      ui.Key("note");
      // The note is stored untranslated and goes through tr() when drawn, so it appears in the
      // current language.
      kit.Text(ui, v.tr(v.deviceActions.deviceNote), deviceText(desktopkit::TextCaption, desktopkit::ToneSecondary));
    }
    ui.Close();
  }
  ui.Key("channels-overview");
  ui.Open(ui::Kind::Box, ui::Style{});
  syncChannelOverview(v, ui, dark, colors, true, width);
  ui.Close();
  ui.Close();

  if (rename) {
    // As on the other page, the box shows up in the next frame, and its text must be set here
    // because the string may still hold an earlier edit.
    v.deviceActions.renaming = true;
    v.devicesUI.renameValue = name;
  }
  if (copy) copyDeviceText(v, d.deviceID, "已复制本机设备 ID");
}

}  // namespace kivo::desktopui
