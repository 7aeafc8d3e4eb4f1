/*
 * Stores and looks up table entries by sending each key to one of two places: a slot array for
 * small positive whole numbers, or a node list searched through an open-addressed index. Setters
 * and getters must choose the same side for a key, so both apply the same range test before going
 * on to hash. The index holds positions in the node list, and nodes are appended but never
 * removed, so a position stays valid across rehashes and serves as the traversal cursor. Any
 * growth is reported to the meter before either part changes.
 */
#include "internal/luavm/table.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kivo::luavm {

uint64_t KeyHash(const LValue& key) {
  switch (key.type()) {
    case LValueType::kString:
      return key.str()->hash();
    case LValueType::kNumber: {
      // -0 compares equal to 0 but has different bits, so both must be hashed from the same bit
      // pattern.
      double d = key.num() == 0 ? 0.0 : key.num();
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      bits ^= bits >> 29;
      return bits * 0x9e3779b97f4a7c15ull;
    }
    case LValueType::kBool:
      return key.boolean() ? 0x51ed27 : 0x2f1d;
    case LValueType::kNil:
      return 0;
    default: {
      auto p = reinterpret_cast<uintptr_t>(key.gc());
      // A multiply keeps trailing zeros and the index mask reads the low bits, so the low address
      // bits, which alignment tends to make zero, are dropped first.
      return (p >> 4) * 0x9e3779b97f4a7c15ull;
    }
  }
}

LTable::LTable(int array_cap, int hash_cap) : GcObject(LValueType::kTable), hash_cap_hint_(hash_cap) {
  if (array_cap > 0) array_.reserve(static_cast<size_t>(array_cap));
}

void LTable::GrowArray(size_t want) {
  // Growth is explicit (doubling, at least 32 slots) so that the meter hears
  // of it before the allocation, and can refuse it.
  size_t cap = std::max<size_t>({32, array_.capacity() * 2, want});
  if (meter != nullptr) {
    // The first block also carries kBlockOverhead, which keeps the reported growth in step with
    // what Bytes() counts.
    meter->Grow(static_cast<int64_t>((cap - array_.capacity()) * sizeof(LValue)) +
                    (array_.capacity() == 0 ? kBlockOverhead : 0),
                static_cast<int64_t>(array_.capacity() * sizeof(LValue)));
  }
  array_.reserve(cap);
}

// Storing key 5 in an empty table grows capacity to 32, fills slots 0 to 3 with nil and pushes the
// value as slot 4. A sparse key therefore pays for every slot below it.
void LTable::ArrayStore(int64_t k, const LValue& v) {
  auto idx = static_cast<size_t>(k - 1);
  if (idx < array_.size()) {
    array_[idx] = v;
    return;
  }
  if (idx >= array_.capacity()) GrowArray(idx + 1);
  array_.resize(idx);  // nil entries up to the key
  array_.push_back(v);
}

// Returns a position in nodes_, or -1. The probe ends because HashStore keeps the index at most
// half full, so a -1 slot is always reached. h must equal KeyHash(key), as Rehash places nodes by
// that hash.
int32_t LTable::Find(const LValue& key, uint64_t h) const {
  if (index_.empty()) return -1;
  size_t mask = index_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    int32_t p = index_[i];
    if (p < 0) return -1;
    if (RawEquals(nodes_[p].key, key)) return p;
  }
}

int32_t LTable::FindString(std::string_view key, uint64_t h) const {
  if (index_.empty()) return -1;
  size_t mask = index_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    int32_t p = index_[i];
    if (p < 0) return -1;
    const LValue& k = nodes_[p].key;
    if (k.IsString() && k.str()->hash() == h && k.str()->view() == key) return p;
  }
}

// The result is a power of two, which lets callers mask instead of divide, and at least twice
// want: 2 gives 8, 10 gives 32.
size_t LTable::IndexSize(size_t want) {
  size_t n = 8;
  while (n < want * 2) n <<= 1;
  return n;
}

