// LTable: the interpreter's table.
//
// Integer keys 1 <= k < kArrayKeyLimit live in a dense array part (nil
// entries allowed, never shrinks except through Remove); every other key
// lives in one ordered hash part that remembers the order in which keys
// were first stored. Traversal (Next) is deterministic: the array part in
// index order, then hash keys in first-insertion order. A key keeps its
// position even after nil is stored under it, so a traversal that clears
// fields resumes where it was.
//
// All operations here are raw (no metamethods) and do not check keys: the
// state refuses nil and NaN keys before they get here.
//
// Thread-safety: none; a table belongs to the task running its state.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/luavm/heap_meter.h"
#include "internal/luavm/value.h"

namespace kivo::luavm {

inline constexpr int64_t kArrayKeyLimit = 67108864;  // 2^26

// The array part's storage: a vector of values grown with realloc. A
// value is two plain words that no one points into while the table grows,
// so a move is a copy of the bytes, and realloc can move a large block by
// remapping its pages where a vector copies every slot into a fresh block
// and takes a page fault on each of its pages (growing an array of a
// million slots cost twice the stores themselves).
class ValueArray {
 public:
  ValueArray() = default;
  ~ValueArray() { std::free(p_); }
  ValueArray(const ValueArray&) = delete;
  ValueArray& operator=(const ValueArray&) = delete;

  size_t size() const { return n_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return n_ == 0; }
  LValue* data() { return p_; }
  LValue& operator[](size_t i) { return p_[i]; }
  const LValue& operator[](size_t i) const { return p_[i]; }
  LValue& back() { return p_[n_ - 1]; }
  const LValue& back() const { return p_[n_ - 1]; }
  LValue* begin() { return p_; }
  LValue* end() { return p_ + n_; }
  const LValue* begin() const { return p_; }
  const LValue* end() const { return p_ + n_; }

  // Room for at least n values (never shrinks); throws std::bad_alloc.
  void reserve(size_t n) {
    if (n <= cap_) return;
    void* q = std::realloc(static_cast<void*>(p_), n * sizeof(LValue));
    if (q == nullptr) throw std::bad_alloc();
    p_ = static_cast<LValue*>(q);
    cap_ = n;
  }
  void push_back(const LValue& v) {
    if (n_ == cap_) reserve(cap_ == 0 ? 4 : cap_ * 2);
    new (p_ + n_) LValue(v);
    n_++;
  }
  void pop_back() { n_--; }
  // Grows with nil values or drops the tail.
  void resize(size_t n) {
    reserve(n);
    for (size_t i = n_; i < n; i++) new (p_ + i) LValue();
    n_ = n;
  }
  LValue* insert(LValue* pos, const LValue& v) {
    size_t at = static_cast<size_t>(pos - p_);
    LValue copy = v;  // v may live in the block that moves
    push_back(LValue());
    std::memmove(static_cast<void*>(p_ + at + 1), p_ + at, (n_ - 1 - at) * sizeof(LValue));
    p_[at] = copy;
    return p_ + at;
  }
  LValue* erase(LValue* pos) {
    size_t at = static_cast<size_t>(pos - p_);
    std::memmove(static_cast<void*>(p_ + at), p_ + at + 1, (n_ - 1 - at) * sizeof(LValue));
    n_--;
    return p_ + at;
  }

 private:
  LValue* p_ = nullptr;
  size_t n_ = 0;
  size_t cap_ = 0;
};

class LTable final : public GcObject {
 public:
  // Capacities that are not positive leave the part to be made on first use.
  LTable(int array_cap = 0, int hash_cap = 0);

  LValue metatable;
  // The family's meter, told of every growth of the parts before it
  // happens (none for tables made outside a state).
  HeapMeter* meter = nullptr;

  void RawSet(const LValue& key, const LValue& v);
  void RawSetInt(int64_t key, const LValue& v);
  void RawSetString(LString* key, const LValue& v);
  void RawSetH(const LValue& key, const LValue& v);

  LValue RawGet(const LValue& key) const;
  LValue RawGetInt(int64_t key) const {
    return (key >= 1 && static_cast<uint64_t>(key) <= array_.size()) ? array_[key - 1] : LValue();
  }
  LValue RawGetH(const LValue& key) const;
  LValue RawGetString(std::string_view key) const;
  LValue RawGetString(const LString* key) const;

