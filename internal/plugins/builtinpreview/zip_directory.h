// A ZIP container opened from a part's byte stream, for the listings and
// table previews that read its central directory. The part readers offer
// no positioned reads, so the file is read into memory when it declares at
// most `limit` bytes (a size of zero or less included) and holds 1 to
// `limit` bytes; anything larger is refused without reading it.
//
// Ownership: owns the bytes and the libzip handle. Thread-safety: one
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <zip.h>

#include "plugin/records.h"

namespace kivo::builtinpreview {

class ZipDirectory {
 public:
  // nullptr when the stream is not a ZIP or too large to hold.
  static std::unique_ptr<ZipDirectory> Open(plugin::PartReader& r, int64_t size, size_t limit);
  // nullptr when the bytes are not a ZIP; the bytes must outlive it.
  static std::unique_ptr<ZipDirectory> FromBytes(std::span<const uint8_t> bytes);
  ~ZipDirectory();
  ZipDirectory(const ZipDirectory&) = delete;
  ZipDirectory& operator=(const ZipDirectory&) = delete;

  zip_t* get() const { return zip_; }

 private:
  ZipDirectory() = default;
  std::vector<uint8_t> owned_;
  zip_t* zip_ = nullptr;
};

// Reads at most `limit` + 1 bytes of `r`; false on a read error or when
// more than `limit` bytes follow.
bool ReadBounded(plugin::PartReader& r, size_t limit, std::vector<uint8_t>& out);

}  // namespace kivo::builtinpreview
