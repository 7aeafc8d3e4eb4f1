// The session's receive loop (its control messages), its writer loop,
// device information and introductions.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/jsonutil/jsonutil.h"
#include "internal/jsonutil/scan.h"
#include "internal/session/engine.h"
#include "internal/session/session.h"
#include "plugin/rpc/errors.h"

namespace kivo::session {
namespace {

// Counts encoded bytes. The same limit holds for what is sent, for what is accepted, and for how
// far HasDeviceInfoTag looks into a broken frame.
constexpr size_t kMaxDeviceInfo = 128;
constexpr size_t kMaxCandidatesPerMessage = 64;
// Bounds the wait for the write turn for device information, each single write in this file, and
// the engine call for received introductions.
constexpr Duration kWriteLimit = std::chrono::seconds(5);
constexpr Duration kIntroduceEvery = std::chrono::hours(24);
constexpr std::string_view kTypeIntroduce = "introduce";

}  // namespace

// Gives nothing when the text cannot be dumped or is longer than 128 bytes; SendDeviceInfo then
// sends no message and the session goes on.
std::optional<std::string> EncodeDeviceInfo(const DeviceInfo& info) {
  wire::DeviceInfo msg;
  msg.kind = info.Kind;
  msg.os = info.OS;
  auto text = wire::jsonfields::Dump(msg.ToJson());
  if (!text || text->size() > kMaxDeviceInfo) return std::nullopt;
  return *text;
}

bool HasDeviceInfoTag(std::string_view frame) {
  for (const auto& m : jsonutil::LeadingMembers(frame.substr(0, std::min(frame.size(), kMaxDeviceInfo)))) {
    if (m.key != "t") continue;
    auto v = jsonutil::ParseStrict(m.raw);
    return v && v->is_string() && v->get<std::string>() == "device_info";
  }
  return false;
}

void Backend::SetDeviceInfoCallbacks(
    std::function<DeviceInfo()> provide,
    std::function<void(const std::string&, const std::string&, const DeviceInfo&)> on_peer) {
  base::MutexLock l(mu_);
  deviceInfoProvide_ = std::move(provide);
  onPeerDeviceInfo_ = std::move(on_peer);
}

// Runs until a read fails or a handler returns an error, and that error is the result.
// Introductions, relay chunk data and clips can end the loop this way, while the other handlers
// return nothing. A type that no branch names is passed over, and the loop reads on.
Status Session::ReadMessages() {
  for (;;) {
    // New in each round, so raw being empty after a failed read means that no whole frame came.
    // Bytes left from an earlier frame could make a dead stream look like a forgivable message.
    std::string raw;
    auto t = w.ReadRaw(raw);
    if (!t) {
      // A frame that arrived whole but whose JSON did not decode leaves the
      // stream in step; only a device information message is forgiven.
      if (!raw.empty() && HasDeviceInfoTag(raw)) {
        MarkRx();
        continue;
      }
      return Fail(t.error());
    }
    MarkRx();
    if (*t == wire::kTypePing) {
      HandlePing(raw);
    } else if (*t == wire::kTypePong) {
      HandlePong(raw);
    } else if (*t == wire::kTypeClipAck) {
      HandleClipAck(raw);
    } else if (*t == wire::kTypeDeviceInfo) {
      HandleDeviceInfo(raw);
    } else if (*t == kTypeIntroduce) {
      if (auto st = HandleIntroduce(raw); !st) return st;
    } else if (*t == "lan_offer" || *t == "lan_accept" || *t == "lan_cancel" || *t == "lan_complete" ||
               *t == "lan_dial_fallback") {
      HandleLANDirectControl(raw);
    } else if (*t == kTypeRelayHedge) {
      HandleHedge(raw);
    } else if (*t == wire::kTypeRelayProfile) {
      HandleRelayProfile(raw);
    } else if (*t == wire::kTypeRelayHandoffOffer) {
      HandleRelayHandoffOffer(raw);
    } else if (*t == wire::kTypeRelayHandoffAck) {
      HandleRelayHandoffAck(raw);
    } else if (*t == wire::kTypeRelayChunkAck) {
      HandleRelayChunkAck(raw);
    } else if (*t == wire::kTypeRelayChunkData) {
      if (auto st = HandleRelayChunkData(raw); !st) return st;
    } else if (*t == wire::kTypeClip) {
      auto m = wire::ParseClip(raw);
      if (!m) return Fail(m.error());
      if (auto st = m->Validate(); !st) return st;
      // Runs on this loop because the clip's body follows its header on the same stream; the next
      // control message can be read only after the body.
      if (auto st = ReceiveClip(std::move(*m)); !st) return st;
    }
  }
}

// Having nothing to send, not getting the write turn or no longer being the peer's session all
// count as success. Only a failed write is returned as an error.
Status Session::SendDeviceInfo() {
  std::function<DeviceInfo()> provide;
  {
    base::MutexLock l(b->mu_);
    // Copied so that the callback runs without mu_, which SetDeviceInfoCallbacks takes as well.
    provide = b->deviceInfoProvide_;
  }
  if (!provide || !deviceInfoCap) return Ok();
  auto text = EncodeDeviceInfo(provide());
  if (!text) return Ok();
  runtime::Clock& clock = b->clock();
  // Limits the wait for the write turn. The write gets 5 seconds of its own, so with a turn won
  // after 4 seconds it may last until second 9.
  const TimePoint limit = clock.Now() + kWriteLimit;
  auto [ctx, cancel] = Context::WithDeadline(r->ctx, limit, &clock);
  struct C {
    runtime::CancelFunc f;
    ~C() { f(); }
  } c{cancel};
  if (!AcquireWrite(ctx)) return Ok();
  {
    base::MutexLock l(b->mu_);
    auto it = b->sessions_.find(peerID);
    // While this call waited for its turn the session may have closed or been replaced by another
    // one for the same peer. From here on each way out has to release the turn.
    if (it == b->sessions_.end() || it->second.get() != this || Closed() || clock.Now() >= limit) {
      ReleaseWrite();
      return Ok();
    }
  }
  body.SetWriteDeadline(clock.Now() + kWriteLimit);
  auto st = w.WriteFrame(*text);
  // Cleared before the turn is released, or the next writer would inherit this deadline.
  body.SetWriteDeadline(std::nullopt);
  ReleaseWrite();
  if (!st) return st;
  MarkTx();
  return Ok();
}

// Takes one message per session. A malformed one returns before the flag is set and so does not
// use up the chance: after a numeric "kind", a correct message is still accepted. An absent member
// leaves its field empty.
void Session::HandleDeviceInfo(const std::string& raw) {
  if (!deviceInfoCap || deviceInfoAccepted || raw.size() > kMaxDeviceInfo) return;
  auto parsed = jsonutil::ParseStrict(raw);
  if (!parsed || !parsed->is_object()) return;
  const nlohmann::json& j = *parsed;
  DeviceInfo info;
  for (auto [key, out] : {std::pair{"kind", &info.Kind}, std::pair{"os", &info.OS}}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_string()) return;
    *out = it->get<std::string>();
  }
  deviceInfoAccepted = true;
  std::function<void(const std::string&, const std::string&, const DeviceInfo&)> cb;
  {
    base::MutexLock l(b->mu_);
    cb = b->onPeerDeviceInfo_;
  }
  if (cb) cb(connID, token, info);
}

