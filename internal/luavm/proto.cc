/*
 * Holds the opcode table, the pass that prepares the words the machine executes, and the text
 * listing of compiled prototypes. The marking pass works on a copy of the code, so the listing,
 * which reads the code itself, shows plain instruction-set opcodes. A listing starts at one
 * prototype, prints its tables and then its words in order, and recurses into a nested prototype
 * where a CLOSURE word is reached. Nothing here keeps state between calls; apart from the marking
 * pass, which rewrites one field of its prototype, the functions only read their input.
 */
#include "internal/luavm/proto.h"

#include <fmt/format.h>

namespace kivo::luavm {

// Indexed directly by opcode number, so the rows must stay in the order of the Opcode enum. A row
// added or moved on one side only would give every later opcode the wrong name and format.
const OpProp kOpProps[kNumOpcodes] = {
    {"MOVE", false, true, 2, 0, kFmtABC},      {"MOVEN", false, true, 2, 0, kFmtABC},
    {"LOADK", false, true, 3, 0, kFmtABx},     {"LOADBOOL", false, true, 1, 1, kFmtABC},
    {"LOADNIL", false, true, 2, 0, kFmtABC},   {"GETUPVAL", false, true, 1, 0, kFmtABC},
    {"GETGLOBAL", false, true, 3, 0, kFmtABx}, {"GETTABLE", false, true, 2, 3, kFmtABC},
    {"GETTABLEKS", false, true, 2, 3, kFmtABC}, {"SETGLOBAL", false, false, 3, 0, kFmtABx},
    {"SETUPVAL", false, false, 1, 0, kFmtABC}, {"SETTABLE", false, false, 3, 3, kFmtABC},
    {"SETTABLEKS", false, false, 3, 3, kFmtABC}, {"NEWTABLE", false, true, 1, 1, kFmtABC},
    {"SELF", false, true, 2, 3, kFmtABC},      {"ADD", false, true, 3, 3, kFmtABC},
    {"SUB", false, true, 3, 3, kFmtABC},       {"MUL", false, true, 3, 3, kFmtABC},
    {"DIV", false, true, 3, 3, kFmtABC},       {"MOD", false, true, 3, 3, kFmtABC},
    {"POW", false, true, 3, 3, kFmtABC},       {"UNM", false, true, 2, 0, kFmtABC},
    {"NOT", false, true, 2, 0, kFmtABC},       {"LEN", false, true, 2, 0, kFmtABC},
    {"CONCAT", false, true, 2, 2, kFmtABC},    {"JMP", false, false, 2, 0, kFmtAsBx},
    {"EQ", true, false, 3, 3, kFmtABC},        {"LT", true, false, 3, 3, kFmtABC},
    {"LE", true, false, 3, 3, kFmtABC},        {"TEST", true, true, 2, 1, kFmtABC},
    {"TESTSET", true, true, 2, 1, kFmtABC},    {"CALL", false, true, 1, 1, kFmtABC},
    {"TAILCALL", false, true, 1, 1, kFmtABC},  {"RETURN", false, false, 1, 0, kFmtABC},
    {"FORLOOP", false, true, 2, 0, kFmtAsBx},  {"FORPREP", false, true, 2, 0, kFmtAsBx},
    {"TFORLOOP", true, false, 0, 1, kFmtABC},  {"SETLIST", false, false, 1, 1, kFmtABC},
    {"CLOSE", false, false, 0, 0, kFmtABC},    {"CLOSURE", false, true, 1, 0, kFmtABx},
    {"VARARG", false, true, 1, 0, kFmtABC},    {"NOP", false, false, 2, 0, kFmtAsBx},
};

// Looks at neighbouring pairs of words and changes just the opcode bits of the first one. The MOVE
// stays in its slot, so word positions and relative jump distances hold, and a jump that lands on
// the MOVE still finds it. Running the pass again gives the same result, because it starts from a
// fresh copy of the code.
void MarkArithMoves(FunctionProto& p) {
  p.run_code = p.code;
  const size_t n = p.code.size();
  // Testing pc + 1 < n rather than pc < n - 1 keeps empty code from wrapping the unsigned size,
  // and leaves out the last word, which has no successor.
  for (size_t pc = 0; pc + 1 < n; pc++) {
    const uint32_t inst = p.code[pc];
    const int op = GetOpcode(inst);
    // Words that are data of the one before them are not instructions.
    if (op == OP_CLOSURE) {
      // One word per upvalue follows a CLOSURE. With two upvalues and the CLOSURE at 4, pc becomes
      // 6 and the loop's increment goes on to 7. Bx must be a valid index into the prototypes, as
      // it is not checked here.
      pc += p.prototypes[GetArgBx(inst)]->num_upvalues;
      continue;
    }
    // With C zero the next word is a plain number, whose bits could otherwise be taken for an
    // opcode.
    if (op == OP_SETLIST && GetArgC(inst) == 0) {
      pc++;
      continue;
    }
    const uint32_t next = p.code[pc + 1];
    // The MOVE must read the very register the arithmetic wrote. ADD to R(5) followed by MOVE from
    // R(5) is a pair; a MOVE from R(4) is not.
    if (op >= OP_ADD && op <= OP_POW && GetOpcode(next) == OP_MOVE && GetArgB(next) == GetArgA(inst)) {
      // The six arithmetic opcodes map in order to 42 through 47, so MUL, two past ADD, becomes
      // 44. These still fit the six opcode bits.
      SetOpcode(&p.run_code[pc], kOpArithMove + (op - OP_ADD));
    }
  }
}

std::string OpToString(uint32_t inst) {
  int op = GetOpcode(inst);
  // Six bits can hold values up to 63, so this check must come before the table lookup.
  if (op >= kNumOpcodes) return std::string();
  const OpProp& p = kOpProps[op];
  // All operand views are decoded up front although B and C share their bits with Bx; the format
  // decides which are meaningful. B = 2 with C = 1 reads as Bx 514.
  int a = GetArgA(inst), b = GetArgB(inst), c = GetArgC(inst), bx = GetArgBx(inst), sbx = GetArgSbx(inst);
  std::string s;
  switch (p.format) {
    case kFmtABC:
      s = fmt::format("{}      |  {}, {}, {}", p.name, a, b, c);
      break;
    case kFmtABx:
      s = fmt::format("{}      |  {}, {}", p.name, a, bx);
      break;
    case kFmtAsBx:
      s = fmt::format("{}      |  {}, {}", p.name, a, sbx);
      break;
  }
  // Adds the meaning after the raw operands. RK operands are printed undecoded, so constant 3
  // appears as RK(259), and doubled braces in the formats print as single ones.
  switch (op) {
    case OP_MOVE: s += fmt::format("; R({}) := R({})", a, b); break;
    case OP_MOVEN: s += fmt::format("; R({}) := R({}); followed by {} MOVE ops", a, b, c); break;
    case OP_LOADK: s += fmt::format("; R({}) := Kst({})", a, bx); break;
    case OP_LOADBOOL: s += fmt::format("; R({}) := (Bool){}; if ({}) pc++", a, b, c); break;
    case OP_LOADNIL: s += fmt::format("; R({}) := ... := R({}) := nil", a, b); break;
    case OP_GETUPVAL: s += fmt::format("; R({}) := UpValue[{}]", a, b); break;
    case OP_GETGLOBAL: s += fmt::format("; R({}) := Gbl[Kst({})]", a, bx); break;
    case OP_GETTABLE: s += fmt::format("; R({}) := R({})[RK({})]", a, b, c); break;
    case OP_GETTABLEKS:
      s += fmt::format("; R({}) := R({})[RK({})] ; RK({}) is constant string", a, b, c, c);
      break;
    case OP_SETGLOBAL: s += fmt::format("; Gbl[Kst({})] := R({})", bx, a); break;
    case OP_SETUPVAL: s += fmt::format("; UpValue[{}] := R({})", b, a); break;
    case OP_SETTABLE: s += fmt::format("; R({})[RK({})] := RK({})", a, b, c); break;
    case OP_SETTABLEKS:
      s += fmt::format("; R({})[RK({})] := RK({}) ; RK({}) is constant string", a, b, c, b);
      break;
    case OP_NEWTABLE: s += fmt::format("; R({}) := {{}} (size = BC)", a); break;
    case OP_SELF: s += fmt::format("; R({}+1) := R({}); R({}) := R({})[RK({})]", a, b, a, b, c); break;
    case OP_ADD: s += fmt::format("; R({}) := RK({}) + RK({})", a, b, c); break;
    case OP_SUB: s += fmt::format("; R({}) := RK({}) - RK({})", a, b, c); break;
    case OP_MUL: s += fmt::format("; R({}) := RK({}) * RK({})", a, b, c); break;
    case OP_DIV: s += fmt::format("; R({}) := RK({}) / RK({})", a, b, c); break;
    case OP_MOD: s += fmt::format("; R({}) := RK({}) % RK({})", a, b, c); break;
    case OP_POW: s += fmt::format("; R({}) := RK({}) ^ RK({})", a, b, c); break;
    case OP_UNM: s += fmt::format("; R({}) := -R({})", a, b); break;
    case OP_NOT: s += fmt::format("; R({}) := not R({})", a, b); break;
    case OP_LEN: s += fmt::format("; R({}) := length of R({})", a, b); break;
    case OP_CONCAT: s += fmt::format("; R({}) := R({}).. ... ..R({})", a, b, c); break;
    case OP_JMP: s += fmt::format("; pc+={}", sbx); break;
    case OP_EQ: s += fmt::format("; if ((RK({}) == RK({})) ~= {}) then pc++", b, c, a); break;
    case OP_LT: s += fmt::format("; if ((RK({}) <  RK({})) ~= {}) then pc++", b, c, a); break;
    case OP_LE: s += fmt::format("; if ((RK({}) <= RK({})) ~= {}) then pc++", b, c, a); break;
    case OP_TEST: s += fmt::format("; if not (R({}) <=> {}) then pc++", a, c); break;
    case OP_TESTSET:
      s += fmt::format("; if (R({}) <=> {}) then R({}) := R({}) else pc++", b, c, a, b);
      break;
    case OP_CALL:
      // Sums are left unevaluated: A = 2, B = 3, C = 2 describes arguments R(2+1) to R(2+3-1),
      // which are R(3) and R(4), and a single result in R(2).
      s += fmt::format("; R({}) ... R({}+{}-2) := R({})(R({}+1) ... R({}+{}-1))", a, a, c, a, a, a, b);
      break;
    case OP_TAILCALL: s += fmt::format("; return R({})(R({}+1) ... R({}+{}-1))", a, a, a, b); break;
    case OP_RETURN: s += fmt::format("; return R({}) ... R({}+{}-2)", a, a, b); break;
    case OP_FORLOOP:
      // Four consecutive registers serve the loop: the counter at A, the limit at A+1, the step at
      // A+2, and at A+3 the copy made for each iteration that runs.
      s += fmt::format("; R({})+=R({}+2); if R({}) <?= R({}+1) then {{ pc+={}; R({}+3)=R({}) }}", a, a, a, a,
                       sbx, a, a);
      break;
    case OP_FORPREP: s += fmt::format("; R({})-=R({}+2); pc+={}", a, a, sbx); break;
    case OP_TFORLOOP:
      s += fmt::format(
          "; R({}+3) ... R({}+3+{}) := R({})(R({}+1) R({}+2)); if R({}+3) ~= nil then {{ pc++; "
          "R({}+2)=R({}+3); }}",
          a, a, c, a, a, a, a, a, a);
      break;
    case OP_SETLIST: s += fmt::format("; R({})[({}-1)*FPF+i] := R({}+i) 1 <= i <= {}", a, c, a, b); break;
    case OP_CLOSE: s += fmt::format("; close all variables in the stack up to (>=) R({})", a); break;
    case OP_CLOSURE: s += fmt::format("; R({}) := closure(KPROTO[{}] R({}) ... R({}+n))", a, bx, a, a); break;
    case OP_VARARG: s += fmt::format(";  R({}) R({}+1) ... R({}+{}-1) = vararg", a, a, a, b); break;
    default: break;
  }
  return s;
}

std::string FunctionProto::Str(int level, int index) const {
  std::string indent;
  // Level 1 gets no indent and each deeper level two more spaces.
  for (int i = 1; i < level; i++) indent += "  ";
  std::string out;
  out += fmt::format("{}; function [{}] definition (level {})\n", indent, index, level);
  out += fmt::format("{}; {} upvalues, {} params, {} stacks\n", indent, num_upvalues, num_parameters,
                     num_used_registers);
  for (size_t i = 0; i < dbg_locals.size(); i++) {
    out += fmt::format("{}.local {} ; {}\n", indent, dbg_locals[i].name, i);
  }
  for (size_t i = 0; i < dbg_upvalues.size(); i++) {
    out += fmt::format("{}.upvalue {} ; {}\n", indent, dbg_upvalues[i], i);
  }
  for (size_t i = 0; i < constants.size(); i++) {
    out += fmt::format("{}.const {} ; {}\n", indent, ValueText(constants[i]), i);
  }
  out += "\n";
  int protono = 0;
  for (size_t m = 0; m < code.size(); m++) {
    uint32_t inst = code[m];
    // Nested prototypes are matched to CLOSURE words by order of appearance, not by Bx, and each
    // is printed in full ahead of the word that creates it. The bound check leaves a surplus
    // CLOSURE as an ordinary line.
    if (GetOpcode(inst) == OP_CLOSURE && static_cast<size_t>(protono) < prototypes.size()) {
      out += "\n";
      out += prototypes[protono]->Str(level + 1, protono);
      out += "\n";
      protono++;
    }
    int line = m < dbg_source_positions.size() ? dbg_source_positions[m] : 0;
    // Positions are printed from 1, so [001] is code[0].
    out += fmt::format("{}[{:03d}] {} (line:{})\n", indent, m + 1, OpToString(inst), line);
  }
  out += fmt::format("{}; end of function\n", indent);
  return out;
}

// Walks the locals in order and counts those whose range covers pc, with n starting at 1. Given
// ranges 0-10, 2-5 and 3-10 at pc 6, the second has ended, so n = 2 names the third.
std::string FunctionProto::LocalName(int n, int pc) const {
  if (n <= 0) return std::string();
  int count = 0;
  for (const DbgLocalInfo& l : dbg_locals) {
    // Stopping here relies on the locals being sorted by start_pc. A local whose start_pc equals
    // pc does not count as active yet.
    if (!(l.start_pc < pc)) break;
    if (pc < l.end_pc) {
      count++;
      if (count == n) return l.name;
    }
  }
  return std::string();
}

}  // namespace kivo::luavm
