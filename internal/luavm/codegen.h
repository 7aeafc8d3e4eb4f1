// Code generation: syntax trees to instructions.
//
// Compiler walks one function's tree and emits its code into the
// function's FuncContext (func_state.h). Statements and functions are in
// codegen_stmt.cc, expressions in codegen_expr.cc; the entry point is
// Compile (compiler.h).
//
// Recursion follows the tree's real nesting, and every level counts against
// kMaxSyntaxDepth. Flat chains (elseif, and/or runs, left-nested
// arithmetic, calls of calls) are compiled in loops and count as one level.
//
// Thread-safety: a Compiler is used by one compilation on one thread.
#pragma once

#include <string>
#include <vector>

#include "internal/luavm/func_state.h"
#include "internal/luavm/number.h"

namespace kivo::luavm::codegen {

class Compiler {
 public:
  ast::Arena arena;  // nodes the compiler makes (folded constants, default steps)
  int depth = 0;
  class Depth {
   public:
    Depth(Compiler* c, const FuncContext* ctx, int line) : c_(c) {
      if (++c_->depth > kMaxSyntaxDepth) ctx->Fail(line, "chunk has too many syntax levels");
    }
    ~Depth() { c_->depth--; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
   private:
    Compiler* c_;
  };
  static bool IsVarArgReturnExpr(const Expr* e) {
    if (e->kind == ExprKind::kFuncCall) return !static_cast<const ast::FuncCallExpr*>(e)->adjust_ret;
    if (e->kind == ExprKind::kComma3) return !static_cast<const ast::Comma3Expr*>(e)->adjust_ret;
    return false;
  }

  static ECType GetIdentRefType(const FuncContext* ctx, const std::string& name);

  // ------------------------------------------------------------ functions

  void CompileFunctionExpr(FuncContext* c, ast::FunctionExpr* f, const ExpContext* ec);
  void CompileClosure(FuncContext* c, int reg, ast::FunctionExpr* f, const ExpContext* ec);
  void PatchCode(FuncContext* c);

  // ------------------------------------------------------------ statements

  static bool OnlyLabelsAfter(const ast::StmtList& stmts, size_t i);
  void CompileChunk(FuncContext* c, ast::StmtList& stmts, bool until_follows);
  void CompileBlock(FuncContext* c, ast::StmtList& stmts);
  void CompileStmt(FuncContext* c, Stmt* s, bool is_last);
  void CompileLabelStmt(FuncContext* c, ast::LabelStmt* s, bool is_last);
  void CompileGotoStmt(FuncContext* c, ast::GotoStmt* s);
  void CompileAssignStmtLeft(FuncContext* c, ast::AssignStmt* s, int* reg, std::vector<AssignContext>* acs);
  void CompileAssignStmtRight(FuncContext* c, ast::AssignStmt* s, int* reg, std::vector<AssignContext>* acs);
  void CompileAssignStmt(FuncContext* c, ast::AssignStmt* s);
  void CompileRegAssignment(FuncContext* c, const std::vector<std::string>& names, ast::ExprList& exprs, int reg,
                            int nvars, int line);
  void CompileLocalAssignStmt(FuncContext* c, ast::LocalAssignStmt* s);
  void CompileReturnStmt(FuncContext* c, ast::ReturnStmt* s);
  void CompileBranchCondition(FuncContext* c, int reg, Expr* e, int thenlabel, int elselabel, bool hasnextcond);

  // An elseif is an if nested in the else part; the chain is walked in a
  // loop so that a long one is neither deep recursion nor counted as
  // nesting. The else block of one if holds nothing but the next if, so
  // leaving that block out changes no scope.
  void CompileIfStmt(FuncContext* c, ast::IfStmt* s);
  void CompileWhileStmt(FuncContext* c, ast::WhileStmt* s);
  void CompileRepeatStmt(FuncContext* c, ast::RepeatStmt* s);
  void CompileBreakStmt(FuncContext* c, Stmt* s);
  void CompileFuncDefStmt(FuncContext* c, ast::FuncDefStmt* s);
  void CompileNumberForStmt(FuncContext* c, ast::NumberForStmt* s);
  void CompileGenericForStmt(FuncContext* c, ast::GenericForStmt* s);

  // ------------------------------------------------------------ expressions

