/*
 * Builds a zip archive from front to back on a descriptor that it neither opens nor closes.
 * Content goes from Write through Deflate into Put, which gathers it and has Flush write each full
 * buffer, while offset_ counts every byte so that headers can name positions. Begin records an
 * entry, Write and End complete its CRC and sizes, and Finish repeats the recorded entries as the
 * central directory. Without Finish the archive has no directory and its last bytes stay in
 * memory.
 */
#include "internal/logarchive/zip_writer.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace kivo::logarchive {
namespace {

constexpr size_t kBuffer = 4096;
constexpr uint16_t kFlags = 0x0008 | 0x0800;  // data descriptor, UTF-8 name
constexpr uint16_t kDeflate = 8;
constexpr uint16_t kMadeBy = (3 << 8) | 20;  // Unix, version 2.0
constexpr uint16_t kNeeded = 20;
constexpr uint32_t kUnixMode = 0100600;      // regular file, rw-------

void Le16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Le32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Error WriteError() { return Error::New("cannot write log archive"); }

}  // namespace

ZipWriter::ZipWriter(int fd) : fd_(fd) { buf_.reserve(kBuffer); }

// Frees the compressor only: bytes still buffered are not written.
ZipWriter::~ZipWriter() {
  if (z_init_) deflateEnd(&z_);
}

// Splits the input at the buffer's edge. With 4000 bytes waiting, 100 new ones are taken as 96, a
// flush, and then 4 that stay.
Status ZipWriter::Put(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  offset_ += n;
  while (n > 0) {
    size_t take = std::min(n, kBuffer - buf_.size());
    buf_.insert(buf_.end(), b, b + take);
    b += take;
    n -= take;
    if (buf_.size() == kBuffer) {
      if (auto st = Flush(); !st) return st;
    }
  }
  return Ok();
}

Status ZipWriter::Flush() {
  size_t done = 0;
  while (done < buf_.size()) {
    ssize_t w = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (w < 0 && errno == EINTR) continue;
    // A result of 0 counts as a failure too, as the loop might otherwise never end. Short writes
    // are continued from done.
    if (w <= 0) return Fail(WriteError());
    done += static_cast<size_t>(w);
  }
  buf_.clear();
  return Ok();
}

Status ZipWriter::Begin(std::string_view name, int64_t mtime_unix) {
  // The name length has 16 bits in the header and the offset 32, so larger values are refused
  // before anything is written.
  if (open_ || name.empty() || name.size() > 0xffff || offset_ > 0xffffffffu) return Fail(WriteError());
  Entry e;
  e.name = std::string(name);
  e.mtime = static_cast<uint32_t>(mtime_unix < 0 ? 0 : mtime_unix);
  time_t t = static_cast<time_t>(e.mtime);
  std::tm tm{};
  gmtime_r(&t, &tm);
  if (tm.tm_year < 80) tm = std::tm{.tm_mday = 1, .tm_year = 80};  // MS-DOS times start in 1980
  // Hours, minutes and half seconds in 5, 6 and 5 bits: 13:45:31 gives 13<<11 | 45<<5 | 15 =
  // 28079, which reads back as 13:45:30.
  e.dos_time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  e.dos_date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  // Taken before the header goes to Put, so it is the position of the header's first byte.
  e.offset = static_cast<uint32_t>(offset_);
  e.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));

  std::vector<uint8_t> h;
  Le32(h, 0x04034b50);
  Le16(h, kNeeded);
  Le16(h, kFlags);
  Le16(h, kDeflate);
  Le16(h, e.dos_time);
  Le16(h, e.dos_date);
  Le32(h, 0);  // CRC and sizes follow in the data descriptor
  Le32(h, 0);
  Le32(h, 0);
  Le16(h, static_cast<uint16_t>(e.name.size()));
  // Two bytes of tag, two of length and five of content: one flag byte and the four-byte time.
  Le16(h, 9);  // extended timestamp: modification time only
  h.insert(h.end(), e.name.begin(), e.name.end());
  Le16(h, 0x5455);
  Le16(h, 5);
  h.push_back(1);
  Le32(h, e.mtime);
  if (auto st = Put(h.data(), h.size()); !st) return st;

  if (z_init_) {
    if (deflateReset(&z_) != Z_OK) return Fail(WriteError());
  } else {
    // Window bits of -15 give raw Deflate data; a zlib header would make the entry unreadable as
    // zip.
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Fail(WriteError());
    }
    z_init_ = true;
  }
  // Recorded only once header and compressor are ready, so while open_ is true entries_.back() is
  // the current entry.
  entries_.push_back(std::move(e));
  open_ = true;
  return Ok();
}

