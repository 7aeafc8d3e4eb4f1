// The compiler's code shapes and limits, checked on listings and by running
// the scripts where the shape decides behaviour.
#include <gtest/gtest.h>

#include "internal/luavm/baselib.h"
#include "internal/luavm/compiler.h"
#include "internal/luavm/parse/parser.h"
#include "internal/luavm/state.h"

namespace kivo::luavm {
namespace {

// The main prototype of src, or the compile error text.
std::variant<std::shared_ptr<FunctionProto>, std::string> CompileText(std::string_view src) {
  // Parse and compile failures both come back as the string alternative, so callers tell them
  // apart only by the text.
  auto parsed = parse::Parse(src, "demo");
  if (auto* e = std::get_if<parse::Error>(&parsed)) return e->Text();
  auto r = Compile(std::get<ast::Chunk>(parsed).stmts, "demo");
  if (auto* e = std::get_if<CompileError>(&r)) return e->Text();
  return std::get<std::shared_ptr<FunctionProto>>(r);
}

std::string Listing(std::string_view src) {
  auto r = CompileText(src);
  if (auto* e = std::get_if<std::string>(&r)) return "error: " + *e;
  return std::get<std::shared_ptr<FunctionProto>>(r)->String();
}

// An empty result means that src compiled.
std::string ErrorOf(std::string_view src) {
  auto r = CompileText(src);
  if (auto* e = std::get_if<std::string>(&r)) return *e;
  return "";
}

// Runs src and joins its results with commas, so `return 1, nil` gives "1,nil". A failure yields
// text starting with "syntax: " or "error: " instead, which shows up in the caller's comparison.
std::string RunScript(std::string_view src) {
  auto L = NewState();
  OpenBase(L.get());
  // The results are later read from index 0 up to the top, so nothing may be left on the registers
  // before the call.
  L->reg.SetTop(0);
  auto loaded = L->Load(src, "demo");
  if (auto* e = std::get_if<ApiError>(&loaded)) return "syntax: " + ValueText(e->object);
  L->Push(LValue::Object(std::get<LFunction*>(loaded)));
  auto err = L->PCall(0, -1, nullptr);
  if (err) return "error: " + ValueText(err->object);
  std::string out;
  for (int i = 0; i < L->reg.Top(); i++) {
    if (i) out += ',';
    out += ValueText(L->reg.Get(i));
  }
  return out;
}

// Every declaration gets a distinct name and its own line: Locals(2) is "local v0 = 0" followed by
// "local v1 = 1".
std::string Locals(int n, const char* prefix = "local v") {
  std::string s;
  for (int i = 0; i < n; i++) s += std::string(prefix) + std::to_string(i) + " = " + std::to_string(i) + "\n";
  return s;
}

TEST(Compiler, EmptyChunk) {
  auto r = CompileText("");
  auto& p = *std::get<std::shared_ptr<FunctionProto>>(r);
  ASSERT_EQ(p.code.size(), 1u);
  // The B operand of RETURN is the value count plus one, so 1 returns nothing.
  EXPECT_EQ(p.code[0], CreateABC(OP_RETURN, 0, 1, 0));
  EXPECT_EQ(p.is_var_arg, 7);
  EXPECT_EQ(p.num_used_registers, 2);
  EXPECT_EQ(p.line_defined, 0);
  // With no statements Compile never sets a last line, so it stays 0.
  EXPECT_EQ(p.last_line_defined, 0);
}

TEST(Compiler, Limits) {
  EXPECT_EQ(ErrorOf(Locals(200)), "");
  EXPECT_EQ(ErrorOf(Locals(201)), "compile error near line(0) demo: too many local variables");
  std::string params;
  for (int i = 0; i < 201; i++) params += (i ? ",p" : "p") + std::to_string(i);
  // Too many named parameters fail with the register message, not the one about locals.
  EXPECT_EQ(ErrorOf("local function f(" + params + ") end"), "compile error near line(1) demo: register overflow");
  std::string p200;
  for (int i = 0; i < 200; i++) p200 += (i ? ",p" : "p") + std::to_string(i);
  // Here 200 named parameters are followed by `...`, and the failure is reported as a locals
  // overflow instead.
  EXPECT_EQ(ErrorOf("local function f(" + p200 + ", ...) end"),
            "compile error near line(1) demo: too many local variables");
}

TEST(Compiler, ConstantFoldingAndSharing) {
  // Folding leaves one constant per expression: 1 + 2 * 3 becomes 7 at index 0, 2 ^ -1 becomes 0.5
  // at index 1, and c takes index 2. A separate constant for d would be index 3.
  std::string l = Listing("local a = 1 + 2 * 3 local b = 2 ^ -1 local c = 0 local d = -0");
  EXPECT_NE(l.find(".const 7 ; 0"), std::string::npos) << l;
  EXPECT_NE(l.find(".const 0.5 ; 1"), std::string::npos) << l;
  EXPECT_EQ(l.find(".const 0 ; 3"), std::string::npos) << l;  // 0 and -0 share one constant
  std::string nan = Listing("local a, b = 0/0, 0/0");
  // NaN is not equal to itself, so the two folded quotients do not share a constant and the second
  // lands at index 1.
  EXPECT_NE(nan.find(".const NaN ; 1"), std::string::npos) << nan;
  std::string notfolded = Listing("local a = '10' + 1");
  // A string operand is not folded, so the addition stays for run time. Operands from 256 up name
  // constants: 256 is constant 0 and 257 is constant 1.
  EXPECT_NE(notfolded.find("ADD      |  0, 256, 257"), std::string::npos) << notfolded;
}

TEST(Compiler, CodeShapes) {
  // f and x occupy registers 0 and 1, so the call is built at 2. B = 0 in the RETURN passes on
  // however many values the call produced.
  std::string tail = Listing("local function f() end local x = 1 return f(x)");
  EXPECT_NE(tail.find("TAILCALL"), std::string::npos) << tail;
  EXPECT_NE(tail.find("RETURN      |  2, 0, 0"), std::string::npos) << tail;
  // Parentheses cut a call to exactly one value, which rules out a tail call. In CALL, B = 2 means
  // one argument and C = 2 means one result.
  std::string paren = Listing("local function f() end return (f(1))");
  EXPECT_EQ(paren.find("TAILCALL"), std::string::npos) << paren;
  EXPECT_NE(paren.find("CALL      |  1, 2, 2"), std::string::npos) << paren;
  // A single local is returned straight from its own register, 0, without first being copied.
  std::string local = Listing("local x = 1 return x");
  EXPECT_NE(local.find("RETURN      |  0, 2, 0"), std::string::npos) << local;
  // CONCAT needs its operands in consecutive registers, so a, b and c are copied to 3, 4 and 5,
  // and the run of moves is merged into MOVEN. The result goes to 3, which becomes d.
  std::string concat = Listing("local a, b, c = 'a', 'b', 'c' local d = a .. b .. c");
  EXPECT_NE(concat.find("MOVEN"), std::string::npos) << concat;
  EXPECT_NE(concat.find("CONCAT      |  3, 3, 5"), std::string::npos) << concat;
  // A constant false condition needs no run-time test, only a jump over the body.
  std::string iff = Listing("if false then local x = 1 end");
  EXPECT_NE(iff.find("JMP"), std::string::npos) << iff;
  EXPECT_EQ(iff.find("TEST"), std::string::npos) << iff;
  // `not nil` is known to be true and loads directly as a boolean, while `not 1` still emits NOT.
  std::string nots = Listing("local a = not nil local b = not 1");
  EXPECT_NE(nots.find("LOADBOOL      |  0, 1, 0"), std::string::npos) << nots;
  EXPECT_NE(nots.find("NOT"), std::string::npos) << nots;
  // There is no greater-than opcode: a > b is compiled as b < a. Only the operands are swapped;
  // f's result still sits in register 2 and g's in 3, in source order.
  std::string cmp = Listing("local function f() end local function g() end return f() > g()");
  size_t lt = cmp.find("LT");
  ASSERT_NE(lt, std::string::npos) << cmp;
  EXPECT_NE(cmp.find("LT      |  1, 3, 2"), std::string::npos) << cmp;  // g's result is B, f's is C
  // Arithmetic assigned to a local is computed into a scratch register and
  // moved into the local: the move is an instruction of its own.
  std::string acc = Listing("local s, i = 0, 3 s = s + i % 7 * 2 - 1");
  EXPECT_NE(acc.find("SUB      |  2, 2, "), std::string::npos) << acc;
  EXPECT_NE(acc.find("MOVE      |  0, 2, 0"), std::string::npos) << acc;
  // The closure captures x, which is a new variable on each pass, so its upvalue must be closed
  // before the loop reuses the register.
  std::string whilec = Listing("while true do local x = 1 local f = function() return x end end");
  EXPECT_NE(whilec.find("CLOSE"), std::string::npos) << whilec;
}

// List items are stored in batches of 50, so items 25551 to 25600 form batch 512, one more than a
// nine-bit operand can hold. Reading the first and last item of that batch shows that they landed
// at the right indices: 25551 % 10 is 1 and 25600 % 10 is 0.
TEST(Compiler, BigConstructorUsesExtendedBatchWord) {
  std::string src = "local t = {";
  for (int i = 1; i <= 25600; i++) src += std::to_string(i % 10) + ",";
  src += "} return #t, t[25551], t[25600]";
  EXPECT_EQ(RunScript(src), "25600,1,0");
}

TEST(Compiler, ScriptsWhoseShapeMatters) {
  // Each script guards a result that a wrong instruction shape would change. In `a, b = a + b, a -
  // b` both right sides are computed before either store, giving 3 and -1. In the break and goto
  // cases, z or y may take over the captured variable's register, so leaving the block must close
  // the upvalue first, or the closure would return the newer value.
  struct Case {
    const char* src;
    // The results as RunScript joins them. For the summing loop, i % 7 adds up to 27 over 1 to 10,
    // so the total is 27 * 2 - 10 = 44.
    const char* want;
  } cases[] = {
      {"local function f() return f end return f() == f", "true"},
      {"local f = function() return f end return f() == f", "true"},
      {"local a, b = 1, 2 a, b = b, a return a, b", "2,1"},
      {"local a, b = 1, 2 a, b = a + b, a - b return a, b", "3,-1"},
      {"local a, b = 5, 2 a = a - a * b return a, b", "-5,2"},
      {"local x = 3 x = x ^ 2 + x x = -x + (x % 4) return x", "-12"},
      {"local s = 0 for i = 1, 10 do s = s + i % 7 * 2 - 1 end return s", "44"},
      {"local t = setmetatable({}, {__add = function(a, b) return 7 end}) local x = 1 x = t + x return x", "7"},
      {"local t = {1, 2} local i, j = 1, 2 t[i], t[j] = t[j], t[i] return t[1], t[2]", "2,1"},
      {"local function f() return 1, 2 end local x, y = f() return x, y", "1,2"},
      {"local x, y = 1 return x, y", "1,nil"},
      {"local n = 0 local function f() n = n + 1 end local x = 1, f() return n", "1"},
      {"b = 5 local t = {} a, t.k = 1, b return a, t.k", "1,5"},
      {"local t = {a = 1} local c = nil for k, v in next, t do c = k end return c", "a"},
      {"local fs = {} for i = 1, 2 do do local v = i fs[i] = function() return v end break end end "
       "local z = 99 return fs[1]()",
       "1"},
      {"local fs = {} do local x = 1 fs[1] = function() return x end goto out end ::out:: local y = 2 "
       "return fs[1]()",
       "1"},
      {"local x = 1 local f = function() return x end goto skip ::skip:: x = 5 return f()", "5"},
      {"local r = {} repeat local x = #r r[#r + 1] = x until x >= 2 return #r", "3"},
      {"local t = {} for i = 1, 50 do t[i] = i end local u = {unpack(t)} u.k = 'g' return u[1], u[50], u.k",
       "1,50,g"},
      {"local function g() return 7, 8 end local t = {1, 2, g()} return #t, t[4]", "4,8"},
      {"local function g() return 7, 8 end local t = {g(), 1} return #t, t[1]", "2,7"},
      {"local o = {n = 3} function o:get(d) return self.n + d end return o:get(1)", "4"},
      {"local a = {b = {}} function a.b.c() return 'c' end return a.b.c()", "c"},
      {"local x, y = 3, nil return x and y, x or y, y or x, (x == 3) or y", "nil,3,3,true"},
      {"local function f(...) local a, b = ... return a, b, select('#', ...) end return f(1)", "1,nil,1"},
  };
  // The source is printed on a mismatch, since the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(RunScript(c.src), c.want) << c.src;
}

}  // namespace
}  // namespace kivo::luavm
