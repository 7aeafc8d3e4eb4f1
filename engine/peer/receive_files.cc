// The files of a peer receive: its staging directory, the part bodies
// written into it, and the content hash over staged representations.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "engine/errors.h"
#include "engine/peer/receive.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/fsutil/confined_root.h"
#include "internal/wire/clip_header.h"
#include "plugin/records.h"
#include "plugin/rpc/errors.h"

namespace kivo::engine::peer {

namespace {

// Upper bound for one read, both when a body is taken in and when a staged file is read back for
// hashing.
constexpr size_t kCopyChunk = 64 * 1024;

// A new directory "<parent>/<prefix><random>" with mode 0700.
Result<std::string> NewPrivateDir(const std::string& parent, std::string_view prefix) {
  // Only a name collision (EEXIST) is worth a new random name; another errno, such as a missing
  // parent, would recur, so it ends the loop at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string path = parent + "/" + std::string(prefix) + cryptoutil::RandHex(8);
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return Fail(fsutil::ErrnoError("create the receive directory", errno));
  }
  return Fail(fsutil::ErrnoError("create the receive directory", EEXIST));
}

}  // namespace

Error DiscardError() { return NewErr(kCancelled, "receive discarded by user"); }

Result<size_t> BodyReader::Read(std::span<uint8_t> p) {
  // Checked on both sides of the read because a discard can come while the read is blocked. The
  // second check precedes the error test, so a read broken off by the cancellation reports the
  // discard and not its own error.
  if (discarded_.load()) return Fail(DiscardError());
  auto n = body_.Read(p);
  if (discarded_.load()) return Fail(DiscardError());
  if (!n) {
    // ReadUpTo and WriteBody test for wire::kEOF only; without this translation the normal end of
    // a part would look like a failure to them.
    if (n.error().Is(plugin::kEndOfPart)) return Fail(Error::Of(wire::kEOF));
    return Fail(n.error());
  }
  if (*n > 0 && on_read_) on_read_(static_cast<int64_t>(*n), part_);
  return n;
}

// Callers pass the announced size plus one, so a body that runs too long shows up as a wrong
// length instead of being cut to fit.
Result<std::string> ReadUpTo(BodyReader& r, int64_t max) {
  // The caller has taken `max` - 1 bytes of the memory allowance for it:
  // one allocation, no doubling on the way.
  std::string out;
  out.reserve(static_cast<size_t>(max));
  while (static_cast<int64_t>(out.size()) < max) {
    const size_t at = out.size();
    const size_t want = static_cast<size_t>(std::min<int64_t>(max - static_cast<int64_t>(at), kCopyChunk));
    // Grown before the read and cut back to what arrived. For max 101, a first read of 60 bytes
    // takes the length to 101 and back to 60, and the next asks for 41.
    out.resize(at + want);
    auto n = r.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + at, want));
    if (!n) {
      out.resize(at);
      if (n.error().Is(wire::kEOF)) break;
      return Fail(n.error());
    }
    out.resize(at + *n);
  }
  return out;
}

Result<std::string> ReceiveDir::Path() {
  // An empty dir_ means nothing was staged yet; later calls return the same directory, so one
  // receive has a single tree to hand over or remove.
  if (!dir_.empty()) return dir_;
  if (auto st = fsutil::EnsurePrivateDir(inbox_); !st) return Fail(st.error());
  auto made = NewPrivateDir(inbox_, "clip-");
  if (!made) return Fail(made.error());
  dir_ = std::move(*made);
  return dir_;
}

Result<std::string> ReceiveDir::NewFilePath(std::string_view name) {
  auto root = Path();
  if (!root) return Fail(root.error());
  // Each file gets a directory of its own, so two files announced under one name both keep it
  // without colliding.
  auto sub = NewPrivateDir(*root, "f-");
  if (!sub) return Fail(sub.error());
  return *sub + "/" + wire::SafeName(name);
}

Result<std::string> ReceiveDir::NewPartPath() {
  auto root = Path();
  if (!root) return Fail(root.error());
  return *root + "/part-" + cryptoutil::RandHex(8);
}

void ReceiveDir::Remove() {
  if (dir_.empty()) return;
  std::error_code ec;
  // The error_code overload doesn't throw; a failed removal is ignored and the path forgotten all
  // the same.
  std::filesystem::remove_all(dir_, ec);
  dir_.clear();
}

