// The string library.
// GCC 12 reports -Wrestrict and -Wmaybe-uninitialized false positives for
// short std::string assignments inlined here (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <unicode/uchar.h>

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "internal/luavm/libs.h"
#include "internal/luavm/number.h"

namespace kivo::luavm {

// ------------------------------------------------------------------ UTF-8

size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* cp) {
  // Bytes are read as unsigned because plain char may be signed: a lead byte such as 0xC3 would
  // then be negative and pass the c < 0x80 test as ASCII.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  uint32_t v, min;
  // The high bits of the lead byte give the sequence length n and the first bits of the value. min
  // is the smallest code point that needs n bytes, so the check at the end can refuse overlong
  // forms: C0 80 yields 0, which is below 0x80.
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    *cp = 0xFFFD;
    return 1;
  }
  // A sequence cut off by the end of the input counts as one malformed byte. Testing this before
  // the loop keeps b(i + k) within s.
  if (i + n > s.size()) {
    *cp = 0xFFFD;
    return 1;
  }
  // Each continuation byte adds six bits. For E2 82 AC, v goes from 0x2 to 0x82 to 0x20AC. On a
  // bad byte just one byte is consumed, so the bytes after the lead are examined again on their
  // own and a following ASCII character is not swallowed.
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) {
      *cp = 0xFFFD;
      return 1;
    }
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    *cp = 0xFFFD;
    return 1;
  }
  *cp = v;
  return n;
}

// A correctly encoded U+FFFD takes three bytes, so the value together with a length of 1 marks a
// malformed byte. Empty input is valid.
bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = DecodeUtf8(s, i, &cp);
    if (cp == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;
    i += n;
  }
  return true;
}

// Surrogates and values above 0x10FFFF are replaced before encoding, so what is appended is
// well-formed UTF-8 whatever cp was. The replacement takes three bytes, which can make output
// longer than its source.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// ---------------------------------------------------------- pattern search

pm::StepHook BudgetStepHook(Budget* b) {
  // The lambdas capture nothing, so the budget travels as the hook's context pointer and must
  // outlive the hook. The two charging callbacks return true when the budget has an error; the
  // last two take a batch of native units and give back what was not used.
  return pm::StepHook{[](void* c) { return static_cast<Budget*>(c)->ChargeNativeOne(); }, b,
                      [](void* c, uint64_t n) {
                        return static_cast<Budget*>(c)->ChargeNative(static_cast<int64_t>(n)).has_value();
                      },
                      [](void* c) { return static_cast<Budget*>(c)->TakeNativeGranted(); },
                      [](void* c, int64_t n) { static_cast<Budget*>(c)->ReturnNativeGranted(n); }};
}

// With a budget, pattern and subject sizes are charged as bytes before the search, and the search
// itself is charged through the hook. Without one the search runs unmetered. Pattern errors are
// returned for the caller to raise.
std::pair<std::vector<pm::MatchData>, std::optional<pm::Error>> PmFind(LState* L, std::string_view pattern,
                                                                         std::string_view src, size_t start,
                                                                         int limit) {
  Budget* b = L->GetBudget();
  if (b == nullptr) return pm::Find(pattern, src, start, limit, pm::StepHook{});
  L->ChargeBytes(static_cast<int64_t>(pattern.size() + src.size()));
  auto r = pm::Find(pattern, src, start, limit, BudgetStepHook(b));
  // An exhausted budget also surfaces as an ordinary matcher error. Looking at the budget first
  // sends it out through RaiseAbort, so the caller does not report it as a mistake in the pattern.
  if (b->Err()) L->RaiseAbort(*b->Err());
  return r;
}

// Uses capacity rather than size, since spare room in the vector is memory held too. Every capture
// takes two 32-bit slots and the whole match takes the first two, so a match with one capture adds
// 4 * 4 = 16 bytes.
size_t MatchListBytes(const std::vector<pm::MatchData>& ms) {
  size_t n = ms.capacity() * sizeof(pm::MatchData);
  for (const auto& m : ms) n += m.CaptureLength() * sizeof(uint32_t);
  return n;
}