void LTable::Rehash(size_t want) {
  size_t n = IndexSize(want);
  index_.assign(n, -1);
  size_t mask = n - 1;
  for (size_t p = 0; p < nodes_.size(); p++) {
    size_t i = KeyHash(nodes_[p].key) & mask;
    while (index_[i] >= 0) i = (i + 1) & mask;
    index_[i] = static_cast<int32_t>(p);
  }
}

void LTable::HashStore(const LValue& key, uint64_t h, const LValue& v) {
  int32_t p = Find(key, h);
  if (p >= 0) {
    nodes_[p].val = v;
    return;
  }
  if (v.IsNil()) return;  // removing a key that was never stored
  // The fifth key finds 5 * 2 > 8, so want becomes 10 and the index goes from 8 to 32 slots.
  bool rehash = (nodes_.size() + 1) * 2 > index_.size();
  size_t want = 0, index_size = index_.size();
  if (rehash) {
    want = (nodes_.size() + 1) * 2;
    if (index_.empty() && hash_cap_hint_ > 0) want = std::max<size_t>(want, hash_cap_hint_);
    index_size = IndexSize(want);
  }
  size_t node_cap = nodes_.capacity();
  if (nodes_.size() == node_cap) node_cap = std::max<size_t>(4, node_cap * 2);
  if (meter != nullptr && (rehash || node_cap != nodes_.capacity())) {
    // Reported before anything changes: the meter may refuse the growth.
    meter->Grow(static_cast<int64_t>((index_size - index_.size()) * sizeof(int32_t) +
                                     (node_cap - nodes_.capacity()) * sizeof(Node)) +
                    (index_.empty() ? kBlockOverhead : 0) + (nodes_.capacity() == 0 ? kBlockOverhead : 0),
                static_cast<int64_t>(nodes_.capacity() * sizeof(Node) + index_.size() * sizeof(int32_t)));
  }
  if (node_cap != nodes_.capacity()) nodes_.reserve(node_cap);
  if (rehash) Rehash(want);
  // Rehash links only the nodes already in the list, so the new node is pushed after it and linked
  // once below.
  nodes_.push_back({key, v});
  size_t mask = index_.size() - 1;
  size_t i = h & mask;
  while (index_[i] >= 0) i = (i + 1) & mask;
  index_[i] = static_cast<int32_t>(nodes_.size() - 1);
}

void LTable::RawSet(const LValue& key, const LValue& v) {
  if (key.IsNumber()) {
    int64_t k;
    if (IsArrayKey(key.num(), &k)) {
      ArrayStore(k, v);
      return;
    }
  }
  RawSetH(key, v);
}

void LTable::RawSetInt(int64_t key, const LValue& v) {
  if (key >= 1 && key < kArrayKeyLimit) {
    ArrayStore(key, v);
    return;
  }
  RawSetH(LValue::Number(static_cast<double>(key)), v);
}

void LTable::RawSetString(LString* key, const LValue& v) { HashStore(LValue::Object(key), key->hash(), v); }

// Does not test for array keys: a whole number in the array range stored here would be invisible
// to RawGet, which looks for it in the array part.
void LTable::RawSetH(const LValue& key, const LValue& v) {
  if (key.IsNumber() && key.num() == 0) {
    // +0 and -0 are one key; store it as +0 so traversal shows 0.
    HashStore(LValue::Number(0.0), KeyHash(key), v);
    return;
  }
  HashStore(key, KeyHash(key), v);
}

LValue LTable::RawGet(const LValue& key) const {
  if (key.IsNumber()) {
    int64_t k;
    if (IsArrayKey(key.num(), &k)) return RawGetInt(k);
  }
  return RawGetH(key);
}

LValue LTable::RawGetH(const LValue& key) const {
  int32_t p = Find(key, KeyHash(key));
  return p < 0 ? LValue() : nodes_[p].val;
}

LValue LTable::RawGetString(std::string_view key) const {
  int32_t p = FindString(key, HashBytes(key));
  return p < 0 ? LValue() : nodes_[p].val;
}