Status WriteBody(const std::string& path, BodyReader& r, int64_t size, std::string* sha256) {
  fsutil::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Fail(fsutil::ErrnoError("create the received file", errno));
  cryptoutil::Sha256Stream hash;
  std::vector<uint8_t> buf(kCopyChunk);
  int64_t copied = 0;
  std::optional<Error> copy_err;
  // Runs until one byte past size, so even an empty part is read once to find its end. For size
  // 100000 the reads ask for at most 65536, then 34465; if 34464 arrive, a last read of 1 meets
  // the end. An extra byte makes copied 100001 and fails the count below.
  while (copied <= size) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size + 1 - copied));
    auto n = r.Read(std::span<uint8_t>(buf.data(), want));
    if (!n) {
      if (!n.error().Is(wire::kEOF)) copy_err = n.error();
      break;
    }
    if (int e = fsutil::DefaultFs().Write(fd.get(), buf.data(), *n); e != 0) {
      copy_err = fsutil::ErrnoError("write the received file", e);
      break;
    }
    if (sha256 != nullptr) hash.Update(std::span<const uint8_t>(buf.data(), *n));
    copied += static_cast<int64_t>(*n);
  }
  // Closed by hand, not by the UniqueFd, so that a write error reported only at close fails the
  // part; an earlier copy error takes precedence.
  const int closed = ::close(fd.release());
  if (copy_err) return Fail(*copy_err);
  if (closed != 0) return Fail(fsutil::ErrnoError("close the received file", errno));
  if (copied != size) return Fail(rpc::RpcError("invalid_state"));
  if (sha256 != nullptr) *sha256 = encoding::HexEncode(hash.Finish());
  return Ok();
}

namespace {

// One part as the content hash sees it: the bytes in memory, a staged
// representation's file, or an original image's digest.
struct HashItem {
  // Borrowed from the snapshot, which must outlive the item.
  const clip::Part* part;
  int64_t size;
  std::string digest;  // original images: their 32 raw digest bytes
  bool by_digest = false;
  bool staged = false;
};

// Streams the payload of `h` to `fn` in pieces; false when a staged file
// cannot be read whole.
bool Payload(const HashItem& h, const std::function<void(std::string_view)>& fn) {
  if (h.by_digest) {
    fn(h.digest);
    return true;
  }
  if (!h.staged) {
    const auto bytes = h.part->Bytes();
    fn(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return true;
  }
  fsutil::UniqueFd fd(::open(h.part->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  std::vector<char> buf(kCopyChunk);
  int64_t left = h.size;
  while (left > 0) {
    const ssize_t n = ::read(fd.get(), buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
    if (n < 0 && errno == EINTR) continue;
    // A zero read here means the file is shorter than its recorded size.
    if (n <= 0) return false;
    fn(std::string_view(buf.data(), static_cast<size_t>(n)));
    left -= n;
  }
  return true;
}

// The payload whole (only for ties between parts of one format and size).
std::string Whole(const HashItem& h, bool& ok) {
  std::string out;
  // Payload stands before && so it runs even after an earlier failure; ok never goes back to true.
  ok = Payload(h, [&](std::string_view s) { out.append(s); }) && ok;
  return out;
}

}  // namespace

Result<std::string> ReceivedHash(const clip::Snapshot& s) {
  const bool staged = std::any_of(s.parts.begin(), s.parts.end(), [](const clip::Part& p) {
    return !p.path.empty() && !clip::IsOriginalImage(p.format);
  });
  if (!staged) return s.Hash();
  std::vector<HashItem> items;
  for (const auto& p : s.parts) {
    HashItem h{&p, static_cast<int64_t>(p.Bytes().size()), {}, false, false};
    if (clip::IsOriginalImage(p.format)) {
      // The size stays that of the image, although the payload hashed for it is only the digest.
      h.size = p.path.empty() ? static_cast<int64_t>(p.Bytes().size()) : p.size;
      auto d = clip::ImageDigest(p.Bytes(), p.sha256);
      h.digest.assign(reinterpret_cast<const char*>(d.data()), d.size());
      h.by_digest = true;
    } else if (!p.path.empty()) {
      h.size = p.size;
      h.staged = true;
    }
    items.push_back(std::move(h));
  }
  bool ok = true;
  // Sorting by format, size and then payload makes the hash independent of the order in which
  // parts arrived.
  std::stable_sort(items.begin(), items.end(), [&](const HashItem& a, const HashItem& b) {
    if (int c = a.part->format.compare(b.part->format); c != 0) return c < 0;
    if (a.size != b.size) return a.size < b.size;
    // Equal formats and sizes are rare (one clip offers a format once);
    // only then are the payloads compared.
    return Whole(a, ok) < Whole(b, ok);
  });
  cryptoutil::Sha256Stream h;
  for (const auto& it : items) {
    // The length prefixes keep neighbouring fields apart: five bytes of text/html start with
    // "P9:text/html:5:".
    h.Update(fmt::format("P{}:{}:{}:", it.part->format.size(), it.part->format, it.size));
    ok = Payload(it, [&](std::string_view bytes) { h.Update(bytes); }) && ok;
  }
  // Also catches a read that failed while the sort compared payloads, where the order could be
  // wrong.
  if (!ok) return Fail(NewErr(kUnavailable, "cannot read a staged part"));
  std::vector<const clip::File*> files;
  for (const auto& f : s.files) files.push_back(&f);
  // Only name and size enter the hash, not the file's contents; path and directory merely settle
  // the order of entries whose hashed text is identical.
  std::sort(files.begin(), files.end(), [](const clip::File* a, const clip::File* b) {
    return std::tie(a->name, a->size, a->path, a->directory) < std::tie(b->name, b->size, b->path, b->directory);
  });
  for (const auto* f : files) h.Update(fmt::format("F{}:{}:{}:", f->name.size(), f->name, f->size));
  return encoding::HexEncode(h.Finish());
}

}  // namespace kivo::engine::peer
