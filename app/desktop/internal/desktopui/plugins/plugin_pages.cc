/*
 * Draws the plug-in part of the settings window: the pages of built-in and external plug-ins, the
 * advanced page, and the install, uninstall and rollback dialogs. builtinPluginsContent reads the
 * working configuration, resolves the page for this frame and draws it, followed by the dialogs.
 * Open flags, drafts and dialog targets live in v.pluginSettings, which stays writable through the
 * const view and so carries a click over to later frames. Controls edit a local copy of a value,
 * and a change is handed to a save function after a check that no other change is under way.
 */
#include "app/desktop/internal/desktopui/plugins/plugin_pages.h"

#include <algorithm>
#include <functional>
#include <tuple>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/panes.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopkit/sheets.h"
#include "app/desktop/internal/desktopkit/text_fields.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/plugins/plugin_cards.h"
#include "app/desktop/internal/desktopui/plugins/plugin_form_view.h"
#include "app/desktop/internal/desktopui/plugins/plugin_images.h"
#include "app/desktop/internal/desktopui/plugins/plugin_lookup.h"
#include "app/desktop/internal/desktopui/plugins/plugin_market_view.h"
#include "app/desktop/internal/desktopui/plugins/plugin_marketplace.h"
#include "app/desktop/internal/desktopui/plugins/plugin_order.h"
#include "app/desktop/internal/desktopui/plugins/plugin_settings.h"
#include "app/desktop/internal/desktopui/plugins/plugin_sync_policy.h"
#include "app/desktop/internal/desktopui/plugins/plugin_text.h"
#include "app/desktop/internal/desktopui/plugins/plugin_wetype.h"
#include "app/desktop/internal/desktopui/roomkit/plugin_builtins.h"
#include "app/desktop/internal/desktopui/settings/settings_widgets.h"
#include "app/desktop/internal/desktopui/plugins/plugins_view.h"
#include "app/desktop/internal/desktopui/workspace_hooks.h"
#include "app/desktop/revorir/toggle.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {

namespace {

// The match is exact and case-sensitive; an empty list gives false.
bool hasCapability(const std::vector<std::string>& caps, std::string_view c) {
  return std::find(caps.begin(), caps.end(), c) != caps.end();
}

// Decides how controls look, while mutating() decides whether a change is accepted. They differ
// without a live mirror: showBusy() is then false, so controls look enabled, but mutating() is
// true, so the changes it guards are dropped.
bool showBusy(const pluginsView& v) { return v.live && v.live->showBusy(); }
bool mutating(const pluginsView& v) { return !v.live || v.live->busy; }

// A global value other than "block_sync", the empty one included, reads as "continue".
std::string globalFailureLabel(const pluginsView& v, const localconfig::Config& cfg) {
  return cfg.plugins.on_error == "block_sync" ? v.tr("禁止同步此条目") : v.tr("继续处理");
}

// The first item spells out the policy it would follow. With a global "block_sync" its label is
// the "follow global" text with the "block sync" label filled in for %s, so the user need not look
// it up on the advanced page.
std::vector<desktopkit::SelectItem> failureItems(const pluginsView& v, const localconfig::Config& cfg) {
  return {{"inherit", fillText(v.tr("跟随全局（%s）"), globalFailureLabel(v, cfg))},
          {"continue", v.tr("继续处理")},
          {"block_sync", v.tr("禁止同步此条目")}};
}

// The failure-policy select of one plug-in instance, saved at once.
void failureSelect(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const std::string& id,
                   const localconfig::Config& cfg) {
  const localconfig::Instance rec = pluginInstanceRecord(cfg, id);
  // An empty on_error means the instance has no policy of its own. It has to be mapped to
  // "inherit" because the select needs a value that matches one of its items; choosing that item
  // again passes the literal "inherit" to setPluginOnError.
  std::string value = rec.on_error.empty() ? "inherit" : rec.on_error;
  // 220 wide, or as wide as the chosen label needs: "follow the global
  // policy" names that policy too, and a cut label would hide it.
  ui::Style box;
  box.min_width = 220;
  ui.Key("on-error-box");
  ui.Open(ui::Kind::Box, box);
  desktopkit::SelectResult r = desktopkit::Select(
      kit, ui, {.Items = failureItems(v, cfg), .Value = &value, .Label = v.tr("处理失败时"), .Disabled = showBusy(v)});
  ui.Close();
  // The select has already written the choice into the local value. If the change is dropped here,
  // nothing is stored and the next frame shows the recorded policy again.
  if (r.Changed && !mutating(v)) setPluginOnError(v, id, value, cfg);
}

void sectionKey(ui::Ui& ui, std::string_view key) { ui.Key(std::string(key)); }

}  // namespace

// The plug-in's own icon is put ahead of the catalogue's in the candidates. The category comes
// from the catalogue entry, the capabilities from the plug-in itself.
std::string pluginPresentationIconName(const pluginsView& v, const api::PluginInfo& p) {
  const auto [entry, found] = installedPluginCatalog(v, p);
  const std::vector<std::string> candidates{p.icon, entry.icon};
  return pluginPresentationIcon(entry.category, p.capabilities, candidates).icon;
}

// Per-frame upkeep that draws nothing, as it gets no Ui. The page that resolvePluginPage returns
// is dropped here; builtinPluginsContent resolves it again when it draws.
void pluginPagesFrame(const pluginsView& v) {
  resolvePluginPage(v);
  ensureMarketplaceLoaded(v, false);
  syncPluginInstallToasts(v);
  settlePluginSwitch(v);
}

// Covers the three dialogs drawn by pluginManualInstallDialog and pluginConfirmDialogs. A new
// dialog with a flag of its own has to be added here too, or callers will take the page for free
// of dialogs.
bool pluginDialogsOpen(const builtinPluginSettings& p) {
  return p.manualOpen || p.uninstallOpen || p.rollbackOpen;
}

