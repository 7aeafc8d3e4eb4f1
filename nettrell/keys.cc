/*
 * Reads, writes, compares and creates the 32-byte keys of the overlay. Each text form starts with
 * a prefix for its kind, so a key of one kind is not read as another. The readers check length,
 * prefix and digits before they write k_, so a failed read leaves the old key in place.
 * NodePrivate and PresharedKey wipe their bytes when destroyed.
 */
#include "nettrell/keys.h"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "internal/encoding/encoding.h"
#include "internal/textutil/quote.h"

namespace kivo::nettrell {

namespace {

// ORs all bytes together, so the time taken does not tell where the first nonzero byte sits.
bool AllZeroCT(const Key32& k) {
  uint8_t acc = 0;
  for (uint8_t b : k) acc |= b;
  // Read through a volatile so the loop is not turned into an early exit.
  volatile uint8_t v = acc;
  return v == 0;
}

std::string Hex(const Key32& k) { return encoding::HexEncode(std::span<const uint8_t>(k)); }

// Reads `prefix` + 64 hex digits into `out`; the error names `what` only.
Status ReadPrefixedHex(std::string_view text, std::string_view prefix, std::string_view what, Key32& out) {
  // The exact length, 8 + 64 = 72 for "nodekey:", guarantees that the decoded digits fill the 32
  // bytes copied below.
  if (text.size() != prefix.size() + 64 || text.substr(0, prefix.size()) != prefix)
    return Fail(Error::New(fmt::format("invalid {}: want {} followed by 64 hexadecimal digits", what, prefix)));
  auto b = encoding::HexDecode(text.substr(prefix.size()));
  if (!b) return Fail(Error::New(fmt::format("invalid {}: bad hexadecimal digits", what)));
  std::memcpy(out.data(), b->data(), 32);
  return Ok();
}

// Orders keys as unsigned bytes from the first on. memcmp's time may depend on the contents, so
// the secret PresharedKey compares with sodium_memcmp instead.
int CompareBytes(const Key32& a, const Key32& b) { return std::memcmp(a.data(), b.data(), a.size()); }

std::string Std64(const Key32& k) { return encoding::Base64StdEncode(std::span<const uint8_t>(k)); }

}  // namespace

bool NodePublic::IsZero() const { return AllZeroCT(k_); }
int NodePublic::Compare(const NodePublic& o) const { return CompareBytes(k_, o.k_); }
std::string NodePublic::String() const { return "nodekey:" + Hex(k_); }
Status NodePublic::UnmarshalText(std::string_view text) {
  return ReadPrefixedHex(text, "nodekey:", "node public key", k_);
}
std::string NodePublic::UntypedHexString() const { return Hex(k_); }
// Shows the first 5 bytes only, enough to tell keys apart in a log but not to identify one for
// certain.
std::string NodePublic::ShortString() const {
  return fmt::format("[{}]", encoding::Base64StdEncode(std::span<const uint8_t>(k_.data(), 5)));
}
std::string NodePublic::WireGuardGoString() const {
  std::string b = Std64(k_);
  // 32 bytes make 43 base64 digits plus one "=", so offset 39 takes the last four digits and
  // leaves the padding out.
  return "peer(" + b.substr(0, 4) + "\u2026" + b.substr(39, 4) + ")";
}
uint8_t NodePublic::Shard() const {
  // Keys are uniformly random, so any byte spreads well; mixing two keeps a
  // crafted key with one fixed byte from piling onto one shard.
  return static_cast<uint8_t>(k_[31] ^ k_[15]);
}
Status NodePublic::UnmarshalBinary(std::span<const uint8_t> b) {
  if (b.size() != 32) return Fail(Error::New(fmt::format("invalid node public key length {}, want 32", b.size())));
  std::memcpy(k_.data(), b.data(), 32);
  return Ok();
}

bool DiscoPublic::IsZero() const { return AllZeroCT(k_); }
int DiscoPublic::Compare(const DiscoPublic& o) const { return CompareBytes(k_, o.k_); }
std::string DiscoPublic::String() const { return "discokey:" + Hex(k_); }
Status DiscoPublic::UnmarshalText(std::string_view text) {
  return ReadPrefixedHex(text, "discokey:", "disco public key", k_);
}
std::string DiscoPublic::ShortString() const {
  // A zero key prints as nothing, so a caller can't count on the "d:" prefix.
  if (IsZero()) return "";
  return "d:" + encoding::HexEncode(std::span<const uint8_t>(k_.data(), 8));
}
Status DiscoPublic::UnmarshalBinary(std::span<const uint8_t> b) {
  if (b.size() != 32) return Fail(Error::New(fmt::format("invalid disco public key length {}, want 32", b.size())));
  std::memcpy(k_.data(), b.data(), 32);
  return Ok();
}

PresharedKey::~PresharedKey() { sodium_memzero(k_.data(), k_.size()); }
bool PresharedKey::IsZero() const { return AllZeroCT(k_); }
bool PresharedKey::Equal(const PresharedKey& o) const { return sodium_memcmp(k_.data(), o.k_.data(), 32) == 0; }
std::string PresharedKey::MarshalText() const { return "psk:" + Hex(k_); }
Status PresharedKey::UnmarshalText(std::string_view text) {
  if (text.size() != 68 || text.substr(0, 4) != "psk:")
    return Fail(Error::New("invalid WireGuard pre-shared key " + textutil::Quote(text)));
  auto b = encoding::HexDecode(text.substr(4));
  if (!b) return Fail(b.error().Wrap("invalid WireGuard pre-shared key"));
  std::memcpy(k_.data(), b->data(), 32);
  // The decoded bytes are a second copy of the secret, wiped here once k_ holds the key.
  sodium_memzero(b->data(), b->size());
  return Ok();
}
Status PresharedKey::UnmarshalBinary(std::span<const uint8_t> b) {
  if (b.size() != 32)
    return Fail(Error::New(fmt::format("invalid WireGuard pre-shared key length {}, want 32", b.size())));
  std::memcpy(k_.data(), b.data(), 32);
  return Ok();
}

// `fill` must write all 32 bytes and return 0, or return an errno value, which becomes the error
// text. An all-zero result is drawn again, so a `fill` that yields nothing but zeros would never
// let this return.
Result<PresharedKey> NewPresharedKeyFrom(const std::function<int(std::span<uint8_t>)>& fill) {
  Key32 k;
  do {
    if (int err = fill(k); err != 0)
      return Fail(Error::New(fmt::format("generating WireGuard pre-shared key: {}", std::strerror(err))));
  } while (AllZeroCT(k));
  auto p = PresharedKey::FromRaw32(k);
  sodium_memzero(k.data(), k.size());
  return p;
}

Result<PresharedKey> NewPresharedKey() {
  return NewPresharedKeyFrom([](std::span<uint8_t> out) {
    // The kernel's generator; it fails only when the call is refused (a
    // sandbox) or interrupted, and then there is no key to hand out.
    size_t got = 0;
    // getrandom may return fewer bytes than asked, so the loop goes on from where the last call
    // stopped.
    while (got < out.size()) {
      ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
      if (n < 0) {
        // A signal interrupted the call before it gave any bytes; try again and keep what is
        // already there.
        if (errno == EINTR) continue;
        return errno;
      }
      got += static_cast<size_t>(n);
    }
    return 0;
  });
}

NodePrivate::~NodePrivate() { sodium_memzero(k_.data(), k_.size()); }

// Clamps the scalar as X25519 wants it: the low three bits cleared, the top bit cleared and the
// next one set. Key32{1} has first byte 1 & 0xF8 = 0 and last byte 0x40, so a clamped key is never
// zero. `raw` is a copy and is wiped before returning; the caller's own bytes stay as they were.
NodePrivate NodePrivate::FromClamped(Key32 raw) {
  raw[0] &= 0xF8;
  raw[31] = static_cast<uint8_t>((raw[31] & 0x7F) | 0x40);
  NodePrivate p;
  p.k_ = raw;
  sodium_memzero(raw.data(), raw.size());
  return p;
}

NodePrivate NodePrivate::Generate() {
  // sodium_init may be called again and again: it returns 1 once the library is running, and only
  // a negative result is a failure. Without a working generator there is no key to return, hence
  // the abort.
  if (sodium_init() < 0) {
    std::fprintf(stderr, "generating node private key: libsodium cannot start\n");
    std::abort();
  }
  Key32 k;
  randombytes_buf(k.data(), k.size());
  return FromClamped(k);
}

bool NodePrivate::IsZero() const { return AllZeroCT(k_); }

NodePublic NodePrivate::Public() const {
  Key32 pub{};
  // Fails only for a zero key (a low-order result); the zero public key
  // is then the honest answer for an unusable private key.
  if (crypto_scalarmult_curve25519_base(pub.data(), k_.data()) != 0) pub.fill(0);
  return NodePublic::FromRaw32(pub);
}

std::string NodePrivate::MarshalText() const { return "privkey:" + Hex(k_); }

// Stores the digits as given, without clamping, so MarshalText writes the same text back.
Status NodePrivate::UnmarshalText(std::string_view text) {
  return ReadPrefixedHex(text, "privkey:", "node private key", k_);
}

}  // namespace kivo::nettrell
