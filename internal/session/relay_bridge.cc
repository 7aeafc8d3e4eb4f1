// Relay profiles over the session: each device tells its peers where its
// relay mailbox is, once when a session starts and again whenever the
// engine asks. The engine decides what a profile holds and whether to keep
// one; the session only checks the message's shape and limits.
#include <mutex>
#include <optional>
#include <thread>
#include <string>

#include "internal/encoding/encoding.h"
#include "internal/base/thread_name.h"
#include "internal/session/engine.h"
#include "internal/session/session.h"
#include "plugin/rpc/errors.h"

namespace kivo::session {
namespace {

// SendRelayProfile applies this twice: once to the wait for the write turn, then afresh to the
// write itself. With a turn that comes after 4 s, the write may still take 5 s more.
constexpr Duration kRelayProfileWriteLimit = std::chrono::seconds(5);
// The write turn, the write and the wait for the answer of one offer.
constexpr Duration kHandoffOfferLimit = std::chrono::seconds(5);
constexpr size_t kChunkAckWaiterRoom = 64;
constexpr size_t kChunkAckQueueRoom = 64;
// At most one progress acknowledgement per chunk this often: enough for
// the sender to tell a slow chunk from a stalled one.
constexpr Duration kChunkProgressEvery = std::chrono::milliseconds(200);
// Bytes, not characters, with the limit itself allowed: 512 is taken and 513 refused.
constexpr size_t kMaxRelayOrigin = 512;
constexpr size_t kMailboxIDBytes = 32;
// Both ends are inclusive: 16 and 256 bytes are taken, 15 and 257 refused.
constexpr size_t kMinDeliveryToken = 16, kMaxDeliveryToken = 256;
constexpr size_t kTransferIDBytes = 32;

// An empty string passes, so callers check the length first; upper-case digits such as 'A' do not
// pass.
bool LowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Engine bitmap text to the wire's bytes and back.
wire::ByteString BitmapBytes(const std::string& text) {
  // No bitmap and undecodable text both give empty bytes, so a bad bitmap from the engine does not
  // stop the message that carries it.
  if (text.empty()) return {};
  auto b = encoding::Base64UrlDecode(text);
  if (!b) return {};
  return wire::ByteString(b->begin(), b->end());
}
std::string BitmapText(const wire::ByteString& bytes) {
  if (bytes.empty()) return {};
  return encoding::Base64UrlEncode(bytes);
}

// A call bound to the session its waiters were registered on must not
// reach a session that has replaced it.
bool BoundElsewhere(const Context& ctx, const Session& s) {
  // A context without the key is bound to no session and may use whichever one is live. The key's
  // value is compared with connID, the same id the waiters return in their session field.
  auto bound = plugin::kRelaySessionKey.Get(ctx);
  return bound && *bound != s.connID;
}

// Null, a failed parse, {}, [] and "" count as empty. Other scalars, such as 0 or false, do not,
// and are left for the engine to judge.
bool EmptyEnvelope(const wire::OJson& e) {
  return e.is_null() || e.is_discarded() || (e.is_object() && e.empty()) || (e.is_array() && e.empty()) ||
         (e.is_string() && e.get_ref<const std::string&>().empty());
}

}  // namespace

// The two image flags are not part of the message: HandleRelayProfile passes in what its session
// negotiated. A nullopt makes it drop the profile without an answer, and the session goes on.
std::optional<plugin::RelayProfile> RelayProfileOf(const wire::RelayProfile& m, bool original_images,
                                                   bool original_images_v2) {
  if (m.v != 1) return std::nullopt;
  if (m.relay_origin.empty() || m.relay_origin.size() > kMaxRelayOrigin) return std::nullopt;
  if (m.mailbox_id.size() != kMailboxIDBytes) return std::nullopt;
  if (m.delivery_token.size() < kMinDeliveryToken || m.delivery_token.size() > kMaxDeliveryToken) return std::nullopt;
  // Zero is taken and means no size limit; only negative values are refused.
  if (m.max_bytes < 0) return std::nullopt;
  plugin::RelayProfile p;
  p.relay_origin = m.relay_origin;
  p.mailbox_id = m.mailbox_id;
  p.delivery_token = m.delivery_token;
  p.max_bytes = m.max_bytes;
  p.epoch = m.epoch;
  p.original_images = original_images;
  p.original_images_v2 = original_images_v2;
  // The engine's form is URL-safe base64 without padding: the bytes 00 01 02 ff become "AAEC_w". A
  // profile without a signature keeps the field empty and is still taken.
  if (!m.signature.empty()) p.signature = encoding::Base64UrlEncode(m.signature);
  return p;
}

// Returns nothing when the origin, mailbox id or token is missing, which SendRelayProfile treats
// as having nothing to send. Lengths are not checked here; the receiving side does that in
// RelayProfileOf.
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

std::optional<plugin::RelayHandoffOffer> HandoffOfferOf(const wire::RelayHandoffOffer& m) {
  if (m.v != 1 || m.transfer_id.size() != kTransferIDBytes || EmptyEnvelope(m.envelope)) return std::nullopt;
  plugin::RelayHandoffOffer o;
  o.transfer_id = m.transfer_id;
  // OJson keeps keys in the order they came, so {"b":1,"a":2} reaches the engine with b still
  // first.
  o.envelope_json = m.envelope.dump();
  o.relay_uploaded_bitmap = BitmapText(m.relay_uploaded_bitmap);
  return o;
}

std::optional<wire::RelayHandoffOffer> HandoffOfferMessage(const plugin::RelayHandoffOffer& o) {
  wire::RelayHandoffOffer m;
  m.v = 1;
  m.transfer_id = o.transfer_id;
  // Key order inside the envelope is kept: it is passed on as sealed.
  m.envelope = wire::OJson::parse(o.envelope_json, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed text such as "{" gives a discarded value instead of a throw.
  // SendRelayHandoffOffer turns the nullopt into "invalid_argument" before it registers a waiter
  // or writes anything.
  if (m.envelope.is_discarded() || EmptyEnvelope(m.envelope)) return std::nullopt;
  m.relay_uploaded_bitmap = BitmapBytes(o.relay_uploaded_bitmap);
  return m;
}

std::optional<plugin::RelayHandoffAck> HandoffAckOf(const wire::RelayHandoffAck& m) {
  if (m.v != 1 || m.transfer_id.size() != kTransferIDBytes) return std::nullopt;
  plugin::RelayHandoffAck a;
  a.transfer_id = m.transfer_id;
  a.accept = m.accept;
  a.reason = m.reason;
  a.have_bitmap = BitmapText(m.have_bitmap);
  a.want_p2p_bitmap = BitmapText(m.want_p2p_bitmap);
  return a;
}

// The id comes from the offer being answered, and a.transfer_id is ignored: the peer finds its
// waiter by this id, so any other value would leave its offer unanswered.
wire::RelayHandoffAck HandoffAckMessage(const std::string& transfer_id, const plugin::RelayHandoffAck& a) {
  wire::RelayHandoffAck m;
  m.v = 1;
  m.transfer_id = transfer_id;
  m.accept = a.accept;
  m.reason = a.reason;
  m.have_bitmap = BitmapBytes(a.have_bitmap);
  m.want_p2p_bitmap = BitmapBytes(a.want_p2p_bitmap);
  return m;
}

// The index and size limits are in Valid(). A failure here is an error rather than a dropped
// message, because the chunk's bytes follow the header unread and the next frame could not be
// found.
Status CheckRelayChunkHeader(const wire::RelayChunkData& m) {
  if (m.v != 1 || m.transfer_id.size() != kTransferIDBytes || !m.Valid()) {
    return Fail(rpc::RpcError("invalid_argument"));
  }
  return Ok();
}

// Used for what a peer sends; a nullopt makes HandleRelayChunkAck drop the message. The byte count
// belongs to "progress" alone, and the other statuses must carry zero.
std::optional<plugin::RelayChunkAck> ChunkAckOf(const wire::RelayChunkAck& m, bool progress_cap) {
  if (m.v != 1 || m.transfer_id.size() != kTransferIDBytes) return std::nullopt;
  if (m.index < 0 || m.index > wire::kMaxRelayChunkIndex) return std::nullopt;
  if (m.status == "progress") {
    // Progress must have been negotiated, name a lower-case hex transfer and carry no bitmap,
    // since nothing has been recorded yet.
    if (!progress_cap || !LowerHex(m.transfer_id) || !m.have_bitmap.empty()) return std::nullopt;
    if (m.bytes_received < 1 || m.bytes_received > wire::kMaxRelayChunk) return std::nullopt;
  } else if (m.status == "recorded" || m.status == "rejected" || m.status == "completed" ||
             m.status == "discarded" || m.status == "duplicate") {
    if (m.bytes_received != 0) return std::nullopt;
  } else {
    return std::nullopt;
  }
  plugin::RelayChunkAck a;
  a.transfer_id = m.transfer_id;
  a.index = m.index;
  a.status = m.status;
  a.have_bitmap = BitmapText(m.have_bitmap);
  a.bytes_received = m.bytes_received;
  return a;
}

// The id and index are those of the chunk that was read, not the ones in the engine's answer. The
// engine's byte count is left out, as ChunkAckOf at the peer refuses a count on a final status.
wire::RelayChunkAck ChunkAckMessage(const std::string& transfer_id, int64_t index, const plugin::RelayChunkAck& a) {
  wire::RelayChunkAck m;
  m.v = 1;
  m.transfer_id = transfer_id;
  m.index = index;
  m.status = a.status;
  m.have_bitmap = BitmapBytes(a.have_bitmap);
  return m;
}

void Backend::SetRelayHandoffCallbacks(
    HandoffOffer offer,
    std::function<plugin::RelayChunkAck(const std::string&, const std::string&, int64_t, std::span<const uint8_t>)>
        chunk,
    HandoffPeerUp up, HandoffPeerDown down) {
  // An absent receiver must stay an empty function. Wrapping it would make it look set, and
  // HandleRelayChunkData would then call through to nothing instead of answering "rejected".
  HandoffChunk timed;
  if (chunk) {
    timed = [chunk = std::move(chunk)](const std::string& peer, const std::string& transfer, int64_t index,
                                       std::span<const uint8_t> bytes,
                                       Duration) { return chunk(peer, transfer, index, bytes); };
  }
  base::MutexLock l(mu_);
  onHandoffOffer_ = std::move(offer);
  onHandoffChunk_ = std::move(timed);
  onHandoffPeerUp_ = std::move(up);
  onHandoffPeerDown_ = std::move(down);
}

// Replaces just the chunk receiver. Call it after SetRelayHandoffCallbacks, which overwrites the
// same field, with nothing if it was given no chunk callback.
void Backend::SetTimedRelayHandoffChunkReceiver(HandoffChunk chunk) {
  base::MutexLock l(mu_);
  onHandoffChunk_ = std::move(chunk);
}

plugin::HandoffCaps Backend::PeerHandoffCaps(const std::string& peer) {
  auto s = liveSession(peer);
  if (!s || s->Closed()) return {};
  return {true, s->relayHandoffCap, s->clipAckCap, s->relayChunkAckCap};
}

// True means the acknowledgement was handed to the session's queue, not that it was written or
// read by the peer.
bool Backend::SendRelayClipAck(const std::string& peer, const std::string& transfer, const std::string& status) {
  if (transfer.empty()) return false;
  auto s = liveSession(peer);
  if (!s || !s->clipAckCap) return false;
  wire::ClipAck ack;
  ack.id = transfer;
  ack.status = status;
  s->EnqueueAck(ack);
  return true;
}

// Registers a mailbox under the transfer id, writes the offer, then waits until
// HandleRelayHandoffAck fills the mailbox. A refusal by the peer is a normal result with accept
// false; errors mean that no answer came.
Result<plugin::RelayHandoffAck> Backend::SendRelayHandoffOffer(const Context& ctx, const std::string& peer,
                                                               const plugin::RelayHandoffOffer& offer) {
  auto s = liveSession(peer);
  if (!s || s->Closed() || !s->relayHandoffCap || BoundElsewhere(ctx, *s)) return Fail(rpc::RpcError("unavailable"));
  auto msg = HandoffOfferMessage(offer);
  if (!msg) return Fail(rpc::RpcError("invalid_argument"));
  auto box = std::make_shared<Mailbox<plugin::RelayHandoffAck>>();
  {
    base::MutexLock l(s->handoffMu);
    // Registered before the write, so even an immediate answer finds its waiter. A second offer of
    // the same transfer replaces the first one's box.
    s->handoffWaiters[offer.transfer_id] = box;
  }
  bool accepted = false;
  std::function<void()> release_clip_waiter;
  // The peer may acknowledge the clip before it answers the offer, so this waiter too must exist
  // before the write.
  if (s->clipAckCap) release_clip_waiter = s->EnsureAckWaiter(offer.transfer_id);
  // Runs on each return below. It holds references, so it sees the final value of accepted, and it
  // is declared after the locals it refers to so that it is destroyed before them.
  struct Cleanup {
    Session& s;
    const std::string& id;
    const std::shared_ptr<Mailbox<plugin::RelayHandoffAck>>& box;
    const bool& accepted;
    std::function<void()>& release;
    ~Cleanup() {
      {
        base::MutexLock l(s.handoffMu);
        // Erases only its own box: a newer offer of the same transfer may have put another one
        // under this id.
        if (auto it = s.handoffWaiters.find(id); it != s.handoffWaiters.end() && it->second == box) {
          s.handoffWaiters.erase(it);
        }
      }
      // After an accepted offer the clip waiter stays, for RegisterRelayClipAckWaiter to take over
      // along with an acknowledgement that has already arrived.
      if (!accepted && release) release();
    }
  } cleanup{*s, offer.transfer_id, box, accepted, release_clip_waiter};

  // One fixed end for all three steps: if the write turn takes 2 s, the write and the answer share
  // the remaining 3 s.
  const TimePoint until = clock().Now() + kHandoffOfferLimit;
  auto [limit, cancel] = Context::WithDeadline(ctx, until, clock_);
  struct C {
    runtime::CancelFunc f;
    ~C() { f(); }
  } c{cancel};
  // The caller's own cancellation is looked at first, then a passed deadline; what is left is
  // reported as a lost session.
  auto ended = [&](const Context& x) -> Error {
    if (auto e = ctx.Err(); e && e->Is(runtime::kCanceled)) return rpc::RpcError("cancelled");
    if (auto e = x.Err(); e && e->Is(runtime::kDeadlineExceeded)) return rpc::RpcError("timeout");
    return rpc::RpcError("unavailable");
  };
  // Nothing has been written yet, so the session stays open.
  if (!s->AcquireWrite(limit)) {
    return Fail(ctx.Done() ? rpc::RpcError("cancelled") : rpc::RpcError("unavailable"));
  }
  s->body.SetWriteDeadline(until);
  auto st = s->w.WriteJSON(msg->ToJson());
  // Cleared before the turn is given back, or the next writer would inherit this offer's deadline.
  s->body.SetWriteDeadline(std::nullopt);
  s->ReleaseWrite();
  if (!st) {
    // A failed write may have left part of a frame on the stream, so the session cannot be used
    // further.
    s->CloseWith(Reason(st.error()));
    return Fail(rpc::RpcError("unavailable"));
  }
  s->MarkTx();
  auto got = box->Wait({&limit, &s->done}, clock(), until);
  if (got) {
    accepted = got->accept;
    return *got;
  }
  // The closed session is named as the cause only while time remains; otherwise ended() decides
  // between cancellation and timeout.
  if (s->Closed() && !limit.Done() && clock().Now() < until) return Fail(rpc::RpcError("unavailable"));
  return Fail(ended(limit));
}

void Session::HandleRelayHandoffAck(const std::string& raw) {
  if (!relayHandoffCap) return;
  auto m = wire::RelayHandoffAck::Parse(raw);
  if (!m) return;
  auto a = HandoffAckOf(*m);
  if (!a) return;
  std::shared_ptr<Mailbox<plugin::RelayHandoffAck>> box;
  {
    base::MutexLock l(handoffMu);
    auto it = handoffWaiters.find(a->transfer_id);
    if (it == handoffWaiters.end()) return;  // late or unknown
    box = std::move(it->second);
    // Taken out under the lock, so a second answer to the same offer finds no waiter and is
    // dropped.
    handoffWaiters.erase(it);
  }
  (void)box->Offer(std::move(*a));
}

Backend::ChunkAckWaiter Backend::RegisterRelayChunkAckWaiter(const std::string& peer, const std::string& transfer) {
  auto s = liveSession(peer);
  if (!s || s->Closed() || !s->relayChunkAckCap) return {};
  auto q = std::make_shared<runtime::BoundedQueue<plugin::RelayChunkAck>>(kChunkAckWaiterRoom);
  {
    base::MutexLock l(s->chunkAckMu);
    // A later registration for the same transfer replaces this one, and acknowledgements then go
    // to the newer queue.
    s->chunkAckWaiters[transfer] = q;
  }
  std::weak_ptr<Session> weak = s;
  ChunkAckWaiter w;
  w.acks = q;
  w.session_done = s->done;
  // The caller can put this id into its context under kRelaySessionKey; SendRelayChunk then
  // refuses to write to a session that replaced this one.
  w.session = s->connID;
  // Holds the session weakly, so an unused waiter does not keep it alive, and compares the queue
  // so that a late cancel leaves a newer registration in place.
  w.cancel = [weak, transfer, q] {
    auto s = weak.lock();
    if (!s) return;
    base::MutexLock l(s->chunkAckMu);
    if (auto it = s->chunkAckWaiters.find(transfer); it != s->chunkAckWaiters.end() && it->second == q) {
      s->chunkAckWaiters.erase(it);
    }
  };
  w.ok = true;
  return w;
}

void Session::HandleRelayChunkAck(const std::string& raw) {
  if (!relayChunkAckCap) return;
  auto m = wire::RelayChunkAck::Parse(raw);
  if (!m) return;
  auto a = ChunkAckOf(*m, chunkProgressCap);
  if (!a) return;
  std::shared_ptr<runtime::BoundedQueue<plugin::RelayChunkAck>> q;
  {
    base::MutexLock l(chunkAckMu);
    auto it = chunkAckWaiters.find(a->transfer_id);
    if (it == chunkAckWaiters.end()) return;
    // The queue is copied and stays registered, unlike an offer's mailbox, because one transfer
    // gets acknowledgements for many chunks.
    q = it->second;
  }
  // Progress only matters while the sender has nothing else to read.
  if (a->status == "progress" && q->size() > 0) return;
  (void)q->TryPush(std::move(*a));
}

void Session::EnqueueHandoffAck(const std::string& transfer_id, const plugin::RelayHandoffAck& a) {
  if (!relayHandoffCap || transfer_id.empty()) return;
  (void)EnqueueControl(HandoffAckMessage(transfer_id, a).ToJson());
}

void Session::HandleRelayHandoffOffer(const std::string& raw) {
  if (!relayHandoffCap) return;
  auto m = wire::RelayHandoffOffer::Parse(raw);
  if (!m) return;
  auto o = HandoffOfferOf(*m);
  if (!o) return;
  Backend::HandoffOffer handler;
  {
    base::MutexLock l(b->mu_);
    // Copied out so that the engine's code runs without mu_ held.
    handler = b->onHandoffOffer_;
  }
  // The hand-off is negotiated even if only a chunk receiver was set, so an offer can arrive with
  // no handler. The peer gets a refusal at once instead of waiting out its limit.
  if (!handler) {
    plugin::RelayHandoffAck no;
    no.reason = "unsupported";
    EnqueueHandoffAck(o->transfer_id, no);
    return;
  }
  // The engine checks the envelope on a task of its own, so the receive
  // loop reads on meanwhile; serve waits for these tasks before it ends.
  handoffWG.Add();
  b->threads_++;
  std::thread([this, handler = std::move(handler), o = std::move(*o)] {
    base::NameThread("relay-handoff");
    auto a = handler(peerID, o);
    EnqueueHandoffAck(o.transfer_id, a);
    // Counted down before Done: once Done lets serve end, the session, through which b is reached,
    // may be gone.
    b->threads_--;
    handoffWG.Done();
  }).detach();
}

void Backend::SetRelayCallbacks(RelayProvide provide, RelayAccept accept) {
  base::MutexLock l(mu_);
  relayProvide_ = std::move(provide);
  onRelayPeer_ = std::move(accept);
}

// When both kinds are set, the fleet callbacks win: SendRelayProfile and HandleRelayProfile look
// at the plain ones only if no fleet callback is there.
void Backend::SetRelayFleetCallbacks(RelayFleetProvide provide, RelayFleetAccept accept) {
  base::MutexLock l(mu_);
  relayFleetProvide_ = std::move(provide);
  onRelayFleetPeer_ = std::move(accept);
}

void Backend::PushRelayProfiles() {
  // Sessions are collected under the lock and woken after it, held by shared pointers so that none
  // goes away in between.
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

// Ok also covers having nothing to send: no capability, no provider, no profile or no write turn.
// An error means that a write failed and may have left a partial frame.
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
  // Without a turn in time nothing was written, so the stream is intact and this profile is simply
  // skipped.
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

Backend::ClipAckWaiter Backend::RegisterRelayClipAckWaiter(const std::string& peer, const std::string& transfer) {
  auto s = liveSession(peer);
  if (!s || s->Closed() || !s->clipAckCap || transfer.empty()) return {};
  auto [box, release] = s->RegisterAckWaiter(transfer);
  // Room for one is enough: the task below pushes at most one status and then ends.
  auto statuses = std::make_shared<runtime::BoundedQueue<std::string>>(1);
  auto [stop, raise] = Context::WithCancel(Context::Background());
  // The task holds only what it shares with the caller and the session,
  // so it may outlive either; it ends with the session at the latest.
  std::thread([s, box, statuses, stop = stop, &clock = clock()] {
    base::NameThread("relay-ack-wait");
    // Wakes on an acknowledgement, on cancel through stop, or on the end of the session; only the
    // first pushes a status.
    if (auto ack = box->Wait({&stop, &s->done}, clock)) (void)statuses->TryPush(ack->status);
  }).detach();
  ClipAckWaiter w;
  w.acks = statuses;
  w.session_done = s->done;
  w.session = s->connID;
  auto once = std::make_shared<std::once_flag>();
  // The release edits the session's waiter tables, and the caller may end
  // its wait after the session is gone (replaced by a newer one, or
  // closed): then there is nothing left to release.
  w.cancel = [once, raise = raise, release = release, weak = std::weak_ptr<Session>(s)] {
    // The caller may cancel more than once, also through copies of the function, which share the
    // flag.
    std::call_once(*once, [&] {
      raise();
      if (auto live = weak.lock()) release();
    });
  };
  w.ok = true;
  return w;
}

Status Backend::SendRelayChunk(const Context& ctx, const std::string& peer, const std::string& transfer,
                               int64_t index, std::span<const uint8_t> bytes) {
  auto s = liveSession(peer);
  if (!s || s->Closed() || !s->relayHandoffCap || BoundElsewhere(ctx, *s)) return Fail(rpc::RpcError("unavailable"));
  auto refused = [&] { return Fail(ctx.Done() ? rpc::RpcError("cancelled") : rpc::RpcError("unavailable")); };
  if (!s->AcquireWrite(ctx)) return refused();
  // The wait for the turn may have been long. Refusing here, before the header goes out, keeps the
  // stream in step, but the turn must be given back.
  if (ctx.Done() || s->Closed()) {
    s->ReleaseWrite();
    return refused();
  }
  s->bodyActive.store(true);
  s->body.SetBodyWrite(true);
  Status st = Ok();
  {
    // A caller that gives up mid-chunk leaves the stream inside a body:
    // only closing the session can end the write, and the peer then drops
    // the part it read.
    std::weak_ptr<Session> weak = s;
    auto hook = ctx.OnDone([weak] {
      if (auto live = weak.lock()) live->CloseWith("cancellation");
    });
    st = s->w.SendRelayChunk(transfer, index, bytes);
  }
  // The body mark and the deadline are undone while the turn is still held, so the next writer
  // starts from a clean state.
  s->body.SetBodyWrite(false);
  s->body.SetWriteDeadline(std::nullopt);
  s->bodyActive.store(false);
  s->ReleaseWrite();
  if (st) {
    s->MarkTx();
    return Ok();
  }
  if (st.error().Is(wire::kInvalidRelayChunk) && !s->Closed()) {
    // Refused before a byte was written: the stream is still in step.
    return Fail(rpc::RpcError("invalid_argument"));
  }
  if (ctx.Done()) {
    s->CloseWith("cancellation");
    return Fail(rpc::RpcError("cancelled"));
  }
  // Part of the chunk may be on the wire, and the peer would read the next frame as chunk bytes.
  s->CloseWith(Reason(st.error()));
  return Fail(rpc::RpcError("unavailable"));
}

void Session::EnqueueChunkAck(wire::OJson msg, bool progress) {
  if (!relayChunkAckCap || Closed()) return;
  {
    base::MutexLock l(outMu);
    // Progress is queued only when nothing else waits, so a slow writer never builds up stale
    // reports.
    if (progress && !chunkAckQueue.empty()) return;
    if (chunkAckQueue.size() >= kChunkAckQueueRoom) return;
    chunkAckQueue.push_back(std::move(msg));
  }
  writerWake.Post();
}

// Reads the bytes that follow the header, then gives them to the receiver on this same thread, so
// no further frame is read until the receiver returns. An error ends the session.
Status Session::HandleRelayChunkData(const std::string& raw) {
  auto m = wire::RelayChunkData::Parse(raw);
  if (!m) return Fail(m.error());
  if (auto st = CheckRelayChunkHeader(*m); !st) return st;
  SetReadingBody(true);
  struct Marks {
    Session& s;
    ~Marks() {
      s.SetReadingBody(false);
      s.body.SetReadDeadline(std::nullopt);
    }
  } marks{*this};
  runtime::Clock& clock = b->clock();
  // The header check has bounded the size to kMaxRelayChunk, so a peer cannot ask for a larger
  // buffer.
  std::vector<uint8_t> buf(static_cast<size_t>(m->size));
  const TimePoint start = clock.Now();
  // A transfer id that is not lower-case hex gets no progress, since ChunkAckOf at the other end
  // would refuse it.
  const bool progress = chunkProgressCap && relayChunkAckCap && LowerHex(m->transfer_id);
  TimePoint last_progress = start;
  size_t got = 0;
  while (got < buf.size()) {
    auto n = w.reader().Read(std::span<uint8_t>(buf).subspan(got));
    if (!n) {
      // An end of stream inside the body is not an orderly close: 9 bytes of an announced 10 are
      // an error.
      if (n.error().Is(wire::kEOF)) return Fail(wire::kUnexpectedEOF);
      return Fail(n.error());
    }
    got += *n;
    // The last piece sends no progress, as the final acknowledgement follows it.
    if (!progress || *n == 0 || got >= buf.size()) continue;
    const TimePoint now = clock.Now();
    if (now - last_progress < kChunkProgressEvery) continue;
    last_progress = now;
    wire::RelayChunkAck p;
    p.v = 1;
    p.transfer_id = m->transfer_id;
    p.index = m->index;
    p.status = "progress";
    p.bytes_received = static_cast<int64_t>(got);
    EnqueueChunkAck(p.ToJson(), /*progress=*/true);
  }
  const Duration took = clock.Now() - start;
  MarkRx();
  // Checked only after the body has been read: the bytes must leave the stream even if nobody
  // takes them.
  if (!relayHandoffCap) return Ok();
  Backend::HandoffChunk receiver;
  {
    base::MutexLock l(b->mu_);
    receiver = b->onHandoffChunk_;
  }
  if (!receiver) {
    plugin::RelayChunkAck no;
    no.status = "rejected";
    EnqueueChunkAck(ChunkAckMessage(m->transfer_id, m->index, no).ToJson(), false);
    return Ok();
  }
  // The span points into buf, so the receiver must copy what it keeps. An empty status in its
  // answer means that no acknowledgement is sent.
  auto a = receiver(peerID, m->transfer_id, m->index, std::span<const uint8_t>(buf), took);
  if (!a.status.empty()) EnqueueChunkAck(ChunkAckMessage(m->transfer_id, m->index, a).ToJson(), false);
  return Ok();
}

}  // namespace kivo::session