void builtinPluginsContent(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit) {
  ensureMarketplaceLoaded(v, false);
  wakeForMarketplaceRetry(v, ui);
  // Without a live mirror the pages are drawn from the default configuration. Changes made on them
  // are then refused by mutating(), so these defaults are not saved over real settings by the
  // guarded controls.
  const localconfig::Config cfg = v.live ? pluginWorkingConfig(*v.live) : localconfig::Default();
  // Taken before resolvePluginPage runs, so it tells whether the frame began with a selection. The
  // marketplace case below relies on that to notice a selection that led nowhere.
  const bool selected = !v.pluginSettings.id.empty();
  switch (resolvePluginPage(v)) {
    case pluginPage::kBuiltin: builtinPluginPage(v, ui, kit, v.pluginSettings.id, cfg); break;
    case pluginPage::kExternal:
      // If the plug-in is gone from the list, the lookup gives null and this frame shows just the
      // dialogs.
      if (const api::PluginInfo* p = installedExternalPlugin(v, v.pluginSettings.id)) {
        const api::PluginInfo copy = *p;  // the page's calls may replace the list
        externalPluginDetail(v, ui, kit, copy, cfg);
      }
      break;
    case pluginPage::kOrder: pluginsOrderView(v, ui, kit, cfg); break;
    case pluginPage::kAdvanced: pluginsAdvancedView(v, ui, kit, cfg); break;
    case pluginPage::kMarketplace:
      // The frame that finds a selection naming nothing draws only the
      // dialogs; the marketplace follows on the next one.
      if (!selected) {
        pluginsMarketplaceWorkspace(v, ui, kit);
        return;  // it draws the dialogs itself
      }
      break;
  }
  pluginManualInstallDialog(v, ui, kit);
  pluginConfirmDialogs(v, ui, kit);
}

// Draws the header and the facts for any known built-in plug-in, then the sections that belong to
// its id. An id that is not in the built-in table draws nothing.
void builtinPluginPage(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, std::string_view id,
                       const localconfig::Config& cfg) {
  const builtinPluginEntry* b = builtinPluginByID(id);
  if (!b) return;
  // An owned copy for the calls that take a std::string. The parameter is only a view, and
  // builtinPluginsContent passes one into v.pluginSettings.id, so the selection must not change
  // while this page is still comparing id further down.
  const std::string sid(id);
  const bool enabled = pluginEnabled(cfg, id);
  pluginHeaderBadge status;
  // A pending restart outranks the enabled state: an enabled plug-in shows the orange restart
  // badge, not the green one, until the restart is no longer pending.
  if (v.live && pluginRestartPending(*v.live)) {
    status = {v.tr("需要重启"), "orange"};
  } else {
    status = enabled ? pluginHeaderBadge{v.tr("已启用"), "green"} : pluginHeaderBadge{v.tr("已停用"), "gray"};
  }
  const std::string name = v.tr(b->name);
  std::function<void()> actions;
  // This plug-in gets no enable switch. Its actions stay an empty std::function, which the header
  // card receives as such.
  if (id != "builtin.nettrell") {
    actions = [&] {
      // The switch flips this local value, not the configuration. Comparing it with enabled
      // afterwards makes sure that a real difference is saved, and a refused change disappears
      // with the local at the end of the call.
      bool value = enabled;
      ui.Key("header-enable");
      auto st = revorir::Switch(kit.rv(), ui, &value,
                                {.Label = v.tr("启用") + name, .HideLabel = true, .Disabled = showBusy(v)});
      if (st.changed && value != enabled && !mutating(v)) setBuiltinPluginEnabled(v, sid, value, cfg);
    };
  }
  ui.Key("plugin-header");
  pluginDetailHeaderCard(ui, kit, b->icon, b->tone, nullptr, name, v.tr(b->description),
                         {{v.tr("内置"), "gray"}, status}, actions);
  std::string events;
  // Puts the separator before each event but the first, so events "a" and "b" give "a, b". No
  // events leave the string empty, which the strip shows as a dash.
  for (std::string_view e : b->events) events += (events.empty() ? "" : ", ") + std::string(e);
  ui.Key("plugin-facts");
  pluginFactStrip(ui, kit,
                  {{v.tr("能力"), join(v, std::span<const std::string_view>(b->capabilities))},
                   {v.tr("流水线阶段"), std::string(b->stage)},
                   {v.tr("订阅事件"), events.empty() ? "—" : events, true}});
  // Ends the page early, so the sections chosen by id below are not reached for a plug-in marked
  // zeroConfig.
  if (b->zeroConfig) {
    ui.Key("plugin-zero-config");
    pluginZeroConfigCard(ui, kit, v.tr("开箱即用 · 无需配置"),
                         v.tr("启用后，在剪贴板历史中右键图片条目即可使用「导出」动作将其原样保存为本地文件。"));
    return;
  }
  if (id == "builtin.nettrell") syncPluginPolicy(v, ui, kit, sid, cfg);
  if (id == "builtin.classify") {
    ui.Key("plugin-detail-" + sid);
    desktopkit::SettingsGroup(kit, ui, v.tr("分类策略"), {}, v.tr("以下策略保存后立即生效，仍受全局同步设置限制。"),
                              [&] {
                                ui.Key("failure");
                                desktopkit::SettingsRow(kit, ui, v.tr("处理失败时"), v.tr("重启后生效。"), false, {},
                                                        [&] { failureSelect(v, ui, kit, sid, cfg); });
                              });
    // The rules editor works on a copy of its own and saves each change.
    localconfig::Config copy = cfg;
    localconfig::Instance inst = pluginInstanceRecord(copy, sid);
    // The editor is a hook supplied from outside through v.port. If it is not set, the page shows
    // the failure policy without the rules.
    if (v.port.classificationRules) v.port.classificationRules(ui, kit, copy, inst);
  }
  if (id == kSecurityPluginID || id == kPreviewPluginID) {
    // Each page saves its own changes from a copy of the configuration.
    localconfig::Config copy = cfg;
    // The record has to be read from the copy before the copy is moved into the settings call; the
    // other way round it would be read from a moved-from configuration.
    localconfig::Instance inst = pluginInstanceRecord(copy, sid);
    if (id == kSecurityPluginID) {
      securityGuardSettings(v, ui, kit, std::move(copy), std::move(inst));
    } else {
      smartPreviewSettings(v, ui, kit, std::move(copy), std::move(inst));
    }
  }
}

