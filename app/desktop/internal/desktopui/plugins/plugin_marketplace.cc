/*
 * Loads the plug-in catalogue and runs installs, updates, uninstalls and rollbacks off the UI
 * thread. Each starts by marking itself in liveState, calls the client in the background, and
 * returns a continuation that gets the view afresh and applies the answer. Installs run side by
 * side, one per key, tracked in pluginInstalls and pluginInstallOrder until finishInstall takes
 * them out; uninstall and rollback exclude each other through the shared busy flag. The remaining
 * functions read that state during the frame to draw progress toasts, schedule the next catalogue
 * attempt and serve the toolbar.
 */
#include "app/desktop/internal/desktopui/plugins/plugin_marketplace.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "app/desktop/internal/desktopkit/menus.h"
#include "app/desktop/internal/desktopkit/toolbar.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/plugins/plugin_lookup.h"
#include "app/desktop/internal/desktopui/plugins/plugins_view.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {

// Starts at most one catalogue load at a time. `force` skips both the already-loaded check and the
// wait after a failure, and is passed on to the client, but it does not start a second load beside
// a running one.
void ensureMarketplaceLoaded(const pluginsView& v, bool force) {
  if (!v.live || !v.live->core) return;
  liveState& s = *v.live;
  builtinPluginSettings& page = v.pluginSettings;
  if (s.marketplaceLoading || (s.marketplaceLoaded && !force)) return;
  // A zero At() means no retry is scheduled, so the first load starts at once; otherwise an
  // unforced call has to wait until the retry is due.
  if (!force && page.marketRetry.At() != runtime::TimePoint{} && !page.marketRetry.Due(s.now())) return;
  s.marketplaceLoading = true;
  // The task holds its own reference, so the core, its client and its clock stay alive while the
  // load runs.
  std::shared_ptr<LiveCore> c = s.core;
  s.spawn([c, force, back = v.port.resume] {
    auto [ctx, release] = runtime::Context::WithTimeout(c->ctx, kMarketplaceLoadLimit, &c->clock);
    auto got = c->client->GetPluginMarketplace(ctx, force);
    release();
    std::optional<api::PluginMarketplace> catalogue;
    if (got) catalogue = std::move(*got);
    // Post waits for room in the result queue and gives up (dropping the
    // answer) only when the window closes; it wakes the window itself.
    (void)c->Post(back([catalogue = std::move(catalogue)](const pluginsView& v) {
      // The live state may have gone while the answer was under way, so it is looked up again
      // instead of being captured.
      if (!v.live) return;
      liveState& s = *v.live;
      builtinPluginSettings& page = v.pluginSettings;
      s.marketplaceLoading = false;
      if (!catalogue) {
        // The catalogue shown before stays; the next try waits its turn.
        page.marketRetry.Failed(s.now());
        if (v.toasts) v.toasts->Warning(v.tr("未能加载插件市场目录。"), {.ID = std::string(kMarketplaceLoadToast)});
        return;
      }
      page.marketRetry.Succeeded({});
      s.marketplaceLoaded = true;
      s.marketplace = *catalogue;
      if (!s.marketplace.warning.empty() && v.toasts)
        v.toasts->Warning(s.marketplace.warning, {.ID = std::string(kMarketplaceWarningToast)});
      // Preselects the first entry only when nothing is selected, so a refresh leaves the user's
      // choice alone.
      if (page.marketSelected.empty() && !s.marketplace.plugins.empty())
        page.marketSelected = s.marketplace.plugins.front().id;
    }));
  });
}

// Asks for a frame when the failed load may be tried again, since an idle window would not draw by
// itself. A retry 1500 ms ahead gives 1500; one already 200 ms past is clamped to 0. After a
// failed forced refresh of a loaded catalogue nothing is scheduled, because an unforced load would
// return early anyway.
void wakeForMarketplaceRetry(const pluginsView& v, ui::Ui& ui) {
  if (!v.live) return;
  const liveState& s = *v.live;
  const runtime::TimePoint at = v.pluginSettings.marketRetry.At();
  if (s.marketplaceLoading || s.marketplaceLoaded || at == runtime::TimePoint{}) return;
  ui.RequestFrameAfter(std::max(0.0, std::chrono::duration<double, std::milli>(at - s.now()).count()));
}

std::string categoryLabel(const pluginsView& v, std::string_view category) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kLabels = {{
      {"sync", "同步扩展"},
      {"text", "文本效率"},
      {"share", "分享与导出"},
      {"official", "官方推荐"},
      {"organize", "智能整理"},
  }};
  for (const auto& [c, label] : kLabels)
    if (c == category) return v.tr(label);
  // The empty key and unknown keys both get the label for all entries.
  return v.tr("全部");
}

}  // namespace kivo::desktopui

