// Relay profiles over the session: each device tells its peers where its
// relay mailbox is, once when a session starts and again whenever the
// engine asks. The engine decides what a profile holds and whether to keep
// one; the session only checks the message's shape and limits.
#include <optional>
#include <string>

#include "internal/encoding/encoding.h"
#include "internal/session/engine.h"
#include "internal/session/session.h"

namespace kivo::session {
namespace {

constexpr Duration kRelayProfileWriteLimit = std::chrono::seconds(5);
constexpr size_t kMaxRelayOrigin = 512;
constexpr size_t kMailboxIDBytes = 32;
constexpr size_t kMinDeliveryToken = 16, kMaxDeliveryToken = 256;

}  // namespace

std::optional<plugin::RelayProfile> RelayProfileOf(const wire::RelayProfile& m, bool original_images,
                                                   bool original_images_v2) {
  if (m.v != 1) return std::nullopt;
  if (m.relay_origin.empty() || m.relay_origin.size() > kMaxRelayOrigin) return std::nullopt;
  if (m.mailbox_id.size() != kMailboxIDBytes) return std::nullopt;
  if (m.delivery_token.size() < kMinDeliveryToken || m.delivery_token.size() > kMaxDeliveryToken) return std::nullopt;
  if (m.max_bytes < 0) return std::nullopt;
  plugin::RelayProfile p;
  p.relay_origin = m.relay_origin;
  p.mailbox_id = m.mailbox_id;
  p.delivery_token = m.delivery_token;
  p.max_bytes = m.max_bytes;
  p.epoch = m.epoch;
  p.original_images = original_images;
  p.original_images_v2 = original_images_v2;
  if (!m.signature.empty()) p.signature = encoding::Base64UrlEncode(m.signature);
  return p;
}

std::optional<wire::RelayProfile> RelayProfileMessage(const plugin::RelayProfile& p) {
  if (p.relay_origin.empty() || p.mailbox_id.empty() || p.delivery_token.empty()) return std::nullopt;
  wire::RelayProfile m;
  m.v = 1;
  m.relay_origin = p.relay_origin;
  m.mailbox_id = p.mailbox_id;
  m.delivery_token = p.delivery_token;
  m.max_bytes = p.max_bytes;
  m.epoch = p.epoch;
  // The engine hands signatures over as URL-safe base64 text; the message
  // carries the bytes. A signature that is not such text is left out, and
  // a peer that needs one then refuses the profile.
  if (!p.signature.empty()) {
    if (auto sig = encoding::Base64UrlDecode(p.signature)) m.signature = std::move(*sig);
  }
  return m;
}

void Backend::SetRelayCallbacks(RelayProvide provide, RelayAccept accept) {
  base::MutexLock l(mu_);
  relayProvide_ = std::move(provide);
  onRelayPeer_ = std::move(accept);
}

void Backend::SetRelayFleetCallbacks(RelayFleetProvide provide, RelayFleetAccept accept) {
  base::MutexLock l(mu_);
  relayFleetProvide_ = std::move(provide);
  onRelayFleetPeer_ = std::move(accept);
}

void Backend::PushRelayProfiles() {
  std::vector<std::shared_ptr<Session>> live;
  {
    base::MutexLock l(mu_);
    for (const auto& [peer, s] : sessions_) {
      if (s && s->relayProfileCap && !s->Closed()) live.push_back(s);
    }
  }
  for (const auto& s : live) s->WakeRelayProfile();
}

std::pair<bool, bool> Backend::RelayProfileCaps(const std::string& peer) {
  auto s = liveSession(peer);
  if (!s || s->Closed()) return {false, false};
  return {s->relayProfileCap, s->relayMultiOrigin};
}

Status Session::SendRelayProfile() {
  if (!relayProfileCap) return Ok();
  Backend::RelayProvide provide;
  Backend::RelayFleetProvide fleet;
  {
    base::MutexLock l(b->mu_);
    provide = b->relayProvide_;
    fleet = b->relayFleetProvide_;
  }
  std::pair<plugin::RelayProfile, bool> got;
  if (fleet) {
    got = fleet(peerID, relayMultiOrigin);
  } else if (provide) {
    got = provide(peerID);
  } else {
    return Ok();
  }
  if (!got.second) return Ok();
  auto msg = RelayProfileMessage(got.first);
  if (!msg) return Ok();
  runtime::Clock& clock = b->clock();
  auto [ctx, cancel] = Context::WithTimeout(r->ctx, kRelayProfileWriteLimit, &clock);
  struct C {
    runtime::CancelFunc f;
    ~C() { f(); }
  } c{cancel};
  if (!AcquireWrite(ctx)) return Ok();
  body.SetWriteDeadline(clock.Now() + kRelayProfileWriteLimit);
  auto st = w.WriteJSON(msg->ToJson());
  body.SetWriteDeadline(std::nullopt);
  ReleaseWrite();
  if (!st) return st;
  MarkTx();
  return Ok();
}

void Session::HandleRelayProfile(const std::string& raw) {
  if (!relayProfileCap) return;
  auto m = wire::RelayProfile::Parse(raw);
  if (!m) return;
  auto p = RelayProfileOf(*m, originalImagesCap, originalImagesV2Cap);
  if (!p) return;
  Backend::RelayAccept accept;
  Backend::RelayFleetAccept fleet;
  {
    base::MutexLock l(b->mu_);
    accept = b->onRelayPeer_;
    fleet = b->onRelayFleetPeer_;
  }
  if (fleet) {
    fleet(peerID, *p, relayMultiOrigin);
  } else if (accept) {
    accept(peerID, *p);
  }
}

}  // namespace kivo::session
