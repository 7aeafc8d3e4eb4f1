/*
 * Draws the execution order page and computes the stage lists behind it. pluginsOrderView sorts
 * the plug-ins into stages from the configuration and the mirror on every call, then draws groups
 * of ranked rows; nothing is kept here between frames. A click on a move button turns the row's
 * index into a new plugins.order through reorderPluginStage and hands a changed copy of the
 * configuration to savePluginConfig. The rows therefore follow the cfg the caller passes in, not
 * the click itself. The index counts rows of the list stageEffectiveOrder produced, so
 * reorderPluginStage has to be given that same list.
 */
#include "app/desktop/internal/desktopui/plugins/plugin_order.h"

#include <algorithm>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopui/devices/device_colors.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/plugins/plugin_cards.h"
#include "app/desktop/internal/desktopui/plugins/plugin_images.h"
#include "app/desktop/internal/desktopui/plugins/plugin_lookup.h"
#include "app/desktop/internal/desktopui/plugins/plugin_settings.h"
#include "app/desktop/internal/desktopui/plugins/plugin_text.h"
#include "app/desktop/internal/desktopui/roomkit/plugin_builtins.h"
#include "app/desktop/internal/desktopui/plugins/plugins_view.h"

namespace kivo::desktopui {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Draws the plug-in's icon tile at 30, when it has one.
void orderIconTile(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const std::string& id) {
  // The sources are tried in the same order as in pluginOrderDisplayName: built-in, installed,
  // catalogue. Keep the two in step, or a row could show the icon of one source beside the name of
  // another.
  if (const builtinPluginEntry* b = builtinPluginByID(id)) {
    pluginIconTile(ui, kit, b->icon, b->tone, nullptr, 30);
    return;
  }
  if (const api::PluginInfo* p = installedExternalPlugin(v, id)) {
    const api::PluginInfo rec = *p;
    const auto [entry, found] = installedPluginCatalog(v, rec);
    // The installed record's own icon stands ahead of the catalogue's among the candidates. The
    // category comes from the catalogue entry, the capabilities from the record.
    const std::vector<std::string> candidates{rec.icon, entry.icon};
    const pluginIcon icon = pluginPresentationIcon(entry.category, rec.capabilities, candidates);
    pluginIconTile(ui, kit, icon.icon, icon.tone, installedPluginImage(v, rec, entry), 30);
    return;
  }
  // An id that is neither built in nor installed can still be found in the loaded catalogue, which
  // needs the mirror. When that fails too, no tile is drawn and the row shows its rank alone.
  if (!v.live) return;
  for (const api::MarketplaceEntry& e : v.live->marketplace.plugins) {
    if (e.id != id) continue;
    const std::vector<std::string> candidates{e.icon};
    const pluginIcon icon = pluginPresentationIcon(e.category, e.capabilities, candidates);
    pluginIconTile(ui, kit, icon.icon, icon.tone, marketplacePluginImage(v, e), 30);
    return;
  }
}

// The texts of one ordering group. All but `key` go through v.tr when drawn, so they have to be
// translation keys. The views own nothing; pluginsOrderView fills them with string literals, which
// outlive the draw.
struct stageGroup {
  std::string_view key, title, description, empty;
};

// `members` must be the stage's effective order: a plug-in's position in it gives the rank shown,
// decides which moves are possible and is the index passed to reorderPluginStage.
void stageGroupView(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const stageGroup& g,
                    const localconfig::Config& cfg, const std::vector<std::string>& members) {
  const bool showBusy = v.live && v.live->showBusy();
  ui.Key(std::string(g.key));
  desktopkit::SettingsGroup(kit, ui, v.tr(g.title), {}, v.tr(g.description), [&] {
    if (members.empty()) {
      ui.Key("empty");
      desktopkit::SettingsRow(kit, ui, v.tr(g.empty), "", false, {}, {});
      return;
    }
    for (size_t i = 0; i < members.size(); ++i) {
      const std::string& id = members[i];
      const auto leading = [&] {
        ui::Style row = pluginRow(10);
        row.shrink = 0;
        ui.Key("rank-ico-" + id);
        ui.Open(ui::Kind::Box, row);
        ui::Style rank;
        rank.width = rank.height = 24;
        rank.radius = ui::Corners::All(7);
        rank.background = deviceInsetBg(kit.Dark, kit.Colors, false);
        rank.align_items = rank.justify = ui::Align::Center;
        rank.shrink = 0;
        ui.Key("rank");
        ui.Open(ui::Kind::Box, rank);
        ui.Key("n");
        kit.Text(ui, std::to_string(i + 1),
                 {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary, .Strong = true});
        ui.Close();
        ui.Key("tile-" + id);
        orderIconTile(v, ui, kit, id);
        ui.Close();
      };
      const auto trailing = [&] {
        int step = 0;
        ui.Key("up-" + id);
        // The first row cannot move up and the last cannot move down, so a stage with a single
        // plug-in shows both buttons disabled.
        if (desktopkit::Button(kit, ui, v.tr("上移"),
                               {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall,
                                .Disabled = i == 0 || showBusy})
                .activated) {
          step = -1;
        }
        ui.Key("down-" + id);
        if (desktopkit::Button(kit, ui, v.tr("下移"),
                               {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall,
                                .Disabled = i + 1 == members.size() || showBusy})
                .activated) {
          step = 1;
        }
        // The buttons are disabled by showBusy, which sets in later than busy, so a click can
        // still arrive while a mutation runs. It is dropped here, not queued.
        if (step == 0 || !v.live || v.live->busy) return;
        // cfg stays untouched; the save gets a whole configuration in which only the order
        // differs. If reorderPluginStage returns the order unchanged, no save is sent.
        localconfig::Config next = cfg;
        next.plugins.order = reorderPluginStage(cfg.plugins.order, members, static_cast<int>(i), step);
        if (next.plugins.order != cfg.plugins.order) savePluginConfig(v, next);
      };
      ui.Key("ord-" + id);
      desktopkit::SettingsRow(kit, ui, pluginOrderDisplayName(v, id), id, false, leading, trailing);
    }
  });
}

// A fixed picture of the pipeline: its steps are constants and do not depend on which plug-ins are
// enabled. Muted steps take the plain card surface and the tertiary text colour, the others the
// accent.
void overviewCard(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit) {
  ui::Style card = pluginCard(kit, 13);
  card.padding = ui::Edges::XY(18, 16);
  card.gap = 12;
  ui.Key("pipeline-card");
  ui.Open(ui::Kind::Box, card);
  ui::Style flow = pluginRow(6, true);
  ui.Key("pipeline-flow");
  ui.Open(ui::Kind::Box, flow);
  struct step {
    std::string_view number, label;
    bool muted;
  };
  constexpr step steps[] = {{"1", "前置拦截 (Guard)", false},
                            {"2", "内容处理 (Annotate)", false},
                            {"3", "本地保存", true},
                            {"4", "同步发送 & 异步富化", true}};
  const deviceSurface accent = deviceAccentSurface(kit.Dark, kit.Colors);
  // The bound repeats the length of `steps`, so adding or removing a step means changing both. The
  // arrow goes before each chip but the first, which gives three arrows for four chips.
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      ui.Key("arrow-" + std::to_string(i));
      kit.Text(ui, "→", {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary});
    }
    ui::Style chip = pluginRow(7);
    chip.padding = ui::Edges::XY(10, 6);
    chip.radius = ui::Corners::All(9);
    chip.background = deviceInsetBg(kit.Dark, kit.Colors, false);
    chip.border_width = 1;
    chip.border_color = deviceCardBorder(kit.Dark, kit.Colors);
    ui.Key("step-" + std::to_string(i));
    ui.Open(ui::Kind::Box, chip);
    ui::Style n;
    n.width = n.height = 18;
    n.radius = ui::Corners::All(9);
    n.shrink = 0;
    n.align_items = n.justify = ui::Align::Center;
    n.background = steps[i].muted ? kit.CardSurface() : accent.fill;
    ui.Key("n");
    ui.Open(ui::Kind::Box, n);
    ui.Key("t");
    kit.Text(ui, std::string(steps[i].number), {.Role = desktopkit::TextCaption, .Strong = true});
    ui.Current().text_style.color =
        kit.Color(steps[i].muted ? "text-tertiary" : (kit.Dark ? "accent-400" : "accent-600"));
    ui.Close();
    ui.Key("lbl");
    kit.Text(ui, v.tr(steps[i].label), {.Role = desktopkit::TextCaption, .Strong = true});
    ui.Close();
  }
  ui.Close();
  ui.Key("hint");
  kit.Text(ui,
           v.tr("流水线按固定阶段运行：前置拦截（Guard）→ 内容处理（Annotate）→ 本地保存 → 同步发送。调整顺序仅影响同一阶段内的插件先后，修改后需重启桌面端生效。"),
           {.Tone = desktopkit::ToneSecondary});
  ui.Close();
}

}  // namespace

