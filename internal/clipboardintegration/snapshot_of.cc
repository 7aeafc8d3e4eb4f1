// Snapshots from engine content: what the loop writes when it applies
// received content or a history item. Text and other small representations
// travel as bytes, original-format images as staged files, files and
// directories as local paths.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "engine/errors.h"
#include "internal/clipboardintegration/clipboard.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"

namespace kivo::clipboardintegration {

namespace {

// DesktopFilePath tells references apart by these prefixes; a reference with neither is taken as a
// plain path.
constexpr std::string_view kDirectorySource = "directory-source:";
constexpr std::string_view kDesktopReceived = "desktop-received:";

Error StageFailed() { return engine::NewErr(engine::kUnavailable, "cannot stage clipboard image"); }

// Removes what was staged so far when a later part fails, because the snapshot that names those
// files is never returned. Parts carried as bytes have an empty path and are skipped.
void DeleteStaged(const std::vector<clip::Part>& parts) {
  for (const clip::Part& p : parts) {
    if (!p.path.empty()) ::unlink(p.path.c_str());
  }
}

// A trailing slash leaves filename() empty, so the parent's name is used: "/a/b/" gives "b". The
// root "/" still gives an empty name.
std::string LastElement(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  if (name.empty()) name = std::filesystem::path(path).parent_path().filename().string();
  return name;
}

}  // namespace

// Staged images go into one private directory per loop (0700), each file
// made 0600 by mkstemp, so no other user can read or swap what the board
// hands to other programs.
Result<std::string> Clipboard::stagingDir() {
  // The directory is made on first use and kept. A failed attempt leaves the field empty, so the
  // next image tries again.
  if (!staging_dir_.empty()) return staging_dir_;
  std::string base = o_.temp_dir;
  if (base.empty()) {
    const char* t = std::getenv("TMPDIR");
    // A relative or unset TMPDIR falls back to /tmp, while a configured temp_dir is used as it
    // stands.
    base = (t != nullptr && t[0] == '/') ? t : "/tmp";
  }
  std::string tmpl = base + "/kivo-clipboard-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(StageFailed());
  staging_dir_ = tmpl;
  return staging_dir_;
}

Result<clip::Part> Clipboard::readOriginalImage(const Ctx& ctx, const std::string& lease,
                                                const engine::content::PartDescriptor& d) {
  // Checked before the content is opened or a file is made, so a refusal here leaves nothing to
  // clean up.
  if (d.Size < 1 || d.Size > kMaxStagedImage) {
    return Fail(engine::NewErr(engine::kLimitExceeded, "clipboard image exceeds the size limit"));
  }
  auto reader = e_->ReadContent(ctx, lease, d.ID);
  if (!reader) return Fail(reader.error());
  auto dir = stagingDir();
  if (!dir) return Fail(dir.error());
  std::string path = *dir + "/kivo-clipboard-apply-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) return Fail(StageFailed());

  // At most Size + 1 bytes are read, so a longer stream is noticed without
  // reading it all.
  cryptoutil::Sha256Stream digest;
  int64_t copied = 0;
  bool ok = true;
  std::vector<uint8_t> buf(64 * 1024);
  // With a Size of 10 the first read asks for 11 bytes. A stream of 11 ends the loop with 11
  // copied, and one of 9 ends at end of file with 9 copied; both fail the comparison with Size
  // below.
  while (ok && copied <= d.Size) {
    const int64_t want = std::min<int64_t>(static_cast<int64_t>(buf.size()), d.Size + 1 - copied);
    auto n = (*reader)->Read(std::span<uint8_t>(buf.data(), static_cast<size_t>(want)));
    if (!n) {
      ok = n.error().Is(wire::kEOF);
      break;
    }
    if (*n == 0) break;
    const uint8_t* p = buf.data();
    size_t left = *n;
    // A write may take fewer bytes than it was given, so the rest is offered again. An interrupted
    // write is simply repeated.
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    digest.Update(std::span<const uint8_t>(buf.data(), *n));
    copied += static_cast<int64_t>(*n);
  }
  // Closing can be the first point at which a write error is reported, so it counts as a failed
  // copy.
  if (::close(fd) != 0) ok = false;
  if (!ok || copied != d.Size) {
    ::unlink(path.c_str());
    return Fail(StageFailed());
  }
  clip::Part part;
  part.format = d.MIME;
  part.path = path;
  part.size = d.Size;
  auto sum = digest.Finish();
  part.sha256 = encoding::HexEncode(std::span<const uint8_t>(sum.data(), sum.size()));
  return part;
}

// Returns an absolute path or an error. The resolver gets the whole reference with its prefix, and
// its own error is replaced by a fixed text.
Result<std::string> DesktopFilePath(std::string_view ref, const DirectoryResolver& resolve) {
  std::string path;
  if (ref.starts_with(kDirectorySource)) {
    if (!resolve) return Fail(Error::New("invalid directory reference"));
    auto root = resolve(ref);
    if (!root) return Fail(Error::New("invalid directory reference"));
    path = *root;
  } else if (ref.starts_with(kDesktopReceived)) {
    // A failed decode leaves the path empty, which the check for an absolute path below refuses.
    if (auto b = encoding::Base64UrlDecode(ref.substr(kDesktopReceived.size()))) path.assign(b->begin(), b->end());
  } else {
    path = std::string(ref);
  }
  if (path.empty() || path[0] != '/') return Fail(Error::New("invalid desktop file reference"));
  return path;
}

// Picks a single form for the content: directories win over files, and files over bytes and
// images. Content with one file part and one text part therefore gives a snapshot with only the
// file.
Result<Clipboard::SnapshotOf> Clipboard::snapshotOf(const Ctx& ctx, const std::string& content_id,
                                                    const std::string& lease) {
  auto h = e_->RetainContent(ctx, content_id);
  if (!h) return Fail(h.error());
  // Drops the retained lease on every return. Bytes and staged images have been copied by then,
  // and the paths of files and directories are asked for under the caller's `lease` instead.
  struct Release {
    Clipboard* c;
    std::string lease;
    ~Release() { c->release(lease); }
  } release_retained{this, h->LeaseID};
  const auto& parts = h->Content.Parts;

  bool directory = false;
  for (const auto& p : parts) directory = directory || p.MIME == kDirectoryPayloadMime;
  if (directory) {
    auto* paths_engine = dynamic_cast<DirectoryPathsEngine*>(e_);
    if (paths_engine == nullptr) return Fail(engine::NewErr(engine::kUnsupported, "directory apply unavailable"));
    std::vector<std::string> paths;
    if (auto* refs_engine = dynamic_cast<DirectoryReferencesEngine*>(e_)) {
      auto refs = refs_engine->DirectoryReferences(ctx, lease);
      if (!refs) return Fail(refs.error());
      for (const std::string& r : *refs) {
        auto p = DesktopFilePath(r, o_.resolve_directory);
        if (!p) return Fail(p.error());
        paths.push_back(*p);
      }
    }
    // Reached with no paths when the engine offers no references or returns an empty list. A
    // reference that fails to resolve ends the call above and does not fall back to this.
    if (paths.empty()) {
      auto p = paths_engine->DirectoryPaths(ctx, lease);
      if (!p) return Fail(p.error());
      paths = std::move(*p);
    }
    SnapshotOf out;
    for (const std::string& p : paths) out.snapshot.files.push_back(clip::File{LastElement(p), p, 0, false});
    out.held = true;
    return out;
  }

  SnapshotOf out;
  for (const auto& p : parts) {
    if (p.Kind != "file") continue;
    Result<std::string> path = std::string();
    if (p.Referenced) {
      auto ref = e_->FileReference(ctx, lease, p.ID);
      if (!ref) return Fail(ref.error());
      path = DesktopFilePath(*ref, o_.resolve_directory);
    } else {
      path = e_->LocalFilePath(ctx, lease, p.ID);
    }
    if (!path) return Fail(path.error());
    out.snapshot.files.push_back(clip::File{p.Name, *path, p.Size, false});
  }
  if (!out.snapshot.files.empty()) {
    out.held = true;
    return out;
  }

  const bool originals = SupportsOriginalImages(*board_);
  for (const auto& p : parts) {
    if (clip::IsOriginalImage(p.MIME)) {
      // Skipped and not refused, so the other parts can still be written. If nothing else remains,
      // the check for empty parts below reports it.
      if (!originals) continue;
      auto part = readOriginalImage(ctx, h->LeaseID, p);
      if (!part) {
        DeleteStaged(out.snapshot.parts);
        return Fail(part.error());
      }
      out.snapshot.parts.push_back(std::move(*part));
      continue;
    }
    auto reader = e_->ReadContent(ctx, h->LeaseID, p.ID);
    std::vector<uint8_t> data;
    std::optional<Error> err;
    if (!reader) {
      err = reader.error();
    } else {
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        auto n = (*reader)->Read(buf);
        if (!n) {
          if (!n.error().Is(wire::kEOF)) err = n.error();
          break;
        }
        if (*n == 0) break;
        data.insert(data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    }
    if (err) {
      // Images staged from earlier parts would otherwise stay on disk with nothing pointing to
      // them.
      DeleteStaged(out.snapshot.parts);
      return Fail(*err);
    }
    out.snapshot.parts.push_back(clip::Part{p.MIME, std::move(data), "", 0, ""});
  }
  if (out.snapshot.parts.empty()) {
    return Fail(engine::NewErr(engine::kUnsupported, "nothing to write to the clipboard"));
  }
  return out;
}

}  // namespace kivo::clipboardintegration
