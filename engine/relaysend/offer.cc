/*
 * Puts one hand-off offer to the peer's session and folds what comes back, be it an error, an
 * ended session, an acceptance or a refusal, into one OfferAnswer. PeerReady is the check to make
 * before it. Callers look at have first, then status, then err. A refusal's reason travels as the
 * code of the error's cause, written and read by a matching pair of functions.
 */
#include "engine/relaysend/offer.h"

#include <algorithm>

#include "engine/errors.h"
#include "engine/relaysend/send.h"

namespace kivo::engine::relaysend {

Error OfferRefusal(std::string reason) {
  return Error::Of(kOfferRefused).WithCause(Error::Coded(std::move(reason), "peer refused the offer"));
}

std::optional<std::string> OfferRefusalReason(const Error& e) {
  // The kind is compared by address, so an error with the same text but another kind gives no
  // reason.
  if (e.kind() != &kOfferRefused || e.Cause() == nullptr) return std::nullopt;
  return e.Cause()->code();
}

bool PeerReady(HandoffPort& port, const std::string& peer, const std::vector<road::PartRec>& parts) {
  const auto caps = port.PeerHandoffCaps(peer);
  if (!caps.live || !caps.relay_handoff || !caps.clip_acks || !caps.chunk_acks) return false;
  const bool large = std::any_of(parts.begin(), parts.end(), [](const road::PartRec& p) {
    return p.desc.kind == road::kKindFile && p.desc.size > kLargeFileBytes;
  });
  return !large || port.SupportsLargeFiles(peer);
}

OfferAnswer OfferHandoff(const runtime::Context& ctx, HandoffPort& port, const OfferArgs& a) {
  runtime::Clock& clock = a.clock != nullptr ? *a.clock : runtime::SystemClock();
  OfferAnswer out;
  const runtime::TimePoint t0 = clock.Now();
  auto [octx, ocancel] = runtime::Context::WithTimeout(ctx, kOfferTimeout, a.clock);
  auto ack = port.SendRelayHandoffOffer(octx, a.peer, a.offer);
  ocancel();
  out.took = clock.Now() - t0;
  if (!ack) {
    const Error& e = ack.error();
    out.outcome = "offer_failed";
    const bool timeout = e.Is(runtime::kDeadlineExceeded) || e.code() == kTimeout;
    // If the caller's own context has ended, the deadline says nothing about the peer, so it is
    // not marked slow.
    if (!ctx.Done() && timeout) {
      out.outcome = "offer_timeout";
      if (a.first_attempt && a.mark_slow) a.mark_slow();
    }
    out.err = e;
    return out;
  }
  // Checked before the answer is read: the chunk waiter belongs to the ended session, so even an
  // acceptance is of no use.
  if (a.session && a.session->SessionEnded()) {
    out.outcome = "disconnected";
    out.err = NewErr(kUnavailable, "peer session changed during handoff");
    return out;
  }
  if (ack->accept) {
    auto have = relaycrypto::DecodeBitmap(ack->have_bitmap, a.total_chunks);
    if (!have) {
      out.outcome = "offer_failed";
      out.status = "failed";
      out.err = NewErr(kUnavailable, "invalid peer handoff bitmap");
      return out;
    }
    out.have = std::move(*have);
    return out;
  }
  const std::string& r = ack->reason;
  // These reasons are final and carry no error; other reasons come back as an error the caller may
  // act on.
  if (r == "policy" || r == "discarded" || r == "limit_exceeded" || r == "permission_denied") {
    out.status = "discarded";
    return out;
  }
  out.outcome = "offer_refused";
  out.err = OfferRefusal(r);
  return out;
}

}  // namespace kivo::engine::relaysend
