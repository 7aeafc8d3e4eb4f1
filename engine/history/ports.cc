#include "engine/history/ports.h"

#include <algorithm>

namespace kivo::engine::history {
namespace {

class NoCache final : public FileCachePort {
 public:
  int64_t Bytes() override { return 0; }
  bool Available(std::string_view) override { return false; }
  void Reap() override {}
  bool Reclaimable(std::string_view, const std::vector<std::string>&) override { return false; }
  bool Hold(std::string_view) override { return false; }
  void Release(std::string_view) override {}
  std::string Path(std::string_view) override { return {}; }
};

class NoReceived final : public ReceivedPort {
 public:
  bool EvictOldest() override { return false; }
};

class NoContent final : public ContentStorePort {
 public:
  Result<ContentHandle> LeaseStored(StoredContent obj) override {
    // The callback must run before the refusal, because it gives back the blob and cache holds
    // taken for the object.
    if (obj.on_last_release) obj.on_last_release();
    return Fail(NewErr(kUnavailable, "the content store is not installed"));
  }
};

std::string Lower(std::string s) {
  // Taking unsigned char matters: std::tolower is undefined for negative values, which bytes above
  // 127 can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return s;
}

class Plain final : public SearchPort {
 public:
  PreparedSearch PrepareSearch(const std::vector<CommitPart>& parts, int64_t) override {
    PreparedSearch out;
    bool text = false;
    for (const auto& p : parts) {
      if (p.kind == "file") {
        std::string ext;
        // "Report.PDF" gives "pdf"; "notes." and "notes" give an empty extension.
        if (auto dot = p.name.rfind('.'); dot != std::string::npos && dot + 1 < p.name.size()) {
          ext = Lower(p.name.substr(dot + 1));
        }
        out.docs.push_back(store::SearchDocument{p.name, Lower(p.name), ext, ""});
        continue;
      }
      // The prefix test also accepts "text/plain;charset=utf-8". A part without bytes leaves
      // `text` unset, so a later one can still supply the document.
      if (text || !Lower(p.mime).starts_with("text/plain") || !p.bytes) continue;
      const std::string& body = *p.bytes;
      out.docs.push_back(store::SearchDocument{body, Lower(body), "", ""});
      text = true;
    }
    return out;
  }
  Status RepairSearch(int64_t) override { return Ok(); }
};

}  // namespace

std::unique_ptr<SearchPort> PlainSearch() { return std::make_unique<Plain>(); }

std::unique_ptr<FileCachePort> NoFileCache() { return std::make_unique<NoCache>(); }
std::unique_ptr<ReceivedPort> NothingReceived() { return std::make_unique<NoReceived>(); }
std::unique_ptr<ContentStorePort> NoContentStore() { return std::make_unique<NoContent>(); }

}  // namespace kivo::engine::history
