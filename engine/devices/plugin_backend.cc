// Submissions to a plug-in sync backend and the host its plug-in reports to.
#include "engine/devices/plugin_backend.h"

#include <algorithm>

#include "sourceapp/application.h"

namespace kivo::engine::devices {

std::string ContentKindOf(const std::vector<road::PartRec>& parts) {
  std::string kind;
  for (const auto& p : parts) {
    std::string k = "text";
    // The file test comes before the image one: a part of kind "file" with mime "image/png" counts
    // as "files", not "image". A directory manifest counts as "files" even when its own kind is
    // "representation".
    if (p.desc.kind == "file" || p.desc.mime == "application/vnd.kivo.directory+json") k = "files";
    else if (p.desc.mime.starts_with("image/")) k = "image";
    if (kind.empty()) kind = k;
    else if (kind != k) return "mixed";
  }
  return kind.empty() ? "unknown" : kind;
}

Status PluginSyncHost::Register(const std::vector<std::string>& targets) {
  // Asks for the enabled channels again at each registration, so a channel disabled after Submit
  // listed it is refused here. One stray target refuses the whole list.
  if (enabled_) {
    const auto enabled = enabled_();
    for (const auto& t : targets)
      if (std::find(enabled.begin(), enabled.end(), t) == enabled.end()) {
        return Fail(NewErr(kInvalidArgument, "target is not an enabled channel of this backend"));
      }
  }
  // An empty list passes the channel check above and is refused here.
  if (targets.empty() || targets.size() > kMaxRegisteredTargets) {
    return Fail(NewErr(kInvalidArgument, "a backend registers between 1 and 1024 targets"));
  }
  // Every ID is checked before the single call to dispatch's host, so a bad one in the middle
  // leaves nothing registered.
  std::vector<road::TargetKey> keys;
  keys.reserve(targets.size());
  for (const auto& t : targets) {
    if (t.empty() || t.size() > kMaxTargetIDBytes) return Fail(NewErr(kInvalidArgument, "invalid target ID"));
    keys.push_back(key(t));
  }
  return host_->Register(keys);
}

void PluginSyncHost::Report(const std::string& target, const plugin::SyncState& state,
                            const std::optional<Error>& err) {
  // A state outside the four known ones reaches dispatch as "queued", still with its error:
  // "bogus" becomes "queued".
  std::string_view mapped = "queued";
  if (state == "sent" || state == "failed" || state == "superseded" || state == "sending") mapped = state;
  host_->Report(key(target), mapped, err);
}

Result<bool> PluginBackend::Submit(const runtime::Context& ctx, std::shared_ptr<road::BackendHost> host,
                                   road::BackendView view) {
  if (Preparing()) return Fail(NewErr(kUnavailable, "the backend is changing versions"));
  // A send to chosen devices never reaches a plug-in sync backend.
  if (view.devices) return false;
  // Yields null for a missing plug-in as well as for one that is not a sync backend.
  auto* sb = dynamic_cast<plugin::SyncBackend*>(c_.plugin.get());
  if (sb == nullptr) return Fail(NewErr(kUnavailable, "the sync backend failed"));
  plugin::SyncView sv;
  if (view.c) sv.source_application = sourceapp::Decode(view.c->source);
  sv.id = view.id;
  sv.timestamp_ms = view.ts_ms;
  // Stays null without external channels, which makes Register skip its channel check.
  std::function<std::vector<std::string>()> enabled;
  if (c_.spec.external_channels) {
    sv.targets = EnabledChannels();
    if (sv.targets.empty()) return false;  // not called at all
    enabled = [this] { return EnabledChannels(); };
  }
  for (size_t i = 0; i < view.parts.size(); ++i) {
    const auto& p = view.parts[i];
    plugin::SyncPart part{p.desc.mime, p.desc.kind == "file", p.desc.name, p.desc.size, nullptr};
    // The opener holds its own copies of the content pointer and of the open function, so the
    // plug-in may read a part after Submit has returned.
    auto content = view.c;
    auto open = c_.open;
    part.open = [open, content, i](const runtime::Context& octx) -> Result<std::unique_ptr<plugin::PartReader>> {
      if (!open) return Fail(NewErr(kUnavailable, "the content cannot be opened"));
      return open(octx, content, i);
    };
    sv.parts.push_back(std::move(part));
  }
  // This kind goes into every target key; "group" also clears the key's last field, marking the
  // target as not owned by the provider.
  const std::string kind = c_.spec.external_channels ? "group" : c_.kind == "object_store" ? "repository" : "device";
  auto sync_host = std::make_shared<PluginSyncHost>(c_.id, kind, std::move(host), std::move(enabled));
  auto queued = sb->Submit(ctx, sv, sync_host);
  if (queued) return *queued;
  // The plug-in's own error is not passed on: an ended context decides the error first, anything
  // else becomes "unavailable".
  if (ctx.Done() && ctx.Err()) return Fail(CtxErr(*ctx.Err()));
  return Fail(NewErr(kUnavailable, "the sync backend failed"));
}

}  // namespace kivo::engine::devices
