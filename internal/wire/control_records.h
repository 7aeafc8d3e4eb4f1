// Hedge and LAN direct control records.
//
// HedgeControl ("relay_hedge") coordinates a clip that may travel both
// directly and through the relay. LANControl carries the steps of a LAN
// direct transfer: offer, accept (or refusal), cancel, completion and the
// request to dial the other way. Valid() is the gate the LAN direct endpoint
// and pull client rely on: addresses must be private LAN addresses, pins and
// tokens exactly 32 bytes, chunk sizes the fixed 4 MiB, and each step may
// carry only its own fields.
//
// Thread-safety: values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/wire/json_fields.h"

namespace kivo::wire {

struct HedgeControl {
  std::string t = "relay_hedge";
  std::string id;
  std::string view;
  std::string nonce;
  std::string state;
  int64_t consumed = 0;

  bool Valid() const;
  jsonfields::OJson ToJson() const;
  static Result<HedgeControl> Parse(std::string_view json);
};

inline constexpr int64_t kLANChunkSize = int64_t{4} << 20;
inline constexpr size_t kMaxLANAddrs = 16;

struct LANControl {
  std::string t;
  int64_t v = 0;
  std::string transfer_id;
  // Offer fields.
  std::string root_name;
  bool is_dir = false;
  int64_t file_count = 0;
  int64_t entry_count = 0;
  int64_t total_bytes = 0;
  int64_t chunk_size = 0;
  int64_t small_file_threshold = 0;
  std::vector<std::string> sender_addrs;
  std::string sender_cert_fp;
  std::string session_token;
  int64_t expires_at_ms = 0;
  // Answer fields.
  bool accept = false;
  std::string reason;
  std::vector<std::string> receiver_addrs;
  std::string receiver_cert_fp;
  std::string status;

  bool Valid() const;
  // The form WriteJSON sends: empty keys left out, except that an offer
  // always carries is_dir, file_count and total_bytes and an accept always
  // carries accept; no other step ever carries those four.
  jsonfields::OJson ToJson() const;
  Result<std::string> MarshalJSON() const;
  static Result<LANControl> Parse(std::string_view json);
};

// An address of a LAN direct endpoint: port not 0 and a private address
// (10/8, 172.16/12, 192.168/16, fc00::/7); IPv4-mapped IPv6 and zones are
// refused. `ip` is the address text without brackets.
bool ValidLANAddress(std::string_view ip, int port);

// "ip:port" or "[ipv6]:port" as a valid LAN address.
bool ValidLANAddressText(std::string_view text);

// 1 to 16 valid LAN addresses, no two equal once parsed.
bool ValidLANAddressList(const std::vector<std::string>& addrs);

// 43 characters of unpadded URL-safe base64 decoding to exactly 32 bytes.
bool ValidLANSecret(std::string_view text);

// The content store's rule for one path component received from outside.
bool ValidName(std::string_view name);

}  // namespace kivo::wire