// Turns capabilities into one line in their given order. For "action" and "sync_backend" it gives
// the two labels as "… (Action) · … (Sync)". A processor counts as Guard when its stage is "guard"
// and as Annotate for other stages; an unknown capability is shown as its raw name, and an empty
// list as a dash.
std::string externalPluginCapsLabel(const pluginsView& v, const api::PluginInfo& p) {
  std::string out;
  for (const std::string& c : p.capabilities) {
    std::string piece;
    if (c == "action") {
      piece = v.tr("动作") + " (Action)";
    } else if (c == "enricher") {
      piece = v.tr("异步富化") + " (Enricher)";
    } else if (c == "processor") {
      piece = p.processor_stage == "guard" ? v.tr("前置拦截") + " (Guard)" : v.tr("内容处理") + " (Annotate)";
    } else if (c == "sync_backend") {
      piece = v.tr("同步后端") + " (Sync)";
    } else {
      piece = c;
    }
    if (!out.empty()) out += " · ";
    out += piece;
  }
  return out.empty() ? "—" : out;
}

namespace {

// What every section of an external plug-in's page reads: its catalogue
// entry, its display texts and status, what it can do and its running
// update, worked out once per frame.
struct externalDetailFacts {
  // Read together with found: the sections test found before they show the catalogue's version,
  // author, how-to or privacy text.
  api::MarketplaceEntry entry;
  bool found = false;
  std::string display, subtitle, statusLabel;
  // Comes with statusLabel from externalPluginStatus. The header maps 1 to green, 3 and 4 to
  // orange and other values to gray; externalPluginSetup also takes 1 as one of its conditions for
  // a running WeType.
  int tone = 0;
  // guard implies processor, and update implies found; externalDetailFactsOf sets them that way,
  // so the sections need not test both.
  bool processor = false, guard = false, sync = false, update = false;
  // Borrowed, not owned. Null means that no install or update of this plug-in is running, and the
  // sections use that test to lock their controls.
  const pluginInstallTask* task = nullptr;
};

externalDetailFacts externalDetailFactsOf(const pluginsView& v, const api::PluginInfo& p) {
  externalDetailFacts d;
  std::tie(d.entry, d.found) = installedPluginCatalog(v, p);
  std::tie(d.display, d.subtitle) = pluginDisplay(v, p);
  // Fills a missing subtitle with the version. With id "a", implementation "b" and version "1.2"
  // it reads "b · v1.2"; when the implementation id is empty or equal to the id, just "v1.2",
  // since repeating the id would add nothing.
  if (d.subtitle.empty()) {
    d.subtitle = !p.implementation_id.empty() && p.implementation_id != p.id ? p.implementation_id + " · v" + p.version
                                                                             : "v" + p.version;
  }
  std::tie(d.statusLabel, d.tone) = externalPluginStatus(v, p);
  d.processor = hasCapability(p.capabilities, "processor");
  d.guard = d.processor && p.processor_stage == "guard";
  d.sync = hasCapability(p.capabilities, "sync_backend");
  d.update = d.found && marketplaceUpdateAvailable(v, d.entry, p);
  // The task is looked up by the result of pluginImplementationID rather than by p.id, so the key
  // here has to match the one under which the install was started.
  d.task = runningPluginInstall(v, pluginImplementationID(p));
  return d;
}

// The header's update (or its cancel while it runs) and the enable switch.
void externalHeaderActions(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const api::PluginInfo& p,
                           const localconfig::Config& cfg, const externalDetailFacts& d) {
  builtinPluginSettings& page = v.pluginSettings;
  // An update is held back while the settings form has unsaved edits; the button's tooltip gives
  // that as the reason. The form may be null, which counts as having no edits.
  const bool formDirty = page.form && pluginFormDirty(*page.form);
  if (d.task) {
    ui.Key("update-cancel");
    const bool cancelling = d.task->cancelling;
    // A copy, so that the string given to cancelPluginInstall does not live inside the task being
    // cancelled.
    const std::string trackID = d.task->trackID;
    if (desktopkit::Button(kit, ui, cancelling ? v.tr("正在取消…") : v.tr("取消更新"),
                           {.Variant = desktopkit::ButtonQuiet,
                            .Size = desktopkit::SizeSmall,
                            .Disabled = cancelling,
                            .Busy = cancelling})
            .activated &&
        !cancelling) {
      cancelPluginInstall(v, trackID);
    }
    // While the task runs, a disabled busy button takes the place of the update button under the
    // same key. Its result is ignored because it exists just to show progress.
    ui.Key("update");
    desktopkit::Button(
        kit, ui, v.tr("正在更新…"),
        {.Variant = desktopkit::ButtonPrimary, .Size = desktopkit::SizeSmall, .Disabled = true, .Busy = true});
  } else if (d.update) {
    ui.Key("update");
    if (desktopkit::Button(kit, ui, fillText(v.tr("更新至 v%s"), d.entry.version),
                           {.Variant = desktopkit::ButtonPrimary,
                            .Size = desktopkit::SizeSmall,
                            .Tooltip = formDirty ? v.tr("有未保存的更改。") : "",
                            .Disabled = formDirty || showBusy(v)})
            .activated &&
        !mutating(v) && !formDirty) {
      updateMarketplacePlugin(v, d.entry, d.display);
    }
  }
  const bool taskRuns = d.task != nullptr;
  // For an external plug-in p.configured is the state the switch shows and is compared with. The
  // switch is locked while an update runs, so that enabling and updating do not overlap.
  bool value = p.configured;
  ui.Key("header-enable");
  auto st = revorir::Switch(kit.rv(), ui, &value,
                            {.Label = v.tr("启用"), .HideLabel = true, .Disabled = taskRuns || showBusy(v)});
  if (st.changed && value != p.configured && !mutating(v) && !taskRuns) {
    setExternalPluginEnabled(v, p.id, value, cfg);
  }
}

// The header card with its badges and actions, then the summary facts.
void externalPluginHeader(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const api::PluginInfo& p,
                          const localconfig::Config& cfg, const externalDetailFacts& d) {
  const std::vector<std::string> candidates{p.icon, d.entry.icon};
  const pluginIcon icon = pluginPresentationIcon(d.entry.category, p.capabilities, candidates);
  std::vector<pluginHeaderBadge> badges;
  // Without a catalogue entry the plug-in counts as a community one, since nothing vouches for it
  // as official.
  badges.push_back(d.found && d.entry.official ? pluginHeaderBadge{v.tr("官方"), "blue"}
                                               : pluginHeaderBadge{v.tr("社区"), "gray"});
  if (d.found && d.entry.zero_config) badges.push_back({v.tr("免配置"), "gray"});
  if (d.guard) badges.push_back({v.tr("前置拦截"), "purple"});
  badges.push_back({d.statusLabel, d.tone == 1 ? "green" : (d.tone == 3 || d.tone == 4) ? "orange" : "gray"});
  // With "1.0" installed and "1.1" in the catalogue this becomes "v1.0 → v1.1". An empty installed
  // version stays a dash even if an update is offered.
  std::string version = p.version.empty() ? "—" : "v" + p.version;
  if (!p.version.empty() && d.update) version = "v" + p.version + " → v" + d.entry.version;
  // The catalogue's author comes first, then the "local" label for a plug-in whose source is
  // local, then a dash.
  const std::string author = d.found && !d.entry.author.empty() ? d.entry.author
                             : p.source == "local"              ? v.tr("本地")
                                                                : "—";
  ui.Key("external-plugin-header");
  // The callback captures this function's arguments by reference, so the card has to run it during
  // this call and must not keep it for later.
  pluginDetailHeaderCard(ui, kit, icon.icon, icon.tone, installedPluginImage(v, p, d.entry), d.display, d.subtitle,
                         badges, [&] { externalHeaderActions(v, ui, kit, p, cfg, d); });
  ui.Key("external-plugin-summary-facts");
  pluginFactStrip(
      ui, kit, {{v.tr("版本"), version}, {v.tr("作者"), author}, {v.tr("能力与阶段"), externalPluginCapsLabel(v, p)}});
}

// What the plug-in does and how: the failure policy of a processor, the
// zero-configuration card, its actions, and for a plain plug-in the
// catalogue's how-to and privacy notes.
void externalPluginAbout(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const api::PluginInfo& p,
                         const localconfig::Config& cfg, const externalDetailFacts& d) {
  if (d.processor) {
    // The policy matters to processors alone, so other plug-ins get no such group. The extra note
    // on running first is added for those in the guard stage.
    sectionKey(ui, "external-plugin-control");
    desktopkit::SettingsGroup(
        kit, ui, v.tr("处理策略"), {},
        d.guard ? v.tr("此插件运行在前置拦截阶段，始终先于常规处理器与所有同步后端执行。") : "", [&] {
          ui.Key("external-plugin-on-error");
          desktopkit::SettingsRow(kit, ui, v.tr("处理失败时"),
                                  v.tr("当此插件运行出错或超时时，决定是否允许该条剪贴板继续同步。重启后生效。"), false,
                                  {}, [&] { failureSelect(v, ui, kit, p.id, cfg); });
        });
  }
  // Judged by what the plug-in itself reports, not by the catalogue's zero_config flag, which
  // merely adds a badge in the header. The card therefore also appears for a plug-in that the
  // catalogue does not list.
  if (!p.has_settings && !d.sync) {
    ui.Key("external-zero-config");
    pluginZeroConfigCard(ui, kit, v.tr("免配置插件"),
                         v.tr("此插件无需账号或参数设置。保持启用状态，即可在剪贴板条目的动作菜单中一键触发。"));
  }
  if (!p.actions.empty()) {
    ui.Key("external-plugin-actions");
    desktopkit::SettingsGroup(kit, ui, v.tr("动作"), {}, "", [&] {
      for (const api::PluginActionInfo& a : p.actions) {
        std::string accepts;
        for (const std::string& t : a.accepts) {
          if (!accepts.empty()) accepts += " · ";
          // The three known types get translated names and others are shown as they are. Accepting
          // "text" and "image" gives the two labels joined by " · ".
          accepts += t == "text" ? v.tr("文本") : t == "files" ? v.tr("文件") : t == "image" ? v.tr("图片") : t;
        }
        // The row key is built from the action's id, so two actions of one plug-in need different
        // ids to be told apart.
        ui.Key("act-" + a.id);
        desktopkit::SettingsRow(kit, ui, a.title, v.tr("接受：") + accepts, false, {}, {});
      }
    });
  }
  // Needs a catalogue entry because both notes below are read from it. Plug-ins with settings or a
  // sync backend are left out, as they have their own setup sections.
  const bool plain = d.found && !p.has_settings && !d.sync;
  if (plain && !d.entry.how_to.empty()) {
    ui::Style col;
    col.gap = 6;
    ui.Key("external-howto");
    ui.Open(ui::Kind::Box, col);
    ui.Key("h");
    kit.Text(ui, v.tr("如何使用"),
             {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary, .Strong = true});
    ui.Key("card");
    pluginHowToCard(ui, kit, d.entry.how_to);
    ui.Close();
  }
  if (plain && !d.entry.privacy.empty()) {
    ui.Key("privacy");
    subtleInfoCard(ui, kit, v.tr("隐私与安全"), d.entry.privacy);
  }
}

// A keyed box around `inner`.
void keyedBox(ui::Ui& ui, std::string_view key, const std::function<void()>& inner) {
  ui::Style box;
  ui.Key(std::string(key));
  ui.Open(ui::Kind::Box, box);
  // Runs before keyedBox returns, so callers may capture locals by reference. A box that inner
  // opens it must also close, or the Close below would end that one instead of this box.
  inner();
  ui.Close();
}

// The pairing of WeType or a new instance of a Go sync backend, the sync
// policy and transport notes of a sync plug-in, the settings form and
// WeType's connection options.
void externalPluginSetup(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const api::PluginInfo& p,
                         const localconfig::Config& cfg, const externalDetailFacts& d) {
  const bool wetype = isWeType(p);
  // All three must hold: a configured plug-in that still waits for a restart is not counted as
  // running, even if its status tone is 1. The same answer goes to the pairing and to the
  // connection options, so the two agree.
  const bool wetypeRunning = d.tone == 1 && p.configured && !p.restart;
  if (wetype) {
    keyedBox(ui, "wetype", [&] { weTypePairingContent(v, ui, kit, d.statusLabel, wetypeRunning, p); });
  } else if (p.kind == "go" && d.sync) {
    keyedBox(ui, "create-instance", [&] { createPluginInstance(v, ui, kit, p); });
  }
  if (d.sync) {
    syncPluginPolicy(v, ui, kit, p.id, cfg);
    // A backend gets at most one of the two notes, and the one on external channels wins over the
    // one on object stores. WeType skips the first because its pairing box already covers the
    // setup.
    if (p.external_channels && !wetype) {
      ui.Key("external-channels-note");
      kit.Text(ui, v.tr("此后端使用外部渠道。请在插件设置中配置授权。无需设备指纹或设备配对码。"),
               {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary});
    } else if (p.transport_kind == "object_store") {
      ui.Key("object-store-note");
      kit.Text(ui, v.tr("对象存储设备协议尚未实现。此类型暂不可用。"),
               {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary});
    }
  }
  // The flag tells the form whether an update of this plug-in is running.
  if (p.has_settings) externalPluginSettings(v, ui, kit, d.task != nullptr, p);
  if (wetype) keyedBox(ui, "wetype-options", [&] { weTypeConnectionOptions(v, ui, kit, wetypeRunning, p); });
}

// The link that opens the source facts, and the facts while open.
void externalPluginTechInfo(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const api::PluginInfo& p,
                            const externalDetailFacts& d) {
  builtinPluginSettings& page = v.pluginSettings;
  pluginTechInfoLink(ui, kit, "detail-tech-row", "detail-toggle-tech", v.tr("查看来源与技术信息"), page.detailTechOpen);
  // Tested after the link has been drawn, so a change that the link makes to the flag counts in
  // this same frame.
  if (!page.detailTechOpen) return;
  std::vector<desktopkit::Fact> facts{
      {.ID = "id", .Label = v.tr("插件标识"), .Value = p.id, .Monospace = true},
      {.ID = "ver", .Label = v.tr("安装版本"), .Value = "v" + p.version, .Monospace = true},
      {.ID = "run",
       .Label = v.tr("运行版本"),
       .Value = p.running_version.empty() ? v.tr("未运行") : "v" + p.running_version,
       .Monospace = true}};
  // The stage is meaningful for processors alone. It follows the same rule as the capabilities
  // label: what is not "guard" is shown as annotate.
  if (d.processor) {
    facts.push_back({.ID = "stage",
                     .Label = v.tr("处理阶段"),
                     .Value = d.guard ? v.tr("前置拦截（guard）") : v.tr("常规处理（annotate）")});
  }
  if (!p.repository.empty()) {
    facts.push_back({.ID = "repo", .Label = v.tr("开源仓库"), .Value = p.repository, .Monospace = true});
  }
  // The size check keeps short or empty values out. A 40-character hash shows its first 12
  // characters, while one of 7 characters gets no row at all.
  if (p.commit.size() >= 12) {
    facts.push_back({.ID = "commit", .Label = "Commit", .Value = p.commit.substr(0, 12), .Monospace = true});
  }
  ui.Key("external-plugin-facts");
  desktopkit::FactList(kit, ui, v.tr("来源信息"), facts);
}

// Rollback and uninstall, each behind its confirm dialog; a local plug-in
// without an earlier version has nothing to manage.
void externalPluginManage(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const api::PluginInfo& p,
                          const externalDetailFacts& d) {
  // What is left is a local plug-in with an earlier version, which gets the rollback row alone, or
  // a plug-in from elsewhere, which gets the uninstall row and, if it has an earlier version, the
  // rollback row too.
  if (p.source == "local" && !p.has_previous) return;
  builtinPluginSettings& page = v.pluginSettings;
  const bool taskRuns = d.task != nullptr;
  ui.Key("external-plugin-manage");
  desktopkit::SettingsGroup(kit, ui, v.tr("管理"), {}, "", [&] {
    const bool disabled = taskRuns || showBusy(v);
    if (p.has_previous) {
      ui.Key("rollback-row");
      desktopkit::SettingsRow(kit, ui, v.tr("回滚至上一版本"), "v" + p.previous_version, false, {}, [&] {
        ui.Key("rollback-btn");
        if (desktopkit::Button(kit, ui, v.tr("回滚"), {.Variant = desktopkit::ButtonSecondary, .Disabled = disabled})
                .activated &&
            !mutating(v) && !taskRuns) {
          // The click changes nothing yet; it opens the confirm dialog and records its target. Id,
          // name and version are copied because pluginConfirmDialogs reads them from the page
          // state on later frames and does not see p.
          page.rollbackOpen = true;
          page.rollbackID = p.id;
          page.rollbackName = d.display;
          page.rollbackVer = p.previous_version;
        }
      });
    }
    if (p.source != "local") {
      ui.Key("uninstall-row");
      desktopkit::SettingsRow(
          kit, ui, v.tr("卸载插件"), v.tr("重启时移除程序文件，保留剪贴板历史与本地配置。"), false, {}, [&] {
            ui.Key("uninstall-btn");
            if (desktopkit::Button(kit, ui, v.tr("卸载"),
                                   {.Variant = desktopkit::ButtonDanger, .Icon = "delete", .Disabled = disabled})
                    .activated &&
                !mutating(v) && !taskRuns) {
              // Works like the rollback above: the target is stored for pluginConfirmDialogs,
              // which does the uninstall once the user confirms.
              page.uninstallOpen = true;
              page.uninstallID = p.id;
              page.uninstallName = d.display;
            }
          });
    }
  });
}

}  // namespace