namespace {

[[noreturn]] void RaisePatternError(LState* L, const pm::Error& e) { L->RaiseError(1, e.Text()); }

// The value of capture i (slots 2i, 2i+1) of a match: a substring, or the
// 1-based position of a position capture.
LValue CaptureValue(LState* L, std::string_view src, const pm::MatchData& m, size_t slot) {
  if (m.IsPosCapture(slot)) return LValue::Number(m.Capture(slot));
  return L->Str(src.substr(m.Capture(slot), m.Capture(slot + 1) - m.Capture(slot)));
}

// Returns how many values were pushed, which callers add to their own result count. Slots 0 and 1
// hold the whole match, so n <= 2 means the pattern has no captures. For "(%w+)=(%w+)" on "a=1", n
// is 6 and the loop pushes "a" and "1".
int PushCaptures(LState* L, std::string_view src, const pm::MatchData& m, bool whole_if_none) {
  size_t n = m.CaptureLength();
  if (n <= 2) {
    if (!whole_if_none) return 0;
    L->Push(L->Str(src.substr(m.Capture(0), m.Capture(1) - m.Capture(0))));
    return 1;
  }
  int pushed = 0;
  for (size_t i = 2; i + 1 < n; i += 2) {
    L->Push(CaptureValue(L, src, m, i));
    pushed++;
  }
  return pushed;
}

// Turns a 1-based Lua index into a 0-based offset. With len 5, both 0 and 1 give 0, -1 gives 4 and
// -9 is clamped to 0. There is no upper clamp, so callers must compare the result with len
// themselves.
int64_t StartIndex(int64_t i, int64_t len) {
  int64_t start = i == 0 ? 0 : (i > 0 ? i - 1 : len + i);
  return start < 0 ? 0 : start;
}

int Byte(LState* L) {
  LString* s = L->CheckString(1);
  int64_t len = static_cast<int64_t>(s->size());
  int64_t i = L->OptInt64(2, 1);
  int64_t start = i > 0 ? i - 1 : len + i;  // (i - 1 < 0 exactly when i <= 0)
  if (L->GetTop() == 2) {
    if (start < 0 || start >= len) return 0;
    L->Push(LValue::Number(static_cast<unsigned char>(s->s()[start])));
    return 1;
  }
  int64_t j = L->OptInt64(3, -1);
  if (start < 0) start = 0;
  // The inclusive 1-based end j doubles as an exclusive 0-based end. For "hello" with 2 and -2,
  // start is 1 and j becomes -2 + 5 + 1 = 4, so offsets 1 to 3 are pushed.
  if (j < 0) j = j + len + 1;
  if (j > len) j = len;
  if (!(j >= 0 && start < j)) return 0;
  for (int64_t k = start; k < j; k++) L->Push(LValue::Number(static_cast<unsigned char>(s->s()[k])));
  return static_cast<int>(j - start);
}

int Char(LState* L) {
  int n = L->GetTop();
  std::string out;
  // Values are reduced to their low eight bits, not rejected: 256 gives a zero byte and -1 gives
  // 255. No arguments give an empty string.
  for (int i = 1; i <= n; i++) out.push_back(static_cast<char>(L->CheckInt64(i) & 0xff));
  L->Push(L->StrOwned(std::move(out)));
  return 1;
}

int Dump(LState* L) { L->RaiseError(1, "Brindle does not support the string.dump"); }

int Find(LState* L) {
  LString* s = L->CheckString(1);
  LString* pat = L->CheckString(2);
  if (pat->size() == 0) {
    L->Push(LValue::Number(1));
    L->Push(LValue::Number(0));
    return 2;
  }
  int64_t len = static_cast<int64_t>(s->size());
  int64_t start = StartIndex(L->OptInt64(3, 1), len);
  bool plain = L->GetTop() == 4 && L->Get(4).Truthy();
  if (plain) {
    size_t at = start > len ? std::string::npos : s->s().find(pat->s(), static_cast<size_t>(start));
    if (at == std::string::npos) {
      L->Push(LValue());
      return 1;
    }
    // The result is a 1-based inclusive range: "ll" in "hello" is found at offset 2 and reported
    // as 3 and 4.
    L->Push(LValue::Number(static_cast<double>(at + 1)));
    L->Push(LValue::Number(static_cast<double>(at + pat->size())));
    return 2;
  }
  // A start equal to len is let through, because a pattern that can match nothing may still match
  // at the very end.
  if (start > len) {
    L->Push(LValue());
    return 1;
  }
  auto [ms, err] = PmFind(L, pat->view(), s->view(), static_cast<size_t>(start), 1);
  if (err) RaisePatternError(L, *err);
  if (ms.empty()) {
    L->Push(LValue());
    return 1;
  }
  const auto& m = ms[0];
  // Slot 0 is the 0-based start and slot 1 the exclusive end, which already equals the 1-based
  // inclusive end. That is why one of them gets + 1: "l+" in "hello" has slots 2 and 4 and reports
  // 3 and 4.
  L->Push(LValue::Number(m.Capture(0) + 1));
  L->Push(LValue::Number(m.Capture(1)));
  // The positions are already on the stack, so a pattern without captures adds nothing here; Match
  // passes true to get the matched text instead.
  return 2 + PushCaptures(L, s->view(), m, false);
}

int Match(LState* L) {
  LString* s = L->CheckString(1);
  LString* pat = L->CheckString(2);
  int64_t len = static_cast<int64_t>(s->size());
  int64_t init = L->OptInt64(3, 1);
  if (init < 0) init = init + len + 1;
  // An init of 0, or a negative one reaching before the subject, starts at offset 0: with five
  // bytes, -9 becomes -3 and then 0.
  int64_t start = init > 0 ? init - 1 : 0;
  if (start > len) {
    L->Push(LValue());
    return 1;
  }
  auto [ms, err] = PmFind(L, pat->view(), s->view(), static_cast<size_t>(start), 1);
  if (err) RaisePatternError(L, *err);
  if (ms.empty()) {
    L->Push(LValue());
    return 1;
  }
  return PushCaptures(L, s->view(), ms[0], true);
}

struct GmatchState {
  // The address of this tag, not its text, identifies a userdata as gmatch state.
  static constexpr const char* kTag = "gmatch";
  // The matches hold offsets rather than text, so the state keeps its own copy of the subject to
  // cut the captures from.
  std::string str;
  size_t pos = 0;
  std::vector<pm::MatchData> matches;
};

int GmatchIter(LState* L) {
  LValue v = L->Get(1);
  if (v.type() != LValueType::kUserData) L->TypeError(1, LValueType::kUserData);
  LUserData* u = v.udata();
  // The static_cast below checks nothing itself, so the tag and a non-null owner must be verified
  // first. Scripts can call the iterator with whatever userdata they have.
  if (u->value != const_cast<char*>(GmatchState::kTag) || !u->owned) L->RaiseError(1, "not a gmatch state");
  auto* st = static_cast<GmatchState*>(u->owned.get());
  // Returning no values gives the generic for loop a nil first value, which ends it. Further calls
  // keep returning nothing, as pos stays at the end.
  if (st->pos >= st->matches.size()) return 0;
  const auto& m = st->matches[st->pos++];
  return PushCaptures(L, st->str, m, true);
}

int Gmatch(LState* L) {
  LString* s = L->CheckString(1);
  LString* pat = L->CheckString(2);
  auto st = std::make_shared<GmatchState>();
  st->str = s->s();
  // All matches are found here, and the iterator just replays them. A loop that breaks after the
  // first match has still paid for searching the whole subject.
  auto [ms, err] = PmFind(L, pat->view(), s->view(), 0, -1);
  if (err) RaisePatternError(L, *err);
  st->matches = std::move(ms);
  size_t owned = st->str.capacity() + MatchListBytes(st->matches);
  // The charge comes before the userdata exists, so a raise leaves no object behind. The same
  // figure is then recorded on the object and added to the heap meter, keeping the three in
  // agreement.
  L->ChargeAlloc(static_cast<int64_t>(owned));
  LUserData* u = L->NewUserData();
  u->value = const_cast<char*>(GmatchState::kTag);
  u->owned = st;
  u->owned_bytes = owned;
  L->G->heap_meter.Grow(static_cast<int64_t>(owned));
  // Upvalue 1 is the iterator bound in OpenString. Returned with the state, it fits the generic
  // for protocol: the loop passes the state as argument 1, where GmatchIter looks for it.
  L->Push(L->Get(LState::UpvalueIndex(1)));
  L->Push(LValue::Object(u));
  return 2;
}

int Gsub(LState* L) {
  // The argument is kept as it was passed, so that a call without matches can return it unchanged
  // and build no new string.
  LValue first = L->Get(1);
  LString* s = L->CheckString(1);
  LString* pat = L->CheckString(2);
  L->CheckTypes(3, {LValueType::kString, LValueType::kTable, LValueType::kFunction});
  LValue repl = L->Get(3);
  // The count is clamped before it is narrowed to int; a plain cast would turn 2^40 into 0.
  // Negative counts then mean no limit.
  int n = static_cast<int>(std::clamp<int64_t>(L->OptInt64(4, -1), INT32_MIN, INT32_MAX));
  std::string_view src = s->view();
  auto [ms, err] = PmFind(L, pat->view(), src, 0, n < 0 ? -1 : n);
  if (err) RaisePatternError(L, *err);
  // The list of matches is held while the result is built, as gmatch holds
  // its own: a subject with very many matches is charged for it even when
  // the result is short.
  L->ChargeAlloc(static_cast<int64_t>(MatchListBytes(ms)));
  if (ms.empty()) {
    L->Push(first);
    L->Push(LValue::Number(0));
    return 2;
  }
  // The result grows piece by piece. Each piece is charged to the
  // allocation budget before it is appended and the deadline is polled
  // whenever the result has grown by another kPollBytes, so neither one huge
  // replacement nor very many matches can hold more memory than the budget
  // allows or run long past the deadline.
  constexpr size_t kPollBytes = 64 << 10;
  std::string out;
  size_t polled = 0;
  auto append = [&](std::string_view piece) {
    L->ChargeAlloc(static_cast<int64_t>(piece.size()));
    out.append(piece);
    if (out.size() - polled >= kPollBytes) {
      polled = out.size();
      L->PollBudget();
    }
  };
  // at is the end of the previous match, and every round first copies the gap up to the next one.
  // Replacing "%d" by "x" in "a1b2" appends "a", "x", "b", "x" and an empty tail. This relies on
  // the matches being in order and not overlapping.
  size_t at = 0;
  for (const auto& m : ms) {
    size_t b = m.Capture(0), e = m.Capture(1);
    std::string_view whole = src.substr(b, e - b);
    append(src.substr(at, b - at));
    at = e;
    if (repl.IsString()) {
      // Escapes: %% is %, %d a capture (%0 and, without captures, %1 the
      // whole match), % and any other byte stay as they are, a final % too.
      std::string_view rs = repl.str()->view();
      size_t i = 0;
      while (i < rs.size()) {
        size_t pct = rs.find('%', i);
        if (pct == std::string_view::npos || pct + 1 == rs.size()) {
          append(rs.substr(i));
          break;
        }
        append(rs.substr(i, pct - i));
        char nx = rs[pct + 1];
        // Both bytes of the escape are skipped at once, so the replacement "%%1" gives the literal
        // text %1 and the second % does not start another escape.
        i = pct + 2;
        if (nx == '%') {
          append("%");
        } else if (nx >= '0' && nx <= '9') {
          // Capture idx lives in slots idx * 2 and idx * 2 + 1. With one capture there are four
          // slots, so %2 would need slot 5 and raises. This shows up when something matched, since
          // a call without matches has returned before.
          size_t idx = static_cast<size_t>(nx - '0');
          if (idx == 0 || (idx == 1 && m.CaptureLength() <= 2)) {
            append(whole);
          } else if (idx * 2 + 1 < m.CaptureLength()) {
            if (m.IsPosCapture(idx * 2)) {
              append(NumberText(m.Capture(idx * 2)));
            } else {
              size_t cb = m.Capture(idx * 2);
              append(src.substr(cb, m.Capture(idx * 2 + 1) - cb));
            }
          } else {
            L->RaiseError(1, "invalid capture index");
          }
        } else {
          append(rs.substr(pct, 2));
        }
      }
      continue;
    }
    // A table is indexed by the first capture, or by the whole match if there are none; a function
    // gets all captures as arguments.
    LValue key = m.CaptureLength() > 2 ? CaptureValue(L, src, m, 2) : L->Str(whole);
    LValue val;
    if (repl.IsTable()) {
      val = L->GetField(repl, key);
    } else {
      // The stack top is restored after every call, otherwise each match would leave its result
      // behind and a subject with many matches would fill the registry.
      int top = L->GetTop();
      L->Push(repl);
      int nargs = m.CaptureLength() > 2 ? PushCaptures(L, src, m, true) : (L->Push(L->Str(whole)), 1);
      L->Call(nargs, 1);
      val = L->Get(-1);
      L->SetTop(top);
    }
    // nil or false keeps the matched text, so a table can list just the words to be replaced.
    if (!val.Truthy()) {
      append(whole);
    } else if (val.IsString()) {
      append(val.str()->view());
    } else if (val.IsNumber()) {
      append(NumberText(val.num()));
    }
  }
  append(src.substr(at));
  L->Push(L->StrOwned(std::move(out)));
  // This counts matches, including those whose text was kept.
  L->Push(LValue::Number(static_cast<double>(ms.size())));
  return 2;
}

int Len(LState* L) {
  L->Push(LValue::Number(static_cast<double>(L->CheckString(1)->size())));
  return 1;
}

int MapCase(LState* L, bool upper) {
  LString* s = L->CheckString(1);
  std::string_view v = s->view();
  // A new string like any other; more is charged below if malformed bytes
  // (three bytes each as U+FFFD) make it longer.
  L->ChargeAlloc(static_cast<int64_t>(v.size()));
  bool ascii = true;
  for (unsigned char c : v) ascii = ascii && c < 0x80;
  std::string out;
  out.reserve(v.size());
  // Pure ASCII is mapped by the fixed distance of 32 between the cases, without decoding. One byte
  // of 0x80 or more sends the whole string down the Unicode path.
  if (ascii) {
    for (char c : v) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      out.push_back(c);
    }
  } else {
    for (size_t i = 0; i < v.size();) {
      uint32_t cp;
      i += DecodeUtf8(v, i, &cp);
      // The mapping is one code point to one code point: C3 A9 (U+00E9) in upper case is U+00C9,
      // written as C3 89. A character whose upper case needs several letters is left as it is.
      UChar32 m = upper ? u_toupper(static_cast<UChar32>(cp)) : u_tolower(static_cast<UChar32>(cp));
      AppendUtf8(out, static_cast<uint32_t>(m));
    }
    // Covers growth beyond the first charge: two stray 0xFF bytes become six bytes, so four more
    // are charged.
    if (out.size() > v.size()) L->ChargeAlloc(static_cast<int64_t>(out.size() - v.size()));
  }
  L->Push(L->StrOwned(std::move(out)));
  return 1;
}
int Lower(LState* L) { return MapCase(L, false); }
int Upper(LState* L) { return MapCase(L, true); }

