/*
 * Finds the one directory manifest among the parts, decodes it, and checks the files against it.
 * VerifyDirectory starts from DirectoryManifestOf and then streams each file entry's part through
 * a hash, so it gathers no file in memory. Both functions count file parts in part order, which is
 * what an entry's File index refers to.
 */
#include "engine/road/directory_check.h"

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"

namespace kivo::engine::road {

Result<std::optional<directory::Manifest>> DirectoryManifestOf(const runtime::Context& ctx, ContentPort& content,
                                                               const ContentObj& c) {
  const PartRec* manifest = nullptr;
  std::vector<int64_t> sizes;
  for (const auto& p : c.parts) {
    if (p.desc.kind == kKindFile) sizes.push_back(p.desc.size);
    if (p.desc.mime != kMimeDirectoryManifest) continue;
    if (manifest != nullptr) return Fail(NewErr(kInvalidArgument, "duplicate directory manifest"));
    manifest = &p;
  }
  if (manifest == nullptr) return std::optional<directory::Manifest>{};
  // One byte over the limit is enough to tell an oversized manifest.
  auto bytes = content.ReadPart(ctx, *manifest, static_cast<int64_t>(directory::kMaxManifestBytes) + 1);
  if (!bytes) return Fail(bytes.error());
  auto m = directory::Decode(*bytes, sizes);
  if (!m) return Fail(NewErr(kInvalidArgument, "invalid directory manifest"));
  return std::optional<directory::Manifest>(std::move(*m));
}

Status VerifyDirectory(const runtime::Context& ctx, ContentPort& content, const ContentObj& c) {
  auto m = DirectoryManifestOf(ctx, content, c);
  if (!m) return Fail(m.error());
  // The outer result holds a read or decode error; the inner optional tells whether there is a
  // manifest at all.
  if (!*m) return Ok();
  std::vector<const PartRec*> files;
  for (const auto& p : c.parts) {
    if (p.desc.kind == kKindFile) files.push_back(&p);
  }
  const Error broken = NewErr(kInvalidArgument, "directory payload integrity failed");
  for (const auto& entry : (*m)->Entries) {
    if (entry.Directory) continue;
    // The index comes from the decoded manifest, so it is bounded before it is used.
    if (entry.File < 0 || static_cast<size_t>(entry.File) >= files.size()) return Fail(broken);
    cryptoutil::Sha256Stream hash;
    int64_t size = 0;
    // One byte past the stated size exposes a longer file without reading it all: an entry of 5
    // asks for 6, and a size of 6 fails the comparison below.
    auto s = content.ScanPart(ctx, *files[static_cast<size_t>(entry.File)], entry.Size + 1, [&](std::string_view b) {
      hash.Update(b);
      size += static_cast<int64_t>(b.size());
    });
    if (!s) return Fail(s.error());
    const cryptoutil::Digest d = hash.Finish();
    if (size != entry.Size || encoding::HexEncode(std::span<const uint8_t>(d)) != entry.SHA256) return Fail(broken);
  }
  return Ok();
}

}  // namespace kivo::engine::road
