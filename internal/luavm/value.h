// Lua values.
//
// LValue is a 16-byte tagged value: nil, booleans and numbers are held
// inline; strings, tables, functions, userdata and threads point at objects
// of the state's heap (GcObject). Numbers are IEEE doubles, the only numeric
// kind. Every heap object belongs to exactly one interpreter family (a state
// and its threads) and is released when that family's Global record goes.
//
// Thread-safety: values of the immutable kinds may be read from any thread;
// heap objects belong to the one task running their state.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace kivo::luavm {

enum class LValueType : int8_t {
  kNil = 0,
  kBool = 1,
  kNumber = 2,
  kString = 3,
  kFunction = 4,
  kUserData = 5,
  kThread = 6,
  kTable = 7,
  kChannel = 8,
};

// The kind's name ("nil", "boolean", ... "channel").
std::string_view TypeName(LValueType t);

class LString;
class LTable;
class LFunction;
class LUserData;
class LState;

// Base of every heap object. Objects are linked into their family's heap
// list so that the family can release them together.
class GcObject {
 public:
  explicit GcObject(LValueType t) : gc_type(t) {}
  virtual ~GcObject() = default;
  GcObject(const GcObject&) = delete;
  GcObject& operator=(const GcObject&) = delete;

  GcObject* gc_next = nullptr;
  LValueType gc_type;
  bool gc_mark = false;
};

class LValue {
 public:
  constexpr LValue() : tt_(static_cast<uint64_t>(LValueType::kNil)), raw_(0) {}
  // Copies move two 8-byte words, matching how values are written: a value
  // written as two words and read back as one 16-byte block would defeat
  // the processor's store forwarding on every register move.
  constexpr LValue(const LValue& o) noexcept : tt_(o.tt_), raw_(o.raw_) {}
  constexpr LValue& operator=(const LValue& o) noexcept {
    tt_ = o.tt_;
    raw_ = o.raw_;
    return *this;
  }

  static constexpr LValue Nil() { return LValue(); }
  static constexpr LValue Bool(bool b) {
    LValue v;
    v.tt_ = static_cast<uint64_t>(LValueType::kBool);
    v.raw_ = b ? 1 : 0;
    return v;
  }
  // A number stored as given (constants, table keys).
  static constexpr LValue Number(double n) {
    LValue v;
    v.tt_ = static_cast<uint64_t>(LValueType::kNumber);
    v.raw_ = std::bit_cast<uint64_t>(n);
    return v;
  }
  // A number produced by arithmetic or a loop: negative zero becomes
  // positive zero, as every number that passes through the state's number
  // production does.
  static constexpr LValue NumberNorm(double n) { return Number(n + 0.0); }  // -0 + 0 is +0
  static LValue Object(GcObject* o) {
    LValue v;
    v.tt_ = static_cast<uint64_t>(o->gc_type);
    v.raw_ = reinterpret_cast<uintptr_t>(o);
    return v;
  }

  LValueType type() const { return static_cast<LValueType>(tt_); }
  bool IsNil() const { return type() == LValueType::kNil; }
  bool IsNumber() const { return type() == LValueType::kNumber; }
  bool IsString() const { return type() == LValueType::kString; }
  bool IsTable() const { return type() == LValueType::kTable; }
  bool IsFunction() const { return type() == LValueType::kFunction; }
  bool IsBool() const { return type() == LValueType::kBool; }
  bool IsObject() const { return type() >= LValueType::kString; }
  // nil and false are false, everything else true.
  bool Truthy() const { return !(IsNil() || (IsBool() && raw_ == 0)); }

  double num() const { return std::bit_cast<double>(raw_); }
  bool boolean() const { return raw_ != 0; }
  GcObject* gc() const { return reinterpret_cast<GcObject*>(raw_); }
  LString* str() const { return reinterpret_cast<LString*>(raw_); }
  LTable* table() const { return reinterpret_cast<LTable*>(raw_); }
  LFunction* func() const { return reinterpret_cast<LFunction*>(raw_); }
  LUserData* udata() const { return reinterpret_cast<LUserData*>(raw_); }
  LState* thread() const { return reinterpret_cast<LState*>(raw_); }

 private:
  uint64_t tt_;   // the LValueType, widened to a whole word
  uint64_t raw_;  // the double's bits, the boolean, or the object pointer
};

static_assert(sizeof(LValue) == 16);

// An immutable byte string with its hash computed once.
class LString final : public GcObject {
 public:
  explicit LString(std::string s);
  const std::string& s() const { return s_; }
  std::string_view view() const { return s_; }
  size_t size() const { return s_.size(); }
  uint64_t hash() const { return hash_; }

 private:
  std::string s_;
  uint64_t hash_;
};

uint64_t HashBytes(std::string_view s);

// A host value wrapped for Lua.
class LUserData final : public GcObject {
 public:
  LUserData() : GcObject(LValueType::kUserData) {}
  void* value = nullptr;
  LTable* env = nullptr;
  LValue metatable;
  // Host data owned by the userdata itself (released with it), and the
  // bytes it holds as the heap meter counts them.
  std::shared_ptr<void> owned;
  size_t owned_bytes = 0;
};

// Raw sameness: same kind and equal numbers (IEEE), equal bytes, same
// boolean, both nil, or the very same object.
bool RawEquals(const LValue& a, const LValue& b);

// Number text: integral values in [-2^63, 2^63) print as integers, others in
// the shortest %g-like form that reads back exactly; "+Inf", "-Inf", "NaN".
std::string NumberText(double n);
// Appends the number text to `out` without building a temporary string.
void AppendNumberText(std::string& out, double n);

// Truncation toward zero; NaN, infinities and values outside [-2^63, 2^63)
// give INT64_MIN.
int64_t NumberToInt64(double n);

// The number of a value: numbers themselves, strings read by ParseNumber (0
// when unreadable), every other kind 0.
double LVAsNumber(const LValue& v);

// String conversion of the API: strings themselves, numbers their text,
// everything else the empty string.
std::string LVAsString(const LValue& v);

// The value's text form ("nil", "true", number text, the string itself,
// "table: 0x..." and so on).
std::string ValueText(const LValue& v);

}  // namespace kivo::luavm
