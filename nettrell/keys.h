// Overlay keys: node keys (WireGuard Curve25519), disco keys (path
// discovery) and WireGuard preshared keys, with their text and binary forms.
//
// Text forms: "nodekey:", "discokey:", "privkey:" or "psk:" followed by 64
// lower-case hexadecimal digits (reading also takes upper-case digits, never
// an upper-case prefix). Binary forms: exactly the 32 raw bytes, so the
// overlay address carries keys as 32-byte byte strings.
//
// Secrets (`NodePrivate`, `PresharedKey`) compare in constant time and are
// wiped when destroyed; their text forms exist only for the credentials
// file and are never logged.
//
// Thread-safety: values; every function may run on any task.
#pragma once

#include <array>
#include <compare>
#include <functional>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::nettrell {

using Key32 = std::array<uint8_t, 32>;

// A node public key.
class NodePublic {
 public:
  NodePublic() = default;
  static NodePublic FromRaw32(const Key32& k) {
    NodePublic p;
    p.k_ = k;
    return p;
  }
  const Key32& Raw32() const { return k_; }
  bool IsZero() const;
  bool Equal(const NodePublic& o) const { return k_ == o.k_; }
  bool operator==(const NodePublic& o) const { return k_ == o.k_; }
  // Byte-wise order.
  int Compare(const NodePublic& o) const;
  bool Less(const NodePublic& o) const { return Compare(o) < 0; }

  std::string String() const;  // "nodekey:" + 64 hex digits
  std::string MarshalText() const { return String(); }
  void AppendText(std::string& out) const { out += String(); }
  Status UnmarshalText(std::string_view text);
  std::string UntypedHexString() const;
  // A short form for logs: "[" + the first 5 bytes in standard base64 + "]".
  std::string ShortString() const;
  // The form WireGuard's logs use: "peer(" + first 4 and last 4 characters of
  // the standard base64 of the key + ")".
  std::string WireGuardGoString() const;
  // One byte spreading keys evenly over shards.
  uint8_t Shard() const;
  void AppendTo(std::string& out) const { out.append(reinterpret_cast<const char*>(k_.data()), k_.size()); }

  std::string MarshalBinary() const { return std::string(reinterpret_cast<const char*>(k_.data()), k_.size()); }
  // Exactly 32 bytes, else "invalid node public key length %d, want 32".
  Status UnmarshalBinary(std::span<const uint8_t> b);

 private:
  Key32 k_{};
};

// A disco (path discovery) public key.
class DiscoPublic {
 public:
  DiscoPublic() = default;
  static DiscoPublic FromRaw32(const Key32& k) {
    DiscoPublic p;
    p.k_ = k;
    return p;
  }
  const Key32& Raw32() const { return k_; }
  bool IsZero() const;
  bool Equal(const DiscoPublic& o) const { return k_ == o.k_; }
  bool operator==(const DiscoPublic& o) const { return k_ == o.k_; }
  int Compare(const DiscoPublic& o) const;

  std::string String() const;  // "discokey:" + 64 hex digits
  std::string MarshalText() const { return String(); }
  void AppendText(std::string& out) const { out += String(); }
  Status UnmarshalText(std::string_view text);
  // "d:" + the first 8 bytes in hex; empty for the all-zero key.
  std::string ShortString() const;
  void AppendTo(std::string& out) const { out.append(reinterpret_cast<const char*>(k_.data()), k_.size()); }

  std::string MarshalBinary() const { return std::string(reinterpret_cast<const char*>(k_.data()), k_.size()); }
  // Exactly 32 bytes, else "invalid disco public key length %d, want 32".
  Status UnmarshalBinary(std::span<const uint8_t> b);

 private:
  Key32 k_{};
};

// A WireGuard preshared key; all zero means none.
class PresharedKey {
 public:
  PresharedKey() = default;
  ~PresharedKey();
  PresharedKey(const PresharedKey&) = default;
  PresharedKey& operator=(const PresharedKey&) = default;
  static PresharedKey FromRaw32(const Key32& k) {
    PresharedKey p;
    p.k_ = k;
    return p;
  }
  const Key32& Raw32() const { return k_; }
  // Both in constant time.
  bool IsZero() const;
  bool Equal(const PresharedKey& o) const;

  std::string MarshalText() const;  // "psk:" + 64 lower-case hex digits
  // Exactly 68 bytes starting "psk:", else "invalid WireGuard pre-shared key %q";
  // a bad digit: "invalid WireGuard pre-shared key: <cause>".
  Status UnmarshalText(std::string_view text);
  std::string MarshalBinary() const { return std::string(reinterpret_cast<const char*>(k_.data()), k_.size()); }
  // Exactly 32 bytes, else "invalid WireGuard pre-shared key length %d, want 32".
  Status UnmarshalBinary(std::span<const uint8_t> b);

 private:
  Key32 k_{};
};

// A fresh random preshared key, never all zero. A failing random source is
// an error ("generating WireGuard pre-shared key: <cause>"), never an abort:
// the service reports it and stays up.
Result<PresharedKey> NewPresharedKey();
// The same over another source: `fill` fills the span and returns 0, or an
// errno value.
Result<PresharedKey> NewPresharedKeyFrom(const std::function<int(std::span<uint8_t>)>& fill);

// A node private key (X25519, clamped).
class NodePrivate {
 public:
  NodePrivate() = default;
  ~NodePrivate();
  NodePrivate(const NodePrivate&) = default;
  NodePrivate& operator=(const NodePrivate&) = default;
  // A fresh random key, clamped.
  static NodePrivate Generate();
  // The 32 bytes clamped for X25519 (byte 0 &= 0xF8; byte 31 &= 0x7F, |= 0x40).
  static NodePrivate FromClamped(Key32 raw);
  const Key32& Raw32() const { return k_; }
  bool IsZero() const;  // constant time
  NodePublic Public() const;
  std::string MarshalText() const;  // "privkey:" + 64 lower-case hex digits
  // "privkey:" + 64 hex digits; errors never quote the key.
  Status UnmarshalText(std::string_view text);

 private:
  Key32 k_{};
};

}  // namespace kivo::nettrell
