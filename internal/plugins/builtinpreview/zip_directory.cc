#include "internal/plugins/builtinpreview/zip_directory.h"

namespace kivo::builtinpreview {

bool ReadBounded(plugin::PartReader& r, size_t limit, std::vector<uint8_t>& out) {
  out.clear();
  // Grow as the bytes arrive, so a short part never costs the whole limit.
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() > limit) break;
      out.resize(std::min(limit + 1, std::max<size_t>(out.size() * 2, 64 * 1024)));
    }
    auto n = r.Read(std::span<uint8_t>(out.data() + got, out.size() - got));
    if (!n) {
      if (n.error().Is(plugin::kEndOfPart)) break;
      return false;
    }
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return got <= limit;
}

std::unique_ptr<ZipDirectory> ZipDirectory::FromBytes(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return nullptr;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) {
    zip_error_fini(&err);
    return nullptr;
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (z == nullptr) {
    zip_source_free(src);
    return nullptr;
  }
  std::unique_ptr<ZipDirectory> d(new ZipDirectory);
  d->zip_ = z;
  return d;
}

std::unique_ptr<ZipDirectory> ZipDirectory::Open(plugin::PartReader& r, int64_t size, size_t limit) {
  if (size > static_cast<int64_t>(limit)) return nullptr;
  std::vector<uint8_t> bytes;
  if (!ReadBounded(r, limit, bytes) || bytes.empty()) return nullptr;
  // The source keeps pointing into the vector's heap block, which moves
  // with the vector unchanged.
  auto d = FromBytes(bytes);
  if (d) d->owned_ = std::move(bytes);
  return d;
}

ZipDirectory::~ZipDirectory() {
  if (zip_ != nullptr) zip_discard(zip_);
}

}  // namespace kivo::builtinpreview
