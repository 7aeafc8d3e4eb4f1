// A files item as the enricher sees it, for the providers' tests: each part
// a name, a MIME type and its bytes, read through a plain part reader; and
// the ZIP and MP4 fixtures the tests (the service's process tests too) make.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

#include "internal/plugins/builtinpreview/enricher.h"

namespace kivo::builtinpreview {

// A part of fixed bytes; with `most`, reads return at most that many bytes,
// short as a pipe would give them.
class Bytes final : public plugin::PartReader {
 public:
  explicit Bytes(std::string b, size_t most = SIZE_MAX) : b_(std::move(b)), most_(most) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (at_ >= b_.size()) return Fail(plugin::kEndOfPart);
    size_t n = std::min({p.size(), b_.size() - at_, most_});
    std::copy_n(b_.data() + at_, n, p.data());
    at_ += n;
    return n;
  }
  Status Close() override { return Ok(); }

 private:
  std::string b_;
  size_t most_;
  size_t at_ = 0;
};

struct FilePart {
  std::string name, mime, bytes;
  bool file = true;
};

// A part that gives its bytes and then fails as a vanished disk would.
class Failing final : public plugin::PartReader {
 public:
  explicit Failing(std::string b) : b_(std::move(b)) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (b_.empty()) return Fail(Error::New("disk went away"));
    size_t n = std::min(p.size(), b_.size());
    std::copy_n(b_.data(), n, p.data());
    b_.erase(0, n);
    return n;
  }
  Status Close() override { return Ok(); }

 private:
  std::string b_;
};

// An item's parts (its files, or a pasted image's bytes) as the enricher
// sees them, with the item's history tags.
class Files final : public plugin::EnrichContext, public plugin::HistoryTagSource {
 public:
  explicit Files(std::vector<FilePart> parts, std::string type = "files") : parts_(std::move(parts)) {
    item_.type = std::move(type);
  }
  plugin::Item GetItem() const override { return item_; }
  Result<std::unique_ptr<plugin::PartReader>> OpenPart(const plugin::Context&, int64_t index) override {
    ++opened;
    if (refuse_open) return Fail(Error::New("part is gone"));
    const std::string& b = parts_.at(index).bytes;
    if (fail_after >= 0) return std::unique_ptr<plugin::PartReader>(new Failing(b.substr(0, fail_after)));
    return std::unique_ptr<plugin::PartReader>(new Bytes(b));
  }
  std::vector<plugin::ActionPart> Parts() const override {
    std::vector<plugin::ActionPart> out;
    for (const auto& p : parts_)
      out.push_back({p.mime, p.file, p.name, static_cast<int64_t>(p.bytes.size())});
    return out;
  }
  Status SetResult(const plugin::EnrichmentResult& r) override {
    results.push_back(r);
    return Ok();
  }
  std::string Trigger() const override { return "on_commit"; }
  bool HasHistoryTag(const std::string& tag) const override {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
  }
  plugin::Item& item() { return item_; }
  std::vector<plugin::EnrichmentResult> results;
  std::vector<std::string> tags;
  bool refuse_open = false;
  int64_t fail_after = -1;  // reads fail past this many bytes
  int opened = 0;

 private:
  std::vector<FilePart> parts_;
  plugin::Item item_;
};

inline void Le16(std::string& s, uint32_t v) { s += char(v & 0xff), s += char(v >> 8 & 0xff); }
inline void Le32(std::string& s, uint32_t v) { Le16(s, v & 0xffff), Le16(s, v >> 16); }

struct ZipEntry {
  std::string name;
  uint32_t size = 0;             // declared uncompressed size when no data is stored
  uint32_t unix_mode = 0100644;  // external attributes, Unix creator
  std::string data;              // stored uncompressed
};

