// The directory manifest: the shape of a snapshotted selection of
// directories and files, carried as one representation of the content
// beside the files themselves (each file one file part, in order).
//
// Every reader decodes a manifest with Decode before trusting it, whether
// it came from this device, a peer, the relay or history: one JSON object
// of at most 512 KiB with exactly the keys below, 1 to 128 roots, 1 to 4096
// entries with parents before children, valid names (ValidName), paths of
// at most 4096 bytes and 64 components, no two entries of one root equal
// under Key, each declared file size used by exactly one file entry with
// that size and a lower-case SHA-256. So an untrusted manifest costs
// bounded memory and time, and a valid tree can be stored on the file
// systems of every supported platform.
//
// Errors (plain, fixed messages): "invalid manifest size", "invalid
// manifest", "invalid manifest suffix", "invalid directory structure".
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kivo::directory {

// The representation that holds the manifest (at most one per content).
inline constexpr std::string_view kManifestType = "application/vnd.kivo.directory+json";
// A file part that stands for a whole directory on this device before it
// is snapshotted.
inline constexpr std::string_view kDirectoryReferenceType = "application/vnd.kivo.directory-reference";

inline constexpr size_t kMaxManifestBytes = 524288;
inline constexpr size_t kMaxRoots = 128;
inline constexpr size_t kMaxEntries = 4096;
inline constexpr size_t kMaxFiles = 2048;
inline constexpr size_t kMaxPathBytes = 4096;
inline constexpr size_t kMaxPathComponents = 64;

struct Root {
  std::string Name;        // "name": the selected path's last component
  bool Directory = false;  // "directory"
  bool operator==(const Root&) const = default;
};

struct Entry {
  int64_t Root = 0;        // "root": index into Roots
  std::string Path;        // "path": below the root, "/"-joined; "" is the root itself
  bool Directory = false;  // "directory"
  int64_t File = 0;        // "file": index among the content's file parts (files only)
  int64_t Size = 0;        // "size": bytes (files), 0 (directories)
  std::string SHA256;      // "sha256": 64 lower-case hex digits (files), omitted when empty
  bool operator==(const Entry&) const = default;
};

struct Manifest {
  std::vector<Root> Roots;      // "roots"
  std::vector<Entry> Entries;   // "entries"
  bool operator==(const Manifest&) const = default;

  // Checks the tree against the declared sizes of the content's file parts
  // (in part order); "invalid directory structure" at the first rule broken.
  Status Validate(const std::vector<int64_t>& declared_sizes) const;
};

Result<Manifest> Decode(std::string_view bytes, const std::vector<int64_t>& declared_sizes);

// Compact JSON, keys in the order of the fields above.
std::string Encode(const Manifest& m);

// True when `name` may appear in a tree: 1 to 255 bytes of UTF-8, not "."
// or "..", no trailing space or dot, no control character (U+0000..U+001F,
// U+007F..U+009F) and none of / \ : * ? " < > |, and no reserved device
// name (CON, PRN, AUX, NUL, COM0-9, LPT0-9) as the part before the first dot.
bool ValidName(std::string_view name);

// The comparison key of a name or a path: NFC, then full case folding ("/"
// is untouched).
std::string Key(std::string_view name_or_path);

}  // namespace kivo::directory
