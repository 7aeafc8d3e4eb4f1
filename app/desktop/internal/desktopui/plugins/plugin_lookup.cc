#include "app/desktop/internal/desktopui/plugins/plugin_lookup.h"

#include <algorithm>
#include <array>

#include "app/desktop/internal/desktopui/mirror/live_images.h"
#include "app/desktop/internal/desktopui/plugins/plugins_view.h"
#include "internal/textutil/utf8.h"
#include "plugin/settings/pick.h"

namespace kivo::desktopui {
namespace {

// The service refuses plug-in pictures beyond these.
constexpr size_t kPluginImageBytes = 65'536;
constexpr int kPluginImageEdge = 256;

constexpr std::array<std::string_view, 16> kNamedIcons = {"tag",  "chat", "code",  "edit",   "file",   "link",
                                                          "lock", "send", "text",  "globe",  "image",  "filter",
                                                          "folder", "shield", "devices", "package"};

const std::vector<api::PluginInfo>& installed(const pluginsView& v) {
  static const std::vector<api::PluginInfo> none;
  return v.live ? v.live->snapshot.parts().externalPlugins : none;
}

const std::vector<api::MarketplaceEntry>& catalogue(const pluginsView& v) {
  static const std::vector<api::MarketplaceEntry> none;
  return v.live ? v.live->marketplace.plugins : none;
}

const api::MarketplaceEntry* catalogueEntry(const pluginsView& v, std::string_view id) {
  for (const api::MarketplaceEntry& e : catalogue(v))
    if (e.id == id) return &e;
  return nullptr;
}

std::shared_ptr<ui::Bitmap> decodePNG(const std::string& png) {
  static constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  if (png.size() > kPluginImageBytes || !std::string_view(png).starts_with(kSignature)) return nullptr;
  const runtime::Context ctx = runtime::Context::Background();
  imagepreview::Stream in(ctx, png, static_cast<int64_t>(png.size()));
  auto r = readPreviewImage(ctx, in, 0, static_cast<int64_t>(png.size()), "image/png");
  if (!r.picture || r.picture->width < 1 || r.picture->height < 1 || r.picture->width > kPluginImageEdge ||
      r.picture->height > kPluginImageEdge) {
    return nullptr;
  }
  return r.picture->bitmap;
}

template <class T>
void takeText(T& out, const T& in) {
  if (!in.empty()) out = in;
}

}  // namespace

bool pluginNamedIcon(std::string_view name) {
  return std::find(kNamedIcons.begin(), kNamedIcons.end(), name) != kNamedIcons.end();
}

std::shared_ptr<ui::Bitmap> decodePluginImage(const pluginsView& v, const std::string& bytes) {
  if (bytes.empty()) return nullptr;
  if (auto it = v.pluginImages.find(bytes); it != v.pluginImages.end()) return it->second;
  // No eviction order to keep: a full cache starts again empty.
  if (v.pluginImages.size() >= kPluginImageCacheSize) v.pluginImages.clear();
  auto image = decodePNG(bytes);
  v.pluginImages.emplace(bytes, image);
  return image;
}

api::MarketplaceEntry localizedMarketplaceEntry(const pluginsView& v, const api::MarketplaceEntry& e) {
  api::MarketplaceEntry out = e;
  const std::vector<std::string> chain = settings::LanguageChain(v.currentLanguage());
  // Base language first, so the full tag's texts win field by field.
  for (auto tag = chain.rbegin(); tag != chain.rend(); ++tag) {
    for (const auto& [key, t] : e.i18n) {
      if (!settings::EqualFoldASCII(key, *tag)) continue;
      takeText(out.name, t.name);
      takeText(out.author, t.author);
      takeText(out.summary, t.summary);
      takeText(out.description, t.description);
      takeText(out.privacy, t.privacy);
      takeText(out.highlights, t.highlights);
      takeText(out.how_to, t.how_to);
    }
  }
  return out;
}

std::string pluginImplementationID(const api::PluginInfo& p) {
  return p.implementation_id.empty() ? p.id : p.implementation_id;
}

const api::PluginInfo* installedExternalPlugin(const pluginsView& v, std::string_view id) {
  for (const api::PluginInfo& p : installed(v))
    if (p.id == id) return &p;
  return nullptr;
}

std::pair<api::MarketplaceEntry, bool> installedPluginCatalog(const pluginsView& v, const api::PluginInfo& p) {
  if (const api::MarketplaceEntry* e = catalogueEntry(v, pluginImplementationID(p)))
    return {localizedMarketplaceEntry(v, *e), true};
  return {{}, false};
}

std::shared_ptr<ui::Bitmap> installedPluginImage(const pluginsView& v, const api::PluginInfo& p,
                                                 const api::MarketplaceEntry& entry) {
  if (auto own = decodePluginImage(v, p.icon_png)) return own;
  if (pluginNamedIcon(p.icon)) return nullptr;
  if (!entry.id.empty()) return decodePluginImage(v, entry.icon_png);
  return decodePluginImage(v, installedPluginCatalog(v, p).first.icon_png);
}

std::shared_ptr<ui::Bitmap> marketplacePluginImage(const pluginsView& v, const api::MarketplaceEntry& e) {
  if (const api::PluginInfo* p = installedExternalPlugin(v, e.id)) return installedPluginImage(v, *p, e);
  return decodePluginImage(v, e.icon_png);
}

syncInstancePlugin pluginForSyncInstance(const pluginsView& v, std::string_view id) {
  if (id.empty()) return {};
  auto found = [&](const api::PluginInfo& p) { return syncInstancePlugin{p, installedPluginCatalog(v, p).first, true}; };
  if (const api::PluginInfo* p = installedExternalPlugin(v, id)) return found(*p);
  std::string implementation;
  for (const syncChannel& c : v.syncChannels) {
    if (c.id != id) continue;
    implementation = c.implementationID;
    break;
  }
  if (!implementation.empty()) {
    if (const api::PluginInfo* p = installedExternalPlugin(v, implementation)) return found(*p);
  }
  syncInstancePlugin out;
  if (const api::MarketplaceEntry* e = catalogueEntry(v, implementation.empty() ? id : implementation))
    out.entry = localizedMarketplaceEntry(v, *e);
  return out;
}

std::shared_ptr<ui::Bitmap> syncPluginImage(const pluginsView& v, std::string_view id) {
  syncInstancePlugin s = pluginForSyncInstance(v, id);
  if (s.installed) return installedPluginImage(v, s.plugin, s.entry);
  return decodePluginImage(v, s.entry.icon_png);
}

std::string syncPluginName(const pluginsView& v, std::string_view id) {
  syncInstancePlugin s = pluginForSyncInstance(v, id);
  if (s.installed) return pluginDisplay(v, s.plugin).first;
  return s.entry.name;
}

std::pair<std::string, std::string> pluginDisplay(const pluginsView& v, const api::PluginInfo& p) {
  std::string name = p.name, summary = p.summary;
  if (auto [t, ok] = settings::Pick(p.i18n, v.currentLanguage()); ok) {
    takeText(name, t.name);
    takeText(summary, t.summary);
  }
  // The instance's own entry only: another instance of the same
  // implementation has a name of its own.
  if (const api::MarketplaceEntry* e = catalogueEntry(v, p.id)) {
    api::MarketplaceEntry l = localizedMarketplaceEntry(v, *e);
    if (name.empty()) name = l.name;
    if (summary.empty()) summary = l.summary;
  }
  if (name.empty()) name = p.id;
  return {name, summary};
}

std::string manualInstallDisplayName(std::string_view link) {
  std::string t(textutil::TrimSpace(link));
  if (t.ends_with("/")) t.pop_back();
  if (t.size() > 3 && t.ends_with(".git")) t.resize(t.size() - 4);
  size_t slash = t.rfind('/');
  if (slash == std::string::npos || slash + 1 == t.size()) return t;
  return t.substr(slash + 1);
}

bool marketplaceUpdateAvailable(const pluginsView& v, const api::MarketplaceEntry& e, const api::PluginInfo& given) {
  if (e.id.empty() || e.version.empty()) return false;
  const api::PluginInfo* p = &given;
  if (given.id != e.id) {
    if (const api::PluginInfo* same = installedExternalPlugin(v, e.id)) p = same;
  }
  return !p->version.empty() && p->version != e.version && p->source != "local";
}

std::pair<std::string, int> externalPluginStatus(const pluginsView& v, const api::PluginInfo& p) {
  if (p.needs_settings) return {v.tr("需要配置"), 3};
  if (std::find(p.capabilities.begin(), p.capabilities.end(), "sync_backend") != p.capabilities.end() && v.live) {
    for (const api::SyncBackendInfo& b : v.live->snapshot.parts().syncBackends) {
      if (b.id != p.id) continue;
      if (b.state == "running") return {v.tr("运行中"), 1};
      if (b.state == "suspended") return {v.tr("已暂停"), 3};
      if (b.state == "restarting") return {v.tr("正在重启"), 3};
      if (b.state == "unavailable") return {v.tr("不可用"), 4};
    }
  }
  if (!p.running_version.empty()) return p.restart ? std::pair{v.tr("需要重启"), 3} : std::pair{v.tr("运行中"), 1};
  if (p.restart && p.configured) return {v.tr("需要重启"), 3};
  return {v.tr("已停用"), 0};
}

}  // namespace kivo::desktopui
