#include "internal/luavm/pm/pm.h"

#include <bitset>
#include <cstring>
#include <memory>

namespace kivo::luavm::pm {

std::string Error::Text() const {
  if (pos == kNoPos) return message;
  if (pos == kEOS) return message + " at EOS";
  return message + " at " + std::to_string(pos);
}

namespace {

class PatternFailure {
 public:
  explicit PatternFailure(Error e) : err(std::move(e)) {}
  Error err;
};

// ------------------------------------------------------------------ classes

using ByteSet = std::bitset<256>;

enum class ClassKind { kDot, kChar, kSingle, kSet, kRange };

struct Class {
  ClassKind kind;
  int ch = 0;  // kChar
  ByteSet set;  // what the class matches, precomputed
};

ByteSet SingleClassSet(int c) {
  ByteSet s;
  auto range = [&s](int a, int b) {
    for (int i = a; i <= b; i++) s.set(i);
  };
  int lower = c | 0x20;
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  switch (letter ? lower : -1) {
    case 'a': range('A', 'Z'); range('a', 'z'); break;
    case 'c': range(0, 31); s.set(127); break;
    case 'd': range('0', '9'); break;
    case 'l': range('a', 'z'); break;
    case 'p': range(33, 47); range(58, 64); range(91, 96); range(123, 126); break;
    case 's': range(9, 13); s.set(32); break;
    case 'u': range('A', 'Z'); break;
    case 'w': range('0', '9'); range('A', 'Z'); range('a', 'z'); break;
    case 'x': range('0', '9'); range('a', 'f'); range('A', 'F'); break;
    case 'z': s.set(0); break;
    default:
      if (c >= 0) s.set(c);
      return s;
  }
  if (c >= 'A' && c <= 'Z') s.flip();
  return s;
}

// ------------------------------------------------------------------ scanner

class Scanner {
 public:
  explicit Scanner(std::string_view p) : src_(p) {}
  int Next() {
    if (!started_) {
      started_ = true;
      pos_ = 0;
    } else if (pos_ < static_cast<int>(src_.size())) {
      pos_++;
    }
    return At(pos_);
  }
  int Peek() const { return started_ ? At(pos_ + 1) : At(0); }
  void Save() {
    saved_pos_ = pos_;
    saved_started_ = started_;
  }
  void Restore() {
    pos_ = saved_pos_;
    started_ = saved_started_;
  }
  // The index of the last byte consumed, or EOS once past the end.
  int ErrPos() const { return pos_ < static_cast<int>(src_.size()) ? pos_ : Error::kEOS; }

 private:
  int At(int i) const { return i < static_cast<int>(src_.size()) ? static_cast<unsigned char>(src_[i]) : -1; }
  std::string_view src_;
  int pos_ = 0;
  bool started_ = false;
  int saved_pos_ = 0;
  bool saved_started_ = false;
};

// ------------------------------------------------------------------ tree

enum class PatKind { kSingle, kRepeat, kPosCap, kCap, kNumber, kBrace, kSeq };

struct Pattern {
  PatKind kind;
  Class cls{ClassKind::kDot};
  int repeat = 0;  // * + - ?
  int n = 0;       // back reference
  int begin = -1, end = -1;
  bool must_head = false, must_tail = false;
  std::vector<std::unique_ptr<Pattern>> children;  // capture body or sequence
};

class Parser {
 public:
  explicit Parser(std::string_view p) : sc_(p), len_(p.size()) {}

  std::unique_ptr<Pattern> ParseTop() { return ParseSeq(true); }

 private:
  [[noreturn]] void Fail(const char* msg) const { throw PatternFailure(Error{sc_.ErrPos(), msg}); }

  Class ParseClass(bool allow_set) {
    int c = sc_.Next();
    Class cl{ClassKind::kChar};
    if (c == '%') {
      int x = sc_.Next();
      cl.kind = ClassKind::kSingle;
      cl.set = x < 0 ? ByteSet() : SingleClassSet(x);
      return cl;
    }
    if (allow_set && c == '.') {
      cl.kind = ClassKind::kDot;
      cl.set.set();
      return cl;
    }
    if (allow_set && c == '[') return ParseSet();
    cl.ch = c;
    if (c >= 0) cl.set.set(c);
    return cl;
  }

