// Code generation for statements and functions.
#include <algorithm>
#include <cmath>

#include "internal/luavm/codegen.h"
#include "internal/luavm/number.h"
#include "internal/luavm/state.h"

namespace kivo::luavm::codegen {

// Turns statements and whole function bodies into instructions, relying on CompileExpr for values.
// CompileFunctionExpr registers parameters, compiles the body, copies the result into the
// prototype and runs PatchCode last, which turns label numbers in jumps into offsets. Statements
// take temporaries from RegTop upwards, while locals hold fixed registers from the moment they are
// registered, so the order of registering and compiling decides which names an expression can see.
// Blocks carry labels, break targets and a mark for captured locals, which governs where OP_CLOSE
// is needed.
ECType Compiler::GetIdentRefType(const FuncContext* ctx, const std::string& name) {
  for (const FuncContext* cur = ctx; cur != nullptr; cur = cur->parent) {
    if (cur->FindLocalVar(name) > -1) return cur == ctx ? ecLocal : ecUpvalue;
  }
  return ecGlobal;
}

void Compiler::CompileFunctionExpr(FuncContext* c, ast::FunctionExpr* f, const ExpContext* ec) {
  FunctionProto& p = *c->proto;
  p.line_defined = sline(f);
  p.last_line_defined = eline(f);
  // Must precede the cast below, because num_parameters is a single byte.
  if (f->parlist.names.size() > static_cast<size_t>(kMaxRegisters)) c->Fail(p.line_defined, "register overflow");
  p.num_parameters = static_cast<uint8_t>(f->parlist.names.size());
  // self is registered ahead of the declared names, so it takes the first parameter slot, where
  // OP_SELF placed the receiver.
  if (ec->ctype == ecMethod) {
    p.num_parameters++;
    c->RegisterLocalVar("self");
  }
  for (const auto& n : f->parlist.names) c->RegisterLocalVar(n);
  if (f->parlist.has_vargs) {
    // Set before the body is compiled, since '...' is rejected while is_var_arg is 0 and its use
    // clears the needs-arg flag.
    p.is_var_arg = kVarArgHasArg | kVarArgNeedsArg;
    if (c->parent != nullptr) c->RegisterLocalVar("arg");
    p.is_var_arg |= kVarArgIsVarArg;
  }
  CompileChunk(c, f->stmts, false);
  // B = 1 returns no values. This closing return serves bodies that run off their end and gives
  // jumps to the end of the body an instruction to land on.
  c->code.AddABC(OP_RETURN, 0, 1, 0, eline(f));
  c->EndScope();
  c->CheckUnresolvedGoto();
  p.code = c->code.List();
  p.dbg_source_positions = c->code.PosList();
  p.dbg_upvalues = c->upvalues.names;
  if (p.dbg_upvalues.size() > 255) c->Fail(p.line_defined, "register overflow");
  p.num_upvalues = static_cast<uint8_t>(p.dbg_upvalues.size());
  p.string_constants.clear();
  // Runs parallel to constants, so a constant index works for both; entries that are not strings
  // are null.
  for (const LValue& k : p.constants) p.string_constants.push_back(k.IsString() ? k.str() : nullptr);
  // Patching works on p.code and needs all labels set, so it comes after the body and the goto
  // check.
  PatchCode(c);
}

// The child is compiled first because its list of upvalues is known only afterwards. OP_CLOSURE is
// followed by one word per upvalue in the order of child.upvalues.names: OP_MOVE for a local of
// this function, OP_GETUPVAL for a variable from further out. These words are operands, not steps
// to execute.
void Compiler::CompileClosure(FuncContext* c, int reg, ast::FunctionExpr* f, const ExpContext* ec) {
  FuncContext child(c->proto->source_name, c);
  CompileFunctionExpr(&child, f, ec);
  int protono = static_cast<int>(c->proto->prototypes.size());
  c->proto->prototypes.push_back(child.proto);
  c->code.AddABx(OP_CLOSURE, reg, protono, sline(f));
  for (const auto& name : child.upvalues.names) {
    CodeBlock* b = nullptr;
    int r = c->FindLocalVar(name, &b);
    if (r > -1) {
      c->code.AddABC(OP_MOVE, 0, r, 0, sline(f));
      // Marks the declaring block, so that leaving it or breaking out of it closes the captured
      // variable.
      b->ref_upvalue = true;
    } else {
      // Registering the name here makes this function capture the variable too. When its own
      // closure is built, the same step repeats one level up, until the declaring function is
      // reached.
      int k = c->upvalues.RegisterUnique(name);
      c->code.AddABC(OP_GETUPVAL, 0, k, 0, sline(f));
    }
  }
}

// One pass over the finished code that works out the register count, resolves jumps and marks runs
// of moves. Words are rewritten in place and not inserted or removed, so the recorded positions
// and labels stay valid.
void Compiler::PatchCode(FuncContext* c) {
  FunctionProto& p = *c->proto;
  int maxreg = std::max(1, static_cast<int>(p.num_parameters));
  int moven = 0;
  auto& code = p.code;
  int n = static_cast<int>(code.size());
  for (int pc = 0; pc < n; pc++) {
    uint32_t inst = code[pc];
    int op = GetOpcode(inst);
    if (op == OP_CLOSURE) {
      // Steps over the capture words after OP_CLOSURE. Treated as real moves, they could be merged
      // into an OP_MOVEN and break the capture list.
      pc += p.prototypes[GetArgBx(inst)]->num_upvalues;
      moven = 0;
      continue;
    }
    int curop = op;
    switch (op) {
      case OP_LOADNIL:
        maxreg = std::max(maxreg, GetArgB(inst));
        break;
      case OP_SELF:
        maxreg = std::max(maxreg, GetArgA(inst) + 1);
        break;
      case OP_CALL:
        // The last result register is A + C - 2. A call at register 4 that keeps two results has C
        // = 3 and reaches register 5.
        maxreg = std::max(maxreg, GetArgA(inst) + GetArgC(inst) - 2);
        break;
      case OP_VARARG:
        maxreg = std::max(maxreg, GetArgA(inst) + GetArgB(inst) - 1);
        break;
      case OP_SETGLOBAL:
      case OP_SETUPVAL:
      case OP_EQ:
      case OP_LT:
      case OP_LE:
      case OP_TEST:
      case OP_TAILCALL:
      case OP_RETURN:
      case OP_FORLOOP:
      case OP_FORPREP:
      case OP_TFORLOOP:
      case OP_SETLIST:
      case OP_CLOSE:
      case OP_JMP:
        break;
      default:
        maxreg = std::max(maxreg, GetArgA(inst));
        break;
    }
    if (op == OP_JMP) {
      int distance = 0;
      int count = 0;
      // Follows jumps that land on other jumps, for at most five hops. A jump at 4 to a label at 9
      // has distance 5 and lands on 10; if word 10 jumps to a label at 14, the distance becomes 10
      // and it lands on 15.
      for (uint32_t jmp = inst; GetOpcode(jmp) == OP_JMP && count < 5; count++) {
        int label = GetArgSbx(jmp);
        // A word before this one already holds an offset, not a label.
        int target = c->GetLabelPc(label);
        // On the first hop an oversized distance is an error. On a later hop the shorter distance
        // already found is kept, as it still reaches the target through the next jump.
        if (target - pc > kOpMaxArgSbx) {
          if (distance == 0) c->Fail(p.line_defined, "too long to jump.");
          break;
        }
        distance = target - pc;
        // Goes on just to words after pc, which still hold label numbers. This also ends the walk
        // on a jump that targets itself.
        if (target + 1 >= n || target + 1 <= pc) break;
        jmp = code[target + 1];
        if (GetOpcode(jmp) == OP_JMP && target + 1 < pc) break;
      }
      if (distance == 0) {
        // A distance of 0 means the next instruction. The word becomes a no-op, because deleting
        // it would shift the code behind it.
        SetOpcode(&code[pc], OP_NOP);
      } else {
        SetArgSbx(&code[pc], distance);
      }
    }
    if (curop == OP_MOVE) {
      moven++;
    } else {
      if (moven > 1) {
        // The first move of a run becomes OP_MOVEN, with C counting the moves that follow. Moves
        // at 3, 4 and 5 followed by another opcode at 6 give word 3 a C of 2. The later words stay
        // OP_MOVE, so a jump into the run still works.
        SetOpcode(&code[pc - moven], OP_MOVEN);
        SetArgC(&code[pc - moven], std::min(moven - 1, 511));
      }
      moven = 0;
    }
    // The word after such an OP_SETLIST is a raw batch number and must not be decoded as an
    // instruction.
    if (op == OP_SETLIST && GetArgC(inst) == 0) pc++;
  }
  if (maxreg + 1 > kMaxRegisters) c->Fail(p.line_defined, "register overflow(too many local variables)");
  p.num_used_registers = static_cast<uint8_t>(maxreg + 1);
  MarkArithMoves(p);
}

// Also true for the last statement itself. It lets several labels at the end of a block all count
// as final.
bool Compiler::OnlyLabelsAfter(const ast::StmtList& stmts, size_t i) {
  for (size_t j = i + 1; j < stmts.size(); j++) {
    if (stmts[j]->kind != StmtKind::kLabel) return false;
  }
  return true;
}

void Compiler::CompileChunk(FuncContext* c, ast::StmtList& stmts, bool until_follows) {
  for (size_t i = 0; i < stmts.size(); i++) {
    // With until_follows set, no label counts as final, because the until condition still runs in
    // the same scope and can use the body's locals.
    bool last = !until_follows && OnlyLabelsAfter(stmts, i);
    CompileStmt(c, stmts[i], last);
  }
}

void Compiler::CompileBlock(FuncContext* c, ast::StmtList& stmts) {
  // front() and back() below need at least one statement.
  if (stmts.empty()) return;
  c->EnterBlockLines(0, sline(stmts.front()), eline(stmts.back()));
  for (size_t i = 0; i < stmts.size(); i++) CompileStmt(c, stmts[i], OnlyLabelsAfter(stmts, i));
  c->LeaveBlock();
}

void Compiler::CompileStmt(FuncContext* c, Stmt* s, bool is_last) {
  Depth d(this, c, sline(s));
  switch (s->kind) {
    case StmtKind::kAssign:
      CompileAssignStmt(c, static_cast<ast::AssignStmt*>(s));
      break;
    case StmtKind::kLocalAssign:
      CompileLocalAssignStmt(c, static_cast<ast::LocalAssignStmt*>(s));
      break;
    case StmtKind::kFuncCall:
      // A varargopt of -1 discards the results of a call used as a statement.
      CompileExpr(c, c->RegTop(), static_cast<ast::FuncCallStmt*>(s)->expr, EcNone(-1));
      break;
    case StmtKind::kDoBlock:
      c->EnterBlock(0, s);
      CompileChunk(c, static_cast<ast::DoBlockStmt*>(s)->stmts, false);
      c->LeaveBlock();
      break;
    case StmtKind::kWhile:
      CompileWhileStmt(c, static_cast<ast::WhileStmt*>(s));
      break;
    case StmtKind::kRepeat:
      CompileRepeatStmt(c, static_cast<ast::RepeatStmt*>(s));
      break;
    case StmtKind::kIf:
      CompileIfStmt(c, static_cast<ast::IfStmt*>(s));
      break;
    case StmtKind::kNumberFor:
      CompileNumberForStmt(c, static_cast<ast::NumberForStmt*>(s));
      break;
    case StmtKind::kGenericFor:
      CompileGenericForStmt(c, static_cast<ast::GenericForStmt*>(s));
      break;
    case StmtKind::kFuncDef:
      CompileFuncDefStmt(c, static_cast<ast::FuncDefStmt*>(s));
      break;
    case StmtKind::kReturn:
      CompileReturnStmt(c, static_cast<ast::ReturnStmt*>(s));
      break;
    case StmtKind::kBreak:
      CompileBreakStmt(c, s);
      break;
    case StmtKind::kLabel:
      CompileLabelStmt(c, static_cast<ast::LabelStmt*>(s), is_last);
      break;
    case StmtKind::kGoto:
      CompileGotoStmt(c, static_cast<ast::GotoStmt*>(s));
      break;
  }
}

void Compiler::CompileLabelStmt(FuncContext* c, ast::LabelStmt* s, bool is_last) {
  // The pc is the last instruction emitted, so a jump to the label lands on whatever comes next.
  GotoLabelDesc label{c->NewLabel(), s->name, c->code.LastPC(), sline(s), c->BlockLocalVarsCount()};
  auto it = c->block->labels.find(s->name);
  if (it != c->block->labels.end()) {
    c->Fail(sline(s) + 1, fmt::format("label '{}' already defined on line {}", s->name, it->second.line));
  }
  c->SetLabelPc(label.id, label.pc);
  // A label that ends its block is treated as if the block's locals were already out of scope, so
  // a goto may jump forward to it past local declarations. This has to be settled before pending
  // gotos are matched below.
  if (is_last) label.num_active_local_vars = c->block->parent == nullptr ? 0 : c->block->parent->LocalVarsCount();
  c->block->labels[s->name] = label;
  c->ResolveForwardGoto(label);
}

// The jump is emitted with a placeholder target and its position is recorded. A label that is
// already defined is looked up at once; for one that comes later, CompileLabelStmt resolves the
// pending entry.
void Compiler::CompileGotoStmt(FuncContext* c, ast::GotoStmt* s) {
  int n = c->BlockLocalVarsCount();
  c->code.AddABC(OP_CLOSE, n, 0, 0, sline(s));
  c->code.AddASbx(OP_JMP, 0, 0, sline(s));
  GotoLabelDesc g{-1, s->label, c->code.LastPC(), sline(s), n};
  // The count is read before the goto is added, so k is the index given to the new entry.
  int k = c->gotos_count;
  c->AddUnresolvedGoto(g);
  c->FindLabel(c->block, g, k);
}

// Prepares the targets before any value is computed. Table objects and keys are evaluated here,
// from left to right, while for plain names just the kind and the slot are noted.
void Compiler::CompileAssignStmtLeft(FuncContext* c, ast::AssignStmt* s, int* reg, std::vector<AssignContext>* acs) {
  for (Expr* lhs : s->lhs) {
    AssignContext ac;
    ac.ec = {ecNone, kRegNotDefined, 0};
    if (lhs->kind == ExprKind::kIdent) {
      const std::string& name = static_cast<ast::IdentExpr*>(lhs)->value;
      ECType t = GetIdentRefType(c, name);
      ac.ec.ctype = t;
      if (t == ecGlobal) {
        c->ConstString(name);
      } else if (t == ecUpvalue) {
        c->upvalues.RegisterUnique(name);
      } else {
        ac.ec.reg = c->FindLocalVar(name);
      }
    } else if (lhs->kind == ExprKind::kAttrGet) {
      auto* ag = static_cast<ast::AttrGetExpr*>(lhs);
      ac.ec.ctype = ecTable;
      CompileExprWithMVPropagation(c, ag->object, reg, &ac.ec.reg);
      ac.keyrk = *reg;
      *reg += CompileExpr(c, *reg, ag->key, EcNone(0));
      ac.keyks = ag->key->kind == ExprKind::kString;
    } else {
      throw InternalFault("invalid left expression.");
    }
    acs->push_back(ac);
  }
}

// Computes the values in order, in registers above the prepared targets. Targets without an
// expression get nil, and surplus expressions are still evaluated for their effects.
void Compiler::CompileAssignStmtRight(FuncContext* c, ast::AssignStmt* s, int* reg, std::vector<AssignContext>* acs) {
  size_t lennames = s->lhs.size();
  size_t lenexprs = s->rhs.size();
  size_t namesassigned = 0;
  while (namesassigned < lennames) {
    AssignContext& ac = (*acs)[namesassigned];
    Expr* e = nullptr;
    if (namesassigned < lenexprs) {
      e = s->rhs[namesassigned];
    } else {
      Expr* target = s->lhs[namesassigned];
      auto* nil = arena.New<ast::NilExpr>();
      nil->SetLine(sline(target));
      nil->SetLastLine(eline(target));
      e = nil;
    }
    if (IsVarArgReturnExpr(e) && namesassigned == lenexprs - 1 && lenexprs <= lennames) {
      // The last call or '...' fills all remaining targets. In 'a, b, c = 1, f()' namesassigned is
      // 1, so varargopt is 1 and the call keeps two results.
      int varargopt = static_cast<int>(lennames - namesassigned - 1);
      ExpContext ec{ecNone, kRegNotDefined, varargopt};
      int regstart = *reg;
      int reginc = CompileExpr(c, *reg, e, &ec);
      *reg += reginc;
      for (size_t i = namesassigned; i < namesassigned + static_cast<size_t>(varargopt) + 1; i++) {
        (*acs)[i].needmove = true;
        // Table stores name their value register directly, so each table target is given its own
        // slot in the block of results.
        if ((*acs)[i].ec.ctype == ecTable) (*acs)[i].valuerk = regstart + static_cast<int>(i - namesassigned);
      }
      namesassigned = lennames;
      break;
    }
    if (ac.ec.ctype == ecTable) {
      if (e->kind == ExprKind::kLogicalOp) {
        int regstart = *reg;
        *reg += CompileExpr(c, *reg, e, &ac.ec);
        ac.valuerk = regstart;
      } else {
        CompileExprWithKMVPropagation(c, e, reg, &ac.valuerk);
      }
    } else {
      int inc = CompileExpr(c, *reg, e, &ac.ec);
      ac.needmove = inc != 0;
      *reg += inc;
    }
    namesassigned++;
  }
  // Taken before the surplus expressions, which use registers above the values to be stored.
  int rightreg = *reg - 1;
  for (size_t i = lennames; i < lenexprs; i++) {
    int varargopt = i == lenexprs - 1 ? -1 : 0;
    *reg += CompileExpr(c, *reg, s->rhs[i], EcNone(varargopt));
  }
  // Written at the very end because function bodies compiled above may contain assignments that
  // overwrite this member. CompileAssignStmt reads it straight after.
  value_reg_ = rightreg;
}

void Compiler::CompileAssignStmt(FuncContext* c, ast::AssignStmt* s) {
  int reg = c->RegTop();
  std::vector<AssignContext> acs;
  CompileAssignStmtLeft(c, s, &reg, &acs);
  CompileAssignStmtRight(c, s, &reg, &acs);
  int v = value_reg_;
  // Stores run from the last target to the first, with v following the value registers down. For
  // globals 'a, b = 1, 2' with values in registers 3 and 4, b is stored from 4 and then a from 3.
  for (int i = static_cast<int>(acs.size()) - 1; i >= 0; i--) {
    AssignContext& ac = acs[i];
    Expr* lhs = s->lhs[i];
    switch (ac.ec.ctype) {
      case ecLocal:
        if (ac.needmove) {
          c->code.AddABC(OP_MOVE, ac.ec.reg, v, 0, sline(lhs));
          v--;
        }
        break;
      case ecGlobal:
        c->code.AddABx(OP_SETGLOBAL, v, c->ConstString(static_cast<ast::IdentExpr*>(lhs)->value), sline(lhs));
        v--;
        break;
      case ecUpvalue:
        c->code.AddABC(OP_SETUPVAL, v, c->upvalues.RegisterUnique(static_cast<ast::IdentExpr*>(lhs)->value), 0,
                       sline(lhs));
        v--;
        break;
      case ecTable: {
        int op = ac.keyks ? OP_SETTABLEKS : OP_SETTABLE;
        c->code.AddABC(op, ac.ec.reg, ac.keyrk, ac.valuerk, sline(lhs));
        // Constants and values read straight from a local took no temporary register, so v must
        // not move for them.
        if (!IsK(ac.valuerk) && ac.valuerk >= c->RegTop()) v--;
        break;
      }
      default:
        break;
    }
  }
}

// Places values in nvars consecutive registers starting at reg, without storing them anywhere
// else; the caller ties the names to those registers. Missing values become nil: with reg 4, three
// names and one expression, registers 5 and 6 are cleared. Surplus expressions are evaluated above
// the block.
void Compiler::CompileRegAssignment(FuncContext* c, const std::vector<std::string>& names, ast::ExprList& exprs,
                                    int reg, int nvars, int line) {
  int lenexprs = static_cast<int>(exprs.size());
  int namesassigned = 0;
  while (namesassigned < nvars && namesassigned < lenexprs) {
    Expr* e = exprs[namesassigned];
    if (IsVarArgReturnExpr(e) && namesassigned == lenexprs - 1) {
      ExpContext ec{ecVararg, reg + namesassigned, nvars - namesassigned - 1};
      CompileExpr(c, reg + namesassigned, e, &ec);
      namesassigned = nvars;
      break;
    }
    ExpContext ec{ecLocal, reg + namesassigned, 0};
    CompileExpr(c, reg + namesassigned, e, &ec);
    namesassigned++;
  }
  if (namesassigned < nvars) c->code.AddLoadNil(reg + namesassigned, reg + nvars - 1, line);
  int r = reg + nvars;
  for (int i = nvars; i < lenexprs; i++) {
    int varargopt = i == lenexprs - 1 ? -1 : 0;
    r += CompileExpr(c, r, exprs[i], EcNone(varargopt));
  }
  (void)names;
}

void Compiler::CompileLocalAssignStmt(FuncContext* c, ast::LocalAssignStmt* s) {
  int reg = c->RegTop();
  if (s->names.size() == 1 && s->exprs.size() == 1 && s->exprs[0]->kind == ExprKind::kFunction) {
    // The name is registered before the function is compiled, so the body can call itself through
    // it.
    int r = c->RegisterLocalVar(s->names[0]);
    CompileRegAssignment(c, s->names, s->exprs, r, 1, sline(s));
    return;
  }
  CompileRegAssignment(c, s->names, s->exprs, reg, static_cast<int>(s->names.size()), sline(s));
  // Registered after the expressions, so in 'local x = x' the right side still refers to the outer
  // x.
  for (const auto& n : s->names) c->RegisterLocalVar(n);
}

void Compiler::CompileReturnStmt(FuncContext* c, ast::ReturnStmt* s) {
  int reg = c->RegTop();
  if (s->exprs.size() == 1) {
    Expr* e = s->exprs[0];
    if (e->kind == ExprKind::kIdent) {
      int idx = c->FindLocalVar(static_cast<ast::IdentExpr*>(e)->value);
      if (idx > -1) {
        // A local is returned from its own register without a copy. B = 2 means one value.
        c->code.AddABC(OP_RETURN, idx, 2, 0, sline(s));
        return;
      }
    }
    if (e->kind == ExprKind::kFuncCall) {
      // A call marked adjust_ret is cut to one result, so it has to stay an ordinary call.
      if (static_cast<ast::FuncCallExpr*>(e)->adjust_ret) {
        CompileExpr(c, reg, e, EcNone(0));
      } else {
        CompileExpr(c, reg, e, EcNone(-2));
        // Works because the call is the last instruction that CompileExpr emitted.
        c->code.SetOpCode(c->code.LastPC(), OP_TAILCALL);
      }
      c->code.AddABC(OP_RETURN, reg, 0, 0, sline(s));
      return;
    }
  }
  bool multi = false;
  int r = reg;
  for (size_t i = 0; i < s->exprs.size(); i++) {
    Expr* e = s->exprs[i];
    if (i == s->exprs.size() - 1 && IsVarArgReturnExpr(e)) {
      CompileExpr(c, r, e, EcNone(-2));
      multi = true;
    } else {
      r += CompileExpr(c, r, e, EcNone(0));
    }
  }
  // B is the value count plus one: a bare return gives 1, two values give 3, and an open-ended
  // last expression gives 0.
  int count = multi ? 0 : static_cast<int>(s->exprs.size()) + 1;
  c->code.AddABC(OP_RETURN, reg, count, 0, sline(s));
}

// Compiles a test for its jumps alone, without keeping the value. With hasnextcond false it jumps
// to elselabel when e is false and falls through when true; with hasnextcond true it jumps to
// thenlabel when e is true and falls through when false. Callers place the fall-through code
// directly after it.
void Compiler::CompileBranchCondition(FuncContext* c, int reg, Expr* e, int thenlabel, int elselabel,
                                      bool hasnextcond) {
  Depth d(this, c, sline(e));
  int flip = 0;
  int jumplabel = elselabel;
  if (hasnextcond) {
    flip = 1;
    jumplabel = thenlabel;
  }
  switch (e->kind) {
    case ExprKind::kFalse:
    case ExprKind::kNil:
      if (!hasnextcond) {
        c->code.AddASbx(OP_JMP, 0, elselabel, sline(e));
        return;
      }
      break;
    case ExprKind::kTrue:
    case ExprKind::kNumber:
    case ExprKind::kString:
      // A constant that counts as true falls through, so no code is needed.
      if (!hasnextcond) return;
      break;
    case ExprKind::kUnaryNot:
      // Negation costs no instruction: the labels trade places and the sense of the jump is
      // reversed. For 'if not a', a is tested with the else label as its true target.
      CompileBranchCondition(c, reg, static_cast<ast::UnaryOpExpr*>(e)->expr, elselabel, thenlabel, !hasnextcond);
      return;
    case ExprKind::kLogicalOp: {
      auto* lo = static_cast<ast::LogicalOpExpr*>(e);
      bool is_and = lo->op == "and";
      std::vector<Expr*> ops = ChainOperands(lo);
      for (size_t i = 0; i + 1 < ops.size(); i++) {
        int n = c->NewLabel();
        if (is_and) {
          CompileBranchCondition(c, reg, ops[i], n, elselabel, false);
        } else {
          CompileBranchCondition(c, reg, ops[i], thenlabel, n, true);
        }
        c->SetLabelPc(n, c->code.LastPC());
      }
      CompileBranchCondition(c, reg, ops.back(), thenlabel, elselabel, hasnextcond);
      return;
    }
    case ExprKind::kRelationalOp:
      CompileRelationalOpExprAux(c, reg, static_cast<ast::RelationalOpExpr*>(e), flip, jumplabel);
      return;
    default:
      break;
  }
  int a = reg;
  CompileExprWithMVPropagation(c, e, &reg, &a);
  c->code.AddABC(OP_TEST, a, 0, flip, sline(e));
  c->code.AddASbx(OP_JMP, 0, jumplabel, sline(e));
}

// An else part made of one if statement is handled by looping, so a long elseif chain does not
// nest, and all its branches share one endlabel.
void Compiler::CompileIfStmt(FuncContext* c, ast::IfStmt* s) {
  int endlabel = c->NewLabel();
  bool jumped = false;
  for (;;) {
    int thenlabel = c->NewLabel(), elselabel = c->NewLabel();
    CompileBranchCondition(c, c->RegTop(), s->condition, thenlabel, elselabel, false);
    c->SetLabelPc(thenlabel, c->code.LastPC());
    CompileBlock(c, s->then);
    if (!s->els.empty()) {
      // Emitted before elselabel is set, so a failed condition lands after this jump.
      c->code.AddASbx(OP_JMP, 0, endlabel, sline(s));
      jumped = true;
    }
    c->SetLabelPc(elselabel, c->code.LastPC());
    if (s->els.size() == 1 && s->els[0]->kind == StmtKind::kIf) {
      s = static_cast<ast::IfStmt*>(s->els[0]);
      continue;
    }
    if (!s->els.empty()) CompileBlock(c, s->els);
    break;
  }
  if (jumped) c->SetLabelPc(endlabel, c->code.LastPC());
}

void Compiler::CompileWhileStmt(FuncContext* c, ast::WhileStmt* s) {
  int thenlabel = c->NewLabel(), elselabel = c->NewLabel(), condlabel = c->NewLabel();
  // Set before the condition is emitted, so the jump at the end of the body tests it again.
  c->SetLabelPc(condlabel, c->code.LastPC());
  CompileBranchCondition(c, c->RegTop(), s->condition, thenlabel, elselabel, false);
  c->SetLabelPc(thenlabel, c->code.LastPC());
  c->EnterBlock(elselabel, s);
  CompileChunk(c, s->stmts, false);
  // Closing before the jump back gives each iteration its own copy of captured locals.
  c->CloseUpvalues();
  c->code.AddASbx(OP_JMP, 0, condlabel, eline(s));
  c->LeaveBlock();
  c->SetLabelPc(elselabel, c->code.LastPC());
}

// The condition is compiled inside the body's block, so it can read locals declared there. break
// uses thenlabel, the same exit as a true condition.
void Compiler::CompileRepeatStmt(FuncContext* c, ast::RepeatStmt* s) {
  int initlabel = c->NewLabel(), thenlabel = c->NewLabel(), elselabel = c->NewLabel();
  c->SetLabelPc(initlabel, c->code.LastPC());
  c->SetLabelPc(elselabel, c->code.LastPC());
  c->EnterBlock(thenlabel, s);
  CompileChunk(c, s->stmts, true);
  CompileBranchCondition(c, c->RegTop(), s->condition, thenlabel, elselabel, false);
  c->SetLabelPc(thenlabel, c->code.LastPC());
  int n = c->LeaveBlock();
  // A captured local has to be closed on the way back to the start as well. elselabel is moved to
  // a new OP_CLOSE and jump placed after the exit path; this works although the conditional jumps
  // are already emitted, because labels are resolved later in PatchCode. The extra label carries
  // the exit path around those two instructions.
  if (n > -1) {
    int label = c->NewLabel();
    c->code.AddASbx(OP_JMP, 0, label, eline(s));
    c->SetLabelPc(elselabel, c->code.LastPC());
    c->code.AddABC(OP_CLOSE, n, 0, 0, eline(s));
    c->code.AddASbx(OP_JMP, 0, initlabel, eline(s));
    c->SetLabelPc(label, c->code.LastPC());
  }
}

void Compiler::CompileBreakStmt(FuncContext* c, Stmt* s) {
  bool close = false;
  // Walks outwards to the nearest block with a break label. If a block on the way, the loop's own
  // included, has a captured local, one OP_CLOSE covers them all before the jump.
  for (CodeBlock* b = c->block; b != nullptr; b = b->parent) {
    if (b->ref_upvalue) close = true;
    if (b->break_label != 0) {
      if (close) c->code.AddABC(OP_CLOSE, b->parent->local_vars.LastIndex(), 0, 0, sline(s));
      c->code.AddASbx(OP_JMP, 0, b->break_label, sline(s));
      return;
    }
  }
  c->Fail(sline(s), "no loop to break");
}

void Compiler::CompileFuncDefStmt(FuncContext* c, ast::FuncDefStmt* s) {
  if (s->name.func != nullptr) {
    // A definition without a receiver is compiled as the assignment 'name = function'.
    ast::AssignStmt as;
    as.lhs = {s->name.func};
    as.rhs = {s->func};
    as.SetLine(sline(s->func));
    as.SetLastLine(eline(s->func));
    CompileAssignStmt(c, &as);
    return;
  }
  int reg = c->RegTop();
  int treg = 0;
  CompileExprWithKMVPropagation(c, s->name.receiver, &reg, &treg);
  int kreg = LoadRk(c, &reg, s->func, c->ConstString(s->name.method));
  // The method context makes the function take self as its first parameter.
  CompileExpr(c, reg, s->func, &kMethod);
  c->code.AddABC(OP_SETTABLE, treg, kreg, reg, sline(s->name.receiver));
}

// Index, limit and step take three consecutive hidden registers, and the visible variable gets the
// one after them. Their names contain parentheses and spaces, so no script identifier can clash
// with them.
void Compiler::CompileNumberForStmt(FuncContext* c, ast::NumberForStmt* s) {
  int endlabel = c->NewLabel();
  c->EnterBlock(endlabel, s);
  int reg = c->RegisterLocalVar("(for index)");
  ExpContext ec{ecLocal, reg, 0};
  CompileExpr(c, reg, s->init, &ec);
  reg = c->RegisterLocalVar("(for limit)");
  ec = {ecLocal, reg, 0};
  CompileExpr(c, reg, s->limit, &ec);
  reg = c->RegisterLocalVar("(for step)");
  if (s->step == nullptr) {
    auto* one = arena.New<ast::NumberExpr>("1");
    one->SetLine(sline(s->init));
    s->step = one;
  }
  ec = {ecLocal, reg, 0};
  CompileExpr(c, reg, s->step, &ec);
  int index = reg - 2;
  c->code.AddASbx(OP_FORPREP, index, 0, sline(s));
  c->RegisterLocalVar(s->name);
  int bodypc = c->code.LastPC() + 1;
  CompileChunk(c, s->stmts, false);
  // The block is left before OP_FORLOOP is placed, so any close it emits runs at the end of each
  // iteration.
  c->LeaveBlock();
  int flpc = c->code.LastPC() + 1;
  // These two instructions take real offsets, since PatchCode converts just OP_JMP. With bodypc 10
  // and flpc 15, OP_FORLOOP gets -6 and returns to 10, while OP_FORPREP at 9 gets 5 and lands on
  // 15.
  c->code.AddASbx(OP_FORLOOP, index, bodypc - flpc - 1, sline(s));
  c->SetLabelPc(endlabel, c->code.LastPC());
  c->code.SetSbx(bodypc - 1, flpc - bodypc);
}

void Compiler::CompileGenericForStmt(FuncContext* c, ast::GenericForStmt* s) {
  int endlabel = c->NewLabel(), bodylabel = c->NewLabel(), fllabel = c->NewLabel();
  c->EnterBlock(endlabel, s);
  int rgen = c->RegisterLocalVar("(for generator)");
  c->RegisterLocalVar("(for state)");
  c->RegisterLocalVar("(for control)");
  CompileRegAssignment(c, s->names, s->exprs, rgen, 3, sline(s));
  // Enters at the iterator call, so a loop with nothing to iterate does not run its body.
  c->code.AddASbx(OP_JMP, 0, fllabel, sline(s));
  // The loop variables must directly follow the three hidden registers, because OP_TFORLOOP writes
  // its results from rgen + 3.
  for (const auto& n : s->names) c->RegisterLocalVar(n);
  c->SetLabelPc(bodylabel, c->code.LastPC());
  CompileChunk(c, s->stmts, false);
  c->LeaveBlock();
  c->SetLabelPc(fllabel, c->code.LastPC());
  c->code.AddABC(OP_TFORLOOP, rgen, 0, static_cast<int>(s->names.size()), sline(s));
  // OP_TFORLOOP skips this jump when the first result is nil, which ends the loop.
  c->code.AddASbx(OP_JMP, 0, bodylabel, sline(s));
  c->SetLabelPc(endlabel, c->code.LastPC());
}

}  // namespace kivo::luavm::codegen
