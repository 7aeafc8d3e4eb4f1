/*
 * Proves a handshake sender's address without storing anything per sender. CookieChecker derives
 * each cookie from the source and one renewable secret, so it can recompute it when a message with
 * mac2 arrives. CookieGenerator remembers the last message sent, opens the reply to it and then
 * signs later messages with the cookie. HandshakeLoad counts messages to tell when this proof is
 * called for.
 */
#include "nettrell/wg_cookie.h"

#include <cstring>

#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::nettrell::wg {

CookieChecker::CookieChecker(const Bytes32& cookie_key) : key_(cookie_key) {}

CookieChecker::~CookieChecker() {
  Wipe(key_.data(), key_.size());
  Wipe(secret_.data(), secret_.size());
}

// Both checking and replying come through here, so whichever is first after the secret ages out
// renews it, and cookies made from the old one stop matching.
Bytes16 CookieChecker::CookieFor(std::span<const uint8_t> source, TimePoint now) {
  // A clock that stepped back also renews: the age is then unknown.
  if (!secret_made_ || now < *secret_made_ || now - *secret_made_ >= kCookieSecretMaxAge) {
    cryptoutil::RandomBytes(secret_);
    secret_made_ = now;
  }
  return Mac(secret_, source);
}

bool CookieChecker::CheckMac2(std::span<const uint8_t> msg, std::span<const uint8_t> source, TimePoint now) {
  size_t off = Mac2Offset(msg);
  Bytes16 cookie = CookieFor(source, now);
  Bytes16 want = Mac(cookie, msg.first(off));
  Wipe(cookie.data(), cookie.size());
  return cryptoutil::ConstantTimeEqual(want, msg.subspan(off, 16));
}

void CookieChecker::CreateReply(uint8_t* out, std::span<const uint8_t> msg, std::span<const uint8_t> source,
                                TimePoint now) {
  std::memset(out, 0, kCookieReplySize);
  out[0] = static_cast<uint8_t>(MessageType::kCookieReply);
  PutLE32(out + 4, LE32(msg.data() + 4));  // the sender index of the message answered
  // Layout of the 64 bytes: type and three zero bytes, receiver index at 4, nonce at 8, then at 32
  // the 16-byte cookie sealed with its 16-byte tag.
  XNonce nonce;
  cryptoutil::RandomBytes(nonce);
  std::memcpy(out + 8, nonce.data(), nonce.size());
  Bytes16 cookie = CookieFor(source, now);
  XAeadSeal(out + 8 + kXNonceSize, key_, nonce, cookie, msg.subspan(Mac1Offset(msg), 16));
  Wipe(cookie.data(), cookie.size());
}

CookieGenerator::CookieGenerator(const Bytes32& cookie_key) : key_(cookie_key) {}

CookieGenerator::~CookieGenerator() {
  Wipe(key_.data(), key_.size());
  Wipe(cookie_.data(), cookie_.size());
}

void CookieGenerator::AddMac2(std::span<uint8_t> msg, uint32_t sender, TimePoint now) {
  size_t mac1 = Mac1Offset(msg), mac2 = Mac2Offset(msg);
  // Kept even when no cookie is fresh, since ConsumeReply needs this mac1 to open the answer.
  std::memcpy(last_mac1_.data(), msg.data() + mac1, 16);
  last_sender_ = sender;
  // With 120 s less 5 s, a cookie received at 0 s is used at 114 s but no longer at 115 s. A clock
  // that moved behind the receipt time makes it stale too.
  bool fresh = cookie_got_ && now >= *cookie_got_ &&
               now - *cookie_got_ < kCookieSecretMaxAge - kCookieSecretLatency;
  Bytes16 m{};
  if (fresh) m = Mac(cookie_, msg.first(mac2));
  std::memcpy(msg.data() + mac2, m.data(), 16);
}

bool CookieGenerator::ConsumeReply(std::span<const uint8_t> reply, TimePoint now) {
  if (reply.size() != kCookieReplySize || reply[0] != static_cast<uint8_t>(MessageType::kCookieReply) ||
      !last_sender_ || LE32(reply.data() + 4) != *last_sender_)
    return false;
  XNonce nonce;
  std::memcpy(nonce.data(), reply.data() + 8, nonce.size());
  Bytes16 cookie;
  // Opened into a local: a forged reply leaves the stored cookie and last_sender_ as they were, so
  // the genuine reply can still be taken.
  if (!XAeadOpen(cookie.data(), key_, nonce, reply.subspan(8 + kXNonceSize), last_mac1_)) {
    Wipe(cookie.data(), cookie.size());
    return false;
  }
  cookie_ = cookie;
  Wipe(cookie.data(), cookie.size());
  cookie_got_ = now;
  last_sender_.reset();
  return true;
}

bool HandshakeLoad::Count(TimePoint now) {
  constexpr Duration kWindow = std::chrono::seconds(1);
  // Must come before window_start_ is overwritten below. Otherwise an end time from the old clock
  // could keep the load state on for long.
  if (window_start_ && now < *window_start_) loaded_until_.reset();  // the clock stepped back
  if (!window_start_ || now < *window_start_ || now - *window_start_ >= kWindow) {
    window_start_ = now;
    in_window_ = 0;
  }
  // With a limit of 2 and a window from 0 s, a third message at 0.4 s sets the end to 1.4 s. One
  // at 1.2 s opens a new window but still reports load; one at 1.5 s does not.
  if (++in_window_ > limit_) loaded_until_ = now + kWindow;
  return loaded_until_ && now < *loaded_until_;
}

}  // namespace kivo::nettrell::wg
