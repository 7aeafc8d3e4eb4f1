// The key file `device.key`: where a device keeps its identity's seed.
//
// Format, 54 bytes of ASCII: "KIVO-ID1", a line feed, the 32-byte seed in
// standard base64 with padding, a line feed. The key directory must be 0700
// and the file 0600; looser modes, links and special files are refused, never
// repaired, because a key another user could read or swap is no identity.
// The file is written once, atomically, and never rewritten.
//
// Thread-safety: Open takes no lock; the engine calls it under its
// data-directory lock, so two processes never create the key at once.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/identity/identity.h"

namespace kivo::identity {

inline constexpr char kKeyFileName[] = "device.key";

struct OpenedIdentity {
  Identity identity;
  // True when the key was made by this call.
  bool created;
};

// Loads the identity from `dir`/device.key. With `create`, makes the
// directory (0700) and a new key when none exists. Errors: kNoIdentity (no key
// file and no `create`), kBadIdentityFile (modes, links, special files, a
// malformed file) and "identity: <cause>" for file-system failures. `fs` is
// the seam for write and flush failures while the key is created.
Result<OpenedIdentity> Open(const std::string& dir, bool create, fsutil::Fs& fs = fsutil::DefaultFs());

// The file content for a seed (exposed for tests and tools).
std::string EncodeKeyFile(std::span<const uint8_t> seed);

}  // namespace kivo::identity