  Class ParseSet() {
    Class set{ClassKind::kSet};
    std::vector<Class> members;
    bool is_not = false;
    if (sc_.Peek() == '^') {
      sc_.Next();
      is_not = true;
    }
    bool range = false;
    for (;;) {
      int c = sc_.Peek();
      if (c < 0) Fail("unexpected EOS");
      if (c == ']' && !members.empty()) {
        sc_.Next();
        break;
      }
      if (c == '-' && !members.empty()) {
        sc_.Next();
        range = true;
        continue;
      }
      members.push_back(ParseClass(false));
      if (range && members.size() >= 2) {
        Class hi = members.back();
        members.pop_back();
        Class lo = members.back();
        members.pop_back();
        Class r{ClassKind::kRange};
        if (lo.kind == ClassKind::kChar && hi.kind == ClassKind::kChar) {
          for (int b = lo.ch; b <= hi.ch; b++) {
            if (b >= 0) r.set.set(b);
          }
        }
        members.push_back(r);
        range = false;
      }
    }
    if (range) {
      Class dash{ClassKind::kChar};
      dash.ch = '-';
      dash.set.set('-');
      members.push_back(dash);
    }
    for (const Class& m : members) set.set |= m.set;
    if (is_not) set.set.flip();
    return set;
  }

  std::unique_ptr<Pattern> Single(Class c) {
    auto p = std::make_unique<Pattern>();
    p->kind = PatKind::kSingle;
    p->cls = std::move(c);
    return p;
  }

  std::unique_ptr<Pattern> ParseSeq(bool top) {
    auto seq = std::make_unique<Pattern>();
    seq->kind = PatKind::kSeq;
    if (top && sc_.Peek() == '^') {
      sc_.Next();
      seq->must_head = true;
    }
    auto& pats = seq->children;
    for (;;) {
      int c = sc_.Peek();
      switch (c) {
        case -1:
          return seq;
        case '%': {
          sc_.Save();
          sc_.Next();
          int x = sc_.Peek();
          if (x == '0') Fail("invalid capture index");
          if (x >= '1' && x <= '9') {
            sc_.Next();
            auto p = std::make_unique<Pattern>();
            p->kind = PatKind::kNumber;
            p->n = x - '0';
            pats.push_back(std::move(p));
          } else if (x == 'b') {
            sc_.Next();
            auto p = std::make_unique<Pattern>();
            p->kind = PatKind::kBrace;
            p->begin = sc_.Next();
            p->end = sc_.Next();
            pats.push_back(std::move(p));
          } else {
            sc_.Restore();
            pats.push_back(Single(ParseClass(true)));
          }
          break;
        }
        case ')':
          if (top) Fail("invalid ')'");
          return seq;
        case '(': {
          sc_.Next();
          if (sc_.Peek() == ')') {
            sc_.Next();
            auto p = std::make_unique<Pattern>();
            p->kind = PatKind::kPosCap;
            pats.push_back(std::move(p));
            break;
          }
          auto inner = ParseSeq(false);
          if (sc_.Peek() != ')') throw PatternFailure(Error{Error::kEOS, "unfinished capture"});
          sc_.Next();
          auto p = std::make_unique<Pattern>();
          p->kind = PatKind::kCap;
          p->children.push_back(std::move(inner));
          pats.push_back(std::move(p));
          break;
        }
        case '*':
        case '+':
        case '-':
        case '?': {
          sc_.Next();
          if (!pats.empty() && pats.back()->kind == PatKind::kSingle) {
            pats.back()->kind = PatKind::kRepeat;
            pats.back()->repeat = c;
          } else {
            Class lit{ClassKind::kChar};
            lit.ch = c;
            lit.set.set(c);
            pats.push_back(Single(lit));
          }
          break;
        }
        case '$': {
          sc_.Next();
          if (top && sc_.Peek() == -1) {
            seq->must_tail = true;
          } else {
            Class lit{ClassKind::kChar};
            lit.ch = '$';
            lit.set.set('$');
            pats.push_back(Single(lit));
          }
          break;
        }
        default:
          pats.push_back(Single(ParseClass(true)));
      }
    }
  }