// Built-ins are tested against cfg, external plug-ins by the `configured` flag in the mirror's
// snapshot; without a mirror only built-ins are listed. Built-ins are added first, so among
// members without a stored position they stand ahead of the external ones.
pluginStages collectPluginStages(const pluginsView& v, const localconfig::Config& cfg) {
  pluginStages s;
  if (pluginEnabled(cfg, "builtin.security")) s.guard.push_back("builtin.security");
  if (pluginEnabled(cfg, "builtin.classify")) s.annotate.push_back("builtin.classify");
  if (pluginEnabled(cfg, "builtin.preview")) s.enricher.push_back("builtin.preview");
  if (pluginEnabled(cfg, "builtin.nettrell")) s.sync.push_back("builtin.nettrell");
  if (v.live) {
    for (const api::PluginInfo& p : v.live->snapshot.parts().externalPlugins) {
      if (!p.configured) continue;
      // The capabilities are tested independently, so a plug-in with both "processor" and
      // "enricher" joins two stages. A processor whose stage is anything but exactly "guard", an
      // empty value included, goes to annotate.
      if (contains(p.capabilities, "processor")) (p.processor_stage == "guard" ? s.guard : s.annotate).push_back(p.id);
      if (contains(p.capabilities, "enricher")) s.enricher.push_back(p.id);
      if (contains(p.capabilities, "sync_backend")) s.sync.push_back(p.id);
    }
  }
  // Sync backends skip stageEffectiveOrder, so an entry for one in plugins.order does not affect
  // its place in this list.
  std::sort(s.sync.begin(), s.sync.end());
  s.guard = stageEffectiveOrder(cfg.plugins.order, s.guard);
  s.annotate = stageEffectiveOrder(cfg.plugins.order, s.annotate);
  s.enricher = stageEffectiveOrder(cfg.plugins.order, s.enricher);
  return s;
}

