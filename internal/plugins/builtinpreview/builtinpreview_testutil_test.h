// A files item as the enricher sees it, for the providers' tests: each part
// a name, a MIME type and its bytes, read through a plain part reader.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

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

}  // namespace kivo::builtinpreview
