// Sealed relay payloads: a clip turned into a run of encrypted chunks and
// the signed envelope that describes them.
//
// Three steps, in this order for a relay send (a direct-first send only
// seals, into its own spool file):
//   1. PackRelayImages packs every TIFF original with zstd and records the
//      packed length in the clip header;
//   2. RelayChunkBodies picks where the sealed chunks wait until they are
//      uploaded or handed over: in memory, or in one staging file of exactly
//      the ciphertext length (reserved in advance against the storage
//      budget) when the clip carries an original image, so a large image
//      never sits whole in memory;
//   3. SealRelayPayload streams header and parts through the transfer's
//      chunk cipher with one reused chunk buffer, hands each sealed chunk to
//      a writer and seals the envelope for the recipient.
//
// The plaintext stream is the 4-byte big-endian header length, the clip
// header JSON, then every part's bytes in header order (its packed bytes
// when packed). SplitPayloadPlaintext is the reading side of that layout.
//
// Thread-safety: sealing runs on its caller's task. After sealing, any
// number of tasks may Read one RelayBodies at once (positioned reads; memory
// slots are no longer written). Close may be called once from any task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors.h"
#include "engine/road/content.h"
#include "engine/road/sync_backend.h"
#include "internal/relayclient/client.h"
#include "internal/relaycrypto/envelope.h"
#include "internal/relaycrypto/signer.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"
#include "internal/store/records.h"
#include "internal/wire/clip_header.h"
#include "internal/wire/image.h"
#include "plugin/records.h"

namespace kivo::engine::relaysend {

// An envelope is valid for ten minutes from its creation.
inline constexpr int64_t kEnvelopeLifetimeMs = 600'000;
inline constexpr int64_t kSingleChunkMax = int64_t{2} << 20;  // 2 MiB: one chunk of its own length
inline constexpr int64_t kRelayChunkSize = int64_t{1} << 20;  // else 1 MiB chunks
inline constexpr int64_t kDirectFirstChunkSize = int64_t{256} << 10;
// From this size a clip's sealed chunks wait in a file rather than memory.
inline constexpr int64_t kLargeBodiesBytes = int64_t{8} << 20;
inline constexpr int64_t kMaxChunks = 4096;
inline constexpr int64_t kSealOverhead = 16;
// Only the opening of a stored part has its own deadline.
inline constexpr runtime::Duration kPartOpenTimeout = std::chrono::seconds(30);

inline constexpr std::string_view kStagingDirName = "kivo-recv";
inline constexpr std::string_view kStagingFilePrefix = "outgoing-relay-image-";

// One of the six formats that travel as image files.
bool IsOriginalImageMime(std::string_view mime);
// A "representation" part with one of those formats.
bool IsOriginalImagePart(const road::PartRec& p);

struct ChunkLayout {
  int64_t chunk_size = 0;
  int64_t count = 0;
};
// The relay send's layout for a stream of `stream_len` bytes (header and
// parts): up to 2 MiB one chunk of its own length, else 1 MiB chunks, at
// most 4096. "limit_exceeded" "content too large for relay chunking".
Result<ChunkLayout> RelayChunkLayout(int64_t stream_len);
// The direct-first send's: 256 KiB chunks for a stream above 256 KiB up to
// 2 MiB, otherwise the relay send's layout.
Result<ChunkLayout> DirectFirstChunkLayout(int64_t stream_len);

// The engine's shared storage budget, as far as staging needs it.
class StorageBudget {
 public:
  virtual ~StorageBudget() = default;
  // Reserves without evicting anything; false when it does not fit.
  virtual bool TryReserve(int64_t bytes) = 0;
  virtual void Release(int64_t bytes) = 0;
};

// Opens a stored part for reading (the content store's opener).
using PartOpener =
    std::function<Result<std::unique_ptr<plugin::PartReader>>(const runtime::Context&, const road::PartRec&)>;

// The delivery plan of one target device.
struct RelayPlan {
  // Set only by a hedged send: the relay send hands it the action that
  // cancels the relay reservation, or an empty action to withdraw it.
  std::function<void(std::function<void()>)> reservation_cleanup;
  std::string peer_id;
  std::vector<uint8_t> peer_pk;
  store::RelayRoute route;
  int64_t effective_max = 0;
  road::TargetKey key;
  road::BackendView view;  // `parts` is the target's send set, in send order
  wire::Clip clip;         // `parts` parallel to view.parts; `id` is the transfer id
  // Part index to a reader of its packed bytes; filled by PackRelayImages.
  std::map<size_t, std::shared_ptr<wire::ReadCloser>> packed_images;
  std::optional<Error> rejection;
};

// Packs the TIFF originals of the plan's view into `staging_dir` and sets
// their packed lengths. The returned cleanup closes every packed image
// (harmless to run when nothing was packed, and more than once).
//
// The wire packer lets one packed image exist in the whole process at a
// time (its slot is held until the image is closed), so a clip with two
// TIFFs would wait on itself: every packed image but the last is copied
// into an unlinked file of its own in the staging directory and closed.
struct Packed {
  RelayPlan plan;
  std::function<void()> cleanup;
};
Result<Packed> PackRelayImages(const runtime::Context& ctx, RelayPlan plan, const PartOpener& open,
                               const std::string& staging_dir);

// Where the sealed chunks of one payload are kept.
class RelayBodies {
 public:
  ~RelayBodies();
  RelayBodies(const RelayBodies&) = delete;
  RelayBodies& operator=(const RelayBodies&) = delete;

