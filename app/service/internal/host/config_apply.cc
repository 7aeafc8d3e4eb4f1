// Settings push and configuration application.
#include <utility>

#include <fmt/format.h>

#include "app/service/internal/host/node.h"
#include "internal/localconfig/derived.h"

namespace kivo::host {
namespace {

constexpr int kPushAttempts = 5;

engine::BackendSyncPolicy PolicyFromConfig(const localconfig::Config& c, const std::string& id) {
  engine::BackendSyncPolicy p{true, true, true, 0};
  const localconfig::Instance* in = c.plugins.instances.Find(id);
  if (in == nullptr) return p;
  const auto& s = in->sync;
  p.text = s.text.value_or(true);
  p.images = s.images.value_or(true);
  p.files = s.files.value_or(true);
  p.auto_file_max_bytes = s.auto_file_max_bytes;
  return p;
}

// The engine hands out its settings without the relay access key; compare
// in the same form, after the engine's own normalisation.
engine::Settings Comparable(engine::Settings s) {
  if (auto n = engine::NormalizeSettings(s)) s = std::move(*n);
  return s.Redacted();
}

}  // namespace

kivo::Status Node::pushSettings(const runtime::Context& ctx) {
  for (int attempt = 0; attempt < kPushAttempts; attempt++) {
    const localconfig::Config c = cfg_->Current();
    engine::Settings s = ToSettings(c);
    nb_.relay->ApplyRelayGuard(s);
    auto state = e_->GetState(ctx);
    if (!state) return Fail(state.error());
    std::map<std::string, engine::BackendSyncPolicy> policies;
    for (const auto& [id, _] : state->settings.value.backend_policies) policies[id] = PolicyFromConfig(c, id);
    // A policy for a running plug-in that is not a sync backend is a
    // configuration the engine cannot honour; no external plug-in runs in
    // this build, so every configured policy passes here.
    s.backend_policies = std::move(policies);
    if (Comparable(s) == Comparable(state->settings.value)) return Ok();
    engine::UpdateSettingsRequest req;
    req.expected_revision = state->settings.revision;
    req.value = std::move(s);
    req.clear_access_key = req.value.sync.relay.access_key.empty() && state->settings.value.sync.relay.has_access_key;
    auto r = e_->UpdateSettings(ctx, req);
    if (r) return Ok();
    const Error* coded = r.error().FindCoded();
    if (coded && coded->code() == engine::kConflict) continue;
    return Fail(r.error());
  }
  return Fail(Error::New("settings keep changing"));
}

kivo::Status Node::applyConfiguration() {
  std::optional<Error> ext_err;
  if (auto st = nb_.external->Configure(cfg_->Current().external_api); !st) ext_err = st.error();
  const localconfig::Config c = cfg_->Current();
  diagnostics_->Apply(c.logging, c.telemetry);
  diagnostics_->Log("INFO", "config.reloaded");
  nb_.relay->ReconcileSync(false);
  std::optional<Error> push_err;
  if (auto st = pushSettings(runtime::Context::Background()); !st) push_err = st.error();
  nb_.relay->Nudge();
  if (ext_err && push_err) return Fail(Error::New(ext_err->Text() + "\n" + push_err->Text()));
  if (ext_err) return Fail(*ext_err);
  if (push_err) return Fail(*push_err);
  return Ok();
}

void Node::ConfigChanged(const std::optional<Error>& err) {
  // The route's replacement and the file watch can both report one change;
  // applying them one at a time, and skipping bytes already applied, gives
  // one application and one event per change.
  base::MutexLock l(apply_mu_);
  std::string info;
  if (err) {
    // The reason reaches the service's own output; the filtered log and
    // its export keep only the event (a reason may name a path or a value).
    diagnostics_->Log("WARN", "config.rejected", std::vector<std::pair<std::string, std::string>>{{"reason", err->Text()}});
    info = "configuration rejected";
    rejected_ = true;
  } else {
    std::string revision = cfg_->State().revision;
    // The bytes in force put back after a rejected file: nothing to apply,
    // but the rejection is over and the followers must hear that (a
    // window would otherwise show the old complaint until the next change).
    const bool mended = std::exchange(rejected_, false);
    if (!revision.empty() && revision == applied_revision_) {
      if (!mended) return;
    } else if (auto st = applyConfiguration(); !st) {
      cfg_->SetApplyError("saved settings could not be applied");
      const Error* coded = st.error().FindCoded();
      logf(fmt::format("settings not applied: {}", coded ? coded->code() : "error"));
      info = "settings could not be applied";
      applied_revision_.clear();
    } else {
      cfg_->SetApplyError("");
      applied_revision_ = revision;
    }
  }
  hub_.Emit("config", "", info);
}

Result<localconfig::State> Node::ConfigState(const runtime::Context&) {
  localconfig::State s = cfg_->State();
  s.resolved_inbox = receive_inbox_;
  const char* env = std::getenv("KIVO_RELAY_ACCESS_KEY");
  std::string key = env ? env : "";
  s.config.sync.relay.env_access_key_set = key.find_first_not_of(" \t\r\n\v\f") != std::string::npos;
  s.config.sync.relay.official_mode = nb_.relay->OfficialMode(s.config);
  s.config.external_api.listening = nb_.external->Listening();
  s.config.external_api.listen_error = nb_.external->ListenError();
  s.config.external_api.listen_warning = nb_.external->Warning();  // --- external api ---
  return s;
}

}  // namespace kivo::host