// A ZIP of stored entries; an entry without data declares `size` in the
// central directory only (a listing reads nothing else).
inline std::string Zip(const std::vector<ZipEntry>& entries) {
  std::string local, central;
  for (const auto& e : entries) {
    const auto offset = static_cast<uint32_t>(local.size());
    const auto len = static_cast<uint32_t>(e.data.size());
    const auto crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), len));
    Le32(local, 0x04034b50), Le16(local, 20), Le16(local, 0), Le16(local, 0), Le32(local, 0);
    Le32(local, crc), Le32(local, len), Le32(local, len);
    Le16(local, static_cast<uint32_t>(e.name.size())), Le16(local, 0);
    local += e.name;
    local += e.data;
    Le32(central, 0x02014b50), Le16(central, 3 << 8 | 20), Le16(central, 20), Le16(central, 0), Le16(central, 0);
    Le32(central, 0), Le32(central, crc), Le32(central, len), Le32(central, e.data.empty() ? e.size : len);
    Le16(central, static_cast<uint32_t>(e.name.size())), Le16(central, 0), Le16(central, 0), Le16(central, 0);
    Le16(central, 0), Le32(central, e.unix_mode << 16), Le32(central, offset);
    central += e.name;
  }
  std::string out = local + central;
  Le32(out, 0x06054b50), Le16(out, 0), Le16(out, 0);
  Le16(out, static_cast<uint32_t>(entries.size() & 0xffff)), Le16(out, static_cast<uint32_t>(entries.size() & 0xffff));
  Le32(out, static_cast<uint32_t>(central.size())), Le32(out, static_cast<uint32_t>(local.size())), Le16(out, 0);
  return out;
}

// ISO base media boxes, for video fixtures: a movie of 20 s whose video
// track is 1920 x 1080 at 30000/1001 frames per second.
inline std::string Be32(uint32_t v) { return {char(v >> 24), char(v >> 16 & 0xff), char(v >> 8 & 0xff), char(v & 0xff)}; }
inline std::string Box(const std::string& type, const std::string& body) {
  return Be32(static_cast<uint32_t>(body.size() + 8)) + type + body;
}
inline std::string Zeros(size_t n) { return std::string(n, '\0'); }

// A version-0 "tkhd" with the given matrix words 0, 1, 3, 4 and size.
inline std::string Tkhd(uint32_t m0, uint32_t m1, uint32_t m3, uint32_t m4, uint32_t w, uint32_t h) {
  std::string b = Zeros(40);
  b += Be32(m0) + Be32(m1) + Be32(0) + Be32(m3) + Be32(m4) + Be32(0) + Be32(0) + Be32(0) + Be32(0x40000000);
  return Box("tkhd", b + Be32(w << 16) + Be32(h << 16));
}
inline std::string Mdhd(uint32_t scale, uint32_t duration) {
  return Box("mdhd", Zeros(12) + Be32(scale) + Be32(duration) + Zeros(4));
}
inline std::string Hdlr(const std::string& type) { return Box("hdlr", Zeros(8) + type + Zeros(12)); }
inline std::string Stsd(const std::string& code) { return Box("stsd", Zeros(4) + Be32(1) + Be32(16) + code); }
inline std::string Stts(uint32_t count, uint32_t delta) { return Box("stts", Zeros(4) + Be32(1) + Be32(count) + Be32(delta)); }

inline std::string VideoTrak(bool rotated) {
  const std::string tkhd = rotated ? Tkhd(0, 0x10000, 0xFFFF0000, 0, 1920, 1080) : Tkhd(0x10000, 0, 0, 0x10000, 1920, 1080);
  return Box("trak", tkhd + Box("mdia", Mdhd(30000, 600 * 1001) + Hdlr("vide") +
                                            Box("minf", Box("stbl", Stsd("avc1") + Stts(600, 1001)))));
}
inline std::string AudioTrak() {
  return Box("trak", Box("mdia", Mdhd(48000, 480000) + Hdlr("soun") + Box("minf", Box("stbl", Stsd("mp4a")))));
}
inline std::string Mp4(const std::string& brand, const std::string& traks) {
  return Box("ftyp", brand + Be32(0)) + Box("moov", Box("mvhd", Zeros(12) + Be32(1000) + Be32(20000) + Zeros(4)) + traks);
}

}  // namespace kivo::builtinpreview