  Scanner sc_;
  size_t len_;
};

// ------------------------------------------------------------ instructions

enum Op : uint8_t { kChar, kMatch, kMatchAtEnd, kJump, kSplit, kSave, kSavePosition, kBalanced, kBackRef };

struct Inst {
  Op op;
  int a = -1, b = -1;
  int cls = -1;  // index into the class table
};

struct Program {
  std::vector<Inst> insts;
  std::vector<ByteSet> classes;
  int capture = 2;
  bool must_head = false;
};

void CompileSeq(const Pattern& seq, Program& prog);

int AddClass(Program& prog, const Class& c) {
  prog.classes.push_back(c.set);
  return static_cast<int>(prog.classes.size() - 1);
}

void CompileOne(const Pattern& p, Program& prog) {
  auto& in = prog.insts;
  int i = static_cast<int>(in.size());
  switch (p.kind) {
    case PatKind::kSingle:
      in.push_back({kChar, -1, -1, AddClass(prog, p.cls)});
      break;
    case PatKind::kRepeat: {
      int cls = AddClass(prog, p.cls);
      switch (p.repeat) {
        case '*':
          in.push_back({kSplit, i + 1, i + 3});
          in.push_back({kChar, -1, -1, cls});
          in.push_back({kJump, i});
          break;
        case '+':
          in.push_back({kChar, -1, -1, cls});
          in.push_back({kSplit, i, i + 2});
          break;
        case '-':
          in.push_back({kSplit, i + 3, i + 1});
          in.push_back({kChar, -1, -1, cls});
          in.push_back({kJump, i});
          break;
        default:  // ?
          in.push_back({kSplit, i + 1, i + 2});
          in.push_back({kChar, -1, -1, cls});
          break;
      }
      break;
    }
    case PatKind::kPosCap:
      in.push_back({kSavePosition, prog.capture});
      prog.capture += 2;
      break;
    case PatKind::kCap: {
      int c = prog.capture;
      prog.capture += 2;
      in.push_back({kSave, c});
      CompileSeq(*p.children[0], prog);
      prog.insts.push_back({kSave, c + 1});
      break;
    }
    case PatKind::kNumber:
      in.push_back({kBackRef, p.n});
      break;
    case PatKind::kBrace:
      in.push_back({kBalanced, p.begin, p.end});
      break;
    case PatKind::kSeq:
      CompileSeq(p, prog);
      break;
  }
}

void CompileSeq(const Pattern& seq, Program& prog) {
  for (const auto& p : seq.children) CompileOne(*p, prog);
}

Program CompilePattern(const Pattern& top) {
  Program prog;
  prog.must_head = top.must_head;
  prog.insts.push_back({kSave, 0});
  CompileSeq(top, prog);
  if (top.must_tail) {
    prog.insts.push_back({kSave, 1});
    prog.insts.push_back({kMatchAtEnd});
  }
  prog.insts.push_back({kSave, 1});
  prog.insts.push_back({kMatch});
  return prog;
}

}  // namespace

// ---------------------------------------------------------------- matcher

class Matcher {
 public:
  Matcher(const Program& prog, std::string_view src, const StepHook& step) : prog_(prog), src_(src), step_(step) {}