// The facts are worked out once and passed to the five sections, so they agree with one another
// within a frame even if a click in the header starts or cancels something. The next frame picks
// up the new state.
void externalPluginDetail(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const api::PluginInfo& p,
                          const localconfig::Config& cfg) {
  const externalDetailFacts d = externalDetailFactsOf(v, p);
  externalPluginHeader(v, ui, kit, p, cfg, d);
  externalPluginAbout(v, ui, kit, p, cfg, d);
  externalPluginSetup(v, ui, kit, p, cfg, d);
  externalPluginTechInfo(v, ui, kit, p, d);
  externalPluginManage(v, ui, kit, p, d);
}

// The open custom editor is tested before the address. Otherwise, choosing "custom" with nothing
// saved would fall back to "direct" on the next frame and hide the field before the user could
// type. With the editor closed, an empty or blank address gives "direct", the official one
// "official" and others "custom".
std::string pluginMirrorMode(const pluginsView& v, std::string_view mirrorURL) {
  if (v.pluginSettings.mirrorCustomOpen) return "custom";
  const std::string_view url = textutil::TrimSpace(mirrorURL);
  if (url == kOfficialPluginMirror) return "official";
  return url.empty() ? "direct" : "custom";
}

// cfg is taken by value, so it can be edited and saved without touching the caller's. "direct" and
// "official" are saved at once; "custom" saves nothing, as there is no address yet, and leaves
// that to savePluginMirrorDraft. An unknown mode just clears the error.
void applyPluginMirrorMode(const pluginsView& v, std::string_view mode, localconfig::Config cfg) {
  builtinPluginSettings& page = v.pluginSettings;
  page.mirrorError.clear();
  if (mode == "direct") {
    // Has to be reset here, since pluginMirrorMode would keep answering "custom" for as long as it
    // is set.
    page.mirrorCustomOpen = false;
    page.mirrorDraft.clear();
    cfg.plugins.mirror_url.clear();
    savePluginConfig(v, cfg);
  } else if (mode == "official") {
    page.mirrorCustomOpen = false;
    page.mirrorDraft = std::string(kOfficialPluginMirror);
    cfg.plugins.mirror_url = std::string(kOfficialPluginMirror);
    savePluginConfig(v, cfg);
  } else if (mode == "custom") {
    page.mirrorCustomOpen = true;
    // Coming from the official mirror, the draft still holds its address, so it is cleared to give
    // an empty field. A draft with another address is kept.
    if (page.mirrorDraft == kOfficialPluginMirror) page.mirrorDraft.clear();
  }
}

