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

// A saved set of two items (created at `first` and `first + second` ms)
// held by two documents.
std::string TwoItems(int64_t first, int64_t second, int64_t doc_index_step = 1) {
  std::string b;
  PutVarint(b, 1);                          // version
  for (uint64_t m : {2, 2, 0, 0}) PutVarint(b, m);  // marks
  PutVarint(b, 1);                          // one name
  PutVarint(b, 4);
  b += "text";
  PutVarint(b, 2);  // two items: seq step, kind, origin, device, created delta
  for (int64_t created : {first, second}) {
    for (uint64_t v : {1, 0, 0, 0}) PutVarint(b, v);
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
  std::string b;
  PutVarint(b, 2);                                  // version
  for (uint64_t m : {2, 2, 0, 0}) PutVarint(b, m);  // marks
  PutVarint(b, 1);                                  // one name
  PutVarint(b, 4);
  b += "text";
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
  bad[static_cast<size_t>(1 + 4 + 1 + 1 + 4 + 1 + 1)] = 2;
  EXPECT_FALSE(counts.ReencodeSaved(bad).has_value());
  // The first form, every item with its fields, still reads (as the current one).
  auto old_form = counts.ReencodeSaved(TwoItems(5, 1));
  ASSERT_TRUE(old_form.has_value());
  EXPECT_EQ((*old_form)[0], 2);
}

}  // namespace
}  // namespace kivo::store