int Rep(LState* L) {
  LString* s = L->CheckString(1);
  int64_t n = L->CheckInt64(2);
  // An empty subject returns here too, so a huge count does not run the loop for nothing.
  if (n <= 0 || s->size() == 0) {
    L->Push(L->Str(""));
    return 1;
  }
  // The product is formed in double because it could overflow int64: 16 bytes repeated 2^60 times
  // is 2^64. Once past this test the integer product below fits. The limit holds with or without a
  // budget.
  if (static_cast<double>(s->size()) * static_cast<double>(n) > static_cast<double>(kMaxStringSize)) {
    L->RaiseError(1, "string too long");
  }
  int64_t total = static_cast<int64_t>(s->size()) * n;
  // Both charges come before the reserve, so a refused size is not allocated.
  L->ChargeBytes(total);
  L->ChargeAlloc(total);
  std::string out;
  out.reserve(static_cast<size_t>(total));
  for (int64_t i = 0; i < n; i++) out += s->view();
  L->Push(L->StrOwned(std::move(out)));
  return 1;
}

int Reverse(LState* L) {
  LString* s = L->CheckString(1);
  L->ChargeAlloc(static_cast<int64_t>(s->size()));
  // Reversal is by bytes, not code points: C3 A9 becomes A9 C3.
  std::string r(s->s());
  std::reverse(r.begin(), r.end());
  L->Push(L->StrOwned(std::move(r)));
  return 1;
}