void Session::IntroduceLoop() {
  runtime::Clock& clock = b->clock();
  TimePoint next = clock.Now() + kIntroduceEvery;
  // Makes the first Wait return at once, so the first introductions go out when the loop starts
  // and not a day later.
  introWake.Post();
  for (;;) {
    const auto why = introWake.Wait({&r->ctx, &done}, clock, next).by;
    if (why == runtime::Wake::Ended::kDone) return;
    // Moved on only when the timer fired; otherwise the expired time would end the next Wait at
    // once. A wake at hour 10 sends an extra round and leaves the one at hour 24 in place.
    if (why == runtime::Wake::Ended::kTimer) next = clock.Now() + kIntroduceEvery;
    if (auto st = SendIntroductions(); !st) {
      CloseWith("io_failure");
      return;
    }
  }
}

// Keeps the write turn for the whole series, so no other writer's frame comes between its
// messages. The peer list is copied under mu_, and the writes happen without that lock.
Status Session::SendIntroductions() {
  if (!AcquireWrite(r->ctx)) return Ok();
  struct Release {
    Session& s;
    ~Release() { s.ReleaseWrite(); }
  } release{*this};
  std::vector<rpc::StatePeer> peers;
  std::string self;
  {
    base::MutexLock l(b->mu_);
    auto it = b->sessions_.find(peerID);
    if (!b->st_.introduce || it == b->sessions_.end() || it->second.get() != this || Closed()) return Ok();
    peers = b->st_.peers.value_or(std::vector<rpc::StatePeer>{});
    self = b->self_;
  }
  bool admitted = false;
  // The peer must still be listed with the trust revision this session holds; if it was removed or
  // its revision changed, it learns nothing about other peers.
  for (const auto& p : peers) admitted = admitted || (p.id == peerID && p.trust_revision.v == trustRev);
  if (!admitted) return Ok();
  wire::OJson batch = wire::OJson::array();
  auto flush = [&]() -> Status {
    // Makes the final flush harmless when the last message was exactly full: 128 candidates give
    // two messages of 64 and no empty third.
    if (batch.empty()) return Ok();
    wire::OJson msg;
    msg["t"] = kTypeIntroduce;
    msg["candidates"] = std::move(batch);
    // The move leaves batch without its contents, so it is made an array again for the candidates
    // that follow.
    batch = wire::OJson::array();
    body.SetWriteDeadline(b->clock().Now() + kWriteLimit);
    auto st = w.WriteJSON(msg);
    body.SetWriteDeadline(std::nullopt);
    if (!st) return Fail(rpc::RpcError("unavailable"));
    MarkTx();
    return Ok();
  };
  for (const auto& p : peers) {
    if (p.id == peerID || p.id == self || p.address.empty()) continue;
    wire::OJson c;
    c["id"] = p.id;
    c["name"] = p.name;
    c["address"] = p.address;
    batch.push_back(std::move(c));
    if (batch.size() == kMaxCandidatesPerMessage) {
      if (auto st = flush(); !st) return st;
    }
  }
  return flush();
}

