/*
 * Moves caller input into files, hands stored bytes back out, and turns low-level failures into
 * engine errors. CopyIn pulls the input through CtxReader, writes it through a replaceable CopyFs,
 * closes the file and only then lets ExpectEOF look for surplus bytes. Both part streams keep one
 * contract: an empty buffer gives 0 bytes, and the end is the error kEOF, not a count of 0. The
 * removal functions stay within a confined root and treat a missing entry as already done.
 */
#include "engine/content/streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/errors.h"
#include "internal/fsutil/atomic_file.h"

namespace kivo::engine::content {

Result<size_t> CtxReader::Read(std::span<uint8_t> p) {
  if (auto e = ctx_.Err()) return Fail(*e);
  return r_.Read(p);
}

Status ExpectEOF(const runtime::Context& ctx, wire::Reader& r) {
  CtxReader cr(ctx, r);
  uint8_t b = 0;
  // A read of 0 bytes is not the end, so it is tried again; the limit keeps a stream that yields
  // nothing forever from holding up the import.
  for (int i = 0; i < 100; ++i) {
    auto n = cr.Read({&b, 1});
    if (n && *n > 0) return Fail(NewErr(kInvalidArgument, "the input is longer than its declared size"));
    if (!n) {
      if (n.error().Is(wire::kEOF)) return Ok();
      return Fail(InputErr(ctx, n.error()));
    }
  }
  return Fail(NewErr(kInvalidArgument, "the input does not end"));
}

Error InputErr(const runtime::Context& ctx, const Error& err) {
  // The order decides the answer: a coded error passes through unchanged even if the context has
  // ended too, and an ended context hides whatever the stream reported.
  if (const Error* coded = err.FindCoded()) return *coded;
  if (auto e = ctx.Err()) return CtxErr(*e);
  // From CopyIn an end arrives here only while bytes are still owed, such as 7 delivered of 10
  // declared. ExpectEOF takes its own kEOF as success and does not pass it on.
  if (err.Is(wire::kEOF) || err.Is(wire::kUnexpectedEOF))
    return NewErr(kInvalidArgument, "the input is shorter than its declared size");
  return NewErr(kInvalidArgument, "the input could not be read");
}

Error SourceErr(const runtime::Context& ctx, const Error& err) {
  if (const Error* coded = err.FindCoded()) return *coded;
  if (auto e = ctx.Err()) return CtxErr(*e);
  const int no = fsutil::ErrnoOf(err);
  // ENOTDIR counts as gone too: some parent in the path is no longer a directory.
  if (no == ENOENT || no == ENOTDIR) return NewErr(kSourceChanged, "the file is gone");
  if (no == EACCES || no == EPERM) return NewErr(kSourceChanged, "the file can no longer be opened (permission)");
  return NewErr(kUnavailable, "cannot open the file");
}

Result<fsutil::UniqueFd> CopyFs::Create(const fsutil::ConfinedRoot& root, std::string_view rel) {
  return root.Create(rel, 0600, /*exclusive=*/true);
}

int CopyFs::Write(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take fewer bytes than offered: if 4 of 10 go out, the next round offers the
    // remaining 6.
    data += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int CopyFs::Close(fsutil::UniqueFd fd) {
  // Ownership leaves the UniqueFd first, so its destructor does not close the same number again
  // and the result of close can be reported.
  int f = fd.release();
  return ::close(f) == 0 ? 0 : errno;
}

CopyFs& DefaultCopyFs() {
  static CopyFs fs;
  return fs;
}

Status CopyIn(const runtime::Context& ctx, const fsutil::ConfinedRoot& root, std::string_view rel,
              wire::Reader& r, int64_t size, CopyFs& fs) {
  auto fd = fs.Create(root, rel);
  if (!fd) return Fail(NewErr(kUnavailable, "cannot store the file").WithCause(fd.error()));
  CtxReader cr(ctx, r);
  // Between 1 byte and 256 KiB: a size of 0 still gets 1 byte, 1000 gets 1000, and 1 MiB needs at
  // least four reads.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(size, 1), 256 * 1024)));
  int write_errno = 0;
  std::optional<Error> stream_err;
  int64_t left = size;
  while (left > 0) {
    // Never asks for more than is still owed, so surplus input does not reach the file; ExpectEOF
    // finds it afterwards.
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    auto n = cr.Read({buf.data(), want});
    if (!n) {
      stream_err = n.error();
      break;
    }
    if (*n == 0) continue;
    if (int e = fs.Write(fd->get(), buf.data(), *n); e != 0) {
      write_errno = e;
      break;
    }
    left -= static_cast<int64_t>(*n);
  }
  int close_errno = fs.Close(std::move(*fd));
  // A failed close counts only when the copy itself went well: the first
  // failure is the one worth reporting.
  if (write_errno == 0 && !stream_err) write_errno = close_errno;
  if (write_errno == ENOSPC) return Fail(NewErr(kResourceExhausted, "the disk is full").WithRetry(true));
  if (write_errno != 0)
    return Fail(NewErr(kUnavailable, "cannot store the file").WithCause(fsutil::ErrnoError("write", write_errno)));
  if (stream_err) return Fail(InputErr(ctx, *stream_err));
  return ExpectEOF(ctx, r);
}

Result<size_t> MemoryPartStream::Read(std::span<uint8_t> p) {
  if (p.empty()) return 0;
  // The position moves only after a successful read, and a direct call of ReadAt leaves it alone.
  auto n = ReadAt(p, static_cast<int64_t>(pos_));
  if (n) pos_ += *n;
  return n;
}

Result<size_t> MemoryPartStream::ReadAt(std::span<uint8_t> p, int64_t offset) {
  if (offset < 0) return Fail(Error::New("content: negative offset"));
  if (p.empty()) return 0;
  // Must come before the subtraction below, which would wrap around for an offset past the end.
  // With 5 bytes held, offset 5 gives kEOF, and offset 3 with a 10-byte buffer gives 2 bytes.
  if (static_cast<uint64_t>(offset) >= data_->size()) return Fail(wire::kEOF);
  size_t n = std::min(p.size(), data_->size() - static_cast<size_t>(offset));
  std::memcpy(p.data(), data_->data() + offset, n);
  return n;
}

Result<size_t> FileStream::Read(std::span<uint8_t> p) {
  if (p.empty()) return 0;
  if (!fd_) return Fail(fsutil::ErrnoError("read", EBADF));
  for (;;) {
    ssize_t n = ::read(fd_.get(), p.data(), p.size());
    if (n > 0) return static_cast<size_t>(n);
    // The buffer is known to be non-empty here, so a count of 0 can only mean the end of the file.
    if (n == 0) return Fail(wire::kEOF);
    if (errno != EINTR) return Fail(fsutil::ErrnoError("read", errno));
  }
}

Result<size_t> FileStream::ReadAt(std::span<uint8_t> p, int64_t offset) {
  if (offset < 0) return Fail(Error::New("content: negative offset"));
  if (p.empty()) return 0;
  if (!fd_) return Fail(fsutil::ErrnoError("read", EBADF));
  for (;;) {
    // pread does not move the file offset, so reads at an offset leave the sequential ones
    // undisturbed.
    ssize_t n = ::pread(fd_.get(), p.data(), p.size(), offset);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(wire::kEOF);
    if (errno != EINTR) return Fail(fsutil::ErrnoError("read", errno));
  }
}

Status FileStream::Close() {
  if (!fd_) return Ok();
  // Emptied before the close, so a second Close returns Ok even if this one fails, and later
  // non-empty reads give EBADF.
  int f = fd_.release();
  if (::close(f) != 0) return Fail(fsutil::ErrnoError("close", errno));
  return Ok();
}

Status RemoveAllBeneath(const fsutil::ConfinedRoot& root, std::string_view rel) {
  // Plain removal comes first, so only an entry refused as non-empty is listed. Its children then
  // go depth first and the emptied directory is tried again. The first child that fails ends the
  // walk, and what was removed before it stays removed.
  auto s = root.Remove(rel);
  if (s) return Ok();
  int no = fsutil::ErrnoOf(s.error());
  if (no == ENOENT) return Ok();
  if (no != ENOTEMPTY && no != EEXIST) return s;
  auto names = root.List(rel);
  if (!names) return Fail(names.error());
  for (const auto& n : *names) {
    std::string child = std::string(rel) + "/" + n;
    if (auto c = RemoveAllBeneath(root, child); !c) return c;
  }
  s = root.Remove(rel);
  if (!s && fsutil::ErrnoOf(s.error()) == ENOENT) return Ok();
  return s;
}

Status RemoveAllIn(const std::string& parent, std::string_view name) {
  auto root = fsutil::ConfinedRoot::Open(parent);
  if (!root) {
    if (fsutil::ErrnoOf(root.error()) == ENOENT) return Ok();
    return Fail(root.error());
  }
  return RemoveAllBeneath(*root, name);
}

// "/a/b" gives "/a" and "b", "/a" gives "/" and "a", and a bare "a" gives "." and "a".
std::pair<std::string, std::string> SplitPath(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  std::string dir(path.substr(0, slash));
  if (dir.empty()) dir.push_back('/');  // (not = "/": g++ 12 misreports it, -Wrestrict)
  return {dir, std::string(path.substr(slash + 1))};
}

}  // namespace kivo::engine::content