int Sub(LState* L) {
  LString* s = L->CheckString(1);
  int64_t len = static_cast<int64_t>(s->size());
  int64_t start = StartIndex(L->CheckInt64(2), len);
  int64_t j = L->OptInt64(3, -1);
  if (start >= len) {
    L->Push(L->Str(""));
    return 1;
  }
  // As in Byte, the inclusive 1-based end serves as an exclusive offset: "hello" with 2 and -2 has
  // start 1 and j 4, giving "ell". An end before the subject is clamped to 0 and gives an empty
  // string.
  if (j < 0) j = j + len + 1;
  if (j < 0) j = 0;
  if (j > len) j = len;
  if (j < start) {
    L->Push(L->Str(""));
    return 1;
  }
  L->ChargeAlloc(j - start);
  L->Push(L->Str(s->view().substr(static_cast<size_t>(start), static_cast<size_t>(j - start))));
  return 1;
}

// ------------------------------------------------------------------ format

struct Directive {
  bool minus = false, plus = false, space = false, sharp = false, zero = false;
  // -1 means not given, which differs from zero: %.0s prints nothing, while %s prints the whole
  // text.
  int width = -1, prec = -1;
  char verb = 0;
};

// A malformed byte counts as one, because DecodeUtf8 advances by one over it.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    i += DecodeUtf8(s, i, &cp);
    n++;
  }
  return n;
}