void savePluginMirrorDraft(const pluginsView& v, localconfig::Config cfg) {
  builtinPluginSettings& page = v.pluginSettings;
  const std::string url(textutil::TrimSpace(page.mirrorDraft));
  if (!url.starts_with("https://")) {
    page.mirrorError = v.tr("请输入有效的 HTTPS 镜像地址。");
    return;
  }
  page.mirrorError.clear();
  cfg.plugins.mirror_url = url;
  savePluginConfig(v, cfg);
}

void pluginsAdvancedView(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const localconfig::Config& cfg) {
  builtinPluginSettings& page = v.pluginSettings;
  const bool disabled = showBusy(v);
  ui.Key("plugin-global-error");
  desktopkit::SettingsGroup(kit, ui, v.tr("异常处理"), {}, "", [&] {
    ui.Key("global-on-error");
    desktopkit::SettingsRow(kit, ui, v.tr("当插件运行出错时"),
                            v.tr("决定是否允许该条剪贴板继续同步到其他设备。重启后生效。"), false, {}, [&] {
                              // Reduces the stored value to one of the two items, so that an empty
                              // or unknown policy still shows a selected entry.
                              std::string value = cfg.plugins.on_error == "block_sync" ? "block_sync" : "continue";
                              ui.Key("global-on-error-select");
                              desktopkit::SelectResult r = desktopkit::Select(
                                  kit, ui,
                                  {.Items = {{"continue", v.tr("继续处理")}, {"block_sync", v.tr("禁止同步此条目")}},
                                   .Value = &value,
                                   .Label = v.tr("当插件运行出错时"),
                                   .Disabled = disabled});
                              if (r.Changed && !mutating(v)) {
                                // cfg is const and savePluginConfig takes a whole configuration,
                                // so one field is changed in a full copy and the other settings go
                                // along unchanged.
                                localconfig::Config next = cfg;
                                next.plugins.on_error = value;
                                savePluginConfig(v, next);
                              }
                            });
  });

  const std::string url(textutil::TrimSpace(cfg.plugins.mirror_url));
  // mirrorSynced holds the configured address last seen here. The draft is replaced when that
  // address changes and not on each frame, which would wipe out what the user is typing. If the
  // configuration goes from empty to the official address, the draft takes it over, the error goes
  // away and the custom editor closes. This must run before pluginMirrorMode, which reads
  // mirrorCustomOpen.
  if (url != page.mirrorSynced) {
    page.mirrorSynced = page.mirrorDraft = url;
    page.mirrorError.clear();
    page.mirrorCustomOpen = !url.empty() && url != kOfficialPluginMirror;
  }
  const std::string mode = pluginMirrorMode(v, url);
  ui.Key("plugin-mirror-group");
  desktopkit::SettingsGroup(kit, ui, v.tr("插件市场镜像"), {}, "", [&] {
    ui.Key("plugin-mirror-select");
    desktopkit::SettingsRow(kit, ui, v.tr("下载源"),
                            v.tr("镜像可加速插件市场目录与安装包的下载（官方镜像：plugins-mirror.kivo.app）。"
                                 "镜像不可用或缺少插件时自动直连 GitHub 下载。设置立即生效。"),
                            false, {}, [&] {
                              std::string value = mode;
                              ui.Key("plugin-mirror-mode");
                              desktopkit::SelectResult r = desktopkit::Select(
                                  kit, ui,
                                  {.Items = {{"direct", v.tr("直连 GitHub")},
                                             {"official", v.tr("官方镜像")},
                                             {"custom", v.tr("自定义镜像")}},
                                   .Value = &value,
                                   .Label = v.tr("下载源"),
                                   .Disabled = disabled});
                              if (r.Changed && !mutating(v)) applyPluginMirrorMode(v, value, cfg);
                            });
    // mode was worked out before the select ran, so after a switch to or from "custom" the address
    // field appears or disappears on the next frame.
    if (mode != "custom") return;
    ui::Style col;
    col.padding = ui::Edges::XY(14, 10);
    col.gap = 8;
    ui.Key("plugin-mirror-custom");
    ui.Open(ui::Kind::Box, col);
    ui.Key("mirror-url-input");
    desktopkit::FormField(kit, ui,
                          {.Label = v.tr("镜像地址"),
                           .Value = &page.mirrorDraft,
                           .Placeholder = std::string(kOfficialPluginMirror),
                           .Error = page.mirrorError,
                           .Disabled = disabled});
    ui::Style actions;
    actions.axis = ui::Axis::Row;
    actions.justify = ui::Align::End;
    actions.gap = 8;
    ui.Key("mirror-url-actions");
    ui.Open(ui::Kind::Box, actions);
    ui.Key("save-mirror");
    if (desktopkit::Button(kit, ui, v.tr("保存"), {.Variant = desktopkit::ButtonPrimary, .Disabled = disabled})
            .activated &&
        !mutating(v)) {
      // The typed address takes effect through this button; until then it lives in
      // page.mirrorDraft alone.
      savePluginMirrorDraft(v, cfg);
    }
    ui.Close();
    ui.Close();
  });

  ui.Key("plugin-dev-group");
  desktopkit::SettingsGroup(kit, ui, v.tr("手动安装与开发调试"), {}, "", [&] {
    ui.Key("manual-install-row");
    desktopkit::SettingsRow(kit, ui, v.tr("从 Git 仓库链接手动安装"),
                            v.tr("从公开 GitHub 仓库安装尚未上架插件市场的扩展。"), false, {}, [&] {
                              ui.Key("open-manual-install");
                              if (desktopkit::Button(kit, ui, v.tr("从链接安装…"),
                                                     {.Variant = desktopkit::ButtonSecondary, .Disabled = disabled})
                                      .activated) {
                                // Opening the dialog saves nothing, so mutating() is not asked
                                // here. The dialog itself is drawn by pluginManualInstallDialog
                                // after the page.
                                page.manualOpen = true;
                              }
                            });
  });
}

