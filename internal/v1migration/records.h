// The records the earlier-version import passes between its pieces.
//
// The source reader turns each earlier history entry into a Record whose
// content is a list of Part values; the migration run opens each Part to
// hand its bytes to the engine or to compare them with what was stored,
// and fills one Report. A Part is held in memory or is a file still on
// disk; a file part is read through a checked reader that refuses, at its
// end, a file that changed size or time since it was opened, or whose
// BLAKE3 digest differs from the hash the earlier version recorded.
//
// Thread-safety: plain values; a PartReader is used by one thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include <nlohmann/json_fwd.hpp>

#include "internal/v1migration/blake3.h"
#include "internal/v1migration/secret_bytes.h"

namespace kivo::v1migration {

// A reader over one part's bytes. Read gives the count read, 0 at the end;
// a failed end check is an error in place of that 0.
class PartReader {
 public:
  virtual ~PartReader() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

struct Part {
  std::string mime;
  std::string name;   // file content only
  SecretBytes data;   // in-memory content, or empty
  std::string path;   // a file on disk, or empty
  int64_t size = 0;
  std::string hash;   // "blake3v1:<hex>" recorded for a file, or empty

  Result<std::unique_ptr<PartReader>> Open() const;
};

struct Record {
  std::string id;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
  std::vector<std::string> tags;  // sorted bytewise, no duplicates
  std::vector<Part> parts;
  int64_t missing_parts = 0;
  int64_t unsupported_tags = 0;

  // Wipes the in-memory content and drops the parts.
  void Close() { parts.clear(); }
};

struct Report {
  std::string status;  // "ready", "complete", "partial", "failed" or "cancelled"
  int64_t total = 0;
  int64_t imported = 0;
  int64_t recoverable = 0;
  int64_t skipped = 0;
  int64_t failed = 0;
  int64_t missing_parts = 0;
  int64_t verified = 0;
  int64_t verification_failed = 0;
  int64_t tags = 0;
  int64_t tag_failures = 0;
  int64_t unsupported_tags = 0;
  int64_t tag_mismatches = 0;
  int64_t tags_repaired = 0;
  int64_t tag_repairs_skipped = 0;
  int64_t colors_imported = 0;
  int64_t colors_preserved = 0;
  int64_t colors_missing = 0;
  int64_t colors_verified = 0;
  int64_t color_failures = 0;
  int64_t preferences_imported = 0;
  int64_t preference_failures = 0;
  int64_t shortcuts_imported = 0;
  int64_t shortcuts_skipped = 0;

  // Every field, in the order above.
  nlohmann::ordered_json ToJson() const;
};

struct Progress {
  std::string stage;  // "import" or "verify"
  int64_t processed = 0;
  int64_t total = 0;
  nlohmann::ordered_json ToJson() const;
};

}  // namespace kivo::v1migration