// For example, order [c, a, x] and stage [a, b, c] give [b, c, a]: b has no stored position and
// goes first, c and a follow in stored order, and x is not in this stage and is left out. With an
// empty order the result is the stage as given, minus repeats.
std::vector<std::string> stageEffectiveOrder(const std::vector<std::string>& order,
                                             const std::vector<std::string>& stage) {
  std::vector<std::string> out;
  for (const std::string& id : stage) {
    if (!contains(order, id) && !contains(out, id)) out.push_back(id);
  }
  for (const std::string& id : order) {
    if (contains(stage, id) && !contains(out, id)) out.push_back(id);
  }
  return out;
}

// All members are written back, not just the two that swap, because a member missing from the list
// counts as unstored and would jump ahead of the stored ones. With order [a, x, b], effective [c,
// a, b], index 2 and step -1, the swap gives [c, b, a] and the result is [x, c, b, a], from which
// stageEffectiveOrder reads [c, b, a] again.
std::vector<std::string> reorderPluginStage(const std::vector<std::string>& order,
                                            const std::vector<std::string>& effective, int index, int step) {
  const int n = static_cast<int>(effective.size());
  const int to = index + step;
  // The target is a signed int so that moving row 0 up gives -1 and is caught here, before the
  // casts to size_t. With an empty list every index is rejected.
  if (index < 0 || index >= n || to < 0 || to >= n) return order;
  std::vector<std::string> swapped = effective;
  std::swap(swapped[static_cast<size_t>(index)], swapped[static_cast<size_t>(to)]);
  std::vector<std::string> out;
  for (const std::string& id : order) {
    if (!contains(effective, id)) out.push_back(id);
  }
  // The list is shared by the stages, so a plug-in in two of them has one position for both, and a
  // move in one stage can also change its place in the other.
  out.insert(out.end(), swapped.begin(), swapped.end());
  return out;
}

