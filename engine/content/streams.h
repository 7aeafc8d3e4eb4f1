// Stream helpers shared by the content paths: the context-checked reader,
// the end-of-input check, the copy of caller input into a new file, the
// error mappings for caller input and lent files, the streams the engine
// hands out over its own bytes, and removal of a directory tree that never
// leaves its root.
//
// Declared sizes are exact: a copy takes exactly the declared bytes and then
// requires the stream to end, so a caller cannot slip in more (or fewer)
// bytes than it announced and was budgeted for.
//
// Thread-safety: free functions are thread-safe; each stream object is used
// by one thread at a time (Close may come from another thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/content/records.h"
#include "internal/base/error.h"
#include "internal/fsutil/confined_root.h"
#include "internal/runtime/context.h"
#include "internal/wire/stream.h"

namespace kivo::engine::content {

// A reader that asks the context before every read; once it has ended, the
// read returns the context's error and leaves the stream alone.
class CtxReader final : public wire::Reader {
 public:
  CtxReader(const runtime::Context& ctx, wire::Reader& r) : ctx_(ctx), r_(r) {}
  Result<size_t> Read(std::span<uint8_t> p) override;

 private:
  const runtime::Context& ctx_;
  wire::Reader& r_;
};

// None when the stream ends at once; "the input is longer than its declared
// size" when it yields a byte; "the input does not end" after 100 empty reads.
Status ExpectEOF(const runtime::Context& ctx, wire::Reader& r);

// The engine error for a failed read of caller input.
Error InputErr(const runtime::Context& ctx, const Error& err);
// The engine error for a failed open or read of a lent file.
Error SourceErr(const runtime::Context& ctx, const Error& err);

// The file operations of CopyIn; tests replace them to simulate a full disk
// or a failed close.
class CopyFs {
 public:
  virtual ~CopyFs() = default;
  // Creates `rel` inside `root` for writing only, new (refused if it exists),
  // mode 0600.
  virtual Result<fsutil::UniqueFd> Create(const fsutil::ConfinedRoot& root, std::string_view rel);
  // Each returns 0 or an errno value.
  virtual int Write(int fd, const uint8_t* data, size_t n);
  virtual int Close(fsutil::UniqueFd fd);
};
CopyFs& DefaultCopyFs();

// Writes exactly `size` bytes of `r` (read through the context check) into a
// new file `rel` inside `root`, then requires the stream to end. Not flushed
// to disk. A partial file is left for the caller's undo.
Status CopyIn(const runtime::Context& ctx, const fsutil::ConfinedRoot& root, std::string_view rel,
              wire::Reader& r, int64_t size, CopyFs& fs = DefaultCopyFs());

// Bytes held in memory, shared with the content object: random access,
// seekable by offset, and a close that does nothing.
class MemoryPartStream final : public wire::ReadCloser, public ReaderAt {
 public:
  explicit MemoryPartStream(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<uint8_t> p) override;
  Result<size_t> ReadAt(std::span<uint8_t> p, int64_t offset) override;
  Status Close() override { return Ok(); }

 private:
  std::shared_ptr<const std::string> data_;
  size_t pos_ = 0;
};

// An open file: sequential reads, reads at an offset, and one close.
class FileStream final : public wire::ReadCloser, public ReaderAt {
 public:
  explicit FileStream(fsutil::UniqueFd fd) : fd_(std::move(fd)) {}
  Result<size_t> Read(std::span<uint8_t> p) override;
  Result<size_t> ReadAt(std::span<uint8_t> p, int64_t offset) override;
  Status Close() override;

 private:
  fsutil::UniqueFd fd_;
};

// Removes `rel` inside `root` with everything below it. Links are removed as
// links, never followed; a missing entry is no error.
Status RemoveAllBeneath(const fsutil::ConfinedRoot& root, std::string_view rel);
// The same for the entry `name` of directory `parent`.
Status RemoveAllIn(const std::string& parent, std::string_view name);

// Splits an absolute path into its directory and last element.
std::pair<std::string, std::string> SplitPath(std::string_view path);

}  // namespace kivo::engine::content
