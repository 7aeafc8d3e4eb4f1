/*
 * Drives one peer's session: it stages packets until keys exist, runs handshakes, seals and opens
 * transport messages, and rotates up to three keypairs. Send uses current_, or stages the packet
 * and calls StartHandshake; InstallKeypair takes the keys from OnResponse or OnInitiation, and
 * FlushStaged sends what waited. Incoming data passes ReceiveKey, OpenInPlace and OnOpened in that
 * order, as OnTransport shows. Tick acts on the times the other methods record, and NextTimer
 * tells when it is next due. An allocated index belongs either to the pending initiation or to one
 * keypair.
 */
#include "nettrell/wg_peer.h"

#include <algorithm>
#include <cstring>

namespace kivo::nettrell::wg {

Peer::Peer(const LocalStatic& local, PeerStatic st, IndexTable& indices, Transmit transmit, Defer defer)
    : local_(local),
      st_(std::move(st)),
      cookie_(st_.cookie_key),
      indices_(indices), transmit_(std::move(transmit)), defer_(std::move(defer)) {}

Peer::~Peer() {
  // Once a response is accepted hs_ is cleared and the index belongs to a keypair, so it is not
  // freed twice.
  if (hs_.step == HandshakeState::Step::kInitiationCreated) indices_.Free(hs_.local_index);
  DropKeypair(current_);
  DropKeypair(previous_);
  DropKeypair(next_);
  hs_.Clear();
}

bool Peer::Usable(const Keypair& kp, TimePoint now) const {
  return now - kp.created < kRejectAfterTime && kp.send_counter < kRejectAfterMessages;
}

void Peer::DropKeypair(std::unique_ptr<Keypair>& kp) {
  if (kp == nullptr) return;
  indices_.Free(kp->keys.local_index);
  kp.reset();
}

bool Peer::OwnsIndex(uint32_t index) const {
  if (hs_.step == HandshakeState::Step::kInitiationCreated && hs_.local_index == index) return true;
  for (const auto* kp : {&current_, &previous_, &next_})
    if (*kp != nullptr && (*kp)->keys.local_index == index) return true;
  return false;
}

bool Peer::Send(std::span<const uint8_t> packet, TimePoint now) {
  if (current_ != nullptr && Usable(*current_, now)) {
    bool ok = SendWith(*current_, packet, now);
    // Only the side that initiated renews on sending, which keeps both ends from starting a
    // handshake at once. The packet has already gone out on the old keys.
    if (ok && current_->keys.initiator &&
        (now - current_->created >= kRekeyAfterTime || current_->send_counter >= kRekeyAfterMessages))
      StartHandshake(now, false);
    if (ok) return true;
  }
  if (packet.empty()) return false;  // keepalives are never staged
  bool dropped = false;
  if (staged_.size() >= kMaxStagedPackets) {
    // The oldest packet makes room; the false returned below reports that loss, though `packet`
    // itself is staged.
    staged_.pop_front();
    dropped = true;
  }
  staged_.emplace_back(packet.begin(), packet.end());
  StartHandshake(now, false);
  return !dropped;
}

bool Peer::SendWith(Keypair& kp, std::span<const uint8_t> packet, TimePoint now) {
  if (kp.send_counter >= kRejectAfterMessages) return false;
  // A 40-byte packet is padded to 48 and makes an 80-byte message; an empty one stays at 0 and
  // makes a 32-byte keepalive.
  size_t padded = (packet.size() + 15) & ~size_t{15};
  size_t size = kTransportHeaderSize + padded + kAeadTagSize;
  // The counter is the AEAD nonce and must not repeat under one key, so it is used up here, before
  // the message is built.
  uint64_t counter = kp.send_counter++;
  // Where the caller batches datagrams, the packet is copied once, straight
  // into the batch, and sealed there in place when the batch goes out.
  uint8_t* p = defer_ ? defer_(size, kp.keys.send, counter) : nullptr;
  bool deferred = p != nullptr;
  if (!deferred) {
    buf_.resize(size);
    p = buf_.data();
  }
  p[0] = static_cast<uint8_t>(MessageType::kTransport);
  p[1] = p[2] = p[3] = 0;
  PutLE32(p + 4, kp.keys.remote_index);
  PutLE64(p + 8, counter);
  uint8_t* body = p + kTransportHeaderSize;
  if (!packet.empty()) std::memmove(body, packet.data(), packet.size());
  std::memset(body + packet.size(), 0, padded - packet.size());
  if (!deferred) {
    AeadSeal(body, kp.keys.send, counter, std::span<const uint8_t>(body, padded), {});
    transmit_(buf_);
  }
  last_sent_ = now;
  owe_keepalive_ = false;
  // Keeps the time of the earliest unanswered packet; OnOpened clears it, and Tick starts a
  // handshake when it gets too old.
  if (!packet.empty() && !first_unanswered_send_) first_unanswered_send_ = now;
  return true;
}

void Peer::StartHandshake(TimePoint now, bool retry) {
  // Allows one initiation per kRekeyTimeout. Returning here also keeps repeated sends from moving
  // the start of the attempt window.
  if (hs_.step == HandshakeState::Step::kInitiationCreated && last_initiation_sent_ &&
      now - *last_initiation_sent_ < kRekeyTimeout)
    return;
  if (!retry || !handshake_attempts_since_) handshake_attempts_since_ = now;
  // Must come before Clear, which wipes local_index.
  if (hs_.step == HandshakeState::Step::kInitiationCreated) indices_.Free(hs_.local_index);
  hs_.Clear();
  uint8_t msg[kInitiationSize];
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  CreateInitiation(msg, local_, st_, hs_, indices_.Allocate(this), MakeTai64n(since_epoch));
  cookie_.AddMac2(msg, hs_.local_index, now);
  transmit_(msg);
  last_initiation_sent_ = now;
  last_sent_ = now;
}

void Peer::InstallKeypair(const SessionKeys& keys, TimePoint now) {
  auto kp = std::make_unique<Keypair>();
  kp->keys = keys;
  kp->created = now;
  if (keys.initiator) {
    // Keys in next_ come from the peer's own handshake and have not been seen in use. The peer may
    // still send on them, so they become previous_ and the older current_ goes.
    if (next_ != nullptr) {
      DropKeypair(previous_);
      previous_ = std::move(next_);
      DropKeypair(current_);
    } else {
      DropKeypair(previous_);
      previous_ = std::move(current_);
    }
    current_ = std::move(kp);
  } else {
    // A responder cannot tell yet whether its response arrived, so the keys wait in next_ until
    // OnOpened sees a message on them.
    DropKeypair(next_);
    next_ = std::move(kp);
    DropKeypair(previous_);
  }
  last_handshake_done_ = now;
  rekey_requested_on_receive_ = false;
}

void Peer::FlushStaged(TimePoint now) {
  while (!staged_.empty() && current_ != nullptr && Usable(*current_, now)) {
    std::vector<uint8_t> pkt = std::move(staged_.front());
    staged_.pop_front();
    SendWith(*current_, pkt, now);
  }
}

bool Peer::OnInitiation(ConsumedInitiation& ci, TimePoint now) {
  // An equal or older stamp is refused as a replay. remote_static is not compared here, so the
  // caller must have picked this peer by it.
  if (std::memcmp(ci.timestamp.data(), last_initiation_ts_.data(), ci.timestamp.size()) <= 0) return false;
  last_initiation_ts_ = ci.timestamp;
  // The peer's initiation replaces our pending one, whose index would otherwise leak.
  if (hs_.step == HandshakeState::Step::kInitiationCreated) indices_.Free(hs_.local_index);
  hs_ = ci.state;
  uint8_t msg[kResponseSize];
  uint32_t index = indices_.Allocate(this);
  auto keys = CreateResponse(msg, local_, st_, hs_, index);
  if (!keys) {
    indices_.Free(index);
    return false;
  }
  cookie_.AddMac2(msg, index, now);
  transmit_(msg);
  last_sent_ = now;
  InstallKeypair(*keys, now);
  Wipe(&*keys, sizeof *keys);
  return true;
}

bool Peer::OnResponse(std::span<const uint8_t> msg, TimePoint now) {
  auto keys = ConsumeResponse(local_, st_, hs_, msg);
  if (!keys) return false;
  InstallKeypair(*keys, now);
  Wipe(&*keys, sizeof *keys);
  handshake_attempts_since_.reset();
  last_received_ = now;
  auto sent_before = last_sent_;
  FlushStaged(now);
  // The responder may send only after it hears from us on the new keys.
  if (last_sent_ == sent_before) SendWith(*current_, {}, now);
  return true;
}

bool Peer::OnCookieReply(std::span<const uint8_t> msg, TimePoint now) { return cookie_.ConsumeReply(msg, now); }

bool Peer::ReceiveKey(uint32_t receiver, TimePoint now, Bytes32& key) const {
  for (const auto* kp : {&current_, &previous_, &next_}) {
    if (*kp == nullptr || (*kp)->keys.local_index != receiver) continue;
    if (now - (*kp)->created >= kRejectAfterTime) return false;
    key = (*kp)->keys.recv;
    return true;
  }
  return false;
}

bool Peer::OpenInPlace(std::span<uint8_t> msg, const Bytes32& key, uint64_t counter, std::span<uint8_t>& plain) {
  if (msg.size() < kTransportHeaderSize + kAeadTagSize) return false;
  auto sealed = msg.subspan(kTransportHeaderSize);
  // `plain` points into msg and is set before the tag is checked, so use it only when this returns
  // true. It still includes the zero padding.
  plain = sealed.first(sealed.size() - kAeadTagSize);
  return AeadOpen(plain.data(), key, counter, sealed, {});
}

bool Peer::OnOpened(uint32_t receiver, uint64_t counter, const Bytes32& key, bool keepalive, TimePoint now) {
  std::unique_ptr<Keypair>* slot = nullptr;
  // Matches index and key again, since the keypair may have been dropped and its index given out
  // anew after ReceiveKey.
  for (auto* kp : {&current_, &previous_, &next_})
    if (*kp != nullptr && (*kp)->keys.local_index == receiver && SameKey((*kp)->keys.recv, key))
      slot = kp;
  if (slot == nullptr) return false;
  Keypair& kp = **slot;
  if (now - kp.created >= kRejectAfterTime) return false;
  // The message must have been opened before this call, or a forged counter could move the replay
  // window.
  if (!kp.replay.Accept(counter, kRejectAfterMessages)) return false;
  // The first message on next_ proves that the peer has the new keys. `kp` stays valid, because
  // the moves hand over the pointer and leave the Keypair in place.
  if (slot == &next_) {
    DropKeypair(previous_);
    previous_ = std::move(current_);
    current_ = std::move(next_);
    FlushStaged(now);
  }
  last_received_ = now;
  first_unanswered_send_.reset();
  if (!keepalive) {
    last_data_received_ = now;
    owe_keepalive_ = true;
  }
  // The initiator also renews on receipt, once the keypair's remaining life is down to a keepalive
  // plus a rekey timeout. The flag limits this to once until InstallKeypair resets it.
  if (current_.get() == &kp && kp.keys.initiator && !rekey_requested_on_receive_ &&
      now - kp.created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    rekey_requested_on_receive_ = true;
    StartHandshake(now, false);
  }
  return true;
}

bool Peer::OnTransport(uint32_t receiver, uint64_t counter, std::span<uint8_t> msg, TimePoint now,
                       std::span<uint8_t>& plain) {
  Bytes32 key;
  bool ok = ReceiveKey(receiver, now, key) && OpenInPlace(msg, key, counter, plain) &&
            OnOpened(receiver, counter, key, plain.empty(), now);
  Wipe(key.data(), key.size());
  return ok;
}

void Peer::SendKeepalive(TimePoint now) {
  if (current_ != nullptr && Usable(*current_, now)) SendWith(*current_, {}, now);
}

void Peer::Tick(TimePoint now) {
  if (hs_.step == HandshakeState::Step::kInitiationCreated && last_initiation_sent_ &&
      now - *last_initiation_sent_ >= kRekeyTimeout) {
    // Past the attempt window the handshake is given up and the staged packets are dropped; before
    // that, retry = true preserves the window's start.
    if (handshake_attempts_since_ && now - *handshake_attempts_since_ >= kRekeyAttemptTime) {
      indices_.Free(hs_.local_index);
      hs_.Clear();
      handshake_attempts_since_.reset();
      staged_.clear();
    } else {
      StartHandshake(now, true);
    }
  }
  bool usable = current_ != nullptr && Usable(*current_, now);
  if (usable && owe_keepalive_ && now - *last_data_received_ >= kKeepaliveTimeout)
    SendWith(*current_, {}, now);
  if (first_unanswered_send_ && now - *first_unanswered_send_ >= kKeepaliveTimeout + kRekeyTimeout) {
    // Cleared first so that this fires once; the next data packet sent starts the wait again.
    first_unanswered_send_.reset();
    StartHandshake(now, false);
  }
  // A keepalive sent above has already updated last_sent_, so this does not send a second one in
  // the same call.
  if (usable && persistent_keepalive_ > Duration::zero() && (!last_sent_ || now - *last_sent_ >= persistent_keepalive_))
    SendWith(*current_, {}, now);
  // This is when the newest keypair was installed, so all three are long past kRejectAfterTime.
  if (last_handshake_done_ && now - *last_handshake_done_ >= 3 * kRejectAfterTime) {
    DropKeypair(current_);
    DropKeypair(previous_);
    DropKeypair(next_);
    last_handshake_done_.reset();
  }
}

std::optional<TimePoint> Peer::NextTimer(TimePoint now) const {
  std::optional<TimePoint> due;
  auto at = [&](TimePoint t) {
    if (!due || t < *due) due = t;
  };
  // Each term mirrors one branch of Tick, and only while that branch would
  // act when it falls due: a time that stays due with nothing done about it
  // would have the device's thread spin on it.
  if (hs_.step == HandshakeState::Step::kInitiationCreated && last_initiation_sent_)
    at(*last_initiation_sent_ + kRekeyTimeout);
  // A keypair that is unusable stays so (its age and counter only grow).
  auto usable_at = [&](TimePoint t) { return current_ != nullptr && Usable(*current_, std::max(t, now)); };
  if (owe_keepalive_ && last_data_received_ && usable_at(*last_data_received_ + kKeepaliveTimeout))
    at(*last_data_received_ + kKeepaliveTimeout);
  if (first_unanswered_send_) at(*first_unanswered_send_ + kKeepaliveTimeout + kRekeyTimeout);
  if (persistent_keepalive_ > Duration::zero()) {
    // With nothing sent yet the keepalive is due at once, as in Tick.
    TimePoint t = last_sent_ ? *last_sent_ + persistent_keepalive_ : now;
    if (usable_at(t)) at(t);
  }
  if (last_handshake_done_) at(*last_handshake_done_ + 3 * kRejectAfterTime);
  return due;
}

}  // namespace kivo::nettrell::wg
