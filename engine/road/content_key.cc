/*
 * Turns content into strings that can be compared and gives its kind. Both hashes run through
 * HashParts: it groups the parts into representations and files, sorts pointers to them, feeds
 * tagged records into one SHA-256 stream and returns the hex digest. The strict flag adds what
 * only ContentKey compares, and ContentKey may then append a suffix for a directory reference or a
 * file image. Nothing is cached, so a call may read whole files again.
 */
#include "engine/road/content_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"

namespace kivo::engine::road {
namespace {

bool IsOriginalImage(std::string_view mime) {
  return mime == "image/tiff" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/heic" ||
         mime == "image/heif" || mime == "image/webp";
}

// The file's identity, or empty when it cannot be read.
std::string FileIdentity(const std::string& path) {
  struct stat st{};
  // A write that changes the size or modification time changes this string, as does replacing the
  // file by another inode.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Writes up to `size` bytes of the file; true when all of them were read.
bool HashFilePrefix(cryptoutil::Sha256Stream& h, const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened still counts as complete when no bytes were expected.
  if (fd < 0) return size == 0;
  std::array<uint8_t, 64 * 1024> buf;
  int64_t left = size;
  while (left > 0) {
    ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
    if (n < 0 && errno == EINTR) continue;
    // End of file before size bytes, or a read error, leaves left above zero, so the caller learns
    // that the hash covers only a prefix.
    if (n <= 0) break;
    h.Update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    left -= n;
  }
  ::close(fd);
  return left == 0;
}

void WriteDigestBytes(cryptoutil::Sha256Stream& h, const PartRec& p) {
  // A recorded digest goes in as its 32 raw bytes, not as hex text, to match the raw digest
  // computed below.
  if (!p.sha256.empty()) {
    if (auto raw = encoding::HexDecode(p.sha256); raw && raw->size() == 32) {
      h.Update(std::span<const uint8_t>(raw->data(), raw->size()));
      return;
    }
  }
  auto d = cryptoutil::Sha256(p.data ? std::string_view(*p.data) : std::string_view());
  h.Update(std::span<const uint8_t>(d.data(), d.size()));
}

std::string HashParts(std::span<const PartRec> parts, bool strict) {
  if (parts.empty()) return {};
  std::vector<const PartRec*> reps;
  std::vector<const PartRec*> files;
  for (const auto& p : parts) (p.desc.kind == kKindFile ? files : reps).push_back(&p);
  // Equal MIME types keep their part order, so the order of representations matters to the hash
  // only among those that tie.
  std::stable_sort(reps.begin(), reps.end(), [](auto* a, auto* b) { return a->desc.mime < b->desc.mime; });
  std::stable_sort(files.begin(), files.end(), [](auto* a, auto* b) { return a->desc.name < b->desc.name; });
  cryptoutil::Sha256Stream h;
  for (const PartRec* p : reps) {
    const std::string& mime = p->desc.mime;
    if (IsOriginalImage(mime)) {
      h.Update(fmt::format("P{}:{}:{}:", mime.size(), mime, p->desc.size));
      WriteDigestBytes(h, *p);
    } else if (p->data) {
      // The length before the MIME type and the byte count before the data keep neighbouring
      // fields from running together: 5 bytes of text/plain open with P10:text/plain:5: and the
      // bytes follow.
      h.Update(fmt::format("P{}:{}:{}:", mime.size(), mime, p->data->size()));
      h.Update(*p->data);
    } else if (!p->path.empty()) {
      h.Update(fmt::format("P{}:{}:{}:", mime.size(), mime, p->desc.size));
      bool complete = HashFilePrefix(h, p->path, p->desc.size);
      if (!complete && strict) {
        std::string id = FileIdentity(p->path);
        h.Update(fmt::format("U{}:{}", id.size(), id.empty() ? cryptoutil::RandHex(16) : id));
      }
    } else {
      h.Update(fmt::format("P{}:{}:0:", mime.size(), mime));
    }
  }
  for (const PartRec* p : files) {
    h.Update(fmt::format("F{}:{}:{}:", p->desc.name.size(), p->desc.name, p->desc.size));
    if (!strict) continue;
    if (!p->sha256.empty()) {
      h.Update(fmt::format("D{}:", p->sha256));
    } else {
      std::string id = FileIdentity(p->path);
      h.Update(fmt::format("I{}:{}:", id.size(), id));
    }
    // A lent file's reference need not be a path the identity can read
    // (a host's document reference), and its version is the host's word
    // that the bytes changed, which a rewrite in place within one tick of
    // the file system's clock hides from the identity.
    if (p->lent) h.Update(fmt::format("L{}:{}:{}:{}:", p->ref.size(), p->ref, p->version.size(), p->version));
  }
  auto d = h.Finish();
  return encoding::HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

}  // namespace

std::string HashContentParts(std::span<const PartRec> parts) { return HashParts(parts, /*strict=*/false); }

std::string ContentKey(const ContentObj* c) {
  if (c == nullptr) return {};
  std::string key = HashParts(c->parts, /*strict=*/true);
  for (const auto& p : c->parts) {
    // Returned from inside the loop, so a directory reference takes precedence over a file image.
    if (p.desc.mime == kMimeDirectoryReference) return key + "/copy/" + c->copy_id;
  }
  if (!c->file_image_png.empty()) return key + "/image/" + cryptoutil::Sha256Hex(c->file_image_png);
  return key;
}

std::string ContentKind(const ContentObj* c) {
  if (c == nullptr || c->parts.empty()) return "unknown";
  std::string kind;
  for (const auto& p : c->parts) {
    std::string k;
    // The manifest counts as files, so a directory snapshot with its file parts stays files and
    // does not turn into mixed.
    if (p.desc.kind == kKindFile || p.desc.mime == kMimeDirectoryManifest) {
      k = "files";
    } else if (p.desc.mime.starts_with("image/")) {
      k = "image";
    } else {
      k = "text";
    }
    if (kind.empty()) {
      kind = k;
    } else if (kind != k) {
      return "mixed";
    }
  }
  return kind;
}

}  // namespace kivo::engine::road
