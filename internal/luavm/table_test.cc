/*
 * Drives LTable directly from C++ without running any Lua code, and pins how keys are split
 * between an array part and a hash part, what Len and array_size report, and in which order Next
 * walks the entries. The fixture owns one state, used here to make strings, while the tables are
 * locals of the tests. Results are mostly compared as text through ValueText, so a whole traversal
 * can be checked against a list of strings. One long test instead replays pseudo-random edits on a
 * table and on a std::vector and compares the two.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/luavm/state.h"
#include "internal/luavm/table.h"

namespace kivo::luavm {
namespace {

class TableTest : public ::testing::Test {
 protected:
  std::unique_ptr<LState> L = NewState();
  LValue S(const char* s) { return L->Str(s); }
  static LValue N(double n) { return LValue::Number(n); }
  // The traversal as "k=v" texts.
  static std::vector<std::string> Walk(const LTable& t) {
    std::vector<std::string> out;
    // A nil key asks Next for the first entry and a nil key coming back marks the end, so each key
    // returned is fed into the following call.
    LValue k;
    for (;;) {
      auto [nk, nv] = t.Next(k);
      if (nk.IsNil()) break;
      out.push_back(ValueText(nk) + "=" + ValueText(nv));
      k = nk;
    }
    return out;
  }
};

TEST_F(TableTest, Empty) {
  LTable t;
  EXPECT_EQ(t.Len(), 0);
  EXPECT_TRUE(t.Next(LValue()).first.IsNil());
  EXPECT_TRUE(t.RawGet(S("x")).IsNil());
  EXPECT_TRUE(t.RawGet(N(1)).IsNil());
}

// Reads by a string key find the field through the very key object or
// through another string of the same bytes, at every size of the hash part
// (small ones are scanned for the object before the index is probed), and
// a field set to nil reads as nil either way.
TEST_F(TableTest, StringKeysFoundByObjectOrByBytesAtEverySize) {
  for (int n : {1, 3, 4, 5, 9, 40}) {
    LTable t;
    std::vector<LString*> keys;
    t.RawSet(N(1.5), N(-1));  // a key of another kind among them
    for (int i = 0; i < n; i++) {
      keys.push_back(L->NewString("k" + std::to_string(i)));
      t.RawSetString(keys.back(), N(i));
    }
    for (int i = 0; i < n; i++) {
      EXPECT_EQ(ValueText(t.RawGetString(keys[i])), std::to_string(i)) << n;
      EXPECT_EQ(ValueText(t.RawGetString(L->NewString("k" + std::to_string(i)))), std::to_string(i)) << n;
    }
    EXPECT_TRUE(t.RawGetString(L->NewString("absent")).IsNil()) << n;
    // The store goes through a new string object with the same bytes; the reads below prove that
    // it hit the existing entry and did not add a second one.
    t.RawSetString(L->NewString("k0"), LValue());
    EXPECT_TRUE(t.RawGetString(keys[0]).IsNil()) << n;
    EXPECT_TRUE(t.RawGetString(L->NewString("k0")).IsNil()) << n;
    EXPECT_EQ(ValueText(t.RawGet(N(1.5))), "-1") << n;
  }
}

TEST_F(TableTest, SparseArrayKey) {
  LTable t;
  t.RawSet(N(100), N(1));
  // Len is the position of the last non-nil slot, so one value at 100 gives 100; the walk skips
  // the 99 nil slots before it.
  EXPECT_EQ(t.Len(), 100);
  EXPECT_EQ(t.array_size(), 100u);
  EXPECT_EQ(Walk(t), std::vector<std::string>{"100=1"});
}

TEST_F(TableTest, PlacementOfKeys) {
  LTable t;
  // None of these keys may enter the array part. 67108864 is just too large for it, while
  // 67108863, stored further down, still goes in and stretches it to that many slots.
  for (double k : {1.5, 0.0, -1.0, 67108864.0}) t.RawSet(N(k), S("x"));
  EXPECT_EQ(t.Len(), 0);
  EXPECT_EQ(t.array_size(), 0u);
  t.RawSet(N(67108863), N(1));
  EXPECT_EQ(t.array_size(), 67108863u);
  EXPECT_TRUE(t.RawGetInt(0).IsNil());  // key 0 lives in the hash part
  EXPECT_EQ(ValueText(t.RawGet(N(0))), "x");
  // -0.0 compares equal to 0.0 although its bits differ, so both must reach the same hash entry.
  EXPECT_EQ(ValueText(t.RawGet(N(-0.0))), "x");
}

TEST_F(TableTest, KeyOrderIsFirstInsertion) {
  LTable t;
  LString* a = L->NewString("a");
  t.RawSetString(a, N(1));
  t.RawSetString(L->NewString("b"), N(2));
  // Clearing a key keeps its place in the order: stored again after c, a still comes out first.
  t.RawSetString(a, LValue());
  t.RawSetString(L->NewString("c"), N(3));
  t.RawSetString(L->NewString("a"), N(4));
  EXPECT_EQ(Walk(t), (std::vector<std::string>{"a=4", "b=2", "c=3"}));
}

TEST_F(TableTest, TraversalSurvivesClearingAndSeesNewKeys) {
  LTable t;
  t.RawSet(N(1), S("one"));
  t.RawSet(S("x"), N(1));
  t.RawSet(S("y"), N(2));
  t.RawSet(LValue::Bool(true), N(3));
  std::vector<std::string> seen;
  LValue k;
  bool added = false;
  for (;;) {
    auto [nk, nv] = t.Next(k);
    if (nk.IsNil()) break;
    seen.push_back(ValueText(nk));
    t.RawSet(nk, LValue());  // clear the current key
    if (!added) {
      t.RawSet(S("z"), N(9));
      // Both keys arrive while the walk stands on key 1. 2 lands in the array part and so comes
      // before the hash keys; z joins the hash part behind true.
      t.RawSet(N(2), S("two"));
      added = true;
    }
    k = nk;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "x", "y", "true", "z"}));
}

TEST_F(TableTest, NextWithMissingKeyContinuesAtSecondEntry) {
  LTable t;
  t.RawSet(S("a"), N(1));
  t.RawSet(S("b"), N(2));
  t.RawSet(S("c"), N(3));
  auto [k, v] = t.Next(S("nope"));
  EXPECT_EQ(ValueText(k), "b");
}

TEST_F(TableTest, AppendInsertRemove) {
  LTable t;
  t.Append(LValue());
  EXPECT_EQ(t.array_size(), 0u);
  t.RawSetInt(1, N(1));
  t.RawSetInt(2, N(2));
  t.RawSetInt(3, LValue());
  t.RawSetInt(4, LValue());
  EXPECT_EQ(t.array_size(), 4u);
  // The slots hold 1, 2, nil, nil. Append writes after the last non-nil value, so 3 lands in slot
  // 3 and the array part stays at four slots.
  t.Append(N(3));
  EXPECT_EQ(ValueText(t.RawGetInt(3)), "3");
  EXPECT_EQ(t.array_size(), 4u);

  LTable u;
  u.RawSetInt(1, S("a"));
  u.RawSetInt(2, S("b"));
  u.RawSetInt(3, S("c"));
  // Position 0 shifts nothing and stores under key 0, outside the array part.
  u.Insert(0, S("zero"));
  EXPECT_EQ(ValueText(u.RawGet(N(0))), "zero");
  u.Insert(4, S("d"));
  EXPECT_EQ(u.Len(), 4);
  u.Insert(9, S("i"));
  EXPECT_EQ(u.array_size(), 9u);
  EXPECT_TRUE(u.RawGetInt(5).IsNil());
  // The shift carries the nil gap along: the value at 9 moves to 10, which makes Len 10.
  u.Insert(1, S("first"));
  EXPECT_EQ(ValueText(u.RawGetInt(2)), "a");
  EXPECT_EQ(u.Len(), 10);

  LTable r;
  r.RawSetInt(1, S("a"));
  r.RawSetInt(2, S("b"));
  r.RawSetInt(3, S("c"));
  EXPECT_TRUE(r.Remove(4).IsNil());
  EXPECT_EQ(ValueText(r.Remove(1)), "a");
  EXPECT_EQ(ValueText(r.RawGetInt(1)), "b");
  // Positions 0 and -1 both take the last value: with b and c left, c comes back and then b, and
  // the table is empty for the final call.
  EXPECT_EQ(ValueText(r.Remove(0)), "c");
  EXPECT_EQ(ValueText(r.Remove(-1)), "b");
  EXPECT_TRUE(r.Remove(1).IsNil());
}

// The array part against a plain model through appends, inserts at the
// front and in the middle, removals and stores one past the end, over
// enough growth that its storage moves many times.
TEST_F(TableTest, ArrayPartKeepsItsValuesAcrossGrowthAndShifts) {
  LTable t;
  std::vector<double> model;
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int step = 0; step < 6000; step++) {
    // Each step stores its own number, so no two values are alike and a misplaced one shows up.
    double v = step;
    switch (next() % 8) {
      case 0:
        t.Insert(1, N(v));
        model.insert(model.begin(), v);
        break;
      case 1:
        if (!model.empty()) {
          // Table positions count from 1 and the model's from 0, hence at - 1 below. The emptiness
          // check also keeps the modulo from dividing by zero.
          int64_t at = 1 + static_cast<int64_t>(next() % model.size());
          t.Insert(at, N(v));
          model.insert(model.begin() + (at - 1), v);
        }
        break;
      case 2:
        if (!model.empty()) {
          int64_t at = 1 + static_cast<int64_t>(next() % model.size());
          EXPECT_EQ(t.Remove(at).num(), model[static_cast<size_t>(at - 1)]);
          model.erase(model.begin() + (at - 1));
        }
        break;
      case 3:
        t.RawSetInt(static_cast<int64_t>(model.size()) + 1, N(v));
        model.push_back(v);
        break;
      default:
        t.Append(N(v));
        model.push_back(v);
    }
  }
  ASSERT_EQ(t.Len(), static_cast<int64_t>(model.size()));
  for (size_t i = 0; i < model.size(); i++) ASSERT_EQ(t.RawGetInt(static_cast<int64_t>(i) + 1).num(), model[i]) << i;
}

TEST_F(TableTest, StoringNilPastEndGrowsArrayNotLength) {
  LTable t;
  t.RawSetInt(1, N(1));
  t.RawSetInt(2, LValue());
  EXPECT_EQ(t.array_size(), 2u);
  EXPECT_EQ(t.Len(), 1);
}

TEST_F(TableTest, NumberKeysByValue) {
  LTable t;
  t.RawSet(N(2.5), S("x"));
  EXPECT_EQ(ValueText(t.RawGet(N(5.0 / 2))), "x");
  t.RawSet(N(1), S("y"));
  EXPECT_EQ(ValueText(t.RawGetInt(1)), "y");
  t.RawSet(LValue::Bool(false), S("f"));
  EXPECT_EQ(ValueText(t.RawGet(LValue::Bool(false))), "f");
  EXPECT_TRUE(t.RawGet(LValue::Bool(true)).IsNil());
  int count = 0;
  t.ForEach([&](const LValue&, const LValue&) { count++; });
  // The keys are 2.5, 1 and false; the failed read of true must not have added a fourth.
  EXPECT_EQ(count, 3);
}

}  // namespace
}  // namespace kivo::luavm
