// An earlier-version profile opened for reading.
//
// Open unlocks the profile (unlock.h), opens its history database
// read-only and query-only inside one read-only transaction, and loads its
// tag names; Walk then hands the caller one Record per history entry that
// is not deleted, oldest first, with its tags and its content as parts
// (inline representations, blobs, file sets, URI lists and copied
// directories). A failure that concerns one piece of content is counted in
// the record's MissingParts; a failure of the whole record reaches the
// callback as the record's read error; only query failures, cancellation
// and the callback's own error stop a walk. Nothing of the earlier profile
// is ever written.
//
// Calling order: Open; any of Count, TagLayout and Walk (Walk may run
// twice and starts at the first entry each time); Close once.
//
// Ownership: the Source owns the key state (wiped at Close), the one
// database connection and its transaction. The records handed to the
// callback are wiped after it returns.
// Thread-safety: one thread at a time; no locks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/runtime/context.h"
#include "internal/sqlite/conn.h"
#include "internal/v1migration/crypto_state.h"
#include "internal/v1migration/records.h"
#include "internal/v1migration/unlock.h"

namespace kivo::v1migration {

// Binding labels of the database's encrypted columns.
namespace label {
inline constexpr std::string_view kTagPayload = "kivoria.tagpayload";
inline constexpr std::string_view kTagAssignment = "kivoria/history-tag-assignmen";
inline constexpr std::string_view kInline = "kivoria/inlin";
inline constexpr std::string_view kLegacyBlob = "kv1-blob/lg";
inline constexpr std::string_view kKeyedBlob = "kv1-blob/kd";
inline constexpr std::string_view kEnvelopeBlob = "kv1-blob/ev";
inline constexpr std::string_view kKeyEpochDomain = "kivoria/content-key-epoch/v01";
inline constexpr std::string_view kBlobFormat = "blob-v2";
inline constexpr std::string_view kFileSet = "kivoria/fileset/col:";
inline constexpr std::string_view kOriginalTextSuffix = "|original-text";
inline constexpr std::string_view kRootNameSuffix = "|root-name";
inline constexpr std::string_view kRelativePathSuffix = "|relative-path";
inline constexpr std::string_view kFileSetKeySalt = "kvfs-v1";
inline constexpr std::string_view kFileSetKeyInfo = "kivoria/fileset/column-k";
static_assert(kTagPayload.size() == 18 && kTagAssignment.size() == 29 && kInline.size() == 13 &&
              kLegacyBlob.size() == 11 && kKeyedBlob.size() == 11 && kEnvelopeBlob.size() == 11 &&
              kKeyEpochDomain.size() == 29 && kBlobFormat.size() == 7 && kFileSet.size() == 20 &&
              kOriginalTextSuffix.size() == 14 && kRootNameSuffix.size() == 10 &&
              kRelativePathSuffix.size() == 14 && kFileSetKeySalt.size() == 7 && kFileSetKeyInfo.size() == 24);
}  // namespace label

// The most bytes of content one record holds in memory (500 MiB).
inline constexpr int64_t kMaxRecordBytes = 524'288'000;

class Source {
 public:
  static Result<std::unique_ptr<Source>> Open(const runtime::Context& ctx, const std::string& root,
                                              std::string_view service, std::span<const uint8_t> passphrase,
                                              const SecretReader& read);
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  Status Close();
  Result<int64_t> Count();
  // fn(record, read error); a failed Status from fn stops the walk.
  using WalkFn = std::function<Status(Record& record, const Status& read)>;
  Status Walk(const runtime::Context& ctx, const WalkFn& fn);

  bool closed() const { return closed_; }
  const std::string& ID() const { return crypto_.source_id; }
  const std::string& root() const { return root_; }
  const std::map<std::string, std::string>& tags() const { return tags_; }
  bool favorite_column() const { return favorite_column_; }
  // Whether the last walk paged by its order key rather than by offset.
  bool keyed_walk() const { return keyed_walk_; }

  // Internal pieces, public for the tests of their edge cases.
  Result<SecretBytes> Blob(std::string_view blob_id);
  Status ReadFiles(Record& rec);
  void UriFiles(Record& rec, std::span<const uint8_t> list);
  Result<std::string> OpenFileColumn(std::span<const uint8_t> column, std::span<const uint8_t> binding);

 private:
  Source() = default;
  Result<bool> HasTable(std::string_view name);
  Status LoadTags();
  bool KeyedWalk();
  Status ReadRecord(Record& rec, const std::string& category);

  std::string root_;
  CryptoState crypto_;
  std::unique_ptr<sqlite::Conn> db_;
  std::map<std::string, std::string> tags_;
  bool assignments_ = false;
  bool builtin_tags_ = false;
  bool favorite_column_ = false;
  bool keyed_walk_ = false;
  bool closed_ = false;
};

// The content of a blob file in any of its layouts (decrypted and, for the
// header layouts, decompressed), before its recorded length and hash are
// checked.
Result<SecretBytes> OpenBlobFile(const CryptoState& crypto, std::string_view blob_id, std::span<const uint8_t> file);

// A media type the import keeps, or "" for an unsupported representation.
std::string CanonicalMIME(std::string_view mime, std::string_view format_id);
bool ImageWithinBudget(int64_t width, int64_t height);
// A JPEG, TIFF or WebP image as PNG, or kErrContentMissing.
Result<SecretBytes> AsPNG(std::string_view mime, std::span<const uint8_t> data);

}  // namespace kivo::v1migration