// An error returned here ends the receive loop, so it is kept for malformed messages. Connection
// id and token come from the session, never from the peer's JSON.
Status Session::HandleIntroduce(const std::string& raw) {
  auto bad = [] { return Fail(rpc::RpcError("invalid_argument")); };
  auto parsed = jsonutil::ParseStrict(raw);
  if (!parsed || !parsed->is_object()) return bad();
  const nlohmann::json& j = *parsed;
  rpc::Introduce req;
  req.connection_id = connID;
  req.session_token = token;
  auto it = j.find("candidates");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) return bad();
    std::vector<rpc::Candidate> cands;
    for (const auto& c : *it) {
      if (!c.is_object()) return bad();
      rpc::Candidate cand;
      for (auto [key, out] : {std::pair{"id", &cand.id}, std::pair{"name", &cand.name},
                              std::pair{"address", &cand.address}}) {
        auto f = c.find(key);
        if (f == c.end()) continue;
        if (!f->is_string()) return bad();
        *out = f->get<std::string>();
      }
      cands.push_back(std::move(cand));
    }
    req.candidates = std::move(cands);
  }
  // Checked before asking whether introductions are wanted, so an invalid message ends the session
  // even when valid ones would be dropped.
  if (auto st = req.Validate(); !st) return bad();
  bool wanted = false;
  {
    base::MutexLock l(b->mu_);
    wanted = b->st_.introduce;
  }
  if (!wanted) return Ok();
  auto auth = b->authority();
  if (!auth) return Ok();
  // Candidates only go to the engine, which may offer them for pairing;
  // nothing here dials or pairs an introduced device.
  auto [ctx, cancel] = Context::WithTimeout(r->ctx, kWriteLimit, &b->clock());
  (void)auth->Introduce(ctx, req);
  // The engine's answer is ignored, so a refusal does not end the session. The call runs on the
  // receive loop, and the timeout keeps a slow engine from holding up later messages for long.
  cancel();
  return Ok();
}

// ---- collection ----

