// ContentReader: a stream over one leased part that keeps its content object
// alive until it is closed, whatever happens to the leases meanwhile.
//
// Reads are not serialised: one task reads at a time, while Close or the
// engine's Abort may come from another (a read then in progress ends with
// the stream's own error). After Close, reads fail with kClosedPipe; after
// Abort (engine close), with "closed" "the engine is closed".
//
// Ownership: returned by ContentStore::ReadContent; the store must outlive
// it. Thread-safety: as above; the reader's lock guards only its two flags
// and is never held while the stream is used or the store's lock is taken.
#pragma once

#include <atomic>
#include <memory>

#include "engine/content/content_store.h"
#include "internal/base/mutex.h"
#include "internal/wire/stream.h"

namespace kivo::engine::content {

// The error of a read on a closed reader.
inline constexpr ErrorKind kClosedPipe{"io: read/write on closed pipe"};

class ContentReader final : public wire::ReadCloser, public ReaderAt {
 public:
  ContentReader(ContentStore& store, std::shared_ptr<ContentObj> obj, std::unique_ptr<wire::ReadCloser> rc)
      : store_(store), obj_(std::move(obj)), rc_(std::move(rc)) {}
  ~ContentReader() override;
  ContentReader(const ContentReader&) = delete;
  ContentReader& operator=(const ContentReader&) = delete;

  Result<size_t> Read(std::span<uint8_t> p) override;
  // Random access where the part's stream offers it; else "unsupported"
  // "content reader does not support random access".
  Result<size_t> ReadAt(std::span<uint8_t> p, int64_t offset) override;
  // The first call closes the stream and lets go of the content; later
  // calls succeed and do nothing.
  Status Close() override;
  // Engine close: every later read fails; the reader still holds its
  // reference until Close.
  void Abort();

 private:
  Status CheckOpen();
  // Closes the part's stream once: Abort and Close may race on two tasks.
  Status CloseStream();

  ContentStore& store_;
  std::shared_ptr<ContentObj> obj_;
  std::unique_ptr<wire::ReadCloser> rc_;
  std::atomic<bool> stream_closed_{false};
  base::Mutex mu_;
  bool done_ GUARDED_BY(mu_) = false;
  bool dead_ GUARDED_BY(mu_) = false;
};

}  // namespace kivo::engine::content
