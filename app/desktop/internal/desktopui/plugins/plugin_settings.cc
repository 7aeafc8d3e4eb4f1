/*
 * Derives what the plug-in pages show from the live state and turns their edits into saves or
 * service calls. Configuration edits work on a Config passed by value, which is then encoded as
 * JSON and handed to v.port.saveConfig. setExternalPluginEnabled first tries a direct start or
 * stop through pluginCall, whose reply comes back in a continuation, and otherwise saves the
 * configuration. The busy flag of liveState holds off a second change, and switchBeforeSave
 * remembers a switch until its save is settled. Page choice is separate: selectPluginsNav writes
 * the selection and resolvePluginPage checks it when the page is resolved.
 */
#include "app/desktop/internal/desktopui/plugins/plugin_settings.h"

#include <algorithm>

#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/plugins/plugin_lookup.h"
#include "app/desktop/internal/desktopui/plugins/plugin_marketplace.h"
#include "app/desktop/internal/desktopui/roomkit/plugin_builtins.h"
#include "app/desktop/internal/desktopui/plugins/plugins_view.h"
#include "internal/localconfig/encode.h"

namespace kivo::desktopui {
namespace {

template <class Text>
std::string joinTexts(const pluginsView& v, std::span<const Text> texts) {
  std::string out;
  for (const Text& t : texts) {
    if (!out.empty()) out += " · ";
    // tr gives the text itself when the catalogue has no (or an empty) translation.
    out += v.tr(t);
  }
  return out;
}

}  // namespace

std::string join(const pluginsView& v, std::span<const std::string_view> texts) { return joinTexts(v, texts); }
std::string join(const pluginsView& v, std::span<const std::string> texts) { return joinTexts(v, texts); }

localconfig::Config pluginWorkingConfig(const liveState& s) {
  const api::Json* record = nullptr;
  if (s.configState.is_object()) {
    if (auto it = s.configState.find("config"); it != s.configState.end() && it->is_object()) record = &*it;
  }
  // A missing record and one that fails to decode both end in the defaults, so callers need no
  // error path.
  if (!record) return localconfig::Default();
  auto cfg = localconfig::ConfigFromJson(*record);
  // The copy is a value: its instance map is the page's own, so an edit
  // never reaches the mirror's document before a save.
  return cfg ? std::move(*cfg) : localconfig::Default();
}

bool pluginRestartPending(const liveState& s) {
  if (!s.configState.is_object()) return false;
  auto it = s.configState.find("restart_required");
  if (it == s.configState.end() || !it->is_array()) return false;
  for (const api::Json& k : *it) {
    if (!k.is_string()) continue;
    const std::string& key = k.get_ref<const std::string&>();
    // The dot in the prefix keeps unrelated keys out: "plugins.order" matches, a key such as
    // "pluginsx" does not.
    if (key == "plugins" || key.starts_with("plugins.")) return true;
  }
  return false;
}

// Returns a copy, so a change takes effect only once the caller puts it back with instances.Set.
localconfig::Instance pluginInstanceRecord(const localconfig::Config& cfg, std::string_view id) {
  if (const localconfig::Instance* r = cfg.plugins.instances.Find(id)) return *r;
  return {};
}

void savePluginConfig(const pluginsView& v, const localconfig::Config& cfg) {
  if (!v.live) return;
  // The mirror writes the document into config.toml key by key through
  // toml++, so only the changed keys are touched.
  v.port.saveConfig(localconfig::ToJson(cfg), nullptr);
}

// Erasing first means the id ends up in the order once at most: switching on a in [a, b, a] gives
// [b, a]. A plug-in without an instance record does not get one here.
void pluginEnabledEdit(localconfig::Config& cfg, std::string_view id, bool on) {
  std::erase(cfg.plugins.lua, id);
  std::erase(cfg.plugins.order, id);
  if (localconfig::Instance* r = cfg.plugins.instances.Find(id)) {
    if (on) {
      // Cleared rather than set to true, because pluginEnabled reads an unset value as on.
      r->enabled.reset();
    } else {
      r->enabled = false;
    }
  }
  if (on) cfg.plugins.order.emplace_back(id);
}

namespace {

// The pointer reaches into the snapshot's plug-in list, so pluginCall looks the record up again
// when the reply arrives instead of holding it across the request.
api::PluginInfo* installedRecord(liveState& s, std::string_view id) {
  for (api::PluginInfo& p : s.snapshot.updatePlugins())
    if (p.id == id) return &p;
  return nullptr;
}

// startBusy is matched by one stopBusy: in the continuation when the job has been queued, or at
// the end when queueing is refused and no continuation will come.
void pluginCall(const pluginsView& v, const std::string& id, bool start) {
  if (!v.live || !v.live->core || v.live->busy) return;
  liveState& s = *v.live;
  startBusy(s);
  api::Client* client = s.core->client;
  // The job captures its values and the resume port but no view state. Changes to the snapshot,
  // page and toasts wait for the continuation, which is given its own pluginsView.
  Job job = [client, id, start, back = v.port.resume](const runtime::Context& ctx) -> Continuation {
    Result<api::PluginInfo> r = start ? client->StartPlugin(ctx, id) : client->StopPlugin(ctx, id);
    return back([r = std::move(r), id, start](const pluginsView& v) {
      if (!v.live) return;
      liveState& s = *v.live;
      stopBusy(s);
      s.history.nextRefresh = {};
      if (!r) {
        if (v.toasts) {
          v.toasts->Error(v.tr(start ? "启动失败" : "停用失败") + " · " + liveErrorMessage(r.error()),
                          {.ID = std::string(kPluginFeedbackToast)});
        }
        return;
      }
      if (api::PluginInfo* p = installedRecord(s, id)) *p = *r;
      // A plug-in that reports it needs settings after starting gets its page opened. The form is
      // dropped so that one built for another plug-in is not shown.
      if (start && r->needs_settings) {
        v.pluginSettings.id = id;
        v.pluginSettings.view.clear();
        v.pluginSettings.form.reset();
      }
    });
  };
  if (!s.enqueueWithin(std::move(job), kMutationTimeout)) stopBusy(s);
}

}  // namespace

void startExternalPlugin(const pluginsView& v, const std::string& id) { pluginCall(v, id, true); }
void stopExternalPlugin(const pluginsView& v, const std::string& id) { pluginCall(v, id, false); }

void setExternalPluginEnabled(const pluginsView& v, const std::string& id, bool on, localconfig::Config cfg) {
  if (!v.live || v.live->busy) return;
  liveState& s = *v.live;
  api::PluginInfo* p = installedRecord(s, id);
  // A running plug-in switched off is stopped directly, and an idle one switched on is started.
  // When it is already in the wanted state, for example switched on while running, control falls
  // through to the configuration edit.
  if (p && p->live_start) {
    const bool running = !p->running_version.empty();
    if (on && !running) return startExternalPlugin(v, id);
    if (!on && running) return stopExternalPlugin(v, id);
  }
  pluginEnabledEdit(cfg, id, on);
  if (p) {
    // The old value must be stored before the switch is flipped, since settlePluginSwitch restores
    // it from here.
    v.pluginSettings.switchBeforeSave.emplace(id, p->configured);
    p->configured = on;
  }
  // The callback holds a pointer to the page state, not to the view passed in, because the page
  // state lives as long as the window.
  builtinPluginSettings* page = &v.pluginSettings;
  // The follow-up runs on the UI thread, inside this window's poll, only
  // after a save the service took; the switch then needs no putting back.
  v.port.saveConfig(localconfig::ToJson(cfg), [page] { page->switchBeforeSave.reset(); });
  settlePluginSwitch(v);  // not queued: the configuration is already back
}

void settlePluginSwitch(const pluginsView& v) {
  auto& before = v.pluginSettings.switchBeforeSave;
  // While the save is running, nothing is decided. Once busy ends, a value still present means the
  // success callback did not clear it, so the old switch state is put back.
  if (!before || !v.live || v.live->busy) return;
  if (api::PluginInfo* p = installedRecord(*v.live, before->first)) p->configured = before->second;
  before.reset();
}

bool pluginEnabled(const localconfig::Config& cfg, std::string_view id) {
  const localconfig::Instance* r = cfg.plugins.instances.Find(id);
  return !r || r->enabled.value_or(true);
}

pluginPage resolvePluginPage(const pluginsView& v) {
  builtinPluginSettings& page = v.pluginSettings;
  if (!page.id.empty()) {
    // Built-in ids are checked first, so they win over an installed plug-in with the same id.
    if (builtinPluginByID(page.id)) return pluginPage::kBuiltin;
    if (installedExternalPlugin(v, page.id)) return pluginPage::kExternal;
    // The stale id is cleared in the page state itself, so later frames go straight to the
    // marketplace.
    page.id.clear();
    page.view = "marketplace";
    page.form.reset();
    return pluginPage::kMarketplace;
  }
  if (page.view == "order") return pluginPage::kOrder;
  if (page.view == "advanced") return pluginPage::kAdvanced;
  return pluginPage::kMarketplace;
}

std::string pluginsNav(const builtinPluginSettings& s) {
  if (!s.id.empty()) return s.id;
  if (s.view == "order" || s.view == "advanced") return s.view;
  return "marketplace";
}

void selectPluginsNav(const pluginsView& v, const std::string& item) {
  builtinPluginSettings& page = v.pluginSettings;
  if (item == "order" || item == "advanced" || item == "marketplace") {
    page.id.clear();
    page.view = item;
  } else {
    // Any other text is taken as a plug-in id without a check; resolvePluginPage handles one that
    // does not exist.
    page.id = item;
    page.view.clear();
  }
  page.form.reset();
  page.channelPair = {};
  page.instanceName.clear();
  page.detailTechOpen = false;
  page.marketDetailOpen = false;
  if (v.toasts) v.toasts->Dismiss(kPluginUnsavedToast);
  if (item == "marketplace") ensureMarketplaceLoaded(v, false);
}

void setBuiltinPluginEnabled(const pluginsView& v, const std::string& id, bool on, localconfig::Config cfg) {
  if (!v.live || v.live->busy) return;
  // Edits a copy of the whole record and sets it back, so its other fields survive. Unlike
  // pluginEnabledEdit, this stores an explicit true or false, creates a missing record, and leaves
  // the Lua list and the order alone.
  localconfig::Instance r = pluginInstanceRecord(cfg, id);
  r.enabled = on;
  cfg.plugins.instances.Set(id, std::move(r));
  savePluginConfig(v, cfg);
}

void setPluginOnError(const pluginsView& v, const std::string& id, std::string_view onError, localconfig::Config cfg) {
  if (!v.live || v.live->busy) return;
  // An unknown policy is ignored before the record is read, so only the three listed values can
  // lead to a save.
  if (onError != "inherit" && onError != "continue" && onError != "block_sync") return;
  localconfig::Instance r = pluginInstanceRecord(cfg, id);
  r.on_error = onError == "inherit" ? "" : std::string(onError);
  cfg.plugins.instances.Set(id, std::move(r));
  savePluginConfig(v, cfg);
}

}  // namespace kivo::desktopui