void Pad(std::string& out, std::string_view body, const Directive& sp, bool count_runes, bool zero_ok) {
  // Width counts code points for text and bytes for the rest. With %5s, a two-byte "é" gets four
  // spaces, not three. Text at or over the width is appended whole, not cut.
  size_t len = count_runes ? RuneCount(body) : body.size();
  size_t w = sp.width > 0 ? static_cast<size_t>(sp.width) : 0;
  if (len >= w) {
    out += body;
    return;
  }
  size_t padn = w - len;
  if (sp.minus) {
    out += body;
    out.append(padn, ' ');
  } else if (sp.zero && zero_ok) {
    // Zeros go after a sign.
    size_t signlen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, signlen);
    out.append(padn, '0');
    out += body.substr(signlen);
  } else {
    out.append(padn, ' ');
    out += body;
  }
}

std::string Quote(std::string_view s) {
  std::string q = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      uint32_t cp;
      size_t n = DecodeUtf8(s, i, &cp);
      // A malformed byte is written as a hex escape, while valid multibyte characters are copied
      // as they are. The length test keeps a genuine U+FFFD, which is three bytes long, out of the
      // escape.
      if (cp == 0xFFFD && n == 1) {
        q += fmt::format("\\x{:02x}", c);
      } else {
        q += s.substr(i, n);
      }
      i += n;
      continue;
    }
    switch (c) {
      case '\a': q += "\\a"; break;
      case '\b': q += "\\b"; break;
      case '\f': q += "\\f"; break;
      case '\n': q += "\\n"; break;
      case '\r': q += "\\r"; break;
      case '\t': q += "\\t"; break;
      case '\v': q += "\\v"; break;
      case '\\': q += "\\\\"; break;
      case '"': q += "\\\""; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          q += fmt::format("\\x{:02x}", c);
        } else {
          q.push_back(static_cast<char>(c));
        }
    }
    i++;
  }
  return q + "\"";
}

