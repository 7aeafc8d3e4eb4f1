// Test doubles and helpers shared by the content tests.
#pragma once

#include <gtest/gtest.h>

#include <zlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/content/content_store.h"
#include "engine/errors.h"
#include "internal/base/mutex.h"
#include "internal/fsutil/test_dir.h"
#include "internal/wire/stream.h"

namespace kivo::engine::content::testing {

using fsutil::testing::TestDir;

// The storage budget with a fixed limit; it cannot evict anything, so a
// reservation that does not fit simply fails.
class FakeBudget final : public StorageBudget {
 public:
  explicit FakeBudget(int64_t limit = int64_t{1} << 40) : limit_(limit) {}
  bool TryReserveStored(int64_t n) override {
    base::MutexLock l(mu_);
    if (used_ + n > limit_) {
      refused_++;
      return false;
    }
    used_ += n;
    return true;
  }
  void ReleaseStored(int64_t n) override {
    base::MutexLock l(mu_);
    used_ -= n;
  }
  int64_t used() {
    base::MutexLock l(mu_);
    return used_;
  }
  int refused() {
    base::MutexLock l(mu_);
    return refused_;
  }
  void set_limit(int64_t v) {
    base::MutexLock l(mu_);
    limit_ = v;
  }

 private:
  base::Mutex mu_;
  int64_t limit_ GUARDED_BY(mu_);
  int64_t used_ GUARDED_BY(mu_) = 0;
  int refused_ GUARDED_BY(mu_) = 0;
};

// A reader over owned bytes.
class StringStream final : public wire::ReadCloser {
 public:
  explicit StringStream(std::string s) : s_(std::move(s)), r_(s_) {}
  Result<size_t> Read(std::span<uint8_t> p) override { return r_.Read(p); }
  Status Close() override {
    closed = true;
    return Ok();
  }
  bool closed = false;

 private:
  std::string s_;
  wire::MemoryReader r_;
};

// A reader that yields `n` bytes of 'x' without holding them.
class PatternReader final : public wire::Reader {
 public:
  explicit PatternReader(int64_t n) : left_(n) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (p.empty()) return 0;
    if (left_ <= 0) return Fail(wire::kEOF);
    size_t k = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(p.size())));
    std::fill_n(p.data(), k, 'x');
    left_ -= static_cast<int64_t>(k);
    return k;
  }

 private:
  int64_t left_;
};

// A lent file with a settable size and version; Open yields a plain stream
// (no random access) or the failure set in `open_error`. `on_open` may
// change the file before each open is answered (n counts the opens from 1),
// as a file changed between two looks of a reader would.
class FakeSource : public PersistentFileSource {
 public:
  FakeSource(std::string ref, std::string d, std::string v = "v1")
      : data(std::move(d)), version(std::move(v)), ref_(std::move(ref)) {}
  Result<OpenedFile> Open(const runtime::Context&) override {
    ++opens;
    if (on_open) on_open(opens, *this);
    if (open_error) return Fail(*open_error);
    OpenedFile f;
    f.Stream = std::make_unique<StringStream>(data);
    f.Meta = {static_cast<int64_t>(data.size()), version};
    return f;
  }
  std::string PersistentRef() const override { return ref_; }

  std::string data;
  std::string version;
  std::optional<Error> open_error;
  int opens = 0;
  std::function<void(int n, FakeSource&)> on_open;

 private:
  std::string ref_;
};

class FakeDirSource final : public DirectorySource {
 public:
  Result<OpenedFile> Open(const runtime::Context&) override {
    OpenedFile f;
    f.Stream = std::make_unique<StringStream>("");
    f.Meta = {0, "d1"};
    return f;
  }
  std::string PersistentRef() const override { return "/home/u/dir"; }
  Result<DirectoryListing> ReadDirectory(const runtime::Context&) override {
    if (list_error) return Fail(*list_error);
    DirectoryListing l;
    l.Entries = entries;
    if (verify_error) {
      l.Verify = [e = *verify_error](const runtime::Context&) -> Status { return Fail(e); };
    } else if (with_verify) {
      l.Verify = [](const runtime::Context&) -> Status { return Ok(); };
    }
    return l;
  }
  std::vector<DirectoryEntry> entries{{"", true, 0, nullptr}};
  std::optional<Error> list_error, verify_error;
  bool with_verify = true;
};

class FakePins final : public CachePins {
 public:
  std::optional<std::string> PinPath(const std::string& path) override {
    auto it = paths.find(path);
    if (it == paths.end()) return std::nullopt;
    held[it->second]++;
    return it->second;
  }
  void Release(const std::vector<std::string>& ids) override {
    for (const auto& id : ids) held[id]--;
  }
  std::map<std::string, std::string> paths;
  std::map<std::string, int> held;
};

// A valid 1x1 PNG header (signature and IHDR with its CRC).
inline std::string PngHeader() {
  std::string ihdr("IHDR\0\0\0\1\0\0\0\1\x08\x02\0\0\0", 17);
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), 17));
  std::string out("\x89PNG\r\n\x1a\n\0\0\0\x0d", 12);
  out += ihdr;
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((crc >> s) & 0xff));
  return out;
}

inline std::string CodeOf(const Error& e) { return e.code(); }

template <class T>
std::string CodeMsg(const Result<T>& r) {
  if (r) return "ok";
  return r.error().code() + ": " + r.error().message();
}

inline constexpr std::string_view kInstance = "0123456789abcdef";

// A content store over a fresh inbox.
struct Fixture {
  explicit Fixture(int64_t limit = int64_t{1} << 40) : budget(limit) { Build(); }
  // (Re)builds the store with the current seams.
  void Build() {
    ContentStoreOptions o;
    o.instance = std::string(kInstance);
    o.inbox_dir = dir / "inbox";
    o.budget = &budget;
    o.max_total_bytes = [this] { return max_total; };
    o.wants_file_image = [this] { return wants_picture; };
    o.fs = fs;
    o.container_check = check;
    store = std::make_unique<ContentStore>(std::move(o));
  }
  // Entries of the inbox (empty when it does not exist).
  std::vector<std::string> InboxEntries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir / "inbox", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      out.push_back(it->path().filename().string());
    return out;
  }

  TestDir dir;
  FakeBudget budget;
  int64_t max_total = int64_t{4} << 30;
  bool wants_picture = true;
  CopyFs* fs = nullptr;
  std::function<std::string(const runtime::Context&, wire::Reader&, std::string_view, int64_t)> check;
  std::unique_ptr<ContentStore> store;
  runtime::Context ctx = runtime::Context::Background();
};

}  // namespace kivo::engine::content::testing
