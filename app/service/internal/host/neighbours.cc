/*
 * Completes the set of ports a node calls, so that code such as Node::Close can use them without
 * null checks. WithLeastForms keeps what the caller supplied and fills the empty members from
 * factories or from the stateless classes here. Those classes succeed quietly where there is
 * nothing to do and fail with a coded error where a result was asked for.
 */
#include "app/service/internal/host/neighbours.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "app/service/internal/host/builtins.h"
#include "app/service/internal/host/clipboard_bridge.h"
#include "app/service/internal/host/installed_catalog.h"
#include "app/service/internal/host/script_installer.h"
#include "app/service/internal/host/submissions.h"
#include "app/service/internal/host/transfers.h"

namespace kivo::host {
namespace {

Error Unavailable(std::string message) { return Error::Coded(std::string(engine::kUnavailable), std::move(message)); }

class LeastExternal final : public ExternalAPI {
 public:
  // A disabled section succeeds, so a configuration that never asked for the API still applies;
  // only an enabled one fails.
  Status Configure(const localconfig::ExternalAPI& section) override {
    if (!section.enabled) return Ok();
    return Fail(Unavailable("the external API is not part of this build"));
  }
  bool Listening() const override { return false; }
  std::string ListenError() const override { return {}; }
  void Close() override {}
  // --- external api ---
  std::string Warning() const override { return {}; }
  uint64_t Publish(const ExternalChange&) override { return 0; }  // nothing runs: nothing to tell
  // Fails instead of returning "", which by the interface means that no token is stored yet.
  Result<std::string> Token() override { return Fail(Unavailable("the external API is not part of this build")); }
  Result<std::string> EnsureToken() override {
    return Fail(Unavailable("the external API is not part of this build"));
  }
  Result<std::string> RotateToken() override {
    return Fail(Unavailable("the external API is not part of this build"));
  }
};

class LeastBridge final : public DesktopBridge {
 public:
  // The host recovers its own staging journals (staging_journal.h).
  Status RecoverDirectoryStages(const std::string&) override { return Ok(); }
  void Close() override {}
};

// Without a cloud account session there is nothing to reconcile, rotate or
// guard: the configured relay settings pass unchanged.
class LeastRelay final : public CloudRelay {
 public:
  void ReconcileSync(bool) override {}
  void ApplyRelayGuard(engine::Settings&) override {}
  bool OfficialMode(const localconfig::Config&) const override { return false; }
  void Nudge() override {}
  bool ReconcileAfterSave() override { return false; }
};

// Reached when the caller gave its own builtins without a peer, since the cast in WithLeastForms
// is tried only on the built-in set made there.
class LeastPeer final : public PeerBackend {
 public:
  void ExpectStop() override {}
};

}  // namespace

Neighbours WithLeastForms(Neighbours n) {
  if (!n.builtins) {
    auto b = NewBuiltinPlugins();
    // The built-in set owns the peer plug-in, so it is the peer neighbour
    // too unless one was given.
    if (!n.peer) n.peer = std::dynamic_pointer_cast<PeerBackend>(b);
    // The move comes after the cast because it leaves b null; cast earlier, both members share one
    // object.
    n.builtins = std::move(b);
  }
  if (!n.catalog) n.catalog = NewInstalledCatalog();
  if (!n.external) n.external = std::make_shared<LeastExternal>();
  if (!n.bridge) n.bridge = std::make_shared<LeastBridge>();
  // A Node whose options held no relay replaces this one in its constructor; it tests the options,
  // since this member is already filled by then.
  if (!n.relay) n.relay = std::make_shared<LeastRelay>();
  if (!n.peer) n.peer = std::make_shared<LeastPeer>();
  if (!n.submissions) n.submissions = NewLeastSubmissionEngine();
  if (!n.clipboard) n.clipboard = NewLeastClipboardBridge();
  if (!n.transfers) n.transfers = NewOverlayTransferNetwork();
  if (!n.installer) n.installer = NewScriptInstaller();
  return n;
}

}  // namespace kivo::host