void FormatInt(std::string& out, int64_t v, const Directive& sp) {
  int base = 10;
  bool upper = false;
  switch (sp.verb) {
    case 'b': base = 2; break;
    case 'o': base = 8; break;
    case 'x': base = 16; break;
    case 'X': base = 16, upper = true; break;
    case 'c': {
      std::string r;
      // The range is tested on the 64-bit value; narrowing first would turn 4294967361 into 65 and
      // print "A".
      AppendUtf8(r, v < 0 || v > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(v));
      Pad(out, r, sp, true, false);
      return;
    }
    case 'U': {
      Pad(out, fmt::format("U+{:04X}", static_cast<uint64_t>(v)), sp, false, false);
      return;
    }
    default: break;
  }
  bool neg = v < 0;
  // The magnitude is computed unsigned because negating INT64_MIN would overflow. Signs are kept
  // apart from digits in every base, so -255 with %x prints -ff.
  uint64_t mag = neg ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
  std::string digits;
  const char* dig = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  if (mag == 0) digits = "0";
  while (mag > 0) {
    digits.insert(digits.begin(), dig[mag % base]);
    mag /= base;
  }
  // Precision is a minimum number of digits: %.5d of 42 gives 00042. Zero with precision 0 prints
  // no digits at all.
  if (sp.prec >= 0) {
    if (sp.prec == 0 && v == 0) digits.clear();
    if (static_cast<int>(digits.size()) < sp.prec) digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  }
  std::string prefix;
  if (sp.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    // Octal gets its prefix just when no leading zero is there yet: %#.4o of 8 is already 0010.
    if (base == 8 && (digits.empty() || digits[0] != '0')) prefix = "0";
  }
  std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  std::string body = sign + prefix + digits;
  // Zeros belong between sign or prefix and digits, so they are inserted here and not by Pad: %06d
  // of -42 gives -00042 and %#08x of 255 gives 0x0000ff. A minus flag or a precision turns this
  // off.
  if (sp.zero && !sp.minus && sp.prec < 0 && sp.width > static_cast<int>(body.size())) {
    body = sign + prefix + std::string(static_cast<size_t>(sp.width) - body.size(), '0') + digits;
  }
  Pad(out, body, sp, false, false);
}

