// A streaming zip writer for the diagnostics archive.
//
// Entries are written one after another to an open file through a buffer
// of 4096 bytes: Begin (name, modification time), Write any number of
// times, End; then Finish writes the central directory. Every entry is
// Deflate-compressed, carries the Unix mode 0600 and its modification time
// (UTC, whole seconds) both as an MS-DOS time and as an extended
// timestamp, and has its sizes and CRC-32 in a data descriptor, so nothing
// is ever rewritten. Names are UTF-8. No Zip64: the archive's inputs are
// capped far below 4 GiB.
//
// Thread-safety: one writer per thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "internal/base/error.h"

namespace kivo::logarchive {

class ZipWriter {
 public:
  explicit ZipWriter(int fd);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  Status Begin(std::string_view name, int64_t mtime_unix);
  Status Write(std::string_view data);
  Status End();
  Status Finish();

 private:
  struct Entry {
    std::string name;
    uint16_t dos_time = 0, dos_date = 0;
    uint32_t mtime = 0, crc = 0, compressed = 0, size = 0, offset = 0;
  };
  Status Deflate(const uint8_t* data, size_t n, int flush);
  Status Put(const void* p, size_t n);
  Status Flush();

  int fd_;
  std::vector<uint8_t> buf_;
  uint64_t offset_ = 0;  // bytes given to Put so far
  std::vector<Entry> entries_;
  bool open_ = false;
  z_stream z_{};
  bool z_init_ = false;
};

}  // namespace kivo::logarchive