Status ZipWriter::Deflate(const uint8_t* data, size_t n, int flush) {
  uint8_t out[kBuffer];
  z_.next_in = const_cast<uint8_t*>(data);
  z_.avail_in = static_cast<uInt>(n);
  Entry& e = entries_.back();
  for (;;) {
    z_.next_out = out;
    z_.avail_out = sizeof out;
    int rc = deflate(&z_, flush);
    // Z_BUF_ERROR is let through: it only says that a further round had nothing to do, which
    // happens when the previous output filled the buffer exactly.
    if (rc == Z_STREAM_ERROR) return Fail(WriteError());
    size_t made = sizeof out - z_.avail_out;
    if (made > 0) {
      if (auto st = Put(out, made); !st) return st;
      e.compressed += static_cast<uint32_t>(made);
    }
    // When finishing, zlib itself says when it is done. Otherwise all input must be used and room
    // left in the output, since a full buffer may mean that more is waiting.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out != 0) break;
  }
  return Ok();
}

Status ZipWriter::Write(std::string_view data) {
  if (!open_) return Fail(WriteError());
  Entry& e = entries_.back();
  // Added in 64 bits so that the sum cannot wrap. The check also keeps the length within the 32
  // bits that zlib takes.
  if (uint64_t{e.size} + data.size() > 0xffffffffu) return Fail(WriteError());
  e.crc = static_cast<uint32_t>(
      crc32(e.crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  e.size += static_cast<uint32_t>(data.size());
  return Deflate(reinterpret_cast<const uint8_t*>(data.data()), data.size(), Z_NO_FLUSH);
}

Status ZipWriter::End() {
  if (!open_) return Fail(WriteError());
  if (auto st = Deflate(nullptr, 0, Z_FINISH); !st) return st;
  open_ = false;
  const Entry& e = entries_.back();
  std::vector<uint8_t> d;
  Le32(d, 0x08074b50);
  Le32(d, e.crc);
  Le32(d, e.compressed);
  Le32(d, e.size);
  return Put(d.data(), d.size());
}

Status ZipWriter::Finish() {
  if (open_ || offset_ > 0xffffffffu) return Fail(WriteError());
  uint64_t start = offset_;
  for (const Entry& e : entries_) {
    std::vector<uint8_t> c;
    Le32(c, 0x02014b50);
    Le16(c, kMadeBy);
    Le16(c, kNeeded);
    Le16(c, kFlags);
    Le16(c, kDeflate);
    Le16(c, e.dos_time);
    Le16(c, e.dos_date);
    Le32(c, e.crc);
    Le32(c, e.compressed);
    Le32(c, e.size);
    Le16(c, static_cast<uint16_t>(e.name.size()));
    Le16(c, 9);
    Le16(c, 0);  // comment
    Le16(c, 0);  // disk
    Le16(c, 0);  // internal attributes
    // The mode belongs in the upper half of the external attributes.
    Le32(c, kUnixMode << 16);
    Le32(c, e.offset);
    c.insert(c.end(), e.name.begin(), e.name.end());
    Le16(c, 0x5455);
    Le16(c, 5);
    c.push_back(1);
    Le32(c, e.mtime);
    if (auto st = Put(c.data(), c.size()); !st) return st;
  }
  uint64_t size = offset_ - start;
  std::vector<uint8_t> end;
  Le32(end, 0x06054b50);
  Le16(end, 0);
  Le16(end, 0);
  Le16(end, static_cast<uint16_t>(entries_.size()));
  Le16(end, static_cast<uint16_t>(entries_.size()));
  Le32(end, static_cast<uint32_t>(size));
  Le32(end, static_cast<uint32_t>(start));
  Le16(end, 0);  // no comment
  if (auto st = Put(end.data(), end.size()); !st) return st;
  // The end record usually sits in a buffer that is not full, so it reaches the file only through
  // this call.
  return Flush();
}

}  // namespace kivo::logarchive