void pluginManualInstallDialog(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit) {
  builtinPluginSettings& page = v.pluginSettings;
  ui.Key("manual-install-dialog");
  // While closed, the dialog is still passed on under the same key with its flag, but the task
  // lookup, title and fields are skipped.
  if (!page.manualOpen) {
    desktopkit::Dialog(kit, ui, {.Open = &page.manualOpen});
    return;
  }
  // The trimmed link is also the track id under which the install below is started. That is how a
  // dialog reopened with the same link finds the running task again, and how the abort button
  // names it.
  const std::string link(textutil::TrimSpace(page.manualRepo));
  const pluginInstallTask* task = link.empty() ? nullptr : runningPluginInstall(v, link);
  // Locks the fields while the install runs. Editing the link would change the id used for the
  // lookup, and the dialog would lose sight of the task.
  const bool installing = task != nullptr;
  desktopkit::DialogProps d;
  d.Open = &page.manualOpen;
  d.Title = v.tr("从链接手动安装");
  d.Description = v.tr("推荐优先使用插件市场。手动安装适用于测试未上架插件，请确保来源可信。");
  d.Width = 480;
  // Captures the locals above by reference, so the Dialog call at the end of this function has to
  // run it before returning. The inner ui parameter hides the outer one; drawing goes through the
  // one that the dialog passes in.
  d.Content = [&](ui::Ui& ui) {
    ui.Key("manual-repo");
    desktopkit::FormField(kit, ui,
                          {.Label = v.tr("仓库链接"),
                           .Value = &page.manualRepo,
                           .Placeholder = "https://github.com/owner/repo",
                           .Disabled = installing});
    ui.Key("manual-ref");
    desktopkit::FormField(kit, ui,
                          {.Label = v.tr("版本 Ref（可选）"),
                           .Value = &page.manualRef,
                           .Placeholder = v.tr("留空使用默认分支"),
                           .Disabled = installing});
    ui.Key("manual-path");
    desktopkit::FormField(kit, ui,
                          {.Label = v.tr("子目录（可选）"),
                           .Value = &page.manualPath,
                           .Placeholder = "plugins/example",
                           .Disabled = installing});
    ui.Key("manual-build");
    desktopkit::Checkbox(kit, ui, &page.manualBuild, v.tr("无预编译产物时从源码构建"), false, installing);
    ui.Key("manual-enable");
    desktopkit::Checkbox(kit, ui, &page.manualEnable, v.tr("安装后自动启用"), false, installing);
    ui::Style actions;
    actions.axis = ui::Axis::Row;
    actions.justify = ui::Align::End;
    actions.gap = 8;
    ui.Key("manual-actions");
    ui.Open(ui::Kind::Box, actions);
    ui.Key("manual-cancel");
    // Closes the dialog and leaves a running install alone, which is why the label changes from
    // "cancel" to "close" during one. Stopping the install takes the separate abort button.
    if (desktopkit::Button(kit, ui, installing ? v.tr("关闭") : v.tr("取消"), {.Variant = desktopkit::ButtonSecondary})
            .activated) {
      page.manualOpen = false;
    }
    if (installing) {
      const bool cancelling = task->cancelling;
      ui.Key("manual-abort");
      if (desktopkit::Button(kit, ui, cancelling ? v.tr("正在取消…") : v.tr("取消安装"),
                             {.Variant = desktopkit::ButtonSecondary, .Disabled = cancelling, .Busy = cancelling})
              .activated &&
          !cancelling) {
        cancelPluginInstall(v, link);
      }
      ui.Key("manual-submit");
      desktopkit::Button(kit, ui, v.tr("正在安装…"),
                         {.Variant = desktopkit::ButtonPrimary, .Disabled = true, .Busy = true});
    } else {
      // The size check refuses a link that is nothing but the prefix; at least one character has
      // to follow it.
      const bool ok = link.starts_with(kManualInstallPrefix) && link.size() > kManualInstallPrefix.size();
      ui.Key("manual-submit");
      if (desktopkit::Button(kit, ui, v.tr("安装"), {.Variant = desktopkit::ButtonPrimary, .Disabled = !ok})
              .activated &&
          ok) {
        api::PluginInstallRequest req;
        req.repository = link;
        // Ref and path are optional. Blank input is trimmed to an empty string, and for the ref
        // the field's placeholder promises the default branch in that case.
        req.ref = std::string(textutil::TrimSpace(page.manualRef));
        req.path = std::string(textutil::TrimSpace(page.manualPath));
        req.build = page.manualBuild;
        req.enable = page.manualEnable;
        installMarketplacePlugin(v, "", link, req);
        // Closes once the install has been handed over. The fields keep their contents, so opening
        // the dialog again shows the same link and, if the task is still running, its progress.
        page.manualOpen = false;
      }
    }
    ui.Close();
  };
  desktopkit::Dialog(kit, ui, d);
}

