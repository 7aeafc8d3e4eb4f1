// The LAN direct wire format shared by the payload server and the pull
// client: manifest entries and their index, manifest pages, the batch
// request, the head of a batch record, and the chunk arithmetic.
//
// The index is the one rule book for a manifest: the sender builds it from
// the payload, the receiver again from the pages it reads. An entry is
// refused unless its id is not 0 and unique, its size not negative (0 for a
// directory), its path at most 4096 bytes in at most 64 valid names, its top
// name not starting with the receiver's staging prefix in any case, its
// path's comparison key unique, and its parent already indexed as a
// directory of exactly that spelling; the file bytes never pass 2^63 - 1.
//
// Thread-safety: values and pure functions; a ManifestIndex is used by one
// thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kivo::landirect {

inline constexpr int64_t kChunkSize = int64_t{4} << 20;
inline constexpr int64_t kSmallFileMax = kChunkSize;  // at most this travels in batches
inline constexpr size_t kBatchMaxFiles = 256;
inline constexpr int64_t kBatchMaxBytes = int64_t{16} << 20;
inline constexpr size_t kBatchBodyMax = 16384;
inline constexpr size_t kPageMax = 1000;
inline constexpr size_t kPageBodyMax = size_t{9} << 20;
inline constexpr size_t kMaxPathBytes = 4096;
inline constexpr size_t kMaxPathComponents = 64;
inline constexpr size_t kCopyBuffer = 512 << 10;
inline constexpr size_t kBatchHeadLen = 13;
inline constexpr std::string_view kStagePrefix = ".kivo-lan-";

struct Entry {
  uint32_t id = 0;         // "file_id"
  std::string path;        // "rel_path"
  int64_t size = 0;        // "size"
  int64_t mtime_ns = 0;    // "mtime_ns"
  uint32_t mode = 0;       // "mode"
  bool directory = false;  // "is_dir"
  bool operator==(const Entry&) const = default;
  bool Root() const { return path.find('/') == std::string::npos; }
};

class ManifestIndex {
 public:
  // kErrInvalidPayload when the entry breaks a rule; the index is then
  // unchanged.
  Status Add(const Entry& e);
  const Entry* ById(uint32_t id) const;
  int64_t files() const { return files_; }
  int64_t bytes() const { return bytes_; }
  size_t size() const { return by_id_.size(); }

 private:
  std::map<std::string, Entry> by_key_;
  std::map<uint32_t, Entry> by_id_;
  int64_t files_ = 0;
  int64_t bytes_ = 0;
};

// The entries sorted by path (byte order), each added to `index`; refused
// when empty or when an entry breaks a rule.
Result<std::vector<Entry>> IndexedEntries(std::vector<Entry> entries, ManifestIndex& index);

struct ManifestPage {
  std::vector<Entry> entries;
  int64_t next_cursor = 0;  // 0: the last page
};

// One JSON object and a line feed; keys in wire order, "next_cursor" left
// out when 0, characters such as < > & written as they are.
std::string EncodeManifestPage(std::span<const Entry> entries, int64_t next_cursor);
// Strict: one object of at most 9 MiB, no unknown key at any level, typed
// fields in range, nothing after it but white space. The entry rules are
// the index's, not this decoder's.
Result<ManifestPage> DecodeManifestPage(std::string_view body);

std::string EncodeBatchRequest(std::span<const uint32_t> ids);
// At most 16,384 bytes: {"file_ids": [...]} with 1 to 256 ids and no other
// key, then only white space.
Result<std::vector<uint32_t>> DecodeBatchRequest(std::string_view body);

enum class BatchStatus : uint8_t { kData = 0, kSourceChanged = 1 };

struct BatchHead {
  uint32_t id = 0;
  uint8_t status = 0;
  uint64_t size = 0;
};
std::array<uint8_t, kBatchHeadLen> EncodeBatchHead(const BatchHead& h);
BatchHead DecodeBatchHead(std::span<const uint8_t, kBatchHeadLen> b);

// ceil(size / 4 MiB) chunks, and one for an empty file.
int64_t ChunkCount(int64_t size);
// The byte length of chunk `index` of a file of `size` bytes.
int64_t ChunkLength(int64_t size, int64_t index);

}  // namespace kivo::landirect