namespace kivo::desktopui {
namespace {

// Translates first, then puts the name in place of the first "%s", so translations can move the
// placeholder. The name is inserted verbatim: "已安装「%s」。" with "Foo" becomes "已安装「Foo」。". A
// translation without a placeholder comes back unchanged.
std::string filled(const pluginsView& v, std::string_view text, const std::string& name) {
  std::string t = v.tr(text);
  if (size_t p = t.find("%s"); p != std::string::npos) t.replace(p, 2, name);
  return t;
}

// The toaster draws a cairo surface; none when there is no picture.
std::shared_ptr<void> toastPicture(const std::shared_ptr<ui::Bitmap>& image) {
  return image ? image->surface() : nullptr;
}

// The progress toast and the result toast of one install build their id here, so both address the
// same toast.
std::string toastID(std::string_view key) { return std::string(kPluginInstallToastPrefix) + std::string(key); }

bool hasCapability(const api::PluginInfo& p, std::string_view c) {
  return std::find(p.capabilities.begin(), p.capabilities.end(), c) != p.capabilities.end();
}

// What the background part brings back. `list` is empty when the install or the follow-up read
// failed; `config` is also empty when the request did not enable the plug-in.
struct installOutcome {
  Result<api::PluginInfo> installed;
  std::optional<std::vector<api::PluginInfo>> list;
  std::optional<api::Json> config;
};

// What the result handling needs to know of the moment the task started.
struct installStart {
  std::string key;
  api::PluginInstallRequest req;
  std::string displayName;  // as the caller gave it; may be empty
  std::string revision;     // the configuration's revision then
  std::string pageID;       // the plug-in page shown then
};

// Ends an install on the UI thread: takes the task out of the running set, merges the result into
// the snapshot and the page, and shows one toast. The task is removed before the result is
// examined, so a failed install can be started again under the same key.
void finishInstall(const pluginsView& v, const installStart& st, installOutcome& out) {
  if (!v.live) return;
  liveState& s = *v.live;
  std::optional<pluginInstallTask> task = s.finishPluginInstall(st.key);
  const bool update = st.req.replace;
  const std::string name = task ? task->displayName : st.key;
  revorir::ToastOptions o{.ID = toastID(st.key)};
  if (task) o.TitleImage = toastPicture(task->image);
  if (!out.installed) {
    if (!v.toasts) return;
    // Only a failure is reported as cancelled; an install that completed despite the cancel
    // request is handled as a success below. When the core's own context has ended, the failure
    // counts as an error and not as the user's cancel.
    if (task && task->cancelled && !s.core->ctx.Done()) {
      o.Status = "warning";
      o.Duration = revorir::Millis(3000);
      v.toasts->Show(filled(v, update ? "已取消更新「%s」" : "已取消安装「%s」", name), std::move(o));
      return;
    }
    o.Status = "error";
    o.Duration = revorir::Millis(6000);
    o.Description = out.installed.error().message();
    v.toasts->Show(v.tr(update ? "更新失败：" : "安装失败：") + name, std::move(o));
    return;
  }
  const api::PluginInfo& p = *out.installed;
  builtinPluginSettings& page = v.pluginSettings;
  if (update && page.form) {
    if (const api::PluginInfo* shown = installedExternalPlugin(v, page.id);
        shown && pluginImplementationID(*shown) == pluginImplementationID(p)) {
      page.form.reset();  // built again for the new version
    }
  }
  applyPluginInstall(s, out.list, p);
  s.snapshot.changing();  // a reload read before the install would drop it again
  // The configuration read after the install is adopted only if nothing else changed it meanwhile.
  // If the install began at revision A and a settings change has since moved the state to B, the
  // answer is dropped, so it cannot overwrite B; a running mutation blocks it too.
  if (out.config && !configRevision(*out.config).empty() && !s.busy && configRevision(s.configState) == st.revision)
    v.port.applyConfigState(*out.config);
  s.history.nextRefresh = {};
  // Clears the manual form only if it still names the repository just installed; an address typed
  // for another one during the install is kept.
  if (textutil::TrimSpace(page.manualRepo) == st.req.repository) {
    page.manualRepo.clear();
    page.manualRef.clear();
    page.manualPath.clear();
  }
  o.TitleImage = toastPicture(installedPluginImage(v, p, installedPluginCatalog(v, p).first));
  // The name comes from the caller, else from the installed plug-in's display data, else from the
  // task. The last covers a manual install whose answer carries no id.
  std::string shownName = st.displayName;
  if (shownName.empty() && !p.id.empty()) shownName = pluginDisplay(v, p).first;
  if (shownName.empty()) shownName = name;
  std::string text;
  o.Status = "success";
  // The order matters: missing settings outrank the rest, so an update that needs configuring says
  // so and not that it is done. The `live_start` case must precede the last branch, which tells
  // the user to enable and restart.
  if (p.needs_settings) {
    text = shownName + " · " + v.tr("需要配置");
    o.Status = "information";
  } else if (update) {
    text = filled(v, p.restart ? "已更新「%s」，请重启桌面端生效。" : "已更新「%s」。", shownName);
  } else if (p.live_start && !st.req.enable) {
    text = filled(v, "已安装「%s」。", shownName);
  } else if (st.req.enable) {
    text = filled(v, "已安装并启用「%s」，请重启桌面端生效。", shownName);
  } else {
    text = filled(v, "已安装「%s」，点击「启用」后重启生效。", shownName);
  }
  if ((p.has_settings || p.needs_settings || hasCapability(p, "sync_backend")) && !p.id.empty()) {
    // Records can share one implementation under different ids. If the page open when the install
    // began belongs to this implementation, the button leads back to that record and not to the id
    // the install returned.
    std::string target = p.id;
    if (const api::PluginInfo* shown = installedExternalPlugin(v, st.pageID);
        shown && pluginImplementationID(*shown) == pluginImplementationID(p)) {
      target = shown->id;
    }
    o.Duration = revorir::Millis(8000);
    // The click comes after this call has returned, when `v` may be gone, so the action keeps a
    // pointer to the page state, which must outlive the toast.
    builtinPluginSettings* state = &v.pluginSettings;
    o.Actions = std::vector<revorir::ToastAction>{{.Label = v.tr("前往配置"), .Variant = "primary", .OnClick = [state, target] {
      builtinPluginSettings& page = *state;
      if (page.openPluginSettings) return page.openPluginSettings(target);
      // Without the settings pages' own opener: the plug-in's page here.
      page.id = target;
      page.view.clear();
    }}};
  }
  if (v.toasts) v.toasts->Show(text, std::move(o));
}

}  // namespace

// Registers the task and starts it. The key is the catalogue id, or the repository for a manual
// install; an empty key, or one already running, makes the call do nothing, so a double click
// starts one install.
void installMarketplacePlugin(const pluginsView& v, const std::string& displayName, const std::string& id,
                              const api::PluginInstallRequest& req) {
  if (!v.live || !v.live->core) return;
  liveState& s = *v.live;
  installStart st{.key = id.empty() ? req.repository : id,
                  .req = req,
                  .displayName = displayName,
                  .revision = configRevision(s.configState),
                  .pageID = v.pluginSettings.id};
  if (st.key.empty() || s.pluginInstalls.contains(st.key)) return;
  std::string name = displayName;
  if (name.empty()) name = manualInstallDisplayName(req.repository);
  if (name.empty()) name = st.key;
  std::shared_ptr<LiveCore> c = s.core;
  // The context is made here and not inside the task, so its cancel function can be stored with
  // the entry and the cancel button works from the first frame.
  auto [ctx, cancel] = runtime::Context::WithTimeout(c->ctx, kPluginInstallLimit, &c->clock);
  pluginInstallTask task{.trackID = st.key,
                         .displayName = name,
                         .image = syncPluginImage(v, st.key),
                         .replace = req.replace,
                         .cancel = cancel};
  // Registered before the spawn, so the continuation finds its entry; the map serves lookups and
  // the vector keeps the starting order for the toasts.
  s.pluginInstalls.emplace(st.key, std::move(task));
  s.pluginInstallOrder.push_back(st.key);
  v.pluginSettings.manualOpen = false;
  s.spawn([c, st = std::move(st), ctx = ctx, cancel = cancel, back = v.port.resume] {
    auto out = std::make_shared<installOutcome>(installOutcome{c->client->InstallPlugin(ctx, st.req), {}, {}});
    if (out->installed) {
      // The reads get a fresh context from the core: a late cancel, or an install that used up
      // most of its own limit, must not spoil them.
      auto [rctx, release] = runtime::Context::WithTimeout(c->ctx, kPluginInstallReadLimit, &c->clock);
      if (auto list = c->client->Plugins(rctx)) out->list = api::LoadedPlugins(std::move(*list));
      // Only an enabling request reads the configuration back; for the others finishInstall leaves
      // the local one untouched.
      if (st.req.enable) {
        if (auto cfg = c->client->Config(rctx)) out->config = std::move(*cfg);
      }
      release();
    }
    (void)c->Post(back([st, out](const pluginsView& v) { finishInstall(v, st, *out); }));
    cancel();
  });
}

// An update is an install with `replace` set, so it shares the task map, toasts and cancel path.
// `enable` stays false, so no configuration is read back or applied afterwards.
void updateMarketplacePlugin(const pluginsView& v, const api::MarketplaceEntry& e, const std::string& displayName) {
  api::PluginInstallRequest req{.repository = e.repository,
                                .ref = e.ref,
                                .path = e.path,
                                .build = e.build_fallback,
                                .replace = true,
                                .enable = false};
  installMarketplacePlugin(v, displayName, e.id, req);
}

// Null when no install runs under the key. The pointer leads into the task map, so do not keep it
// beyond the current use: finishInstall removes the entry.
const pluginInstallTask* runningPluginInstall(const pluginsView& v, std::string_view key) {
  if (!v.live || key.empty()) return nullptr;
  auto it = v.live->pluginInstalls.find(std::string(key));
  return it == v.live->pluginInstalls.end() ? nullptr : &it->second;
}

// Only flags the task and signals its context. The entry stays until the background call returns
// and finishInstall removes it, so the key remains taken until then. A second call while
// cancelling does nothing.
void cancelPluginInstall(const pluginsView& v, const std::string& key) {
  if (!v.live || key.empty()) return;
  auto it = v.live->pluginInstalls.find(key);
  if (it == v.live->pluginInstalls.end() || it->second.cancelling) return;
  it->second.cancelling = true;
  it->second.cancelled = true;
  if (it->second.cancel) it->second.cancel();
}

// Brings one progress toast per running install in line with its task, in starting order. Calling
// it again picks up changes: once a cancel is requested, the button turns disabled and busy with
// the label "正在取消…".
void syncPluginInstallToasts(const pluginsView& v) {
  if (!v.live || !v.toasts || v.live->pluginInstalls.empty()) return;
  const auto reenter = v.port.reenter;
  for (const std::string& key : v.live->pluginInstallOrder) {
    auto it = v.live->pluginInstalls.find(key);
    if (it == v.live->pluginInstalls.end()) continue;
    const pluginInstallTask& t = it->second;
    revorir::ToastAction cancel{.Label = v.tr(t.cancelling ? "正在取消…" : (t.replace ? "取消更新" : "取消安装")),
                                .Variant = "secondary",
                                .Disabled = t.cancelling,
                                .Busy = t.cancelling,
                                .KeepOpen = true,
                                .OnClick = [reenter, key] { reenter([&](const pluginsView& view) { cancelPluginInstall(view, key); }); }};
    const std::string id = toastID(key);
    revorir::ToastOptions o{.Status = "information", .TitleImage = toastPicture(t.image), .Loading = true};
    o.Actions = std::vector<revorir::ToastAction>{std::move(cancel)};
    o.Duration = revorir::Millis(-1);
    o.NonDismissible = true;
    v.toasts->SyncPersistent(id, filled(v, t.replace ? "正在更新「%s」…" : "正在安装「%s」…", t.displayName),
                             std::move(o));
  }
}

// Merges one installed plug-in into the snapshot. With a list, the records of its implementation
// are swapped for those in the list and sorted by id; other plug-ins keep their present records.
// Having a and c and receiving b gives a, b, c. Without a list the record with the same id is
// overwritten, or the new one is appended unsorted: a, c, b.
void applyPluginInstall(liveState& s, const std::optional<std::vector<api::PluginInfo>>& list,
                        const api::PluginInfo& installed) {
  if (installed.id.empty()) return;
  std::vector<api::PluginInfo>& plugins = s.snapshot.updatePlugins();
  if (list) {
    const std::string key = pluginImplementationID(installed);
    // Erases by implementation and not by id, so records the new version no longer has disappear
    // as well.
    std::erase_if(plugins, [&](const api::PluginInfo& p) { return pluginImplementationID(p) == key; });
    for (const api::PluginInfo& p : *list)
      if (pluginImplementationID(p) == key) plugins.push_back(p);
    std::stable_sort(plugins.begin(), plugins.end(),
                     [](const api::PluginInfo& a, const api::PluginInfo& b) { return a.id < b.id; });
    return;
  }
  for (api::PluginInfo& p : plugins) {
    if (p.id != installed.id) continue;
    p = installed;
    return;
  }
  plugins.push_back(installed);
}

namespace {

// One uninstall or rollback; `uninstall` picks which.
void removalMutation(const pluginsView& v, const std::string& id, const std::string& name, bool uninstall) {
  // Does nothing while another mutation is busy. The flag set below is cleared by the
  // continuation, or at the end here if the job could not be queued.
  if (!v.live || !v.live->core || v.live->busy) return;
  liveState& s = *v.live;
  startBusy(s);
  api::Client* client = s.core->client;
  Job job = [client, id, name, uninstall, back = v.port.resume](const runtime::Context& ctx) -> Continuation {
    Status done = Ok();
    if (uninstall) {
      done = client->UninstallPlugin(ctx, id);
    } else if (auto r = client->RollbackPlugin(ctx, id); !r) {  // its reply is not used
      done = Fail(r.error());
    }
    std::optional<std::vector<api::PluginInfo>> list;
    std::optional<api::Json> config;
    if (done) {
      // Follow-up reads: their failures never turn the change into one.
      if (auto l = client->Plugins(ctx)) list = api::LoadedPlugins(std::move(*l));
      if (uninstall) {
        if (auto c = client->Config(ctx)) config = std::move(*c);
      }
    }
    return back([done = std::move(done), list = std::move(list), config = std::move(config), id, name,
            uninstall](const pluginsView& v) {
      if (!v.live) return;
      liveState& s = *v.live;
      builtinPluginSettings& page = v.pluginSettings;
      // Cleared before the outcome is examined, so a failure also frees the page for another try;
      // the dialog closes in both cases and the toast carries the error.
      stopBusy(s);
      (uninstall ? page.uninstallOpen : page.rollbackOpen) = false;
      revorir::ToastOptions o{.ID = std::string(kPluginFeedbackToast)};
      if (!done) {
        if (v.toasts) v.toasts->Error(v.tr(uninstall ? "卸载失败：" : "回滚失败：") + done.error().message(), std::move(o));
        return;
      }
      // Takes the whole list, unlike an install, which merges one implementation. If the read
      // failed, the shown list stays as it was.
      if (list) s.snapshot.updatePlugins() = *list;
      if (!uninstall) {
        if (v.toasts) v.toasts->Success(filled(v, "已回滚「%s」，请重启桌面端生效。", name), std::move(o));
        return;
      }
      // No comparison with a starting revision as in finishInstall: busy was held throughout, and
      // an install ending meanwhile does not apply its configuration while it is set.
      if (config && !configRevision(*config).empty()) v.port.applyConfigState(*config);
      // Leaves the page alone if the user has moved on to another plug-in during the uninstall.
      if (page.id == id) {
        page.id.clear();
        page.form.reset();
      }
      if (v.toasts) v.toasts->Info(filled(v, "已标记卸载「%s」，重启后清理程序文件。", name), std::move(o));
    });
  };
  // A refused job brings no continuation, so the flag is cleared here; otherwise later removals
  // would be turned away.
  if (!s.enqueueWithin(std::move(job), kMutationTimeout)) stopBusy(s);
}

}  // namespace

void uninstallExternalPlugin(const pluginsView& v, const std::string& id, const std::string& name) {
  removalMutation(v, id, name, true);
}
void rollbackExternalPlugin(const pluginsView& v, const std::string& id, const std::string& name) {
  removalMutation(v, id, name, false);
}

// Draws the refresh button and the overflow menu and acts on their result in the same frame. The
// button is disabled and busy while a load runs, whether started here or automatically.
void pluginsToolbarActions(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit) {
  const bool loading = v.live && v.live->marketplaceLoading;
  ui.Key("tb-refresh-marketplace");
  ui::ButtonState refresh =
      desktopkit::ToolbarQuietButton(kit, ui, v.tr("检查更新"), {.Icon = "retry", .Disabled = loading, .Busy = loading});
  if (refresh.clicked && !loading) ensureMarketplaceLoaded(v, true);
  ui.Key("tb-plugin-more");
  desktopkit::MenuResult more = desktopkit::ToolbarIconMenu(
      kit, ui,
      {.Entries = {{.ID = "manual", .Label = v.tr("从链接手动安装"), .Icon = "link"},
                   {.ID = "order", .Label = v.tr("执行顺序"), .Icon = "list"},
                   {.ID = "advanced", .Label = v.tr("高级设置"), .Icon = "settings"}},
       .Icon = "more",
       .Label = v.tr("更多")});
  builtinPluginSettings& page = v.pluginSettings;
  if (more.Picked == "manual") {
    page.manualOpen = true;
  } else if (more.Picked == "order" || more.Picked == "advanced") {
    // The entry id doubles as the view name. A plug-in id and a view are not set together:
    // choosing a view clears the id, just as the settings action of the install toast clears the
    // view.
    page.id.clear();
    page.view = more.Picked;
  }
}

}  // namespace kivo::desktopui