void FormatFloat(std::string& out, double d, const Directive& sp) {
  // Infinity and NaN are spelled out here, since snprintf would print them as inf and nan. They
  // are padded with spaces even under the zero flag.
  if (std::isinf(d) || std::isnan(d)) {
    std::string t = std::isnan(d) ? "NaN" : (d > 0 ? (sp.plus ? "+Inf" : (sp.space ? " Inf" : "+Inf")) : "-Inf");
    if (std::isnan(d) && sp.plus) t = "+NaN";
    Directive s2 = sp;
    s2.zero = false;
    Pad(out, t, s2, false, false);
    return;
  }
  // The printf format is rebuilt from the parsed fields and not taken from the script's text.
  // FormatNumber passes on just e, f and g in either case, so the conversion matches the one
  // double argument.
  std::string f = "%";
  if (sp.minus) f += '-';
  if (sp.plus) f += '+';
  if (sp.space) f += ' ';
  if (sp.sharp) f += '#';
  if (sp.zero) f += '0';
  if (sp.width >= 0) f += fmt::format("{}", sp.width);
  if (sp.prec >= 0) f += fmt::format(".{}", sp.prec);
  f += sp.verb;
  // The first call measures and the second writes. The extra byte holds the terminating NUL, which
  // the resize then drops.
  int n = std::snprintf(nullptr, 0, f.c_str(), d);
  std::string buf(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(buf.data(), buf.size(), f.c_str(), d);
  buf.resize(static_cast<size_t>(n));
  out += buf;
}

void FormatText(std::string& out, std::string_view text, const Directive& sp, std::string_view kind) {
  switch (sp.verb) {
    case 's':
    case 'v': {
      std::string_view t = text;
      std::string cut;
      // Precision counts code points, so a valid character is not split: %.2s of "héllo" keeps
      // "hé", three bytes.
      if (sp.prec >= 0) {
        size_t i = 0;
        for (int r = 0; r < sp.prec && i < t.size(); r++) {
          uint32_t cp;
          i += DecodeUtf8(t, i, &cp);
        }
        cut = std::string(t.substr(0, i));
        t = cut;
      }
      Pad(out, t, sp, true, false);
      return;
    }
    case 'q':
      Pad(out, Quote(text), sp, true, false);
      return;
    case 'x':
    case 'X': {
      std::string hex;
      const char* dig = sp.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
      for (unsigned char c : text) {
        hex.push_back(dig[c >> 4]);
        hex.push_back(dig[c & 15]);
      }
      Pad(out, hex, sp, false, false);
      return;
    }
    default:
      // A verb that does not suit the value is reported in the output and raises nothing: %f with
      // "abc" gives %!f(string=abc).
      out += fmt::format("%!{}({}={})", sp.verb, kind, text);
  }
}

void FormatNumber(std::string& out, double n, const Directive& sp);

void FormatValue(LState* L, std::string& out, const LValue& v, Directive sp) {
  if (v.IsNumber()) {
    FormatNumber(out, v.num(), sp);
    return;
  }
  if (v.IsString()) {
    // A numeric string is accepted for %d and %i. Other text falls back to %s with the width kept,
    // so %5d of "abc" gives two spaces and abc. sp is a copy, which is why its verb may be
    // rewritten.
    if (sp.verb == 'd' || sp.verb == 'i') {
      if (auto n = ParseNumber(v.str()->view())) {
        sp.verb = 'd';
        FormatNumber(out, *n, sp);
        return;
      }
      sp.verb = 's';
    }
    FormatText(out, v.str()->view(), sp, "string");
    return;
  }
  (void)L;
  FormatText(out, ValueText(v), sp, TypeName(v.type()));
}

void FormatNumber(std::string& out, double n, const Directive& sp) {
  switch (sp.verb) {
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
      FormatFloat(out, n, sp);
      return;
    case 'b': case 'c': case 'd': case 'o': case 'x': case 'X': case 'U':
      FormatInt(out, NumberToInt64(n), sp);
      return;
    case 'i': {
      Directive s2 = sp;
      s2.verb = 'd';
      FormatInt(out, NumberToInt64(n), s2);
      return;
    }
    case 's': case 'q': case 'v':
      FormatText(out, NumberText(n), sp, "number");
      return;
    default:
      // The marker names the Lua type of the value, as for other kinds.
      out += fmt::format("%!{}(number={})", sp.verb, NumberText(n));
  }
}

int Format(LState* L) {
  LString* f = L->CheckString(1);
  std::string_view fs = f->view();
  int nargs = L->GetTop() - 1;
  int argi = 0;
  bool budgeted = L->GetBudget() != nullptr;
  std::string out;
  for (size_t i = 0; i < fs.size();) {
    char c = fs[i];
    if (c != '%') {
      out.push_back(c);
      i++;
      continue;
    }
    i++;
    if (i < fs.size() && fs[i] == '%') {
      out.push_back('%');
      i++;
      continue;
    }
    Directive sp;
    for (; i < fs.size(); i++) {
      char fl = fs[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '#') sp.sharp = true;
      else if (fl == '0') sp.zero = true;
      else break;
    }
    // Without digits the target is left alone, so a missing width stays -1. Capping at 100000000
    // in every round keeps v * 10 + 9 within int, however many digits follow.
    auto num = [&](int* dst) {
      int v = 0;
      bool any = false;
      while (i < fs.size() && fs[i] >= '0' && fs[i] <= '9') {
        v = std::min(v * 10 + (fs[i] - '0'), 100000000);
        any = true;
        i++;
      }
      if (any) *dst = v;
    };
    num(&sp.width);
    if (i < fs.size() && fs[i] == '.') {
      i++;
      // A dot without digits means precision 0, so the default is set before the digits are read.
      sp.prec = 0;
      num(&sp.prec);
    }
    if (i >= fs.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = fs[i++];
    // Padding is built before the result exists; bound and charge it first.
    int64_t pad = std::max(sp.width, sp.prec);
    if (budgeted && pad > kMaxStringSize) L->RaiseError(1, "string too long");
    if (pad > 0) L->ChargeAlloc(pad);
    // A missing argument leaves a marker and formatting goes on; surplus arguments are ignored.
    if (argi >= nargs) {
      out += fmt::format("%!{}(MISSING)", sp.verb);
      continue;
    }
    FormatValue(L, out, L->Get(2 + argi++), sp);
    // Checked after every value, so a format repeating a large argument stops at the directive
    // that crosses the limit and not after the whole result is built.
    if (budgeted && static_cast<int64_t>(out.size()) > kMaxStringSize) L->RaiseError(1, "string too long");
  }
  // The finished result is charged in full, on top of the padding charged along the way.
  L->ChargeAlloc(static_cast<int64_t>(out.size()));
  L->Push(L->StrOwned(std::move(out)));
  return 1;
}

}  // namespace

int OpenString(LState* L) {
  static const LState::FuncMap kFuncs = {
      {"byte", Byte},   {"char", Char}, {"dump", Dump},   {"find", Find},       {"format", Format},
      {"gsub", Gsub},   {"len", Len},   {"lower", Lower}, {"match", Match},     {"rep", Rep},
      {"reverse", Reverse}, {"sub", Sub}, {"upper", Upper},
  };
  LTable* t = L->RegisterModule("string", kFuncs);
  // gmatch is left out of the function table because it needs the iterator as its upvalue. The
  // iterator is created once and shared by all calls, which works because each call's position
  // lives in its userdata.
  LValue gm = LValue::Object(L->NewClosure(Gmatch, {LValue::Object(L->NewFunction(GmatchIter))}));
  t->RawSetString(L->NewString("gmatch"), gm);
  t->RawSetString(L->NewString("gfind"), gm);
  // The module table is its own __index and also the metatable of strings, so s:upper() finds
  // string.upper. Functions a script adds to the table become string methods as well.
  t->RawSetString(L->NewString("__index"), LValue::Object(t));
  L->G->builtin_mts[static_cast<int>(LValueType::kString)] = LValue::Object(t);
  L->Push(LValue::Object(t));
  return 1;
}

}  // namespace kivo::luavm