  // "unavailable" "cannot stage relay image" when the file write fails.
  Status Write(int64_t index, std::span<const uint8_t> sealed);
  // "unavailable" "cannot read relay image chunk" when the file read fails.
  Result<std::vector<uint8_t>> Read(int64_t index) const;
  // The sealed length of chunk i.
  int64_t ChunkLength(int64_t index) const;
  // Removes the staging file and gives the reservation back; once.
  void Close();

  int64_t count() const { return count_; }
  bool file_mode() const { return fd_ >= 0 || !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<RelayBodies>> RelayChunkBodies(int64_t, int64_t, int64_t,
                                                              const std::vector<road::PartRec>&,
                                                              const std::string&, StorageBudget*);
  friend Result<std::unique_ptr<RelayBodies>> SpoolBodies(int64_t, int64_t, int64_t, const std::string&);
  static Result<std::unique_ptr<RelayBodies>> InFile(int64_t chunk_size, int64_t count, int64_t plaintext_len,
                                                     const std::string& dir, std::string_view prefix);
  RelayBodies() = default;

  int64_t count_ = 0;
  std::vector<std::vector<uint8_t>> memory_;
  int fd_ = -1;
  std::string path_;
  int64_t stride_ = 0;
  int64_t total_ = 0;
  StorageBudget* budget_ = nullptr;
  int64_t reserved_ = 0;
  std::atomic<bool> closed_{false};
};

// Memory mode unless one of `parts` is an original image; then a staging
// file "outgoing-relay-image-*" (0600) in `staging_dir` (0700), its
// ciphertext length reserved first: "resource_exhausted" "not enough
// storage to stage relay image", or "unavailable" "cannot stage relay
// image" (nothing left reserved or on disk). A clip of at least
// kLargeBodiesBytes without an original image is staged the same way in a
// file "outgoing-relay-*" where its length can be reserved and the file
// made, and kept in memory where not (never a failure).
Result<std::unique_ptr<RelayBodies>> RelayChunkBodies(int64_t chunk_size, int64_t count, int64_t plaintext_len,
                                                     const std::vector<road::PartRec>& parts,
                                                     const std::string& staging_dir, StorageBudget* budget);

// The spool of a direct-first send: always a file "outgoing-relay-*"
// (0600) in `staging_dir`, chunk i at i x (chunk size + 16); the send
// reserves its storage itself. "unavailable" "cannot stage relay image".
Result<std::unique_ptr<RelayBodies>> SpoolBodies(int64_t chunk_size, int64_t count, int64_t plaintext_len,
                                                const std::string& staging_dir);
inline constexpr std::string_view kSpoolFilePrefix = "outgoing-relay-";

using ChunkWriter = std::function<Status(int64_t index, std::span<const uint8_t> sealed)>;

struct SealDeps {
  const relaycrypto::Signer* signer = nullptr;
  runtime::Clock* clock = nullptr;  // null: the system clock
  PartOpener open;
  // The content key's source; empty: the system's secure random source.
  std::function<Status(std::span<uint8_t>)> random;
};

struct Sealed {
  relaycrypto::Envelope envelope;
  relayclient::CreatePreparation prep;  // open and encrypt set
};

// `header` is the encoded plaintext header (length and JSON). Errors: a
// part's opening error; "internal" "random key generation failed"; the
// context's engine error between chunks; a short or failed part read, the
// cipher's and the writer's errors as they are; "limit_exceeded"
// "encrypted payload exceeds relay limit" when the sealed total is over
// the plan's effective limit. Every part reader is closed on every path.
Result<Sealed> SealRelayPayload(const runtime::Context& ctx, std::string_view origin,
                                std::span<const uint8_t> header, int64_t chunk_size, const RelayPlan& plan,
                                int64_t count, const ChunkWriter& write, const SealDeps& deps);

// The payload bytes of a clip header: each part's packed length when
// packed, else its size.
int64_t PayloadBytes(const wire::Clip& clip);

// The reading side of the plaintext stream: the clip header and where each
// part's bytes lie. "invalid_argument" unless the header reads and the
// parts' lengths cover the rest exactly.
struct PayloadSpans {
  wire::Clip clip;
  std::vector<std::span<const uint8_t>> parts;
};
Result<PayloadSpans> SplitPayloadPlaintext(std::span<const uint8_t> plaintext);

}  // namespace kivo::engine::relaysend