void pluginConfirmDialogs(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit) {
  builtinPluginSettings& page = v.pluginSettings;
  const bool busy = v.live && v.live->busy;
  {
    desktopkit::AlertDialogProps p;
    p.Open = &page.uninstallOpen;
    p.Title = fillText(v.tr("卸载「%s」？"), page.uninstallName);
    p.Message = v.tr("重启时将停止并移除该插件程序。已保存的剪贴板历史不会被删除，随时可以在插件市场重新安装。");
    p.ConfirmLabel = v.tr("卸载");
    p.CancelLabel = v.tr("取消");
    p.Destructive = true;
    // Nothing here clears uninstallOpen on a confirm; only a cancel does so below. With KeepOpen
    // the dialog can stay up, its confirm button disabled while busy, until the flag is cleared
    // elsewhere.
    p.KeepOpen = true;
    p.ConfirmDisabled = busy;
    ui.Key("uninstall-plugin-alert");
    const desktopkit::AlertOutcome o = desktopkit::AlertDialog(kit, ui, nullptr, p);
    if (o.Cancelled) page.uninstallOpen = false;
    // Acts on the id stored when the uninstall button was clicked, not on the current selection,
    // so a page change in between does not redirect it.
    if (o.Confirmed && !busy) uninstallExternalPlugin(v, page.uninstallID, page.uninstallName);
  }
  {
    desktopkit::AlertDialogProps p;
    p.Open = &page.rollbackOpen;
    p.Title = fillText(v.tr("回滚「%s」？"), page.rollbackName);
    // The version is the one recorded at the click and serves the message alone; the rollback call
    // below gets just the id and the name.
    p.Message = fillText(v.tr("将切换回上一安装版本 v%s，重启桌面端后生效。"), page.rollbackVer);
    p.ConfirmLabel = v.tr("确认回滚");
    p.CancelLabel = v.tr("取消");
    p.KeepOpen = true;
    p.ConfirmDisabled = busy;
    ui.Key("rollback-plugin-alert");
    const desktopkit::AlertOutcome o = desktopkit::AlertDialog(kit, ui, nullptr, p);
    // As with uninstalling, a cancel closes the dialog here, while a confirm leaves the flag as it
    // is.
    if (o.Cancelled) page.rollbackOpen = false;
    if (o.Confirmed && !busy) rollbackExternalPlugin(v, page.rollbackID, page.rollbackName);
  }
}

}  // namespace kivo::desktopui