  // Runs the program from instruction 0 at start; the match is in md. The
  // stack holds what the recursive formulation keeps in its frames: pending
  // alternatives of splits and the old values of saved slots.
  bool Run(size_t start, MatchData& md) {
    stack_.clear();
    auto& caps = md.captures_;
    int pc = 0;
    size_t pos = start;
    auto fail = [&]() -> bool {
      while (!stack_.empty()) {
        Entry e = stack_.back();
        stack_.pop_back();
        if (e.restore) {
          caps[e.pc] = static_cast<uint32_t>(e.pos);
        } else {
          pc = e.pc;
          pos = e.pos;
          return true;
        }
      }
      return false;
    };
    auto push = [&](Entry e) {
      // The recursive matcher's depth is one more than its pending frames.
      if (stack_.size() + 2 > static_cast<size_t>(kMaxDepth)) {
        throw PatternFailure(Error{Error::kNoPos, "pattern/input too complex"});
      }
      stack_.push_back(e);
    };
    for (;;) {
      if (step_ && StepOne()) Exhausted();
      const Inst& in = prog_.insts[pc++];
      bool ok = true;
      switch (in.op) {
        case kChar:
          if (pos < src_.size() && prog_.classes[in.cls].test(static_cast<unsigned char>(src_[pos]))) {
            pos++;
          } else {
            ok = false;
          }
          break;
        case kMatch:
          return true;
        case kMatchAtEnd:
          if (pos == src_.size()) return true;
          ok = false;
          break;
        case kJump:
          pc = in.a;
          break;
        case kSplit:
          push({false, in.b, pos});
          pc = in.a;
          break;
        case kSave:
          if (caps.size() <= static_cast<size_t>(in.a)) caps.resize(in.a + 1, 0);
          push({true, in.a, caps[in.a]});
          caps[in.a] = static_cast<uint32_t>(pos * 2);
          break;
        case kSavePosition:
          if (caps.size() <= static_cast<size_t>(in.a + 1)) caps.resize(in.a + 2, 0);
          caps[in.a] = caps[in.a + 1] = static_cast<uint32_t>((pos + 1) * 2 + 1);
          break;
        case kBalanced: {
          if (in.a < 0 || in.b < 0 || pos >= src_.size() || static_cast<unsigned char>(src_[pos]) != in.a) {
            ok = false;
            break;
          }
          int count = 1;
          size_t p = pos + 1;
          bool closed = false;
          // The scan is charged as it goes, one unit a byte, in slices: one
          // instruction may walk the whole subject, and does so again from
          // every start position.
          constexpr size_t kSlice = 4096;
          size_t charged = pos;
          for (; p < src_.size(); p++) {
            if (p - charged >= kSlice) {
              if (step_ && ChargeMany(p - charged)) Exhausted();
              charged = p;
            }
            int ch = static_cast<unsigned char>(src_[p]);
            if (ch == in.b && count == 1) {
              closed = true;
              break;
            }
            if (ch == in.a) {
              count++;
            } else if (ch == in.b) {
              count--;
            }
          }
          if (step_ && p > charged && ChargeMany(p - charged)) Exhausted();
          if (closed) {
            pos = p + 1;
          } else {
            ok = false;
          }
          break;
        }
        case kBackRef: {
          size_t slot = static_cast<size_t>(in.a) * 2;
          if (!(slot < caps.size() - 1) || CaptureOpen(caps, slot)) {
            throw PatternFailure(Error{Error::kNoPos, "invalid capture index"});
          }
          if ((caps[slot] & 1) != 0) break;  // a position capture has length zero
          size_t b = caps[slot] >> 1, e = caps[slot + 1] >> 1;
          size_t n = e >= b ? e - b : 0;
          if (step_ && n > 0 && ChargeMany(n)) Exhausted();
          if (pos + n > src_.size() || src_.compare(pos, n, src_.substr(b, n)) != 0) {
            ok = false;
          } else {
            pos += n;
          }
          break;
        }
      }
      if (!ok && !fail()) return false;
    }
  }

  // Charges n units at once (the hook must be set), with the units taken
  // in advance handed back first so that the caller counts from its exact
  // figure.
  bool ChargeMany(uint64_t n) {
    GiveBack();
    if (step_.Charge(n)) return true;
    // The charge may have granted a new batch: take it now rather than at
    // the next instruction's call of fn.
    if (step_.take != nullptr) credit_ = step_.take(step_.ctx);
    return false;
  }
  // Hands the unspent units taken in advance back to the caller.
  void GiveBack() {
    if (credit_ > 0) step_.give(step_.ctx, credit_);
    credit_ = 0;
  }

 private:
  // The unit of one instruction (the hook must be set); true when the hook
  // stops the match.
  bool StepOne() {
    if (credit_ > 0) {
      --credit_;
      return false;
    }
    if (step_.fn(step_.ctx)) return true;
    if (step_.take != nullptr) credit_ = step_.take(step_.ctx);
    return false;
  }