// Holes count but a nil tail does not: [a, nil, c, nil] gives 3. The cost grows with the length of
// that tail.
int64_t LTable::Len() const {
  for (size_t i = array_.size(); i > 0; i--) {
    if (!array_[i - 1].IsNil()) return static_cast<int64_t>(i);
  }
  return 0;
}

void LTable::Append(const LValue& v) {
  if (v.IsNil()) return;
  if (array_.empty() || !array_.back().IsNil()) {
    if (array_.size() == array_.capacity()) GrowArray(array_.size() + 1);
    array_.push_back(v);
    return;
  }
  // Walks back to the start of the nil tail, so [a, nil, nil] takes the value in slot 1 and keeps
  // its size.
  size_t i = array_.size() - 1;
  while (i > 0 && array_[i - 1].IsNil()) i--;
  array_[i] = v;
}

void LTable::Insert(int64_t pos, const LValue& v) {
  auto n = static_cast<int64_t>(array_.size());
  if (pos > n) {
    RawSetInt(pos, v);
  } else if (pos <= 0) {
    RawSet(LValue::Number(static_cast<double>(pos)), v);
  } else {
    // Growing here first means the insert below finds room and never allocates behind the meter's
    // back.
    if (array_.size() == array_.capacity()) GrowArray(array_.size() + 1);
    array_.insert(array_.begin() + (pos - 1), v);
  }
}

// Works on the array part alone, whose size includes any nil tail, so the last entry may itself be
// nil. With [a, b, c], position 1 returns a and leaves [b, c], while position 4 returns nil.
LValue LTable::Remove(int64_t pos) {
  if (array_.empty()) return LValue();
  auto n = static_cast<int64_t>(array_.size());
  int64_t i = pos > 0 ? pos - 1 : -1;  // every pos <= 0 removes the last entry
  if (i >= n) return LValue();
  if (i == n - 1 || i < 0) {
    LValue v = array_.back();
    array_.pop_back();
    return v;
  }
  LValue v = array_[i];
  array_.erase(array_.begin() + i);
  return v;
}

// fn must not add hash keys, since growing nodes_ would invalidate the loop over it.
void LTable::ForEach(const std::function<void(const LValue&, const LValue&)>& fn) const {
  for (size_t i = 0; i < array_.size(); i++) {
    if (!array_[i].IsNil()) fn(LValue::Number(static_cast<double>(i + 1)), array_[i]);
  }
  for (const Node& n : nodes_) {
    if (!n.val.IsNil()) fn(n.key, n.val);
  }
}

std::pair<LValue, LValue> LTable::FirstLiveFrom(size_t pos) const {
  for (size_t p = pos; p < nodes_.size(); p++) {
    if (!nodes_[p].val.IsNil()) return {nodes_[p].key, nodes_[p].val};
  }
  return {LValue(), LValue()};
}

std::pair<LValue, LValue> LTable::Next(const LValue& key_in) const {
  bool start = key_in.IsNil();
  LValue key = start ? LValue::Number(0) : key_in;
  // A nil key starts the scan at slot 0 by posing as number 0, while a real key 0 lives in the
  // hash part and must skip this branch. Otherwise the 1-based key k is already the 0-based slot
  // after it.
  if ((start || !(key.IsNumber() && key.num() == 0)) && key.IsNumber()) {
    double d = key.num();
    if (d >= 0 && d < static_cast<double>(kArrayKeyLimit) && d == std::trunc(d)) {
      auto i = static_cast<size_t>(d);
      for (; i < array_.size(); i++) {
        if (!array_[i].IsNil()) return {LValue::Number(static_cast<double>(i + 1)), array_[i]};
      }
      // Holds when the scan ran out or the key was the last index; a larger number has to be
      // looked up in the hash part.
      if (i == array_.size()) {
        // The hash part starts with the first key of the order list.
        return FirstLiveFrom(0);
      }
    }
  }
  int32_t p = Find(key, KeyHash(key));
  size_t from = p < 0 ? 1 : static_cast<size_t>(p) + 1;
  return FirstLiveFrom(from);
}

}  // namespace kivo::luavm
