// PluginBackend: a sync-backend plug-in that is not the peer transport (an
// external-channel backend, an object store) as one of the engine's sync
// backends. Submit turns dispatch's view of the content into the plug-in's
// SyncView and hands the plug-in a per-submission host (PluginSyncHost)
// through which it registers its targets and reports their progress; the
// host checks both and forwards them to dispatch's host.
//
// Ownership: the backend keeps the plug-in; each submission's host keeps
// dispatch's host for as long as the plug-in reports.
// Thread-safety: Submit may run on any task; the plug-in may call the host
// from any task, during or after Submit.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/road/sync_backend.h"
#include "plugin/plugin.h"

namespace kivo::engine::devices {

// A backend registers between 1 and this many targets at once.
inline constexpr size_t kMaxRegisteredTargets = 1024;
inline constexpr size_t kMaxTargetIDBytes = 128;

// The content kind of diagnostics over all parts of a view: "files",
// "image", "text", "mixed" as soon as two differ, "unknown" without parts.
std::string ContentKindOf(const std::vector<road::PartRec>& parts);

class PluginSyncHost final : public plugin::SyncHost {
 public:
  // `enabled`: for an external-channel backend, its enabled channels now;
  // null for any other backend.
  PluginSyncHost(std::string backend_id, std::string kind, std::shared_ptr<road::BackendHost> host,
                 std::function<std::vector<std::string>()> enabled)
      : backend_(std::move(backend_id)), kind_(std::move(kind)), host_(std::move(host)), enabled_(std::move(enabled)) {}
  Status Register(const std::vector<std::string>& targets) override;
  void Report(const std::string& target, const plugin::SyncState& state, const std::optional<Error>& err) override;
  const std::string& kind() const { return kind_; }

 private:
  road::TargetKey key(const std::string& id) const { return {backend_, kind_, id, kind_ != "group"}; }
  std::string backend_, kind_;
  std::shared_ptr<road::BackendHost> host_;
  std::function<std::vector<std::string>()> enabled_;
};

class PluginBackend final : public SyncBackend {
 public:
  using OpenFn = std::function<Result<std::unique_ptr<plugin::PartReader>>(const runtime::Context& ctx,
                                                                           const road::ContentPtr& c, size_t index)>;
  struct Config {
    std::string id, kind;  // instance id, transport kind
    std::shared_ptr<plugin::Plugin> plugin;  // implements plugin::SyncBackend
    plugin::Spec spec;
    bool image_files_as_images = false;
    std::shared_ptr<std::atomic<bool>> changing;  // may be null: never
    // The enabled channels of an external-channel backend.
    std::function<std::vector<std::string>()> enabled_channels;
    OpenFn open;  // opens a part of the content for the plug-in
  };
  explicit PluginBackend(Config c) : c_(std::move(c)) {}

  std::string ID() const override { return c_.id; }
  std::string Kind() const override { return c_.kind; }
  Result<bool> Submit(const runtime::Context& ctx, std::shared_ptr<road::BackendHost> host,
                      road::BackendView view) override;
  bool ExternalChannels() const override { return c_.spec.external_channels; }
  bool ImageFilesAsImages() const override { return c_.image_files_as_images; }
  bool Preparing() const override { return c_.changing && c_.changing->load(); }
  std::vector<std::string> EnabledChannels() override {
    return c_.enabled_channels ? c_.enabled_channels() : std::vector<std::string>{};
  }
  std::optional<road::SyncBackendPluginInfo> PluginInfo() const override {
    return road::SyncBackendPluginInfo{c_.spec.id, c_.spec.transport_kind, c_.spec.external_channels, false,
                                       std::nullopt};
  }

 private:
  Config c_;
};

}  // namespace kivo::engine::devices