std::pair<std::vector<syncdiag::Record>, bool> Backend::Collect(uint64_t ep) {
  // Epoch 0 switches collection off: observations and recoveries are cleared, so nothing is
  // carried into a later epoch.
  if (ep == 0) {
    base::MutexLock l(mu_);
    for (auto& [_, s] : sessions_) s->observation = SessionObservation{};
    recoveries_.clear();
    return {{}, false};
  }
  const TimePoint now = clock().Now();
  // Shared pointers keep the sessions alive while their paths are looked up without mu_.
  std::vector<std::shared_ptr<Session>> live;
  {
    base::MutexLock l(mu_);
    for (auto& [_, s] : sessions_) {
      if (!s->Closed()) live.push_back(s);
    }
  }
  // One snapshot serves all sessions. If taking it throws, snap stays empty and each session is
  // asked through Path instead.
  std::function<std::string(const Conn&, bool)> snap;
  if (!live.empty() && paths_ != nullptr) {
    try {
      snap = paths_->PathSnapshot();
    } catch (...) {
    }
  }
  std::vector<syncdiag::Record> out;
  auto rec = [&](std::string kind) {
    syncdiag::Record r;
    r.Epoch = ep;
    r.Kind = std::move(kind);
    return r;
  };
  for (auto& s : live) {
    std::string path = "unknown";
    try {
      if (snap) {
        path = snap(*s->conn, s->outgoing);
      } else if (paths_ != nullptr) {
        path = paths_->Path(*s->conn, s->outgoing);
      }
    } catch (...) {
      path = "unknown";
    }
    if (!syncdiag::IsPath(path)) path = "unknown";
    base::MutexLock l(mu_);
    // The lookup ran without the lock, so a session that has since closed or been replaced gets no
    // records.
    auto it = sessions_.find(s->peerID);
    if (it == sessions_.end() || it->second != s || s->Closed()) continue;
    SessionObservation& o = s->observation;
    if (o.epoch != ep) {
      o = SessionObservation{};
      o.epoch = ep;
      o.started = o.observed = now;
    }
    auto x = rec("exposure");
    // Time since this session's previous sample in the same epoch. Samples at 10 s and 40 s give
    // exposures of 0 and 30 s.
    x.Duration = now - o.observed;
    out.push_back(x);
    o.observed = now;
    auto p = rec("path");
    p.Direction = s->outgoing ? "outgoing" : "incoming";
    p.Path = path;
    out.push_back(p);
    if (path == "unknown") {
      // An unknown sample breaks the chain: derp, unknown, direct yields neither a transition nor
      // an upgrade.
      o.derpSince = TimePoint{};
    } else {
      if (syncdiag::IsKnownPath(o.path) && o.path != path) {
        auto t = rec("transition");
        t.From = o.path;
        t.To = path;
        out.push_back(t);
      }
      if (!o.firstKnown) {
        o.firstKnown = true;
        // A session first seen on the direct path has nothing to upgrade, so a later spell on derp
        // is not timed.
        o.upgradeDone = path == "direct";
      }
      // Set at the first derp sample and then kept: derp at 10 s and 40 s, then direct at 70 s,
      // reports an upgrade of 60 s. upgradeDone allows one per session and epoch.
      if (path == "derp" && !o.upgradeDone && o.derpSince == TimePoint{}) o.derpSince = now;
      if (path == "direct" && o.derpSince != TimePoint{}) {
        auto u = rec("upgrade");
        u.Duration = now - o.derpSince;
        out.push_back(u);
        o.derpSince = TimePoint{};
        o.upgradeDone = true;
      }
    }
    o.path = path;
    o.sampled = now;
  }
  base::MutexLock l(mu_);
  for (auto it = recoveries_.begin(); it != recoveries_.end();) {
    // Recoveries of this epoch are reported as pending and stay; those from another epoch are
    // reported once as interrupted and removed.
    if (it->second.epoch == ep) {
      auto p = rec("pending");
      p.Duration = now - it->second.started;
      out.push_back(p);
      ++it;
    } else {
      auto r = rec("recovery");
      r.Result = "interrupted";
      out.push_back(r);
      it = recoveries_.erase(it);
    }
  }
  return {out, !sessions_.empty() || !recoveries_.empty()};
}

}  // namespace kivo::session
