// The device's overlay credentials file "nettrell.json": the overlay
// server's node private key, the WireGuard preshared key of its address,
// the client seed (a second node private key whose raw bytes key the
// per-peer client keys) and the last address the server published. Keeping
// them makes the device's address the same across restarts.
//
//   {"version":1,"server_key":"privkey:<hex>","psk":"psk:<hex>",
//    "client_key":"privkey:<hex>","addr":"nt..."}   (addr omitted when empty)
//
// The file holds private keys: mode 0600, written atomically (temporary
// ".nettrell.json.<random>", flushed, renamed). Only an ABSENT file leads to
// new credentials: a file that exists but is unusable (group- or
// world-accessible, not a regular file, a link, bad JSON, wrong version, a
// missing key) is never repaired or replaced; loading fails with
// kErrCredentialsUnusable and the file is left as it is, so a damaged file
// never silently changes the device's identity on the overlay.
//
// Thread-safety: functions; callers serialise writes to one directory.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/fsutil/atomic_file.h"
#include "nettrell/keys.h"

namespace kivo::ntlnet {

inline constexpr base::ErrorKind kErrCredentialsUnusable{"nettrell credentials are unusable"};
// The peer session's invalid-address error: an overlay address that does
// not parse. Callers recognise it with Is().
inline constexpr base::ErrorKind kErrInvalidPeerAddress{"invalid peer address", "invalid_argument"};

inline constexpr std::string_view kCredentialsFile = "nettrell.json";

struct Credentials {
  int64_t version = 1;
  std::string server_key;  // "privkey:" + 64 hex digits
  std::string psk;         // "psk:" + 64 hex digits
  std::string client_key;  // "privkey:" + 64 hex digits
  std::string addr;        // empty: none recorded
};

// Fresh credentials: version 1, two random node private keys and a new
// preshared key, no address; the random source's error when it fails.
Result<Credentials> NewCredentials();

// Reads `dir`/nettrell.json, creating it when absent (`dir` must exist and
// is never created).
Result<Credentials> LoadCredentials(const std::string& dir, fsutil::Fs& fs = fsutil::DefaultFs());

// Writes the file atomically with mode 0600; no temporary file is left
// behind on failure. "nettrell credentials: <cause>" when the temporary
// file cannot be created; otherwise the failing step's error.
Status SaveCredentials(const std::string& dir, const Credentials& c, fsutil::Fs& fs = fsutil::DefaultFs());

// The channel binding of an overlay address: a 15-byte label and the 32
// bytes of the server key it names (47 bytes). An address that does not
// parse: kErrInvalidPeerAddress.
Result<std::string> Binding(std::string_view addr);

// The node private key this device uses as a client towards `addr`:
// HMAC-SHA256(client seed, label || addr), clamped for X25519.
Result<nettrell::NodePrivate> DialKey(const std::array<uint8_t, 32>& client_seed, std::string_view addr);

}  // namespace kivo::ntlnet
