// The offer of a direct-first send: the sealed transfer offered to the
// peer's live session as a relay hand-off, under a 3 s deadline, and the
// answer read into what the attempt does next - run the chunk window with
// what the peer already has, end as "discarded" over "p2p", or stop with
// an outcome text and an error.
//
// Thread-safety: a call runs on the attempt's task; the port is the
// plug-in's.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/relaysend/handoff_port.h"
#include "internal/relaycrypto/frames.h"
#include "engine/road/content.h"

namespace kivo::engine::relaysend {

inline constexpr runtime::Duration kOfferTimeout = std::chrono::seconds(3);
// The refusal of the offer; the peer's reason is the code of its cause.
inline constexpr base::ErrorKind kOfferRefused{"peer refused the transfer assembly", "unavailable"};
Error OfferRefusal(std::string reason);
// The reason of an OfferRefusal; nothing for any other error.
std::optional<std::string> OfferRefusalReason(const Error& e);

// All four hand-off answers of the peer are yes, and a file over 2 GiB
// goes only to a peer that takes such files.
bool PeerReady(HandoffPort& port, const std::string& peer, const std::vector<road::PartRec>& parts);

struct OfferArgs {
  std::string peer;
  plugin::RelayHandoffOffer offer;
  int64_t total_chunks = 0;
  bool first_attempt = false;
  // The end of the session the waiters were registered on.
  std::shared_ptr<AckQueue<plugin::RelayChunkAck>> session;
  std::function<void()> mark_slow;  // on a timeout of the first attempt
  runtime::Clock* clock = nullptr;  // null: the system clock
};

struct OfferAnswer {
  std::optional<relaycrypto::Bitmap> have;  // accepted: run the window with it
  std::string status;                       // "discarded" or "failed" when the answer decides
  std::string outcome = "none";             // the attempt's outcome text
  std::optional<Error> err;
  runtime::Duration took{};
};

OfferAnswer OfferHandoff(const runtime::Context& ctx, HandoffPort& port, const OfferArgs& a);

}  // namespace kivo::engine::relaysend
