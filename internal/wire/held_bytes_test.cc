// What a received body's text parts hold in memory when the caller bounds
// it: a part past the bound is received into a file of the clip's
// directory, a piece at a time, and never held whole.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal/base/heap_count_testutil_test.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/test_dir.h"
#include "internal/wire/conn.h"

namespace kivo::wire {
namespace {

using base::testing::heap_count;

// Gives its text at most 64 KiB a read, then kEOF.
class PieceReader final : public Reader {
 public:
  explicit PieceReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (p.empty()) return 0;
    if (at_ >= s_.size()) return Fail(kEOF);
    const size_t n = std::min({p.size(), s_.size() - at_, size_t{65536}});
    std::memcpy(p.data(), s_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t at_ = 0;
};

std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 29);
  return s;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

Clip HeaderOf(int64_t html, int64_t plain) {
  Clip c;
  c.id = NewID();
  c.origin = "jn7ealu5g4lvsyhsdyyljhtbya";
  c.ts = 1;
  c.hash = "h";
  c.parts = {PartMeta{"fmt", "text/html", html}, PartMeta{"fmt", "text/plain", plain}};
  return c;
}

size_t Entries(const std::string& dir) {
  if (!std::filesystem::exists(dir)) return 0;
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::recursive_directory_iterator(dir)) ++n;
  return n;
}

TEST(HeldBytes, APartPastWhatMayBeHeldIsReceivedIntoAFileByteForByte) {
  const std::string html = Pattern(1000, 'A'), plain = Pattern(size_t{4} << 20, 'a');
  struct Case {
    const char* name;
    int64_t held;
    bool html_held, plain_held;
  } cases[] = {
      {"no bound", INT64_MAX, true, true},
      {"both fit exactly", static_cast<int64_t>(html.size() + plain.size()), true, true},
      {"the large one past the bound", 64 << 10, true, false},
      // The bound counts both parts: the first took what the second needed.
      {"the second past what the first left", static_cast<int64_t>(plain.size()), true, false},
      {"nothing may be held", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsutil::testing::TestDir tmp;
    const std::string staging = tmp.path() + "/staging";
    PieceReader r(html + plain);
    heap_count.Start();
    auto got = ReadClipBody(r, HeaderOf(static_cast<int64_t>(html.size()), static_cast<int64_t>(plain.size())),
                            staging, 0, c.held);
    heap_count.Stop();
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->snapshot.parts.size(), 2u);
    const std::string* want[] = {&html, &plain};
    const bool held[] = {c.html_held, c.plain_held};
    for (size_t i = 0; i < 2; ++i) {
      const clip::Part& p = got->snapshot.parts[i];
      EXPECT_EQ(p.format, i == 0 ? "text/html" : "text/plain");
      if (held[i]) {
        ASSERT_TRUE(p.held) << i;
        EXPECT_EQ(*p.held, *want[i]);
        EXPECT_TRUE(p.path.empty());
        continue;
      }
      // In a file of the clip's directory, with its size and digest, and
      // no byte of it in memory.
      EXPECT_FALSE(p.held) << i;
      EXPECT_TRUE(p.Bytes().empty());
      ASSERT_FALSE(p.path.empty()) << i;
      EXPECT_EQ(std::filesystem::path(p.path).parent_path(), std::filesystem::path(got->dir));
      EXPECT_EQ(p.size, static_cast<int64_t>(want[i]->size()));
      EXPECT_EQ(p.sha256, cryptoutil::Sha256Hex(*want[i]));
      EXPECT_TRUE(Slurp(p.path) == *want[i]) << i;
      EXPECT_EQ(std::filesystem::status(p.path).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    // Received a piece at a time: what is held at most is what the bound
    // let be held, and a few small records.
    if (!c.plain_held) {
      EXPECT_LT(heap_count.peak, html.size() + (size_t{256} << 10));
    }
  }
}

TEST(HeldBytes, ABodyCutShortInAFilePartLeavesNothingStaged) {
  const std::string html = Pattern(1000, 'A'), plain = Pattern(size_t{1} << 20, 'a');
  for (const size_t cut : {size_t{0}, size_t{1}, plain.size() / 2, plain.size() - 1}) {
    SCOPED_TRACE(cut);
    fsutil::testing::TestDir tmp;
    const std::string staging = tmp.path() + "/staging";
    PieceReader r(html + plain.substr(0, cut));
    auto got = ReadClipBody(r, HeaderOf(static_cast<int64_t>(html.size()), static_cast<int64_t>(plain.size())),
                            staging, 0, 0);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kUnexpectedEOF)) << got.error().Text();
    // Neither the whole first part's file nor the second's partial one.
    EXPECT_EQ(Entries(staging), 0u);
  }
}

}  // namespace
}  // namespace kivo::wire
