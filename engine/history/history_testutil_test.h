// Fixtures of the history component's tests: a store and a history over a
// temporary data directory, a host double that records what the history
// published, a file-system double for crash and durability tests, and
// helpers that build commits.
#pragma once

#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/history/history.h"
#include "internal/base/mutex.h"
#include "internal/fsutil/test_dir.h"
#include "internal/runtime/clock.h"
#include "internal/store/store.h"

namespace kivo::engine::history::testing {

using fsutil::testing::TestDir;

inline runtime::Context Bg() { return runtime::Context::Background(); }

class FakeHost final : public HistoryHost {
 public:
  std::string InstanceID() override { return instance; }
  int64_t StorageLimit() override { return storage_limit; }
  int64_t MaxStoredBytes() override { return max_stored; }
  bool MigrationMode() override { return migration; }
  void HistoryChanged(const std::vector<std::string>& ids) override {
    base::MutexLock l(mu);
    changes.push_back(ids);
  }
  void NotifyObservers(std::string_view event, const std::vector<std::string>& ids) override {
    base::MutexLock l(mu);
    for (const auto& id : ids) notices.push_back(std::string(event) + " " + id);
  }
  int64_t AuditGeneration() override { return 7; }
  void AuditRemoved(int64_t, std::string_view id, std::string_view reason) override {
    base::MutexLock l(mu);
    removals.push_back(std::string(id) + " " + std::string(reason));
  }
  void AuditCleanup(int64_t, std::string_view reason, int64_t count) override {
    base::MutexLock l(mu);
    cleanups.push_back(std::string(reason) + " " + std::to_string(count));
  }

  std::string instance = "00112233aabbccdd";
  int64_t storage_limit = int64_t{4} << 30;
  int64_t max_stored = int64_t{8} << 30;
  bool migration = false;
  base::Mutex mu;
  std::vector<std::vector<std::string>> changes;
  std::vector<std::string> notices;
  std::vector<std::string> removals;
  std::vector<std::string> cleanups;
};

// Bytes from a string, read in small pieces; `extra` bytes beyond the
// declared size, or `short_by` fewer, model a file that changed.
class StringReader final : public PartByteReader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    size_t n = std::min(out.size(), std::min<size_t>(s_.size() - pos_, 4096));
    std::copy_n(s_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

inline CommitPart TextPart(const std::string& text) {
  CommitPart p;
  p.kind = "representation";
  p.mime = "text/plain;charset=utf-8";
  p.size = static_cast<int64_t>(text.size());
  p.bytes = std::make_shared<const std::string>(text);
  return p;
}

// A part that is only reachable as a stream of `body` (declared `size`).
inline CommitPart StreamPart(std::string mime, std::string body, int64_t size, std::string kind = "representation",
                             std::string name = "") {
  CommitPart p;
  p.kind = std::move(kind);
  p.mime = std::move(mime);
  p.name = std::move(name);
  p.size = size;
  p.open = [body](const runtime::Context&) -> Result<std::unique_ptr<PartByteReader>> {
    return std::unique_ptr<PartByteReader>(std::make_unique<StringReader>(body));
  };
  return p;
}

inline HistoryCommit TextCommit(const std::string& text, std::vector<std::string> tags = {}) {
  HistoryCommit c;
  c.parts.push_back(TextPart(text));
  c.total_bytes = static_cast<int64_t>(text.size());
  c.item_type = "text";
  c.origin.kind = "local_system";
  c.tags = std::move(tags);
  return c;
}

// An import input of `body`, reachable as a stream.
inline ImportInput In(std::string mime, std::string body, std::string name = "") {
  ImportInput in;
  in.mime = std::move(mime);
  in.name = std::move(name);
  in.size = static_cast<int64_t>(body.size());
  in.open = [body](const runtime::Context&) -> Result<std::unique_ptr<PartByteReader>> {
    return std::unique_ptr<PartByteReader>(std::make_unique<StringReader>(body));
  };
  return in;
}

// An import record of `reps` and `files` with fixed times.
inline HistoryImportRequest Rec(std::string record, std::vector<ImportInput> reps, std::vector<ImportInput> files = {}) {
  HistoryImportRequest r;
  r.source = "v1";
  r.record_id = std::move(record);
  r.created_at_ms = 1'600'000'000'000;
  r.updated_at_ms = 1'600'000'000'500;
  r.representations = std::move(reps);
  r.files = std::move(files);
  return r;
}

// A file cache whose clean-up, run under the history's writer lock after
// every commit and deletion, holds on the calls named in `stops` until let go.
class StoppingCache final : public FileCachePort {
 public:
  int64_t Bytes() override { return 0; }
  bool Available(std::string_view) override { return false; }
  void Reap() override {
    base::MutexLock l(mu);
    const int call = ++calls;
    if (!stops.contains(call)) return;
    cv.SignalAll();
    while (!released.contains(call)) cv.Wait(mu);
  }
  bool Reclaimable(std::string_view, const std::vector<std::string>&) override { return false; }
  bool Hold(std::string_view) override { return false; }
  void Release(std::string_view) override {}
  std::string Path(std::string_view id) override { return "/cache/" + std::string(id); }

  // Waits until call `n` is held.
  bool HeldAt(int n) {
    base::MutexLock l(mu);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls < n) {
      if (!cv.WaitUntil(mu, until) && calls < n) return false;
    }
    return true;
  }
  void Let(int n) {
    base::MutexLock l(mu);
    released.insert(n);
    cv.SignalAll();
  }

  base::Mutex mu;
  base::CondVar cv;
  int calls = 0;
  std::set<int> stops, released;
};

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path();
    auto s = store::Store::Open(data_ + "/kivo.db", clock_);
    ASSERT_TRUE(s) << s.error().Text();
    db_ = std::move(*s);
    OpenHistory();
  }

  void OpenHistory(int64_t cap = int64_t{4} << 30) {
    hist_.reset();
    Deps d;
    d.clock = &clock_;
    d.fs = fs_;
    d.cache = cache_;
    d.search = search_;
    auto h = History::Open(data_, *db_, cap, cleanup_, d);
    ASSERT_TRUE(h) << h.error().Text();
    hist_ = std::move(*h);
    hist_->BindHost(host_);
  }

  // Closes and reopens database and history, as a restart does.
  void Restart() {
    hist_.reset();
    db_.reset();
    auto s = store::Store::Open(data_ + "/kivo.db", clock_);
    ASSERT_TRUE(s) << s.error().Text();
    db_ = std::move(*s);
    OpenHistory();
  }

  std::string Commit(const HistoryCommit& c) {
    auto r = hist_->Commit(Bg(), c);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->history_id : std::string();
  }

  store::HistoryItem Row(const std::string& id) {
    auto r = db_->history().GetHistory(id, 0, true);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : store::HistoryItem{};
  }

  std::vector<std::string> DirEntries() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(data_ + "/history")) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TestDir dir_;
  std::string data_;
  runtime::FakeClock clock_;
  FakeHost host_;
  fsutil::Fs* fs_ = nullptr;
  FileCachePort* cache_ = nullptr;
  SearchPort* search_ = nullptr;
  HistoryCleanupSettings cleanup_;
  std::unique_ptr<store::Store> db_;
  std::unique_ptr<History> hist_;
};

}  // namespace kivo::engine::history::testing
