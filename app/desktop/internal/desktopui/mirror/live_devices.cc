#include "app/desktop/internal/desktopui/mirror/live_devices.h"

#include <memory>

#include "app/desktop/internal/desktopui/mirror/live_mutations.h"

namespace kivo::desktopui {
namespace {

using api::Json;

std::string trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string jstr(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t jint(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}
bool jbool(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::string direction(std::string d) { return d.empty() ? "bidirectional" : d; }

relativeClock clockOf(const deviceActionsWindow& w) {
  return {std::chrono::system_clock::now(), w.language ? w.language() : std::string("zh-CN")};
}

deviceBinding* findBinding(const deviceActionsWindow& w, const std::string& id) {
  for (device& d : w.devices) {
    for (deviceBinding& b : d.bindings) {
      if (b.id == id) return &b;
    }
  }
  return nullptr;
}
device* findDevice(const deviceActionsWindow& w, const std::string& id) {
  for (device& d : w.devices) {
    if (d.id == id) return &d;
  }
  return nullptr;
}
externalChannel* findChannel(const deviceActionsWindow& w, const std::string& id) {
  for (externalChannel& c : w.channels) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

api::Client* clientOf(const liveState& s) { return s.core ? s.core->client : nullptr; }

Status noClient() { return Fail(Error::Of(api::kServiceNotRunning)); }

// Puts a binding's earlier values back while it still has the revision the
// request carried.
void restoreBinding(const deviceActionsWindow& w, const std::string& id, int64_t revision, bool syncEnabled,
                    const std::optional<bindingSyncPolicy>& policy) {
  deviceBinding* b = findBinding(w, id);
  if (!b || b->revision != revision) return;
  b->syncEnabled = syncEnabled;
  if (policy) b->policy = *policy;
}

void restoreChannel(const deviceActionsWindow& w, const externalChannel& snap) {
  externalChannel* c = findChannel(w, snap.id);
  if (!c || c->revision != snap.revision) return;
  c->name = snap.name;
  c->enabled = snap.enabled;
  c->autoApply = snap.autoApply;
}

std::string normalisedKind(const std::string& k) {
  return k == "phone" || k == "tablet" || k == "computer" ? k : "unknown";
}
std::string normalisedOS(const std::string& o) {
  return o == "ios" || o == "android" || o == "linux" || o == "macos" || o == "windows" ? o : "unknown";
}
std::string iconOf(const std::string& kind) {
  if (kind == "phone") return "phone";
  if (kind == "tablet") return "tablet";
  if (kind == "computer") return "desktop";
  return "devices";
}

// A job that posts `cont` when it has one; false when the post was given up.
bool post(const std::shared_ptr<LiveCore>& core, const runtime::Context& ctx, Continuation cont) {
  return postWithin(*core, ctx, std::move(cont));
}

// The status a post that timed out ends the job with.
Status postFailed(const runtime::Context& ctx) {
  if (auto e = ctx.Err()) return Fail(*e);
  return Fail(Error::Of(api::kServiceNotRunning));
}

}  // namespace

std::string_view connectKind(std::string_view input) {
  std::string t = trimmed(input);
  if (matchesPairingCode(t)) return kKindPairingCode;
  if (matchesPairingTicket(t)) return kKindFullTicket;
  return {};
}

void selectLiveDevice(const deviceActionsWindow& w, const std::string& id) {
  w.deviceList = id;
  w.actions.renaming = false;
  w.actions.deviceDetailOpen = true;
  w.actions.deviceNote.clear();
  if (w.actions.compact && w.actions.compact() && w.actions.hideSidebar) w.actions.hideSidebar();
}

void removeLivePending(liveState& s, const deviceActionsWindow& w, const std::string& requestID) {
  s.snapshot.forgetPending(requestID);
  std::erase_if(w.pending, [&](const pendingDevice& p) { return p.id == requestID; });
}

void approveLive(liveState& s, const deviceActionsWindow& w, const std::string& requestID, bool approve) {
  if (!approve && !requestID.empty() && requestID != "local" && findDevice(w, requestID)) {
    rejectLivePendingPaths(s, w, requestID);
    return;
  }
  auto it = s.snapshot.parts().pending.find(requestID);
  if (it == s.snapshot.parts().pending.end()) return;
  api::Client* client = clientOf(s);
  liveState* live = &s;
  if (!approve) {
    w.mutate(
        [client, requestID](const runtime::Context& ctx) -> Status {
          if (!client) return noClient();
          return client->Reject(ctx, requestID);
        },
        [live, w, requestID] { removeLivePending(*live, w, requestID); });
    return;
  }
  // The request as the service sent it: nothing of the window's own.
  api::Approval body{it->second.fingerprint, it->second.revision, it->second.bindings};
  auto answer = std::make_shared<api::PeerStatus>();
  w.mutate(
      [client, requestID, body, answer](const runtime::Context& ctx) -> Status {
        if (!client) return noClient();
        auto r = client->Approve(ctx, requestID, body);
        if (!r) return Fail(r.error());
        *answer = std::move(*r);
        return Ok();
      },
      [live, w, requestID, answer] {
        if (answer->id.empty()) return;
        live->snapshot.putPeer(*answer);
        backendNames names;
        for (const syncChannel& c : w.syncChannels) names[c.id] = c.implementationID;
        device d = projectLivePeer(names, *answer, clockOf(w));
        if (device* old = findDevice(w, d.id)) {
          *old = std::move(d);
        } else {
          w.devices.push_back(std::move(d));
        }
        removeLivePending(*live, w, requestID);
        if (w.deviceTask == "invite" || w.deviceTask == "wait") {
          w.deviceTask.clear();
          w.deviceTaskForID.clear();
          live->snapshot.joinEnded();
          w.actions.pairingQR.clear();
          if (w.page == "devices") selectLiveDevice(w, answer->id);
        } else if (w.page == "devices" && (w.deviceList == "pending:queue" || w.deviceList == "pending:" + requestID)) {
          selectLiveDevice(w, answer->id);
        }
      });
}

void rejectLivePendingPaths(liveState& s, const deviceActionsWindow& w, const std::string& deviceID) {
  std::vector<std::pair<std::string, int64_t>> targets;
  if (auto it = s.snapshot.parts().pending.find(deviceID); it != s.snapshot.parts().pending.end()) {
    for (const Json& p : it->second.paths) {
      if (jstr(p, "state") == "pending") targets.emplace_back(jstr(p, "id"), jint(p, "revision"));
    }
  }
  if (targets.empty()) {
    if (device* d = findDevice(w, deviceID)) {
      for (const deviceBinding& b : d->bindings) {
        if (b.state == "pending") targets.emplace_back(b.id, b.revision);
      }
    }
  }
  if (targets.empty()) return;
  api::Client* client = clientOf(s);
  liveState* live = &s;
  w.mutate(
      [client, targets](const runtime::Context& ctx) -> Status {
        if (!client) return noClient();
        for (const auto& [id, rev] : targets) {
          if (auto st = client->RemoveBinding(ctx, id, rev); !st) return st;
        }
        return Ok();
      },
      [live, w, deviceID, targets] {
        removeLivePending(*live, w, deviceID);
        if (device* d = findDevice(w, deviceID)) {
          std::erase_if(d->bindings, [&](const deviceBinding& b) {
            if (b.state != "pending") return false;
            for (const auto& t : targets) {
              if (t.first == b.id) return true;
            }
            return false;
          });
        }
      });
}

void renameLivePeer(liveState& s, const deviceActionsWindow& w, const std::string& deviceID, int64_t revision,
                    const std::string& name) {
  if (s.busy) return;
  api::Client* client = clientOf(s);
  std::shared_ptr<LiveCore> core = s.core;
  w.mutate(
      [client, core, w, deviceID, revision, name](const runtime::Context& ctx) -> Status {
        if (!client) return noClient();
        auto r = client->RenamePeer(ctx, deviceID, api::PeerRename{revision, name});
        if (!r) return Fail(r.error());
        if (!r->id.empty() && !post(core, ctx, [w, peer = *r] { applyLivePeerRename(w, peer); })) {
          return postFailed(ctx);
        }
        return Ok();
      },
      nullptr);
}

namespace {

// One SetBindingSync as a mutation: the optimistic values are set by the
// caller; the answer is applied, a failure restores `before`.
void bindingMutation(liveState& s, const deviceActionsWindow& w, const std::string& bindingID, int64_t revision,
                     api::BindingEdit edit, bool found, bool beforeEnabled,
                     std::optional<bindingSyncPolicy> beforePolicy) {
  api::Client* client = clientOf(s);
  std::shared_ptr<LiveCore> core = s.core;
  w.mutate(
      [client, core, w, bindingID, revision, edit, found, beforeEnabled,
       beforePolicy](const runtime::Context& ctx) -> Status {
        auto r = client ? client->SetBindingSync(ctx, bindingID, edit)
                        : Result<Json>(std::unexpected(Error::Of(api::kServiceNotRunning)));
        if (!r) {
          if (found) {
            post(core, ctx, [=] { restoreBinding(w, bindingID, revision, beforeEnabled, beforePolicy); });
          }
          return Fail(r.error());
        }
        if (!jstr(*r, "id").empty() && !post(core, ctx, [w, b = *r] { applyLiveBindingUpdate(w, b); })) {
          return postFailed(ctx);
        }
        return Ok();
      },
      nullptr);
  if (!s.busy && found) restoreBinding(w, bindingID, revision, beforeEnabled, beforePolicy);
}

}  // namespace

void setLiveBindingSync(liveState& s, const deviceActionsWindow& w, const std::string& bindingID, int64_t revision,
                        bool enabled) {
  if (s.busy) return;
  deviceBinding* b = findBinding(w, bindingID);
  const bool found = b != nullptr;
  const bool before = found && b->syncEnabled;
  if (b) b->syncEnabled = enabled;
  bindingMutation(s, w, bindingID, revision, api::BindingEdit{revision, enabled, std::nullopt}, found, before,
                  std::nullopt);
}

void setLiveBindingPolicy(liveState& s, const deviceActionsWindow& w, const std::string& bindingID, int64_t revision,
                          std::optional<bool> enabled, const std::string& text, const std::string& images,
                          const std::string& files) {
  if (s.busy) return;
  const bindingSyncPolicy policy{direction(text), direction(images), direction(files)};
  deviceBinding* b = findBinding(w, bindingID);
  const bool found = b != nullptr;
  bool beforeEnabled = false;
  std::optional<bindingSyncPolicy> beforePolicy;
  if (b) {
    beforeEnabled = b->syncEnabled;
    beforePolicy = b->policy;
    b->policy = policy;
    if (enabled) b->syncEnabled = *enabled;
  }
  Json p{{"text", policy.text}, {"images", policy.images}, {"files", policy.files}};
  bindingMutation(s, w, bindingID, revision, api::BindingEdit{revision, enabled, p}, found, beforeEnabled,
                  beforePolicy);
}

void setLiveAllBindingsSync(liveState& s, const deviceActionsWindow& w, const std::vector<deviceBinding>& bindings,
                            bool enabled) {
  if (s.busy) return;
  struct target {
    std::string id;
    int64_t revision;
    bool before;
  };
  std::vector<target> targets;
  for (const deviceBinding& b : bindings) {
    if (b.state == "authorized" && b.syncEnabled != enabled) targets.push_back({b.id, b.revision, b.syncEnabled});
  }
  if (targets.empty()) return;
  for (const target& t : targets) {
    if (deviceBinding* b = findBinding(w, t.id)) b->syncEnabled = enabled;
  }
  api::Client* client = clientOf(s);
  std::shared_ptr<LiveCore> core = s.core;
  w.mutate(
      [client, core, w, targets, enabled](const runtime::Context& ctx) -> Status {
        std::vector<Json> got;
        std::optional<Error> failure;
        for (const target& t : targets) {
          if (!client) {
            failure = Error::Of(api::kServiceNotRunning);
            break;
          }
          auto r = client->SetBindingSync(ctx, t.id, api::BindingEdit{t.revision, enabled, std::nullopt});
          if (!r) {
            failure = r.error();
            break;
          }
          if (!jstr(*r, "id").empty()) got.push_back(std::move(*r));
        }
        if (!got.empty() || failure) {
          const bool failed = failure.has_value();
          bool posted = post(core, ctx, [w, got, targets, failed] {
            for (const Json& b : got) applyLiveBindingUpdate(w, b);
            if (!failed) return;
            for (const target& t : targets) {
              bool answered = false;
              for (const Json& b : got) answered = answered || jstr(b, "id") == t.id;
              if (!answered) restoreBinding(w, t.id, t.revision, t.before, std::nullopt);
            }
          });
          if (!posted && !failure) return postFailed(ctx);
        }
        if (failure) return Fail(*failure);
        return Ok();
      },
      nullptr);
  if (!s.busy) {
    for (const target& t : targets) restoreBinding(w, t.id, t.revision, t.before, std::nullopt);
  }
}

void updateLiveChannel(liveState& s, const deviceActionsWindow& w, const std::string& channelID, int64_t revision,
                       std::optional<std::string> name, std::optional<bool> enabled, std::optional<bool> autoApply) {
  if (s.busy) return;
  std::optional<externalChannel> snap;
  if (externalChannel* c = findChannel(w, channelID)) {
    snap = *c;
    if (name) c->name = *name;
    if (enabled) c->enabled = *enabled;
    if (autoApply) c->autoApply = *autoApply;
  }
  api::Client* client = clientOf(s);
  std::shared_ptr<LiveCore> core = s.core;
  api::ChannelUpdate u{revision, name, enabled, autoApply};
  w.mutate(
      [client, core, w, channelID, u, snap](const runtime::Context& ctx) -> Status {
        auto r = client ? client->UpdateChannel(ctx, channelID, u)
                        : Result<api::PeerStatus>(std::unexpected(Error::Of(api::kServiceNotRunning)));
        if (!r) {
          if (snap) post(core, ctx, [w, snap] { restoreChannel(w, *snap); });
          return Fail(r.error());
        }
        if (!r->id.empty() && !post(core, ctx, [w, c = *r] { applyLiveChannelUpdate(w, c); })) {
          return postFailed(ctx);
        }
        return Ok();
      },
      nullptr);
  if (!s.busy && snap) restoreChannel(w, *snap);
}

void pairLive(liveState& s, const deviceActionsWindow& w, const std::string& target,
              const std::string& candidateBackendID) {
  w.actions.fieldError.clear();
  const std::string backend = s.snapshot.parts().pairingBackend;
  const bool byCode = connectKind(target) == kKindPairingCode;
  api::Client* client = clientOf(s);
  std::shared_ptr<LiveCore> core = s.core;
  liveState* live = &s;
  w.mutate(
      [client, core, live, w, target, candidateBackendID, backend, byCode](const runtime::Context& ctx) -> Status {
        Result<api::PairResult> r = std::unexpected(Error::Of(api::kServiceNotRunning));
        if (client) {
          if (!candidateBackendID.empty()) {
            r = client->PairCandidate(ctx, target, candidateBackendID);
          } else if (byCode) {
            r = client->JoinVia(ctx, trimmed(target), backend);
          } else {
            r = client->PairVia(ctx, trimmed(target), backend);
          }
        }
        if (!r) {
          post(core, ctx, [w, text = liveErrorMessage(r.error())] {
            if (w.deviceTask == "connect") w.actions.fieldError = text;
          });
          return Fail(r.error());
        }
        if (!post(core, ctx, [live, w, res = *r] {
              live->snapshot.joinStarted(res);
              w.actions.fieldError.clear();
              w.deviceTask = "wait";
            })) {
          return postFailed(ctx);
        }
        return Ok();
      },
      nullptr);
}

void ignoreLiveCandidate(liveState& s, const deviceActionsWindow& w, const std::string& candidateID) {
  api::Client* client = clientOf(s);
  w.mutate(
      [client, candidateID](const runtime::Context& ctx) -> Status {
        if (!client) return noClient();
        return client->IgnoreCandidate(ctx, candidateID, true);
      },
      nullptr);
}

void applyLiveBindingUpdate(const deviceActionsWindow& w, const Json& in) {
  const std::string id = jstr(in, "id");
  if (id.empty()) return;
  deviceBinding* b = findBinding(w, id);
  if (!b) return;
  const relativeClock clock = clockOf(w);
  b->syncEnabled = jbool(in, "sync_enabled");
  const Json policy = in.contains("policy") && in["policy"].is_object() ? in["policy"] : Json::object();
  b->policy = {direction(jstr(policy, "text")), direction(jstr(policy, "images")), direction(jstr(policy, "files"))};
  if (int64_t r = jint(in, "revision"); r > 0) b->revision = r;
  if (auto s = jstr(in, "state"); !s.empty()) b->state = s;
  if (auto s = jstr(in, "connection"); !s.empty()) b->connection = s;
  if (auto s = jstr(in, "connection_path"); !s.empty()) b->connectionPath = s;
  if (int64_t l = jint(in, "latency_ms"); l > 0) b->latencyMs = l;
  if (int64_t t = jint(in, "last_checked_ms"); t > 0) b->lastChecked = formatLastActiveMs(t, clock);
  if (int64_t t = jint(in, "last_active_ms"); t > 0) b->lastActive = formatLastActiveMs(t, clock);
  b->lastError = jstr(in, "last_error");
}

void applyLiveChannelUpdate(const deviceActionsWindow& w, const api::PeerStatus& in) {
  if (in.id.empty()) return;
  externalChannel* c = findChannel(w, in.id);
  if (!c) return;
  if (!in.name.empty()) c->name = in.name;
  c->enabled = in.enabled;
  c->autoApply = in.auto_apply;
  c->remoteRevocation = in.remote_revocation;
  if (in.revision > 0) c->revision = in.revision;
  if (in.last_seen > 0) c->lastSeen = formatSeen(in.last_seen, clockOf(w));
  c->lastError = in.last_error;
}

void applyLivePeerRename(const deviceActionsWindow& w, const api::PeerStatus& in) {
  if (in.id.empty()) return;
  device* d = findDevice(w, in.id);
  if (!d) return;
  if (!in.name.empty()) d->name = in.name;
  d->userName = in.user_name;
  if (!in.reported_name.empty()) d->reportedName = in.reported_name;
  if (in.revision > 0) d->revision = in.revision;
  if (in.device_info && in.device_info->is_object()) {
    desktopui::deviceInfo info{normalisedKind(jstr(*in.device_info, "kind")), normalisedOS(jstr(*in.device_info, "os"))};
    d->icon = iconOf(info.kind);
    d->deviceInfo = info;
  }
}

void enableLiveGlobalSync(liveState& s, const deviceActionsWindow& w) {
  if (s.busy) return;
  Json config = s.configState.is_object() && s.configState.contains("config") ? s.configState["config"] : Json::object();
  if (!config.is_object()) config = Json::object();
  if (!config.contains("sync") || !config["sync"].is_object()) config["sync"] = Json::object();
  config["sync"]["enabled"] = true;
  w.saveConfig(std::move(config));
}

namespace {

void clearInvitation(liveState& s, const deviceActionsWindow& w) {
  s.invitation.withdraw();
  w.inviteCode.clear();
  w.actions.pairingQR.clear();
}

// The withdrawal again after 1 s and after 4 s more; the warning when the
// service never took it.
void retryWithdrawal(liveState& s, const deviceActionsWindow& w) {
  std::shared_ptr<LiveCore> core = s.core;
  if (!core) return;
  liveState* live = &s;
  s.spawn([core, live, frame = w.frame] {
    for (runtime::Duration pause : {runtime::Duration(std::chrono::seconds(1)), runtime::Duration(std::chrono::seconds(4))}) {
      auto [wait, release] = runtime::Context::WithTimeout(core->ctx, pause, &core->clock);
      wait.Wait();
      release();
      if (core->ctx.Done() || !core->client) return;
      auto [ctx, end] = runtime::Context::WithTimeout(core->ctx, kMutationTimeout, &core->clock);
      const bool ok = core->client->CancelCode(ctx).has_value();
      end();
      if (ok) return;
    }
    core->Post([live, frame] {
      live->message = std::string(kWithdrawFailed);
      const frameContext f = frame ? frame() : frameContext{};
      if (f.toasts) {
        revorir::ToastOptions o;
        o.ID = std::string(kLiveMessageToast);
        f.toasts->Warning(f.tr(kWithdrawFailed), std::move(o));
      }
    });
  });
}

}  // namespace

void cancelLiveInvitation(liveState& s, const deviceActionsWindow& w) {
  clearInvitation(s, w);
  api::Client* client = clientOf(s);
  liveState* live = &s;
  s.enqueueWithin(
      [client, live, w](const runtime::Context& ctx) -> Continuation {
        const bool ok = client && client->CancelCode(ctx).has_value();
        return [ok, live, w] {
          clearInvitation(*live, w);
          if (!ok) retryWithdrawal(*live, w);
        };
      },
      kMutationTimeout);
}

void refreshLiveDevices(liveState& s, const deviceActionsWindow& w, const std::string& deviceID) {
  if (s.busy || w.actions.refreshingDevices) return;
  std::shared_ptr<LiveCore> core = s.core;
  if (!core) return;
  w.actions.refreshingDevices = true;
  w.actions.refreshingDeviceID = deviceID;
  s.message.clear();
  liveState* live = &s;
  s.spawn([core, live, w, deviceID] {
    auto [ctx, release] = runtime::Context::WithTimeout(core->ctx, kRefreshTimeout, &core->clock);
    const bool ok = core->client && core->client->RefreshDevices(ctx, deviceID).has_value();
    release();
    core->Post([ok, live, w] {
      w.actions.refreshingDevices = false;
      w.actions.refreshingDeviceID.clear();
      if (!ok) {
        live->message = std::string(kRefreshFailed);
        const frameContext f = w.frame ? w.frame() : frameContext{};
        if (f.toasts) {
          revorir::ToastOptions o;
          o.ID = std::string(kLiveMessageToast);
          f.toasts->Warning(f.tr(kRefreshFailed), std::move(o));
        }
      }
      if (live->core) live->core->changed.Post();
    });
  });
}

}  // namespace kivo::desktopui
