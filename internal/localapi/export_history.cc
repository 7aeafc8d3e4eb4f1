// Export of one history item into files under a destination directory.
//
// Every file operation goes through a ConfinedRoot opened on the
// destination, so names from the service or a manifest cannot leave it; files
// are created exclusively, so nothing existing is overwritten, and on failure
// exactly what this export created is removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/fsutil/confined_root.h"
#include "internal/localapi/client.h"
#include "internal/directory/manifest.h"
#include "internal/localapi/media_type.h"

namespace kivo::api {
namespace {

// Writes a response body to a descriptor and can hash the same bytes on the way, so a digest is
// known without reading the file back. The caller keeps ownership of both fd and hash, and both
// must outlive the sink.
class FdSink : public ByteSink {
 public:
  explicit FdSink(int fd, cryptoutil::Sha256Stream* hash = nullptr) : fd_(fd), hash_(hash) {}
  kivo::Status Write(std::string_view b) override {
    if (hash_) hash_->Update(b);
    // write() may take only part of the buffer, so the loop drops what was taken and goes on: if
    // 10 of 25 bytes are accepted, the next call starts at byte 10 with 15 left. EINTR retries
    // with the view unchanged.
    while (!b.empty()) {
      ssize_t n = ::write(fd_, b.data(), b.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return kivo::Fail(fsutil::ErrnoError("write export file", errno));
      }
      b.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
  cryptoutil::Sha256Stream* hash_;
};

// Takes the descriptor by value, so the caller's is used up whether this succeeds or not. Both
// results are checked because a delayed write error may surface only at sync or close.
kivo::Status SyncAndClose(fsutil::UniqueFd fd) {
  if (::fsync(fd.get()) != 0) return kivo::Fail(fsutil::ErrnoError("sync export file", errno));
  // Ownership is given up before close, or the UniqueFd would close the same number a second time.
  int raw = fd.release();
  if (::close(raw) != 0) return kivo::Fail(fsutil::ErrnoError("close export file", errno));
  return {};
}

bool SafeExportName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // stop before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The index is zero-based and the name one-based: part 0 with text/plain becomes part-1.txt. A
// MIME type not listed here gets .bin.
std::string FallbackName(size_t index, const std::string& mime) {
  std::string ext = ".bin";
  if (mime == "image/png") ext = ".png";
  else if (mime == "text/html") ext = ".html";
  else if (mime == "text/plain") ext = ".txt";
  return fmt::format("part-{}{}", index + 1, ext);
}

// Removes `rel` and everything below it, inside the root.
kivo::Status RemoveTree(const fsutil::ConfinedRoot& root, const std::string& rel) {
  // A failed listing is not an error here: a plain file has no names to list, and Remove below
  // decides the outcome. Children go first so that a directory is empty when its own turn comes.
  auto names = root.List(rel);
  if (names) {
    for (const auto& n : *names) {
      if (auto st = RemoveTree(root, rel + "/" + n); !st) return st;
    }
  }
  return root.Remove(rel);
}

}  // namespace

// An ordinary item is written part by part straight into destination, and the result lists its
// file names. A directory item gets one numbered directory per manifest root, and the result lists
// each root's path inside it.
Result<std::vector<std::string>> Client::ExportHistory(const Ctx& ctx, std::string_view id,
                                                       const std::string& destination) {
  auto item = GetHistory(ctx, id);
  if (!item) return Fail(item.error());
  if (item->kind == "directory_reference") {
    return Fail(Error::New("send the directory reference before exporting its snapshot"));
  }
  auto item_seg = SegmentOf(id, "history id");
  if (!item_seg) return Fail(item_seg.error());
  const std::string item_path = "/v1/history/" + *item_seg;

  if (item->kind != "directory") {
    if (auto st = fsutil::EnsurePrivateDir(destination); !st) return Fail(st.error());
    auto root = fsutil::ConfinedRoot::Open(destination);
    if (!root) return Fail(root.error());
    std::vector<std::string> written;
    // Undo for ordinary items. Removal is best effort, so the caller sees the error that stopped
    // the export and not one from the cleanup.
    auto fail = [&](Error e) -> Result<std::vector<std::string>> {
      for (const auto& n : written) (void)root->Remove(n);
      return Fail(std::move(e));
    };
    for (size_t i = 0; i < item->parts.size(); ++i) {
      auto resp = Open(ctx, Request{"GET", item_path + "/content?part=" + std::to_string(i)});
      if (!resp) return fail(resp.error());
      Response& r = **resp;
      if (r.status() != 200) {
        // At most 64 KiB of the error reply is read. If that yields no error text, the status line
        // serves as the message.
        auto text = r.ReadPrefix(64 << 10);
        r.Close();
        ErrorBody eb = text ? ParseErrorBody(*text) : ErrorBody{};
        std::string message = eb.error.empty() ? r.StatusLine() : eb.error;
        return fail(MakeRefusal(std::move(message), std::move(eb.reason), r.status()));
      }
      std::string name = DispositionFilename(r.Header("Content-Disposition").value_or(""));
      if (name.empty()) name = FallbackName(i, item->parts[i].mime);
      if (!SafeExportName(name)) {
        r.Close();
        return fail(Error::New("invalid export filename"));
      }
      // Creation fails if the name exists, also when an earlier part of this same item took it.
      auto fd = root->Create(name, 0600, true);
      if (!fd) {
        r.Close();
        return fail(fd.error());
      }
      // Recorded only after Create succeeds, so the undo never touches a file that was there
      // before.
      written.push_back(name);
      FdSink sink(fd->get());
      auto copied = r.CopyTo(sink);
      r.Close();
      if (!copied) return fail(copied.error());
      if (auto st = SyncAndClose(std::move(*fd)); !st) return fail(st.error());
    }
    return written;
  }

  // A directory snapshot: the manifest first, checked before anything is made.
  std::vector<std::pair<int, int64_t>> slots;  // part index, size
  int manifest_part = -1;
  for (size_t i = 0; i < item->parts.size(); ++i) {
    const auto& p = item->parts[i];
    // Slots keep the file parts in item order. A manifest entry's File counts slots, not parts:
    // with the manifest as part 0, File 0 is part 1.
    if (p.kind == "file") slots.emplace_back(static_cast<int>(i), p.size);
    if (p.mime == directory::kManifestType) {
      if (manifest_part >= 0) return Fail(Error::New("duplicate directory manifest"));
      manifest_part = static_cast<int>(i);
    }
  }
  if (manifest_part < 0) return Fail(Error::New("missing directory manifest"));
  auto ms = HistoryContent(ctx, id, manifest_part);
  if (!ms) return Fail(ms.error());
  // One byte past the limit lets Decode tell an oversized manifest from one that just fits.
  auto manifest_bytes = ms->body->ReadPrefix(directory::kMaxManifestBytes + 1);
  ms->body->Close();
  if (!manifest_bytes) return Fail(manifest_bytes.error());
  std::vector<int64_t> sizes;
  for (const auto& s : slots) sizes.push_back(s.second);
  auto manifest = directory::Decode(*manifest_bytes, sizes);
  if (!manifest) return Fail(manifest.error());

  if (auto st = fsutil::EnsurePrivateDir(destination); !st) return Fail(st.error());
  auto root = fsutil::ConfinedRoot::Open(destination);
  if (!root) return Fail(root.error());
  std::vector<std::string> created_roots;
  auto fail = [&](Error e) -> Result<std::vector<std::string>> {
    for (const auto& r : created_roots) {
      if (auto st = RemoveTree(*root, r); !st) {
        e = Error::New(fmt::format("directory export failed; cannot remove incomplete root {}: {}",
                                   r, st.error().Text()))
                .WithCause(st.error());
      }
    }
    return Fail(std::move(e));
  };

  std::vector<std::string> result;
  for (size_t k = 0; k < manifest->Roots.size(); ++k) {
    std::string dir = fmt::format("r{}", k);
    // mkdirat fails if the directory exists, so a repeated export into the same place stops here,
    // before dir enters created_roots and becomes subject to removal.
    if (::mkdirat(root->fd(), dir.c_str(), 0700) != 0) return fail(fsutil::ErrnoError("mkdir " + dir, errno));
    created_roots.push_back(dir);
    result.push_back(dir + "/" + manifest->Roots[k].Name);
  }
  for (const auto& e : manifest->Entries) {
    if (ctx.Done()) return fail(*ctx.Err());
    std::string target = result[static_cast<size_t>(e.Root)];
    // An empty Path means the root itself: root 1 named notes.txt gives r1/notes.txt, while
    // sub/a.jpg under root 0 named Photos gives r0/Photos/sub/a.jpg.
    if (!e.Path.empty()) target += "/" + e.Path;
    if (e.Directory) {
      auto exists = root->Exists(target);
      if (!exists) return fail(exists.error());
      if (*exists) return fail(fsutil::ErrnoError("mkdir " + target, EEXIST));
      if (auto st = root->MkdirAll(target, 0700); !st) return fail(st.error());
      continue;
    }
    auto cs = HistoryContent(ctx, id, slots[static_cast<size_t>(e.File)].first);
    if (!cs) return fail(cs.error());
    auto fd = root->Create(target, 0600, true);
    if (!fd) {
      cs->body->Close();
      return fail(fd.error());
    }
    cryptoutil::Sha256Stream hash;
    FdSink sink(fd->get(), &hash);
    // One byte past the declared size is enough to see a longer stream.
    auto copied = cs->body->CopyTo(sink, e.Size + 1);
    cs->body->Close();
    if (!copied) return fail(copied.error());
    auto digest = hash.Finish();
    std::string hex = encoding::HexEncode(digest);
    // The count catches short and long streams, the digest changed content of the right length.
    // With a declared size of 3, a longer body stops at 4 copied bytes and fails on the count.
    if (*copied != e.Size || hex != e.SHA256) {
      return fail(Error::New("directory export integrity failed"));
    }
    if (auto st = SyncAndClose(std::move(*fd)); !st) return fail(st.error());
  }
  return result;
}

}  // namespace kivo::api