  [[noreturn]] static void Exhausted() {
    throw PatternFailure(Error{Error::kNoPos, "pattern work budget exhausted"});
  }

  struct Entry {
    bool restore;  // a pending save (old slot value) or a pending alternative
    int pc;        // alternative: instruction; save: slot
    size_t pos;    // alternative: position; save: old value
  };

  // A capture whose end has not been recorded on the current path: no
  // pending save of its end slot is on the stack.
  bool CaptureOpen(const CaptureSlots& caps, size_t slot) const {
    if ((caps[slot] & 1) != 0) return false;
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      if (it->restore && static_cast<size_t>(it->pc) == slot + 1) return false;
    }
    return true;
  }

  const Program& prog_;
  std::string_view src_;
  const StepHook& step_;
  // Units taken from the hook's caller and not yet spent.
  int64_t credit_ = 0;
  std::vector<Entry> stack_;
};

std::pair<std::vector<MatchData>, std::optional<Error>> Find(std::string_view pattern, std::string_view src,
                                                               size_t offset, int limit, const StepHook& step) {
  std::vector<MatchData> out;
  try {
    Parser parser(pattern);
    auto tree = parser.ParseTop();
    Program prog = CompilePattern(*tree);
    if (limit == 0) return {std::move(out), std::nullopt};
    Matcher m(prog, src, step);
    // Every way out (a match list, a pattern failure, anything thrown)
    // hands the units taken in advance back.
    struct GiveBackOnExit {
      Matcher& m;
      ~GiveBackOnExit() { m.GiveBack(); }
    } give_back{m};
    MatchData md;
    // A pattern that must begin with one byte of a class cannot match at
    // a start whose byte is outside it: such starts are skipped without
    // running the matcher. The skip must not make the search cheaper than
    // the matcher would be, or a budget that stops the plain loop would let
    // the same search through: the skipped run is charged in one amount,
    // what the matcher spends rejecting each of those starts (the opening
    // save and the failing class test).
    constexpr uint64_t kRejectedStartCost = 2;
    const ByteSet* first = nullptr;
    int first_byte = -1;  // the one byte of a one-byte class: found with memchr
    if (!prog.must_head && prog.insts.size() > 1 && prog.insts[1].op == kChar) {
      first = &prog.classes[prog.insts[1].cls];
      if (first->count() == 1) {
        for (int c = 0; c < 256; c++) {
          if (first->test(static_cast<size_t>(c))) first_byte = c;
        }
      }
    }
    for (size_t start = offset; start <= src.size();) {
      if (first != nullptr) {
        // The next start that can match; one past the end when none can
        // (the end itself is a start the matcher would have tried).
        size_t next = src.size() + 1;
        if (first_byte >= 0) {
          if (start < src.size()) {
            const void* hit = std::memchr(src.data() + start, first_byte, src.size() - start);
            if (hit != nullptr) next = static_cast<size_t>(static_cast<const char*>(hit) - src.data());
          }
        } else {
          next = start;
          while (next < src.size() && !first->test(static_cast<unsigned char>(src[next]))) next++;
          if (next == src.size()) next++;
        }
        if (step && next > start && m.ChargeMany(kRejectedStartCost * (next - start))) {
          throw PatternFailure(Error{Error::kNoPos, "pattern work budget exhausted"});
        }
        if (next > src.size()) break;
        start = next;
      }
      // A failed attempt leaves nothing worth keeping; reuse its storage.
      md.captures_.clear();
      bool matched = m.Run(start, md);
      start++;
      if (matched) {
        size_t end = md.Capture(1);
        if (end > start) start = end;
        out.push_back(md);
        if (limit > 0 && out.size() == static_cast<size_t>(limit)) break;
      }
      if (prog.must_head) break;
    }
  } catch (PatternFailure& f) {
    return {std::vector<MatchData>(), std::move(f.err)};
  }
  return {std::move(out), std::nullopt};
}

}  // namespace kivo::luavm::pm
