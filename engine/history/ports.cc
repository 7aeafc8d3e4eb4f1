#include "engine/history/ports.h"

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
    if (obj.on_last_release) obj.on_last_release();
    return Fail(NewErr(kUnavailable, "the content store is not installed"));
  }
};

}  // namespace

std::unique_ptr<FileCachePort> NoFileCache() { return std::make_unique<NoCache>(); }
std::unique_ptr<ReceivedPort> NothingReceived() { return std::make_unique<NoReceived>(); }
std::unique_ptr<ContentStorePort> NoContentStore() { return std::make_unique<NoContent>(); }

}  // namespace kivo::engine::history
