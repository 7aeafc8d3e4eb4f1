// Plug-in management: install, uninstall, rollback and further instances.
#include "app/service/internal/host/node.h"
#include "app/service/internal/host/node_plugins_util.h"
#include "internal/localconfig/encode.h"
#include "internal/localconfig/validate.h"

namespace kivo::host {

using plugins::InstallAPIError;
using plugins::kMaxConcurrentInstalls;
using plugins::Refuse;

namespace {

// Cuts white space at both ends and keeps it inside: for " a b\n" b is 1 and e is 3, which gives
// "a b". Empty or all-blank text gives an empty string.
std::string Trim(std::string s) {
  constexpr const char* kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

Error InvalidID() { return Refuse("invalid plugin id", "invalid_argument", 400); }

// Stands in when an operation succeeded but the listing does not hold the id, so the caller still
// gets a record and not an error.
api::PluginInfo Minimal(const std::string& id) {
  api::PluginInfo p;
  p.id = id;
  p.implementation_id = id;
  return p;
}

}  // namespace

// The installer's refusals are plain texts; what the live replacement
// refuses is already a refusal, or an engine error that keeps its code.
Error plugins::InstallAPIError(const runtime::Context& ctx, const Error& err) {
  // The order of the tests decides the answer. A finished refusal passes first; cancellation and
  // timeout come before the error's own code.
  if (api::AsRefusal(err)) return err;
  const std::optional<Error> ended = ctx.Err();
  // The context is asked as well as the error, because a step cut short by a cancellation may
  // report a failure of its own, such as a broken download.
  if (err.Is(runtime::kCanceled) || (ended && ended->Is(runtime::kCanceled)))
    return Refuse("plugin installation cancelled", "cancelled", 499);
  if (err.Is(runtime::kDeadlineExceeded) || (ended && ended->Is(runtime::kDeadlineExceeded)))
    return Refuse("plugin installation timed out", "timeout", 504);
  if (err.FindCoded() != nullptr) return err;
  return Refuse(err.Text(), "install_failed", 400);
}

// Prepares without the lock, then commits, enables and lists under it, so other plug-in calls wait
// only for the short part.
Result<api::PluginInfo> Node::InstallPlugin(const runtime::Context& ctx, std::string repository, std::string ref,
                                            std::string path, bool build, bool replace, bool enable) {
  if (opts_.lua_dir.empty()) return Fail(Refuse("plugin installation unavailable", "unsupported", 400));
  repository = Trim(std::move(repository));
  ref = Trim(std::move(ref));
  path = Trim(std::move(path));
  if (repository.empty()) return Fail(Refuse("repository URL is required", "invalid_argument", 400));
  const std::string mirror = cfg_->Current().plugins.mirror_url;
  // A few installations at once; the rest are told to come back, so that
  // requests cannot pile up downloads, builds and staging space.
  if (installs_running_.fetch_add(1) >= kMaxConcurrentInstalls) {
    // The request has already counted itself and no Slot exists yet to undo that, so it must be
    // taken back by hand.
    installs_running_.fetch_sub(1);
    return Fail(Refuse("too many plugin installations are running; try again when one has finished",
                       "resource_exhausted", 429));
  }
  // Gives the place back on every return below. As it is declared before the staged installation,
  // it is destroyed after it: a new installation is let in only once this one's staging has been
  // removed.
  struct Slot {
    std::atomic<int>& n;
    ~Slot() { n.fetch_sub(1); }
  } slot{installs_running_};
  // The slow part (download, build, staging) runs without the lock.
  auto prepared =
      nb_.installer->PrepareInstall(ctx, opts_.lua_dir, repository, ref, path, mirror, build, replace);
  if (!prepared) return Fail(InstallAPIError(ctx, prepared.error()));
  // Destroying the prepared installation removes what is still staged.
  std::unique_ptr<PreparedInstall> staged = std::move(*prepared);
  // The preparation may have succeeded although the caller has gone meanwhile; nothing is
  // installed then.
  if (auto ended = ctx.Err()) return Fail(InstallAPIError(ctx, *ended));

  // Declared after staged, so the lock is released first and the removal of staged files does not
  // hold it.
  base::MutexLock l(plugin_mu_);
  // Commit calls back with a select step and the new script, so the running plug-in is replaced as
  // part of the commit. The thread safety analysis cannot see through the callback that the lock
  // is held; AssertHeld states it instead.
  auto id = staged->Commit(ctx, [this, &ctx](const std::function<kivo::Status()>& select, const PluginScript& next)
                                    NO_THREAD_SAFETY_ANALYSIS -> kivo::Status {
                                      // The installer calls back on this thread, inside Commit.
                                      plugin_mu_.AssertHeld();
                                      return replaceInstalledPluginLocked(ctx, select, next);
                                    });
  if (!id) return Fail(InstallAPIError(ctx, id.error()));
  // Emptied so that the record returned below shows the icons as they are on disk now.
  plugin_icons_.reset();
  if (enable) {
    if (auto st = setPluginEnabledLocked(*id, true); !st) return Fail(st.error());
  }
  hub_.Emit("config");
  if (auto p = listedLocked(*id)) return p;
  return Minimal(*id);
}

// The installer is given a callback that disables the plug-in in the configuration, so removal and
// configuration change happen under one hold of the lock.
kivo::Status Node::UninstallPluginRecord(const runtime::Context&, const std::string& id) {
  if (opts_.lua_dir.empty() || !ValidPluginID(id)) return Fail(InvalidID());
  base::MutexLock l(plugin_mu_);
  // A running instance keeps running until the service restarts; the
  // installer prunes the files at the next start.
  auto st = nb_.installer->Uninstall(opts_.lua_dir, id, [this, &id]() NO_THREAD_SAFETY_ANALYSIS -> kivo::Status {
    plugin_mu_.AssertHeld();
    return setPluginEnabledLocked(id, false);
  });
  if (!st) return Fail(Refuse(st.error().Text(), "invalid_argument", 400));
  plugin_icons_.reset();
  hub_.Emit("config");
  return Ok();
}

// An installation that cannot be rolled back is answered with the installer's own text as an
// invalid argument.
Result<api::PluginInfo> Node::RollbackPluginRecord(const runtime::Context&, const std::string& id) {
  if (opts_.lua_dir.empty() || !ValidPluginID(id)) return Fail(InvalidID());
  base::MutexLock l(plugin_mu_);
  if (auto st = nb_.installer->Rollback(opts_.lua_dir, id); !st)
    return Fail(Refuse(st.error().Text(), "invalid_argument", 400));
  // The restored installation has its own directory: the icon cache stays.
  hub_.Emit("config");
  if (auto p = listedLocked(id)) return p;
  return Minimal(id);
}

// Nothing is saved until the implementation has been resolved, the new configuration checked and
// its text encoded; a failure before Replace leaves the configuration as it was.
Result<api::PluginInfo> Node::CreatePluginInstance(const runtime::Context&, const std::string& id,
                                                   const std::string& implementation, const std::string& revision) {
  base::MutexLock l(plugin_mu_);
  std::map<std::string, PluginScript> scanned;
  // Without a plug-in directory the map stays empty, and ResolveInstance decides on that alone.
  if (!opts_.lua_dir.empty()) scanned = nb_.installer->Scan(opts_.lua_dir);
  auto resolved = ResolveInstance(scanned, implementation, id);
  if (!resolved) return Fail(Refuse(resolved.error().Text(), "invalid_argument", 0));
  // Works on a copy of the current configuration and returns the changed copy with the result of
  // its check.
  auto [next, checked] = localconfig::AddBackendInstance(cfg_->Current(), implementation, id);
  if (!checked) return Fail(Refuse(checked.error().Text(), "invalid_argument", 0));
  auto text = localconfig::EncodeToml(next);
  if (!text) return Fail(text.error());
  // Replace gets the revision the caller read. If the configuration has changed since, the caller
  // gets a 409 and has to read it again, so another edit is not overwritten.
  if (auto r = cfg_->Replace(revision, *text); !r) {
    if (r.error().Is(localconfig::kErrConfigChanged))
      return Fail(Refuse("configuration changed; read it again", "conflict", 409));
    return Fail(r.error());
  }
  hub_.Emit("config");
  // The record is built from the script resolved above, without a second scan. It holds manifest
  // data only; state such as running or restart comes with the next listing.
  const PluginScript& s = *resolved;
  const PluginManifest& m = s.manifest;
  DisplayIcon icon = pluginDisplayIcon(s);
  api::PluginInfo p;
  p.id = id;
  p.implementation_id = m.id;
  p.name = m.name;
  p.icon = icon.name;
  p.icon_png = icon.png;
  p.summary = m.summary;
  p.i18n = m.i18n;
  p.kind = m.kind;
  p.version = m.version;
  p.capabilities = m.capabilities;
  p.transport_kind = m.transport_kind;
  p.external_channels = m.external_channels;
  p.has_settings = s.has_schema;
  return p;
}

}  // namespace kivo::host
