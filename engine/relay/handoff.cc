// The receiving side of a relay hand-off over a peer session: a sender
// that also uploads a transfer to the relay offers it over the session and
// then hands chunks over directly. Both roads feed the one receive
// assembly of the transfer, so each chunk is taken from whichever brings
// it first and never fetched twice.
#include "engine/errors.h"
#include "engine/relay/coordinator.h"
#include "internal/relaycrypto/frames.h"
#include "internal/store/store.h"

namespace kivo::engine::relay {
namespace {

plugin::RelayHandoffAck Refuse(const std::string& transfer, std::string reason) {
  return plugin::RelayHandoffAck{transfer, false, std::move(reason), "", ""};
}

}  // namespace

std::shared_ptr<Mailbox> Coordinator::mailboxForEnvelope(const relaycrypto::Envelope& env) {
  std::vector<std::shared_ptr<Mailbox>> all;
  {
    base::MutexLock l(mu_);
    for (const auto& [origin, mb] : mailboxes_) all.push_back(mb);
  }
  if (all.size() <= 1) return all.empty() ? nullptr : all.front();
  // Several origins (a fleet): the one whose origin the envelope was
  // sealed for, from a trusted sender.
  auto dev = host_->DB().devices().Device(env.sender_id);
  if (!dev || dev->Trust != "trusted") return nullptr;
  for (const auto& mb : all) {
    if (relaycrypto::VerifyEnvelope(mb->origin, host_->Identity().DeviceID(), dev->PublicKey, env,
                                    host_->Clock().Now())) {
      return mb;
    }
  }
  return nullptr;
}

plugin::RelayHandoffAck Coordinator::OnHandoffOffer(const std::string& peer, const plugin::RelayHandoffOffer& offer) {
  auto env = relaycrypto::ParseEnvelope(offer.envelope_json);
  if (!env || env->transfer_id != offer.transfer_id || env->sender_id != peer) {
    return Refuse(offer.transfer_id, std::string(kInvalidArgument));
  }
  auto mb = mailboxForEnvelope(*env);
  if (!mb) return Refuse(offer.transfer_id, std::string(kUnavailable));
  const int64_t total = env->total_chunks;
  auto uploaded = relaycrypto::DecodeBitmap(offer.relay_uploaded_bitmap, total);
  const relaycrypto::Bitmap sent = uploaded ? *uploaded : relaycrypto::NewBitmap(total);
  auto adm = AdmitOrGet(mb->ctx, mb->client, mb->id, mb->origin, /*handoff=*/true, *env, sent, {}, "live");
  if (adm.complete) {
    // Received before: the sender learns it now and sends nothing.
    const std::string backend = host_->AuthorizedPeerBackend(peer);
    if (!backend.empty()) sendClipAck(backend, peer, offer.transfer_id, "received");
    relaycrypto::Bitmap all = relaycrypto::NewBitmap(total);
    for (int64_t i = 0; i < total; ++i) relaycrypto::SetBit(all, i);
    return plugin::RelayHandoffAck{offer.transfer_id, true, "", relaycrypto::EncodeBitmap(all),
                                   relaycrypto::EncodeBitmap(relaycrypto::NewBitmap(total))};
  }
  if (!adm.assembly) return Refuse(offer.transfer_id, adm.reason.empty() ? "policy" : adm.reason);
  auto& a = *adm.assembly;
  relaycrypto::Bitmap have, want = relaycrypto::NewBitmap(total);
  {
    base::MutexLock l(a.mu);
    if (a.discarded()) return Refuse(offer.transfer_id, "discarded");
    a.p2p_used = true;
    have = a.have;
    // What neither this device holds nor the relay will bring.
    for (int64_t i = 0; i < total; ++i) {
      if (!relaycrypto::HasBit(have, i) && !relaycrypto::HasBit(sent, i)) relaycrypto::SetBit(want, i);
    }
  }
  a.Poke();
  return plugin::RelayHandoffAck{offer.transfer_id, true, "", relaycrypto::EncodeBitmap(have),
                                 relaycrypto::EncodeBitmap(want)};
}

plugin::RelayChunkAck Coordinator::OnHandoffChunk(const std::string& peer, const std::string& transfer,
                                                  int64_t index, std::span<const uint8_t> chunk,
                                                  runtime::Duration took) {
  plugin::RelayChunkAck ack{transfer, static_cast<int>(index), "", "", 0};
  std::shared_ptr<Assembly> a;
  {
    base::MutexLock l(mu_);
    if (auto it = assemblies_.find(peer + ":" + transfer); it != assemblies_.end()) a = it->second;
  }
  if (!a) {
    switch (OutcomeOf(peer, transfer)) {
      case AssemblyResult::kReceived:
      case AssemblyResult::kCommitted:
        ack.status = "completed";
        break;
      case AssemblyResult::kDiscarded:
        ack.status = "discarded";
        break;
      default:
        ack.status = "rejected";
    }
    return ack;
  }
  if (a->discarded()) {
    ack.status = "discarded";
    return ack;
  }
  const int64_t ns = took.count() < 0 ? -1 : took.count();
  auto w = a->WriteChunk(index, chunk, /*over_peer=*/true, ns);
  if (!w) {
    // Never the error's text: the sender only needs to know where it stands.
    ack.status = a->discarded() ? "discarded" : "rejected";
    return ack;
  }
  ack.have_bitmap = relaycrypto::EncodeBitmap(w->have);
  ack.status = w->recorded ? "recorded" : w->complete ? "completed" : "duplicate";
  return ack;
}

void Coordinator::handoffEnded(Assembly& a, AssemblyResult result) {
  {
    base::MutexLock l(a.mu);
    if (!a.p2p_used) return;
  }
  // The sender of a hand-off waits for this over the session: without it,
  // it learns the end only from the relay.
  std::string status = "failed";
  if (result == AssemblyResult::kCommitted || result == AssemblyResult::kReceived) status = "received";
  if (result == AssemblyResult::kDiscarded || result == AssemblyResult::kMalformed) status = "discarded";
  sendClipAck(a.backend_id, a.sender_id, a.transfer_id, status);
}

void Coordinator::sendClipAck(std::string_view, const std::string& peer, const std::string& transfer,
                              const std::string& status) {
  // The engine has one peer session transport; its plug-in carries every
  // hand-off, so the backend id need not pick among several.
  for (auto& p : host_->PeerPlugins()) {
    if (auto* b = dynamic_cast<plugin::PeerRelayHandoffBridge*>(p.get())) {
      (void)b->SendRelayClipAck(peer, transfer, status);
      return;
    }
  }
}

}  // namespace kivo::engine::relay
