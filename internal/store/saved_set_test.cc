#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "internal/store/term_counts.h"

namespace kivo::store {
namespace {

void PutVarint(std::string& out, uint64_t v) {
  for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
  out += static_cast<char>(v);
}
void PutSigned(std::string& out, int64_t v) {
  PutVarint(out, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}

// The start of a saved set of `term`: the version, the term, the marks
// and one name.
std::string Head(const std::string& term, uint64_t version = 3) {
  std::string b;
  PutVarint(b, version);
  PutVarint(b, term.size());
  b += term;
  for (uint64_t m : {2, 2, 0, 0}) PutVarint(b, m);  // marks
  PutVarint(b, 1);                                  // one name
  PutVarint(b, 4);
  b += "text";
  return b;
}

// A saved set of "word" with two items (created at `first` and `first +
// second` ms, their fields read) held by two documents.
std::string TwoItems(int64_t first, int64_t second, int64_t doc_index_step = 1) {
  std::string b = Head("word");
  PutVarint(b, 2);  // two items: seq step, fields read, kind, origin, device, created delta
  for (int64_t created : {first, second}) {
    for (uint64_t v : {1, 1, 0, 0, 0}) PutVarint(b, v);
    PutSigned(b, created);
  }
  PutVarint(b, 2);  // two documents: id step, item index delta
  PutVarint(b, 1);
  PutSigned(b, 0);
  PutVarint(b, 1);
  PutSigned(b, doc_index_step);
  return b;
}

TEST(SavedTermSet, DeltasThatRunPastTheRangeDoNotDecode) {
  TermCounts counts;
  EXPECT_TRUE(counts.ReencodeSaved(TwoItems(1'700'000'000'000, 5)).has_value());
  EXPECT_TRUE(counts.ReencodeSaved(TwoItems(-55, -1)).has_value());
  // -55 + INT64_MIN: a damaged set, refused like any other.
  EXPECT_FALSE(counts.ReencodeSaved(TwoItems(-55, std::numeric_limits<int64_t>::min())).has_value());
  EXPECT_FALSE(counts.ReencodeSaved(TwoItems(1, std::numeric_limits<int64_t>::max())).has_value());
  EXPECT_FALSE(counts.ReencodeSaved(TwoItems(0, 0, std::numeric_limits<int64_t>::max())).has_value());
}

// The current form: an item saved before its fields were read carries a
// 0 and nothing else; one with its fields a 1 and them. Both read back and
// write out the same.
TEST(SavedTermSet, ItemsWithAndWithoutTheirFieldsReadBackAsSaved) {
  std::string b = Head("word");
  const size_t first_flag = b.size() + 2;  // after the count and the seq step
  PutVarint(b, 2);  // two items
  PutVarint(b, 1);  // seq step
  PutVarint(b, 0);  // fields not read
  PutVarint(b, 1);  // seq step
  PutVarint(b, 1);  // fields read: kind, origin, device, created delta
  for (uint64_t v : {0, 0, 0}) PutVarint(b, v);
  PutSigned(b, 1'700'000'000'000);
  PutVarint(b, 2);  // two documents
  PutVarint(b, 1);
  PutSigned(b, 0);
  PutVarint(b, 1);
  PutSigned(b, 1);
  TermCounts counts;
  auto again = counts.ReencodeSaved(b);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, b);
  // A flag other than 0 or 1 is a damaged set.
  std::string bad = b;
  ASSERT_EQ(bad[first_flag], 0);
  bad[first_flag] = 2;
  EXPECT_FALSE(counts.ReencodeSaved(bad).has_value());
}

// A set names its term; one whose term runs past the body, or that names
// none (the two earlier forms), does not decode.
TEST(SavedTermSet, ASetNamesItsTerm) {
  TermCounts counts;
  const std::string good = TwoItems(5, 1);
  ASSERT_TRUE(counts.ReencodeSaved(good).has_value());
  std::string long_term = good;
  long_term[1] = static_cast<char>(0x7f);  // the term's length, past the body
  // The earlier forms: the version, then the marks at once.
  std::string no_term = good;
  no_term.erase(1, 1 + 4);
  for (const auto& [what, body] : {std::pair{"past the body", long_term},
                                   {"version 2, no term", std::string(1, 2) + no_term.substr(1)},
                                   {"version 1, no term", std::string(1, 1) + no_term.substr(1)}}) {
    EXPECT_FALSE(counts.ReencodeSaved(body).has_value()) << what;
  }
}

}  // namespace
}  // namespace kivo::store
