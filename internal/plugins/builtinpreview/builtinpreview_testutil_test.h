// A files item as the enricher sees it, for the providers' tests: each part
// a name, a MIME type and its bytes, read through a plain part reader.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <zlib.h>

#include "internal/plugins/builtinpreview/enricher.h"

namespace kivo::builtinpreview {

class Bytes final : public plugin::PartReader {
 public:
  explicit Bytes(std::string b) : b_(std::move(b)) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (at_ >= b_.size()) return Fail(plugin::kEndOfPart);
    size_t n = std::min(p.size(), b_.size() - at_);
    std::copy_n(b_.data() + at_, n, p.data());
    at_ += n;
    return n;
  }
  Status Close() override { return Ok(); }

 private:
  std::string b_;
  size_t at_ = 0;
};

struct FilePart {
  std::string name, mime, bytes;
  bool file = true;
};

// An item's files as the enricher sees them.
class Files final : public plugin::EnrichContext {
 public:
  explicit Files(std::vector<FilePart> parts) : parts_(std::move(parts)) { item_.type = "files"; }
  plugin::Item GetItem() const override { return item_; }
  Result<std::unique_ptr<plugin::PartReader>> OpenPart(const plugin::Context&, int64_t index) override {
    if (refuse_open) return Fail(Error::New("part is gone"));
    return std::unique_ptr<plugin::PartReader>(new Bytes(parts_.at(index).bytes));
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
  std::vector<plugin::EnrichmentResult> results;
  bool refuse_open = false;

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

}  // namespace kivo::builtinpreview