  // The border: the 1-based index of the last non-nil array entry.
  int64_t Len() const;
  int64_t MaxN() const { return Len(); }
  void Append(const LValue& v);
  void Insert(int64_t pos, const LValue& v);
  LValue Remove(int64_t pos);
  void ForEach(const std::function<void(const LValue&, const LValue&)>& fn) const;
  // One traversal step: the key and value after `key`; both nil at the end.
  std::pair<LValue, LValue> Next(const LValue& key) const;

  // The array slot of number key d when d is an index of the array part as
  // it stands (1..its length), else null: the instruction loop's fast path
  // for reads and for stores that need no growth.
  // Sizes and indices go through signed 64-bit integers: each conversion
  // between them and doubles is then one instruction, where the unsigned
  // ones take a branch and several more (the part never holds 2^63 slots).
  LValue* ArraySlot(double d) {
    if (d >= 1 && d <= static_cast<double>(static_cast<int64_t>(array_.size()))) {
      auto i = static_cast<int64_t>(d);
      if (static_cast<double>(i) == d) return &array_[static_cast<size_t>(i - 1)];
    }
    return nullptr;
  }
  // Appends v under number key d when d is one past the array part and
  // the part has room (no allocation); false otherwise, changing nothing.
  bool TryAppend(double d, const LValue& v) {
    if (array_.size() < array_.capacity() && d == static_cast<double>(static_cast<int64_t>(array_.size()) + 1)) {
      array_.push_back(v);
      return true;
    }
    return false;
  }
  // How many array slots a store under array key k would add (0 when none).
  uint64_t ArrayGrowth(int64_t k) const {
    return static_cast<uint64_t>(k) > array_.size() ? static_cast<uint64_t>(k) - array_.size() : 0;
  }
  // Whether a number key belongs to the array part.
  static bool IsArrayKey(double n, int64_t* out) {
    if (n >= 1 && n < static_cast<double>(kArrayKeyLimit)) {
      auto i = static_cast<int64_t>(n);
      if (static_cast<double>(i) == n) {
        *out = i;
        return true;
      }
    }
    return false;
  }
  size_t array_size() const { return array_.size(); }
  // Every key of the hash part with its value (nil values included).
  template <class F>
  void ForEachNode(F&& fn) const {
    for (const Node& n : nodes_) fn(n.key, n.val);
  }
  // The array part itself (the table library sorts it in place).
  ValueArray& array() { return array_; }
  size_t hash_keys() const { return nodes_.size(); }
  // Bytes held by the table and its parts, as the heap meter counts them.
  size_t Bytes() const {
    auto block = [](size_t n) { return n == 0 ? 0 : n + kBlockOverhead; };
    return block(sizeof(LTable)) + block(array_.capacity() * sizeof(LValue)) + block(nodes_.capacity() * sizeof(Node)) +
           block(index_.capacity() * sizeof(int32_t));
  }

 private:
  struct Node {
    LValue key;
    LValue val;
  };
  void ArrayStore(int64_t k, const LValue& v);
  // Makes room for at least `want` array slots, reporting the growth first.
  void GrowArray(size_t want);
  int32_t Find(const LValue& key, uint64_t h) const;
  int32_t FindString(std::string_view key, uint64_t h) const;
  void HashStore(const LValue& key, uint64_t h, const LValue& v);
  static size_t IndexSize(size_t want);
  void Rehash(size_t want);
  LValue NodeValueAfter(size_t pos) const;
  std::pair<LValue, LValue> FirstLiveFrom(size_t pos) const;

  ValueArray array_;
  std::vector<Node> nodes_;      // key order list with current values
  std::vector<int32_t> index_;   // open addressing over nodes_, -1 empty
  int hash_cap_hint_;
};

uint64_t KeyHash(const LValue& key);

inline LValue LTable::RawGetString(const LString* key) const {
  // The very same string object is the common case (constants of one chunk
  // are shared): compare pointers before bytes. Inline: field reads by a
  // constant name are most of what method calls do. A small hash part is
  // first scanned for that object itself: one array, no probe of the index
  // before the node (objects and records have few fields).
  constexpr size_t kScanNodes = 4;
  if (nodes_.size() <= kScanNodes) {
    for (const Node& n : nodes_) {
      if (n.key.IsString() && n.key.str() == key) return n.val;
    }
  }
  if (index_.empty()) return LValue();
  uint64_t h = key->hash();
  size_t mask = index_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    int32_t p = index_[i];
    if (p < 0) return LValue();
    const LValue& k = nodes_[p].key;
    if (k.IsString() && (k.str() == key || (k.str()->hash() == h && k.str()->view() == key->view()))) {
      return nodes_[p].val;
    }
  }
}

}  // namespace kivo::luavm
