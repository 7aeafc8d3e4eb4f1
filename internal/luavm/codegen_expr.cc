// Code generation for expressions.
#include <algorithm>
#include <cmath>

#include "internal/luavm/codegen.h"
#include "internal/luavm/number.h"
#include "internal/luavm/state.h"

namespace kivo::luavm::codegen {

// Turns expression nodes into register instructions. CompileExpr is the hub: it dispatches on the
// node kind, puts the value at the given register and returns how far the caller should advance
// its register. Arithmetic is folded to constants where the operands allow it, and left-nested
// arithmetic, logical and call chains are walked with loops instead of recursion. Logical and
// relational operators emit OP_JMP words whose sBx field holds a label number; a label records the
// last instruction before its landing point, and the numbers become offsets once the whole
// function has been emitted.
void Compiler::CompileExprWithPropagation(FuncContext* c, Expr* e, int* reg, int* save, bool kmv) {
  int inc = CompileExpr(c, *reg, e, EcNone(0));
  if (e->kind == ExprKind::kLogicalOp) {
    *save = *reg;
    *reg += inc;
  } else if (kmv) {
    c->code.PropagateKMV(c->RegTop(), save, reg, inc);
  } else {
    c->code.PropagateMV(c->RegTop(), save, reg, inc);
  }
}

// Accepts both a parsed numeral and an already folded constant, so the result of one fold can feed
// the next. *out is left untouched when the node is neither.
bool Compiler::LNumberValue(Expr* e, double* out) {
  if (e->kind == ExprKind::kNumber) {
    *out = NumeralValue(static_cast<ast::NumberExpr*>(e)->value);
    return true;
  }
  if (e->kind == ExprKind::kCompilerConstant) {
    *out = static_cast<ConstLValueExpr*>(e)->value;
    return true;
  }
  return false;
}

// Lists a left-nested chain from the outermost node to the deepest. For a+b-c the result is [-,
// +], so spine.back()->lhs is the first operand evaluated, a. It is empty if e is not arithmetic.
std::vector<ast::ArithmeticOpExpr*> Compiler::ArithSpine(Expr* e) {
  std::vector<ast::ArithmeticOpExpr*> spine;
  while (e->kind == ExprKind::kArithmeticOp) {
    auto* a = static_cast<ast::ArithmeticOpExpr*>(e);
    spine.push_back(a);
    e = a->lhs;
  }
  return spine;
}

double Compiler::FoldOp(const std::string& op, double l, double r) {
  if (op == "+") return l + r;
  if (op == "-") return l - r;
  if (op == "*") return l * r;
  if (op == "/") return l / r;
  if (op == "%") return LuaModulo(l, r);
  if (op == "^") return std::pow(l, r);
  throw InternalFault("unknown binop: " + op);
}

// Folds from the deepest node outwards and stops at the first operand that is not constant,
// returning how many nodes were absorbed. For 1+2+x+3 it returns 1 with *value 3; the trailing 3
// stays separate because x is added first. For x+1+2 it returns 0. When the first operand is not a
// number, *value is not written.
size_t Compiler::FoldSpine(FuncContext* c, const std::vector<ast::ArithmeticOpExpr*>& spine, double* value) {
  if (spine.empty()) return 0;
  double l;
  if (!LNumberValue(ConstFold(c, spine.back()->lhs), &l)) return 0;
  size_t folded = 0;
  for (size_t i = spine.size(); i-- > 0;) {
    double r;
    if (!LNumberValue(ConstFold(c, spine[i]->rhs), &r)) break;
    l = FoldOp(spine[i]->op, l, r);
    folded++;
  }
  *value = l;
  return folded;
}

// Returns a new constant node if the whole expression folds, otherwise e itself. The new node has
// no line set here, so a caller that compiles it must call SetLine first.
Expr* Compiler::ConstFold(FuncContext* c, Expr* e) {
  Depth d(this, c, sline(e));
  if (e->kind == ExprKind::kArithmeticOp) {
    auto spine = ArithSpine(e);
    double v;
    // v is valid just when every node folded, so a partial fold is dropped here.
    // CompileArithmeticOpExpr is the place that makes use of partial folds.
    if (FoldSpine(c, spine, &v) < spine.size()) return e;
    return arena.New<ConstLValueExpr>(v);
  }
  if (e->kind == ExprKind::kUnaryMinus) {
    auto* u = static_cast<ast::UnaryOpExpr*>(e);
    // The folded operand replaces the old one in the tree, so folding the same node again finds a
    // constant already in place.
    u->expr = ConstFold(c, u->expr);
    double v;
    if (LNumberValue(u->expr, &v)) return arena.New<ConstLValueExpr>(-v);
    return e;
  }
  return e;
}

// The return value is a register increment, not a status. Most kinds give 1; calls and '...' can
// give 0. ec->varargopt is the number of wanted results minus one: 0 asks for one value, -1 for
// none and -2 for all that are available.
int Compiler::CompileExpr(FuncContext* c, int reg, Expr* e, const ExpContext* ec) {
  Depth d(this, c, sline(e));
  CodeStore& code = c->code;
  int line = sline(e);
  switch (e->kind) {
    case ExprKind::kString:
      code.AddABx(OP_LOADK, reg, c->ConstString(static_cast<ast::StringExpr*>(e)->value), line);
      return 1;
    case ExprKind::kNumber:
      code.AddABx(OP_LOADK, reg, c->ConstNumber(NumeralValue(static_cast<ast::NumberExpr*>(e)->value)), line);
      return 1;
    case ExprKind::kCompilerConstant:
      code.AddABx(OP_LOADK, reg, c->ConstNumber(static_cast<ConstLValueExpr*>(e)->value), line);
      return 1;
    case ExprKind::kNil:
      code.AddLoadNil(reg, reg, line);
      return 1;
    case ExprKind::kFalse:
      code.AddABC(OP_LOADBOOL, reg, 0, 0, line);
      return 1;
    case ExprKind::kTrue:
      code.AddABC(OP_LOADBOOL, reg, 1, 0, line);
      return 1;
    case ExprKind::kIdent: {
      const std::string& name = static_cast<ast::IdentExpr*>(e)->value;
      switch (GetIdentRefType(c, name)) {
        case ecGlobal:
          code.AddABx(OP_GETGLOBAL, reg, c->ConstString(name), line);
          break;
        case ecUpvalue:
          code.AddABC(OP_GETUPVAL, reg, c->upvalues.RegisterUnique(name), 0, line);
          break;
        default:
          code.AddABC(OP_MOVE, reg, c->FindLocalVar(name), 0, line);
          break;
      }
      return 1;
    }
    case ExprKind::kComma3: {
      if (c->proto->is_var_arg == 0) c->Fail(line, "cannot use '...' outside a vararg function");
      // The function reads its varargs directly, so the flag asking for the old-style arg table is
      // dropped.
      c->proto->is_var_arg &= static_cast<uint8_t>(~kVarArgNeedsArg);
      // B is the value count plus one, and 0 means all. With varargopt 0, B is 2 and one value is
      // loaded; with -2, B is 0.
      code.AddABC(OP_VARARG, reg, ec->varargopt + 2, 0, line);
      // No advance is reported when the destination lies well below the register top or when the
      // count is open.
      if (c->RegTop() > reg + 2 + ec->varargopt || ec->varargopt < -1) return 0;
      return ec->varargopt + 1;
    }
    case ExprKind::kAttrGet: {
      auto* ag = static_cast<ast::AttrGetExpr*>(e);
      int a = reg;
      int b = reg;
      // b and k receive the operands that the instruction will read. These can differ from the
      // registers where compilation of each operand began, so emit with b and k, not with reg.
      CompileExprWithMVPropagation(c, ag->object, &reg, &b);
      int k = reg;
      CompileExprWithKMVPropagation(c, ag->key, &reg, &k);
      int op = ag->key->kind == ExprKind::kString ? OP_GETTABLEKS : OP_GETTABLE;
      code.AddABC(op, a, b, k, line);
      return 1;
    }
    case ExprKind::kTable:
      CompileTableExpr(c, reg, static_cast<ast::TableExpr*>(e));
      return 1;
    case ExprKind::kArithmeticOp:
      CompileArithmeticOpExpr(c, reg, static_cast<ast::ArithmeticOpExpr*>(e));
      return 1;
    case ExprKind::kStringConcatOp:
      CompileStringConcatOpExpr(c, reg, static_cast<ast::StringConcatOpExpr*>(e));
      return 1;
    case ExprKind::kUnaryMinus:
    case ExprKind::kUnaryNot:
    case ExprKind::kUnaryLen:
      CompileUnaryOpExpr(c, reg, static_cast<ast::UnaryOpExpr*>(e));
      return 1;
    case ExprKind::kRelationalOp:
      CompileRelationalOpExpr(c, reg, static_cast<ast::RelationalOpExpr*>(e));
      return 1;
    case ExprKind::kLogicalOp:
      CompileLogicalOpExpr(c, reg, static_cast<ast::LogicalOpExpr*>(e), ec);
      return 1;
    case ExprKind::kFuncCall:
      return CompileFuncCallExpr(c, reg, static_cast<ast::FuncCallExpr*>(e), ec);
    case ExprKind::kFunction:
      // Just the method context is passed on, since it makes CompileFunctionExpr add the self
      // parameter.
      CompileClosure(c, reg, static_cast<ast::FunctionExpr*>(e), ec->ctype == ecMethod ? ec : EcNone(0));
      return 1;
  }
  throw InternalFault("expr not implemented.");
}

// Packs a size into one byte as a 3-bit mantissa and an exponent, rounding up. Values below 16
// encode as themselves. For 17, x becomes 9 and e becomes 1, giving (2 << 3) | 1 = 17, which
// decodes to 9 * 2 = 18, so the hint is not smaller than the real size.
int Compiler::FloatByte(int x) {
  if (x < 8) return x;
  int e = 0;
  while (x >= 16) {
    x = (x + 1) >> 1;
    e++;
  }
  return ((e + 1) << 3) | (x - 8);
}

void Compiler::CompileTableExpr(FuncContext* c, int reg, ast::TableExpr* t) {
  CodeStore& code = c->code;
  int tablereg = reg;
  // Remembers where OP_NEWTABLE goes, because its size operands are known only after the fields
  // have been walked.
  int pc = code.pc();
  code.AddABC(OP_NEWTABLE, tablereg, 0, 0, sline(t));
  int base = tablereg + 1;
  reg = base;
  int arraycount = 0;
  bool multi = false;
  size_t nfields = t->fields.size();
  for (size_t i = 0; i < nfields; i++) {
    ast::Field& f = t->fields[i];
    bool last = i == nfields - 1;
    int line;
    if (f.key != nullptr) {
      // Key and value are temporaries above the array items still waiting for a flush. Restoring
      // reg afterwards keeps those items in consecutive registers, as OP_SETLIST requires.
      int saved = reg;
      int b = reg, v = reg;
      CompileExprWithKMVPropagation(c, f.key, &reg, &b);
      CompileExprWithKMVPropagation(c, f.value, &reg, &v);
      int op = f.key->kind == ExprKind::kString ? OP_SETTABLEKS : OP_SETTABLE;
      code.AddABC(op, tablereg, b, v, sline(t));
      reg = saved;
      line = sline(f.key);
    } else {
      if (last && IsVarArgReturnExpr(f.value)) {
        // A trailing call or '...' expands to all its values. It is not added to arraycount
        // because its length is unknown at compile time.
        CompileExpr(c, reg, f.value, EcNone(-2));
        multi = true;
      } else {
        reg += CompileExpr(c, reg, f.value, EcNone(0));
        arraycount++;
      }
      line = sline(f.value);
    }
    // Flushes on an open-ended last item, on a positional item that fills a batch, or at the end
    // with a partial batch. The key test stops a keyed field that follows a full batch from
    // flushing that batch a second time.
    bool flush = multi || (f.key == nullptr && arraycount > 0 && arraycount % kFieldsPerFlush == 0) ||
                 (last && arraycount % kFieldsPerFlush != 0);
    if (flush) {
      reg = base;
      int num = multi ? 0 : (arraycount % kFieldsPerFlush == 0 ? kFieldsPerFlush : arraycount % kFieldsPerFlush);
      // Batches count from 1. With F items per flush, F items give batch 1 and F+1 give batch 2.
      // An open-ended item after exactly F items also belongs to batch 2, hence the separate
      // formula without the -1.
      int batch = multi ? arraycount / kFieldsPerFlush + 1 : (arraycount - 1) / kFieldsPerFlush + 1;
      if (batch <= 511) {
        code.AddABC(OP_SETLIST, tablereg, num, batch, line);
      } else {
        // The batch number no longer fits the C operand, so C is 0 and the next word holds the raw
        // number. PatchCode relies on C being 0 to step over that word.
        code.AddABC(OP_SETLIST, tablereg, num, 0, line);
        code.Add(static_cast<uint32_t>(batch), line);
      }
    }
  }
  // An open-ended last item is counted on the hash side: {1, 2, x=3, f()} gives B = 2 and C = 2.
  code.SetB(pc, FloatByte(arraycount));
  code.SetC(pc, FloatByte(static_cast<int>(nfields) - arraycount));
}

int Compiler::ArithOpcode(const std::string& op) {
  if (op == "+") return OP_ADD;
  if (op == "-") return OP_SUB;
  if (op == "*") return OP_MUL;
  if (op == "/") return OP_DIV;
  if (op == "%") return OP_MOD;
  if (op == "^") return OP_POW;
  throw InternalFault("unknown binop: " + op);
}

// Emits the chain bottom-up, with each step leaving its result in reg. For 1+2+x+3, folded is 1
// and first is 1, so the code adds x to constant 3 and then adds 3 to reg.
void Compiler::CompileArithmeticOpExpr(FuncContext* c, int reg, ast::ArithmeticOpExpr* e) {
  auto spine = ArithSpine(e);
  double value = 0;
  size_t folded = FoldSpine(c, spine, &value);
  if (folded == spine.size()) {
    Expr* f = arena.New<ConstLValueExpr>(value);
    f->SetLine(sline(e));
    CompileExpr(c, reg, f, EcNone(0));
    return;
  }
  // spine[first] is the lowest node still to emit; below it everything is
  // either folded into one constant or is the chain's first operand.
  size_t first = spine.size() - 1 - folded;
  Expr* bottom;
  if (folded > 0) {
    bottom = arena.New<ConstLValueExpr>(value);
    // The constant takes the line of the outermost node it absorbed, so errors at run time point
    // to a real source line.
    bottom->SetLine(sline(spine[first + 1]));
  } else {
    bottom = spine.back()->lhs;
  }
  for (size_t i = first + 1; i-- > 0;) {
    ast::ArithmeticOpExpr* node = spine[i];
    int a = reg, b = reg, cc = reg, r = reg;
    if (i == first) {
      CompileExprWithKMVPropagation(c, bottom, &r, &b);
    } else {
      // The left value is the previous step's result in reg.
      r = reg + 1;
    }
    CompileExprWithKMVPropagation(c, node->rhs, &r, &cc);
    c->code.AddABC(ArithOpcode(node->op), a, b, cc, sline(node));
  }
}

// OP_CONCAT joins a run of consecutive registers, so operands are loaded in place without
// propagation. Concatenation nests to the right: a..b..c has crange 2 and ends as one instruction
// over reg to reg+2.
void Compiler::CompileStringConcatOpExpr(FuncContext* c, int reg, ast::StringConcatOpExpr* e) {
  int crange = 1;
  for (Expr* cur = e->rhs; cur->kind == ExprKind::kStringConcatOp;
       cur = static_cast<ast::StringConcatOpExpr*>(cur)->rhs) {
    crange++;
  }
  int a = reg;
  int basereg = reg;
  reg += CompileExpr(c, reg, e->lhs, EcNone(0));
  reg += CompileExpr(c, reg, e->rhs, EcNone(0));
  // Compiling the right side emitted its own OP_CONCAT over the tail of the same run. It is
  // removed so that the single wider instruction below covers all operands.
  for (int pc = c->code.LastPC(); pc != 0 && GetOpcode(c->code.At(pc)) == OP_CONCAT; pc--) c->code.Pop();
  c->code.AddABC(OP_CONCAT, a, basereg, basereg + crange, sline(e));
}

void Compiler::CompileUnaryOpExpr(FuncContext* c, int reg, ast::UnaryOpExpr* e) {
  int a = reg;
  int b = reg;
  if (e->kind == ExprKind::kUnaryMinus) {
    // If the operand is not constant, ConstFold returns e itself and normal code is emitted below.
    Expr* f = ConstFold(c, e);
    if (f->kind == ExprKind::kCompilerConstant) {
      f->SetLine(sline(e));
      CompileExpr(c, reg, f, EcNone(0));
      return;
    }
    CompileExprWithMVPropagation(c, e->expr, &reg, &b);
    c->code.AddABC(OP_UNM, a, b, 0, sline(e));
  } else if (e->kind == ExprKind::kUnaryNot) {
    ExprKind k = e->expr->kind;
    if (k == ExprKind::kTrue) {
      c->code.AddABC(OP_LOADBOOL, a, 0, 0, sline(e));
    } else if (k == ExprKind::kFalse || k == ExprKind::kNil) {
      c->code.AddABC(OP_LOADBOOL, a, 1, 0, sline(e));
    } else {
      CompileExprWithMVPropagation(c, e->expr, &reg, &b);
      c->code.AddABC(OP_NOT, a, b, 0, sline(e));
    }
  } else {
    CompileExprWithMVPropagation(c, e->expr, &reg, &b);
    c->code.AddABC(OP_LEN, a, b, 0, sline(e));
  }
}

// Emits a compare followed by a jump. With flip 0 the jump to label is taken when the comparison
// is false, with flip 1 when it is true. '>' and '>=' swap the operands of the instruction, but
// lhs is still evaluated first.
void Compiler::CompileRelationalOpExprAux(FuncContext* c, int reg, ast::RelationalOpExpr* e, int flip, int label) {
  int b = reg;
  CompileExprWithKMVPropagation(c, e->lhs, &reg, &b);
  int cc = reg;
  CompileExprWithKMVPropagation(c, e->rhs, &reg, &cc);
  int line = sline(e);
  const std::string& op = e->op;
  if (op == "<")
    c->code.AddABC(OP_LT, flip, b, cc, line);
  else if (op == ">")
    c->code.AddABC(OP_LT, flip, cc, b, line);
  else if (op == "<=")
    c->code.AddABC(OP_LE, flip, b, cc, line);
  else if (op == ">=")
    c->code.AddABC(OP_LE, flip, cc, b, line);
  else if (op == "==")
    c->code.AddABC(OP_EQ, flip, b, cc, line);
  else if (op == "~=")
    c->code.AddABC(OP_EQ, 1 - flip, b, cc, line);
  c->code.AddASbx(OP_JMP, 0, label, line);
}

void Compiler::CompileRelationalOpExpr(FuncContext* c, int reg, ast::RelationalOpExpr* e) {
  int label = c->NewLabel();
  CompileRelationalOpExprAux(c, reg, e, 1, label);
  // C = 1 skips the next instruction, so the false result does not run into the load of true. The
  // label is set to this word, which makes a jump land on the one after it.
  c->code.AddABC(OP_LOADBOOL, reg, 0, 1, sline(e));
  c->SetLabelPc(label, c->code.LastPC());
  c->code.AddABC(OP_LOADBOOL, reg, 1, 0, sline(e));
}

// Collects the operands of one operator in source order. 'a and b and c' gives [a, b, c], while 'a
// or b and c' gives [a, b and c], because a different operator ends the walk.
std::vector<Expr*> Compiler::ChainOperands(ast::LogicalOpExpr* e) {
  std::vector<Expr*> ops;
  Expr* cur = e;
  while (cur->kind == ExprKind::kLogicalOp && static_cast<ast::LogicalOpExpr*>(cur)->op == e->op) {
    auto* lo = static_cast<ast::LogicalOpExpr*>(cur);
    ops.push_back(lo->rhs);
    cur = lo->lhs;
  }
  ops.push_back(cur);
  std::reverse(ops.begin(), ops.end());
  return ops;
}

// In an 'and' chain, each operand but the last goes on to the next when true and to elselabel when
// false; an 'or' chain mirrors this with thenlabel. hasnextcond true means jump on true and fall
// through on false. The last operand inherits the caller's labels.
void Compiler::CompileLogicalChain(FuncContext* c, int reg, ast::LogicalOpExpr* e, const ExpContext* ec, int thenlabel,
                                   int elselabel, bool hasnextcond, Labels* lb) {
  bool is_and = e->op == "and";
  std::vector<Expr*> ops = ChainOperands(e);
  for (size_t i = 0; i + 1 < ops.size(); i++) {
    int n = c->NewLabel();
    if (is_and) {
      CompileLogicalOpExprAux(c, reg, ops[i], ec, n, elselabel, false, lb);
    } else {
      CompileLogicalOpExprAux(c, reg, ops[i], ec, thenlabel, n, true, lb);
    }
    c->SetLabelPc(n, c->code.LastPC());
  }
  CompileLogicalOpExprAux(c, reg, ops.back(), ec, thenlabel, elselabel, hasnextcond, lb);
}

// lb.e marks the end of the expression with the value already in reg. lb.t and lb.f lead to loads
// of true and false, which are emitted just when some operand asked for them through lb.used.
void Compiler::CompileLogicalOpExpr(FuncContext* c, int reg, ast::LogicalOpExpr* e, const ExpContext* ec) {
  Labels lb{c->NewLabel(), c->NewLabel(), c->NewLabel(), false};
  CompileLogicalChain(c, reg, e, ec, lb.e, lb.e, false, &lb);
  if (lb.used) {
    c->SetLabelPc(lb.f, c->code.LastPC());
    c->code.AddABC(OP_LOADBOOL, reg, 0, 1, sline(e));
    c->SetLabelPc(lb.t, c->code.LastPC());
    c->code.AddABC(OP_LOADBOOL, reg, 1, 0, sline(e));
  }
  uint32_t last = c->code.Last();
  // A final jump to the end would land on the next instruction, so it is dropped. If the boolean
  // loads were emitted, the last word is not a jump and earlier jumps past them stay.
  if (c->code.pc() > 0 && GetOpcode(last) == OP_JMP && GetArgSbx(last) == lb.e) c->code.Pop();
  c->SetLabelPc(lb.e, c->code.LastPC());
}

// A target equal to lb->e means that this operand decides the whole expression, so its value must
// be in reg before the jump.
void Compiler::CompileLogicalOpExprAux(FuncContext* c, int reg, Expr* e, const ExpContext* ec, int thenlabel,
                                       int elselabel, bool hasnextcond, Labels* lb) {
  Depth d(this, c, sline(e));
  int flip = 0;
  int jumplabel = elselabel;
  if (hasnextcond) {
    flip = 1;
    jumplabel = thenlabel;
  }
  int line = sline(e);
  CodeStore& code = c->code;
  switch (e->kind) {
    case ExprKind::kFalse:
      if (elselabel == lb->e) {
        code.AddASbx(OP_JMP, 0, lb->f, line);
        lb->used = true;
      } else {
        code.AddASbx(OP_JMP, 0, elselabel, line);
      }
      return;
    case ExprKind::kNil:
      // Nil needs its own load because the shared lb->f exit would produce false instead.
      if (elselabel == lb->e) {
        code.AddLoadNil(reg, reg, line);
        code.AddASbx(OP_JMP, 0, lb->e, line);
      } else {
        code.AddASbx(OP_JMP, 0, elselabel, line);
      }
      return;
    case ExprKind::kTrue:
      if (thenlabel == lb->e) {
        code.AddASbx(OP_JMP, 0, lb->t, line);
        lb->used = true;
      } else {
        code.AddASbx(OP_JMP, 0, thenlabel, line);
      }
      return;
    case ExprKind::kNumber:
    case ExprKind::kString:
      if (thenlabel == lb->e) {
        CompileExpr(c, reg, e, EcNone(0));
        code.AddASbx(OP_JMP, 0, lb->e, line);
      } else {
        code.AddASbx(OP_JMP, 0, thenlabel, line);
      }
      return;
    case ExprKind::kLogicalOp: {
      auto* lo = static_cast<ast::LogicalOpExpr*>(e);
      CompileLogicalChain(c, reg, lo, ec, thenlabel, elselabel, hasnextcond, lb);
      return;
    }
    case ExprKind::kRelationalOp: {
      int target = jumplabel;
      // Equal labels mean this is the final operand. The jump goes to the true load when the
      // comparison holds, and otherwise control falls into the false load that follows.
      if (thenlabel == elselabel) {
        flip ^= 1;
        target = lb->t;
        lb->used = true;
      } else if (thenlabel == lb->e) {
        target = lb->t;
        lb->used = true;
      } else if (elselabel == lb->e) {
        target = lb->f;
        lb->used = true;
      }
      CompileRelationalOpExprAux(c, reg, static_cast<ast::RelationalOpExpr*>(e), flip, target);
      return;
    }
    default:
      break;
  }
  int localreg = -1;
  if (e->kind == ExprKind::kIdent && GetIdentRefType(c, static_cast<ast::IdentExpr*>(e)->value) == ecLocal) {
    localreg = c->FindLocalVar(static_cast<ast::IdentExpr*>(e)->value);
  }
  // True when taking the jump ends the expression with this operand as the result. OP_TESTSET then
  // copies the local just on that path, which saves a move when evaluation continues.
  bool leaves = (thenlabel != elselabel && elselabel == lb->e) || (thenlabel == lb->e && hasnextcond);
  if (localreg >= 0 && leaves) {
    code.AddABC(OP_TESTSET, reg, localreg, flip, line);
  } else if (hasnextcond || thenlabel != elselabel) {
    CompileExpr(c, reg, e, EcNone(0));
    if (hasnextcond) {
      code.AddABC(OP_TESTSET, reg, reg, flip, line);
    } else {
      code.AddABC(OP_TEST, reg, 0, flip, line);
    }
  } else {
    // The final operand is the result whatever its truth value, so it is loaded without a test.
    ExpContext sub{ec->ctype, reg, ec->varargopt};
    CompileExpr(c, reg, e, &sub);
  }
  code.AddASbx(OP_JMP, 0, jumplabel, line);
}

// Handles f()()() with a loop: the chain is collected from the outside in and emitted from the
// inside out at the same register. Just the outermost call sees the caller's ec; inner ones yield
// one value to be called or indexed.
int Compiler::CompileFuncCallExpr(FuncContext* c, int reg, ast::FuncCallExpr* e, const ExpContext* ec) {
  std::vector<ast::FuncCallExpr*> chain{e};
  for (;;) {
    ast::FuncCallExpr* cur = chain.back();
    Expr* inner = cur->receiver != nullptr ? cur->receiver : cur->func;
    if (inner->kind != ExprKind::kFuncCall) break;
    chain.push_back(static_cast<ast::FuncCallExpr*>(inner));
  }
  int inc = -1;
  for (size_t i = chain.size(); i-- > 0;) {
    inc = CompileOneCall(c, reg, chain[i], i == 0 ? ec : EcNone(0), i + 1 < chain.size() ? inc : -1);
  }
  return inc;
}

// inner_inc is the increment reported by the call that produced the function or receiver, or -1 if
// that expression has not been compiled yet.
int Compiler::CompileOneCall(FuncContext* c, int reg, ast::FuncCallExpr* e, const ExpContext* ec, int inner_inc) {
  int funcreg = reg;
  int line = sline(e);
  std::string name = "?";
  int argc = static_cast<int>(e->args.size());
  if (e->receiver == nullptr) {
    reg += inner_inc >= 0 ? inner_inc : CompileExpr(c, reg, e->func, EcNone(0));
    if (e->func->kind == ExprKind::kIdent) {
      name = static_cast<ast::IdentExpr*>(e->func)->value;
    } else if (e->func->kind == ExprKind::kAttrGet) {
      Expr* key = static_cast<ast::AttrGetExpr*>(e->func)->key;
      if (key->kind == ExprKind::kString) name = static_cast<ast::StringExpr*>(key)->value;
    }
  } else {
    int b = reg;
    if (inner_inc >= 0) {
      c->code.PropagateMV(c->RegTop(), &b, &reg, inner_inc);
    } else {
      CompileExprWithMVPropagation(c, e->receiver, &reg, &b);
    }
    int k = LoadRk(c, &reg, e, c->ConstString(e->method));
    c->code.AddABC(OP_SELF, funcreg, b, k, line);
    // OP_SELF fills funcreg with the method and funcreg+1 with the receiver, so arguments start at
    // funcreg+2 and the receiver counts as one more argument.
    reg = funcreg + 2;
    argc++;
    name = e->method;
  }
  bool islastvararg = false;
  for (size_t i = 0; i < e->args.size(); i++) {
    Expr* arg = e->args[i];
    islastvararg = i == e->args.size() - 1 && IsVarArgReturnExpr(arg);
    if (islastvararg) {
      CompileExpr(c, reg, arg, EcNone(-2));
    } else {
      reg += CompileExpr(c, reg, arg, EcNone(0));
    }
  }
  // B is the argument count plus one, and 0 means up to the top. f(1, 2) used as a single value
  // gives B = 3 and C = 2.
  int b = islastvararg ? 0 : argc + 1;
  c->code.AddABC(OP_CALL, funcreg, b, ec->varargopt + 2, line);
  c->proto->dbg_calls.push_back({name, c->code.LastPC()});
  if (c->RegTop() > funcreg + 2 + ec->varargopt || ec->varargopt < -1) return 0;
  return ec->varargopt + 1;
}

}  // namespace kivo::luavm::codegen
