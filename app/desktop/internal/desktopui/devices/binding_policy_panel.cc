// The sync path's policy panel (declared in device_detail.h): it keeps no
// state; what it shows is worked out from the binding each frame, and
// each click is one save of the whole policy through setLiveBindingPolicy,
// which shows the choice at once and puts it back if the service refuses.
#include <array>
#include <charconv>
#include <cstdlib>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopui/devices/device_colors.h"
#include "app/desktop/internal/desktopui/devices/device_detail.h"
#include "app/desktop/internal/desktopui/devices/device_surfaces.h"
#include "app/desktop/internal/desktopui/devices/device_vocabulary.h"
#include "app/desktop/internal/desktopui/devices/devices_view.h"
#include "app/desktop/internal/desktopui/mirror/live_devices.h"
#include "app/desktop/internal/desktopui/transfers/transfer_vocabulary.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopui {

namespace {

// One kind of content: the key picks the policy field through field(), the label is passed through
// v.tr when drawn, and the icon names the tile's picture.
struct typeRow {
  std::string_view key, label, icon;
};
constexpr std::array<typeRow, 3> kTypes{
    {{"text", "文本", "text"}, {"images", "图片", "image"}, {"files", "文件", "file"}}};

struct option {
  std::string_view value, label;
};
// The values are the strings stored in the policy and compared with it, so they must stay in step
// with kPresets and with the comparisons in policyMatrix; only the labels are translated.
constexpr std::array<option, 4> kOptions{
    {{"bidirectional", "双向"}, {"send_only", "仅发"}, {"receive_only", "仅收"}, {"disabled", "关闭"}}};
constexpr std::array<option, 4> kPresets{
    {{"bidirectional", "全部双向"}, {"send_only", "仅发送"}, {"receive_only", "仅接收"}, {"disabled", "不同步"}}};

// An empty direction counts as bidirectional. A binding with three empty fields therefore lights
// the first preset, and changing one kind saves the other two as explicit "bidirectional".
std::string working(const std::string& d) { return d.empty() ? "bidirectional" : d; }

// Returns a reference so that policyMatrix can write through it. Any key other than "text" and
// "images" lands on files, so a new kind in kTypes needs its own branch here or it would overwrite
// the files direction.
std::string& field(bindingSyncPolicy& p, std::string_view key) {
  return key == "text" ? p.text : key == "images" ? p.images : p.files;
}
const std::string& field(const bindingSyncPolicy& p, std::string_view key) {
  return key == "text" ? p.text : key == "images" ? p.images : p.files;
}

// Sync counts as on until the configuration plainly says otherwise: no mirror, history not loaded
// yet, a missing section or a value that is not a boolean all give true. Only an explicit false
// dims the panel, so it does not flash as disabled while the window is still loading.
bool globalSyncOn(const devicesView& v) {
  if (!v.live || !v.live->history.loaded) return true;
  const api::Json& c = v.live->configState;
  if (!c.is_object()) return true;
  auto cfg = c.find("config");
  if (cfg == c.end() || !cfg->is_object()) return true;
  auto sync = cfg->find("sync");
  if (sync == cfg->end() || !sync->is_object()) return true;
  auto en = sync->find("enabled");
  return en == sync->end() || !en->is_boolean() || en->get<bool>();
}

// The limit in bytes, or 0 when the configuration lacks it or holds something other than an
// integer. fileLimitRow shows 0 as disabled, so an unknown limit and a limit of zero look the
// same.
int64_t crossNetworkLimit(const devicesView& v) {
  if (!v.live) return 0;
  const api::Json& c = v.live->configState;
  if (!c.is_object() || !c.contains("config") || !c["config"].is_object()) return 0;
  const api::Json& cfg = c["config"];
  if (!cfg.contains("sync") || !cfg["sync"].is_object()) return 0;
  auto it = cfg["sync"].find("cross_network_file_max_bytes");
  return it != cfg["sync"].end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

ui::TextStyle caption(ui::Color c, bool strong) {
  ui::TextStyle t;
  t.size = 12;
  t.weight = strong ? 500 : 400;
  t.color = c;
  t.single_line = true;
  return t;
}

// A pill of the preset strip or a type's picker.
bool pill(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view key, const std::string& text,
          const std::string& label, bool selected, ui::Color selectedColor, bool disabled) {
  // The key must differ from those of the pill's siblings, which is why callers prefix the value
  // with "pre-" or "opt-". The selected colour wins over the hover colour, and a disabled pill
  // neither reacts to hovering nor reports a click.
  ui::Style s = deviceRow(0);
  s.height = 22;
  s.padding = ui::Edges::XY(7, 0);
  s.radius = ui::Corners::All(5);
  s.justify = ui::Align::Center;
  s.shrink = 0;
  ui.Key(std::string(key));
  ui::ButtonState b = ui::ButtonBase(ui, s, "button", disabled);
  ui.Current().label = label;
  ui.Current().selected = selected;
  ui.Current().focus_ring_color = kit.Color("border-focus-ring");
  ui.Current().focus_ring_offset = 1;
  if (selected) ui.Current().style.background = kit.CardSurface();
  const ui::Color color = selected                   ? selectedColor
                          : (b.hovered && !disabled) ? kit.Color("text-primary")
                                                     : kit.Color("text-secondary");
  ui.Key("t");
  ui.Text(text, caption(color, true));
  ui.Close();
  return b.activated && !disabled;
}

ui::Style track() {
  ui::Style s;
  s.axis = ui::Axis::Row;
  s.wrap = true;
  s.padding = ui::Edges::All(2);
  s.radius = ui::Corners::All(7);
  s.gap = 2;
  return s;
}

// The strip of presets, one direction for all three kinds.
std::optional<std::string> presetStrip(const devicesView& v, ui::Ui& ui, const desktopkit::Kit& kit,
                                       const std::string& uniform, ui::Color trackColor, bool disabled) {
  // An empty uniform matches no preset, so the strip lights nothing when the kinds differ or the
  // binding is off. The clicked value is only returned; bindingPolicyPanel does the saving.
  std::optional<std::string> preset;
  ui::Style presets = deviceRow(6, true);
  ui.Key("presets");
  ui.Open(ui::Kind::Box, presets);
  ui.Key("lbl");
  ui::Style fixed;
  fixed.shrink = 0;
  ui.Text(v.tr("快捷模式"), caption(kit.Color("text-secondary"), true), fixed);
  ui.Spacer();
  ui::Style tr = track();
  tr.background = trackColor;
  ui.Key("track");
  ui.Open(ui::Kind::Box, tr);
  for (const option& p : kPresets) {
    const std::string label = v.tr(p.label);
    const ui::Color sel = kit.Color(p.value == "bidirectional" ? "accent-500" : "text-primary");
    if (pill(ui, kit, "pre-" + std::string(p.value), label, label, uniform == p.value, sel, disabled)) {
      preset = std::string(p.value);
    }
  }
  ui.Close();
  ui.Close();

  return preset;
}

// A kind's icon tile and name, the start of its matrix row.
void kindLabel(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, const desktopkit::Kit& kit,
               std::string_view icon, const std::string& label) {
  ui::Style meta = deviceRow(6);
  meta.grow = 1;
  meta.min_width = 0;
  ui.Key("meta");
  ui.Open(ui::Kind::Box, meta);
  ui::Style ic;
  ic.width = ic.height = 22;
  ic.radius = ui::Corners::All(6);
  ic.align_items = ui::Align::Center;
  ic.justify = ui::Align::Center;
  ic.shrink = 0;
  ic.background = kit.SubtleCardSurface();
  ic.border_width = 1;
  ic.border_color = deviceCardBorder(dark, colors);
  ui.Key("ic");
  ui.Open(ui::Kind::Box, ic);
  kit.Icon(ui, icon, 12, kit.Color("foreground-icon-secondary"));
  ui.Current().role = "presentation";
  ui.Close();
  ui::TextStyle lt{.size = 13, .weight = 500, .color = kit.Color("text-primary"), .single_line = true};
  ui.Key("lbl");
  ui.Text(label, lt);
  ui.Close();
}

// Why a kind cannot be set here; true when its "adjust" link was clicked.
bool lockedChip(const devicesView& v, ui::Ui& ui, const desktopkit::Kit& kit, const deviceBannerSurface& warn,
                const std::string& reason) {
  bool adjust = false;
  ui::Style chip = deviceRow(5);
  chip.height = 24;
  chip.padding = ui::Edges::XY(7, 0);
  chip.shrink = 0;
  ui.Key("locked");
  ui.Open(ui::Kind::Box, deviceFilled(chip, 7, warn.fill, warn.border));
  ui.Key("r");
  ui::TextStyle rt = caption(warn.text, false);
  ui.Text(reason, rt);
  // The reason arrives already translated, so it is compared with the translation of the same
  // source text. If that wording changes here or where the lock reason is made, but not in both,
  // the link disappears without an error.
  if (reason == v.tr("渠道已关闭")) {
    desktopkit::ButtonProps link;
    link.Variant = desktopkit::ButtonLink;
    link.Size = desktopkit::SizeSmall;
    ui.Key("adj");
    if (desktopkit::Button(kit, ui, v.tr("调整"), link).activated) adjust = true;
  }
  ui.Close();
  return adjust;
}

// What the matrix hands back for the panel to act on: changed is a whole policy with one kind
// altered, and is empty when no pill picked a new direction.
struct matrixResult {
  std::optional<bindingSyncPolicy> changed;
  bool adjust = false;
  std::vector<std::string> out, in;  // the kinds that flow each way
};

// One row a kind: its label, then its direction picker or why it is locked.
matrixResult policyMatrix(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                          const syncChannel* channel, const deviceBinding& b, const bindingSyncPolicy& policy,
                          ui::Color trackColor, bool busy, bool dimmed) {
  const desktopkit::Kit kit{dark, colors};
  const deviceBannerSurface warn = deviceWarnBannerSurface(dark, colors);
  matrixResult r;
  ui::Style matrix;
  matrix.gap = 7;
  ui.Key("matrix");
  ui.Open(ui::Kind::Box, matrix);
  for (const typeRow& t : kTypes) {
    const typeLock lock = bindingTypeLockedReason(v, channel, t.key);
    const std::string label = v.tr(t.label);
    const std::string dir = field(policy, t.key);
    // Locked kinds and a binding that is off add nothing to the flow lists. With text
    // bidirectional, images send_only and files disabled, out gets text and images while in gets
    // text alone.
    if (!lock.locked && b.syncEnabled) {
      if (dir == "bidirectional" || dir == "send_only") r.out.push_back(label);
      if (dir == "bidirectional" || dir == "receive_only") r.in.push_back(label);
    }
    ui::Style row = deviceRow(8, true);
    ui.Key("row-" + std::string(t.key));
    ui.Open(ui::Kind::Box, row);
    kindLabel(ui, dark, colors, kit, t.icon, label);
    if (lock.locked) {
      if (lockedChip(v, ui, kit, warn, lock.reason)) r.adjust = true;
    } else {
      ui::Style seg = track();
      seg.background = trackColor;
      ui.Key("seg");
      ui.Open(ui::Kind::Box, seg);
      for (const option& o : kOptions) {
        ui::Color sel = kit.Color("text-secondary");
        if (o.value == "bidirectional") sel = kit.Color("accent-500");
        if (o.value == "send_only") {
          sel = dark ? desktopkit::Kit{true, colors}.Color("notification-success-foreground")
                     : kit.Color("state-success-text");
        }
        if (o.value == "receive_only") sel = kit.Color("text-primary");
        const std::string text = v.tr(o.label);
        // While the binding is off no pill is lit, although its directions are still kept in the
        // policy. The label names the kind as well as the direction, because the same four texts
        // recur in each row.
        if (pill(ui, kit, "opt-" + std::string(o.value), text, label + "：" + text, b.syncEnabled && dir == o.value,
                 sel, busy || dimmed) &&
            dir != o.value) {
          // Starts from the full current policy because a save carries all three directions. With
          // everything bidirectional, choosing send_only for images yields bidirectional,
          // send_only, bidirectional. Clicking the direction already in force is filtered out by
          // the condition above and saves nothing.
          bindingSyncPolicy next = policy;
          field(next, t.key) = std::string(o.value);
          r.changed = next;
        }
      }
      ui.Close();
    }
    ui.Close();
  }
  ui.Close();
  return r;
}

// What flows each way, named.
void flowSummary(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                 const std::vector<std::string>& out, const std::vector<std::string>& in) {
  const desktopkit::Kit kit{dark, colors};
  ui::Style flow;
  flow.padding = ui::Edges::XY(9, 7);
  flow.radius = ui::Corners::All(8);
  flow.gap = 3;
  flow.background = kit.SubtleCardSurface();
  flow.border_width = 1;
  flow.border_color = deviceCardBorder(dark, colors);
  ui.Key("flow");
  ui.Open(ui::Kind::Box, flow);
  auto flowRow = [&](std::string_view key, std::string_view title, const std::vector<std::string>& list) {
    ui::Style r = deviceRow(6);
    ui.Key(std::string(key));
    ui.Open(ui::Kind::Box, r);
    ui::Style grow;
    grow.grow = 1;
    ui.Key("l");
    ui.Text(v.tr(title), caption(kit.Color("text-secondary"), false), grow);
    std::string value;
    // The separator goes in only once value has text, so two kinds read "文本 · 图片" and a single
    // kind stands without a dot.
    for (const auto& s : list) value += (value.empty() ? "" : " · ") + s;
    ui.Key("v");
    ui.Text(list.empty() ? v.tr("无") : value, caption(kit.Color("text-primary"), !list.empty()));
    ui.Close();
  };
  flowRow("out", "本机 → 对端", out);
  flowRow("in", "对端 → 本机", in);
  ui.Close();
}

// Which link of the limit row was clicked; at most one is set, since the row draws a single button
// whose target depends on the channel.
struct fileLimitLinks {
  bool pluginSettings = false, syncSettings = false;
};

// The channel's file limit and the link to where it is set.
fileLimitLinks fileLimitRow(const devicesView& v, ui::Ui& ui, const desktopkit::Kit& kit, const syncChannel& channel) {
  fileLimitLinks links;
  ui::Style fl = deviceRow(6, true);
  ui.Key("file-limit");
  ui.Open(ui::Kind::Box, fl);
  // The built-in channel takes its limit from the sync configuration, other channels carry their
  // own. This choice also decides the link's text and target below.
  const bool overlay = channel.id == kBuiltinChannelID;
  std::string text;
  if (overlay) {
    const int64_t limit = crossNetworkLimit(v);
    // Below 1 means that file sync across networks is off. Otherwise bytes are shown in MiB:
    // 20971520 / 1048576 gives "20 MiB", and 1572864 gives "1.5 MiB".
    text = v.tr("跨网文件同步上限") + " · " +
           (limit < 1 ? v.tr("禁用（0）") : shortestG(static_cast<double>(limit) / 1048576.0) + " MiB");
  } else {
    // Here a value below 1 has the opposite sense to the branch above: the channel adds no limit
    // of its own.
    const std::string limit = channel.autoFileMaxBytes < 1
                                  ? v.tr("无额外上限")
                                  : shortestG(static_cast<double>(channel.autoFileMaxBytes) / 1048576.0) + " MiB";
    text = fillFormat(v.tr("渠道自动文件上限：%s"), {limit});
  }
  ui::Style grow;
  grow.grow = 1;
  ui::TextStyle ft = caption(kit.Color("text-secondary"), false);
  ft.single_line = false;
  ui.Key("t");
  ui.Text(text, ft, grow);
  desktopkit::ButtonProps link;
  link.Variant = desktopkit::ButtonLink;
  link.Size = desktopkit::SizeSmall;
  ui.Key("channel-policy");
  const bool clicked = desktopkit::Button(kit, ui, v.tr(overlay ? "前往同步" : "插件设置"), link).activated;
  (overlay ? links.syncSettings : links.pluginSettings) = clicked;
  ui.Close();
  return links;
}

}  // namespace

// Formats like %g but with the fewest digits that read back as the same double. The scientific
// form is made first to learn the exponent: 1.5 gives "1.5e+00", exponent 0, and so the fixed form
// "1.5", while 1000000 has exponent 6 and stays "1e+06".
std::string shortestG(double value) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string s(buf, sci.ptr);
  const auto e = s.find('e');
  const int exponent = e == std::string::npos ? 0 : std::atoi(s.c_str() + e + 1);
  // Fixed notation is used for exponents from -4 to 5 only, which also keeps its output well
  // inside the 64-byte buffer. Zero skips the test and prints as "0".
  if (value != 0 && (exponent < -4 || exponent >= 6)) return s;
  auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

void bindingPolicyPanel(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                        const syncChannel* channel, bool busy, const deviceBinding& b) {
  const desktopkit::Kit kit{dark, colors};
  // The directions are normalised once here, so the strip, the matrix and any save all work from
  // the same filled-in values.
  bindingSyncPolicy policy{working(b.policy.text), working(b.policy.images), working(b.policy.files)};
  const bool syncOn = globalSyncOn(v);
  // Dimming covers two cases that the controls treat differently. With the binding off the matrix
  // is disabled but the presets stay usable, as they are the way to switch it on from this panel;
  // with global sync off both are disabled.
  const bool dimmed = !b.syncEnabled || !syncOn;
  std::string uniform;
  // Stays empty unless the binding is on and all three kinds agree, so a mixed policy lights no
  // preset.
  if (b.syncEnabled && policy.text == policy.images && policy.text == policy.files) uniform = policy.text;
  const ui::Color trackColor = kit.Color("background-tertiary-default");

  ui::Style div;
  div.height = 1;
  div.background = kit.Color("separator-border");
  ui.Key("div");
  ui.Open(ui::Kind::Box, div);
  ui.Close();

  ui::Style body;
  body.padding = ui::Edges{9, 12, 10, 12};
  body.gap = 8;
  body.background = deviceInsetBg(dark, colors, true);
  if (dimmed) body.opacity = 0.62f;
  ui.Key("body");
  ui.Open(ui::Kind::Box, body);

  const std::optional<std::string> preset = presetStrip(v, ui, kit, uniform, trackColor, busy || !syncOn);
  const matrixResult m = policyMatrix(v, ui, dark, colors, channel, b, policy, trackColor, busy, dimmed);
  flowSummary(v, ui, dark, colors, m.out, m.in);
  // Without a channel there is no limit to show, so the row is left out and both links stay false.
  const fileLimitLinks links = channel ? fileLimitRow(v, ui, kit, *channel) : fileLimitLinks{};
  ui.Close();  // body

  // Clicks are acted on after the body is closed, so the whole panel is drawn from one policy. A
  // preset takes precedence over a matrix change, which keeps it to one save a frame.
  if (preset) {
    // The enable flag is sent only when a preset has to switch the binding on. For a binding that
    // is off, "send_only" sends true, while "disabled" sends no flag; for one that is on, no
    // preset sends it.
    const std::optional<bool> enable = !b.syncEnabled && *preset != "disabled" ? std::optional<bool>(true)
                                                                               : std::nullopt;
    v.window.setBindingPolicy(b.id, b.revision, enable, *preset, *preset, *preset);
  } else if (m.changed) {
    // No enable flag is needed here, because the matrix pills are disabled while the binding is
    // off.
    v.window.setBindingPolicy(b.id, b.revision, std::nullopt, m.changed->text, m.changed->images, m.changed->files);
  }
  // The locked chip's link and the limit row's link lead to the same plug-in page, so either one
  // opens it, once.
  if (m.adjust || links.pluginSettings) v.window.openPluginSettings(b.instanceID);
  if (links.syncSettings) v.window.openSettings("sync");
}

}  // namespace kivo::desktopui