std::string pluginOrderDisplayName(const pluginsView& v, const std::string& id) {
  if (const builtinPluginEntry* b = builtinPluginByID(id)) return v.tr(b->name);
  if (const api::PluginInfo* p = installedExternalPlugin(v, id)) return pluginDisplay(v, *p).first;
  if (v.live) {
    for (const api::MarketplaceEntry& e : v.live->marketplace.plugins) {
      if (e.id == id) return localizedMarketplaceEntry(v, e).name;
    }
  }
  return id;
}

// The stages are collected once and the same cfg goes to each group, so the rows drawn and the
// order a move edits come from one configuration.
void pluginsOrderView(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const localconfig::Config& cfg) {
  const pluginStages s = collectPluginStages(v, cfg);
  overviewCard(v, ui, kit);
  if (!s.guard.empty()) {
    stageGroupView(v, ui, kit,
                   {"plugin-order-guard", "前置拦截顺序（Guard）", "始终先于常规处理器与所有同步后端运行，修改后重启生效。",
                    "当前没有已启用的前置拦截插件"},
                   cfg, s.guard);
  }
  // Annotate is drawn even without members and then shows its empty line; the guard and enricher
  // groups appear only when they have some.
  stageGroupView(v, ui, kit,
                 {"plugin-order-group", "内容处理顺序（Annotate）", "在前置拦截之后、本地保存之前运行，修改后重启生效。",
                  "当前没有已启用的内容处理插件"},
                 cfg, s.annotate);
  if (!s.enricher.empty()) {
    stageGroupView(v, ui, kit,
                   {"plugin-order-enricher", "异步富化与预览优先级（Enricher）",
                    "在条目保存到本地历史后异步运行，决定预览卡片展示优先级。", "当前没有已启用的异步富化插件"},
                   cfg, s.enricher);
  }
  // Without sync backends the page ends here, so a section meant to show regardless has to be
  // drawn above this return.
  if (s.sync.empty()) return;
  ui.Key("plugin-order-sync");
  desktopkit::SettingsGroup(kit, ui, v.tr("同步后端（本地保存后并发派发）"), {},
                            v.tr("所有同步后端都在拦截与处理完成、本地保存后由引擎统一派发，不参与处理器先后排序。"), [&] {
                              // These rows carry a tag in place of rank and move buttons, because
                              // plugins.order does not govern this stage.
                              for (const std::string& id : s.sync) {
                                ui.Key("sync-icon-" + id);
                                desktopkit::SettingsRow(
                                    kit, ui, pluginOrderDisplayName(v, id), id, false,
                                    [&] { orderIconTile(v, ui, kit, id); },
                                    [&] {
                                      ui.Key("tag");
                                      desktopkit::Tag(kit, ui, v.tr("并发同步阶段"), {.Color = "gray"});
                                    });
                              }
                            });
}

}  // namespace kivo::desktopui
