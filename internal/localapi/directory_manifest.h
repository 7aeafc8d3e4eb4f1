// The manifest of a directory snapshot, as the history export reads it.
//
// DecodeManifest checks everything the export relies on before a single
// name reaches the disk: 1 to 128 roots and 1 to 4096 entries, valid names
// (1 to 255 bytes of UTF-8, not "." or "..", no trailing space or dot, no
// control characters of U+0000..U+00FF, none of / \ : * ? " < > |, no
// reserved device name), paths of at most 4096 bytes and 64 segments, no
// two paths of one root equal after NFC and case folding, every parent
// listed earlier as a directory, exactly one root entry per root, file
// entries naming each file slot once with its size and a lower-case SHA-256,
// and every root and file slot used.
//
// Errors: "invalid manifest size", "invalid manifest", "invalid manifest
// suffix", "invalid directory structure".
//
// Thread-safety: pure function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kivo::api {

inline constexpr size_t kMaxManifestBytes = 524288;
inline constexpr std::string_view kManifestMime = "application/vnd.kivo.directory+json";

struct ManifestRoot {
  std::string name;
  bool directory = false;
};

struct ManifestEntry {
  int64_t root = 0;
  std::string path;  // "/"-separated, "" for the root itself
  bool directory = false;
  int64_t file = 0;
  int64_t size = 0;
  std::string sha256;
};

struct Manifest {
  std::vector<ManifestRoot> roots;
  std::vector<ManifestEntry> entries;
};

Result<Manifest> DecodeManifest(std::string_view bytes, const std::vector<int64_t>& file_sizes);

// A valid file or directory name (see above).
bool ValidManifestName(std::string_view name);

}  // namespace kivo::api