  void CompileExprWithPropagation(FuncContext* c, Expr* e, int* reg, int* save, bool kmv);
  void CompileExprWithKMVPropagation(FuncContext* c, Expr* e, int* reg, int* save) {
    CompileExprWithPropagation(c, e, reg, save, true);
  }
  void CompileExprWithMVPropagation(FuncContext* c, Expr* e, int* reg, int* save) {
    CompileExprWithPropagation(c, e, reg, save, false);
  }

  int LoadRk(FuncContext* c, int* reg, Expr* e, int cindex) {
    if (cindex <= 255) return cindex | kOpBitRK;
    c->code.AddABx(OP_LOADK, *reg, cindex, sline(e));
    return (*reg)++;
  }

  static double NumeralValue(const std::string& text) {
    return ParseNumber(text).value_or(std::nan(""));
  }

  static bool LNumberValue(Expr* e, double* out);

  // The arithmetic nodes down the left side of e ((a + b) - c has two), e
  // first. A long left-nested chain is one level of nesting: it is folded
  // and compiled in loops over this list, not by recursion.
  static std::vector<ast::ArithmeticOpExpr*> ArithSpine(Expr* e);
  static double FoldOp(const std::string& op, double l, double r);

  // Folds the spine from the bottom up; returns how many of its nodes,
  // counted from the bottom, fold to a constant, with the value of the
  // highest of them.
  size_t FoldSpine(FuncContext* c, const std::vector<ast::ArithmeticOpExpr*>& spine, double* value);
  Expr* ConstFold(FuncContext* c, Expr* e);
  int CompileExpr(FuncContext* c, int reg, Expr* e, const ExpContext* ec);
  static int FloatByte(int x);
  void CompileTableExpr(FuncContext* c, int reg, ast::TableExpr* t);
  static int ArithOpcode(const std::string& op);

  // Compiles a left-nested arithmetic chain bottom-up in a loop. The code is
  // what the recursion over the left operands gives: each step's left value
  // is the previous step's result in register reg, and a constant-folded
  // bottom part is loaded as one constant.
  void CompileArithmeticOpExpr(FuncContext* c, int reg, ast::ArithmeticOpExpr* e);
  void CompileStringConcatOpExpr(FuncContext* c, int reg, ast::StringConcatOpExpr* e);
  void CompileUnaryOpExpr(FuncContext* c, int reg, ast::UnaryOpExpr* e);
  void CompileRelationalOpExprAux(FuncContext* c, int reg, ast::RelationalOpExpr* e, int flip, int label);
  void CompileRelationalOpExpr(FuncContext* c, int reg, ast::RelationalOpExpr* e);
  struct Labels {
    int t, f, e;
    bool used;
  };

  // The operands of a left-nested run of one logical operator (a or b or
  // c parses as ((a or b) or c)), in evaluation order. Compiling them in a
  // loop keeps a long chain off the machine stack and out of the nesting
  // count; it emits the same code as the recursion over the left operands.
  static std::vector<Expr*> ChainOperands(ast::LogicalOpExpr* e);
  void CompileLogicalChain(FuncContext* c, int reg, ast::LogicalOpExpr* e, const ExpContext* ec, int thenlabel,
                           int elselabel, bool hasnextcond, Labels* lb);
  void CompileLogicalOpExpr(FuncContext* c, int reg, ast::LogicalOpExpr* e, const ExpContext* ec);
  void CompileLogicalOpExprAux(FuncContext* c, int reg, Expr* e, const ExpContext* ec, int thenlabel,
                               int elselabel, bool hasnextcond, Labels* lb);

  // Calls whose callee or receiver is itself a call (o:a():b(), f()()) form
  // a chain that is compiled innermost first in a loop: every call of the
  // chain uses the same base register, where the previous call left the
  // value the next one calls or indexes.
  int CompileFuncCallExpr(FuncContext* c, int reg, ast::FuncCallExpr* e, const ExpContext* ec);

  // One call of a chain; inner_inc >= 0 says the callee or receiver, a call,
  // is already compiled into reg with that many results.
  int CompileOneCall(FuncContext* c, int reg, ast::FuncCallExpr* e, const ExpContext* ec, int inner_inc);

 private:
  int value_reg_ = 0;
};

}  // namespace kivo::luavm::codegen
