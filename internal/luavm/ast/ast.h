// The syntax tree of a Lua chunk.
//
// Plain data: nodes carry their children and the source lines they came
// from. Every node is made through a chunk's Arena, which owns it; a node is
// referred to by exactly one parent (a list, a statement or an expression),
// so the tree shape is a true tree even though the storage is shared.
//
// Thread-safety: a tree belongs to the one parse or compile using it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kivo::luavm::ast {

class Node {
 public:
  virtual ~Node() = default;
  int Line() const { return line_; }
  void SetLine(int l) { line_ = l; }
  int LastLine() const { return lastline_; }
  void SetLastLine(int l) { lastline_ = l; }

 private:
  int line_ = 0;
  int lastline_ = 0;
};

enum class ExprKind {
  kTrue, kFalse, kNil, kNumber, kString, kComma3, kIdent, kAttrGet, kTable, kFuncCall,
  kLogicalOp, kRelationalOp, kStringConcatOp, kArithmeticOp, kUnaryMinus, kUnaryNot,
  kUnaryLen, kFunction,
  kCompilerConstant,  // a folded constant, made only by the compiler
};

enum class StmtKind {
  kAssign, kLocalAssign, kFuncCall, kDoBlock, kWhile, kRepeat, kIf, kNumberFor,
  kGenericFor, kFuncDef, kReturn, kBreak, kLabel, kGoto,
};

class Expr : public Node {
 public:
  explicit Expr(ExprKind k) : kind(k) {}
  const ExprKind kind;
};

class Stmt : public Node {
 public:
  explicit Stmt(StmtKind k) : kind(k) {}
  const StmtKind kind;
};

using ExprList = std::vector<Expr*>;
using StmtList = std::vector<Stmt*>;

// ---- expressions

struct TrueExpr : Expr { TrueExpr() : Expr(ExprKind::kTrue) {} };
struct FalseExpr : Expr { FalseExpr() : Expr(ExprKind::kFalse) {} };
struct NilExpr : Expr { NilExpr() : Expr(ExprKind::kNil) {} };
struct NumberExpr : Expr {
  explicit NumberExpr(std::string v) : Expr(ExprKind::kNumber), value(std::move(v)) {}
  std::string value;  // the numeral as scanned
};
struct StringExpr : Expr {
  explicit StringExpr(std::string v) : Expr(ExprKind::kString), value(std::move(v)) {}
  std::string value;  // the decoded bytes
};
struct Comma3Expr : Expr {
  Comma3Expr() : Expr(ExprKind::kComma3) {}
  bool adjust_ret = false;
};
struct IdentExpr : Expr {
  explicit IdentExpr(std::string v) : Expr(ExprKind::kIdent), value(std::move(v)) {}
  std::string value;
};
struct AttrGetExpr : Expr {
  AttrGetExpr(Expr* o, Expr* k) : Expr(ExprKind::kAttrGet), object(o), key(k) {}
  Expr* object;
  Expr* key;
};
struct Field {
  Expr* key = nullptr;  // absent for a positional entry
  Expr* value = nullptr;
};
struct TableExpr : Expr {
  TableExpr() : Expr(ExprKind::kTable) {}
  std::vector<Field> fields;
};
struct FuncCallExpr : Expr {
  FuncCallExpr() : Expr(ExprKind::kFuncCall) {}
  Expr* func = nullptr;
  Expr* receiver = nullptr;
  std::string method;
  ExprList args;
  bool adjust_ret = false;
};
struct LogicalOpExpr : Expr {
  LogicalOpExpr(std::string op, Expr* l, Expr* r)
      : Expr(ExprKind::kLogicalOp), op(std::move(op)), lhs(l), rhs(r) {}
  std::string op;
  Expr* lhs;
  Expr* rhs;
};
struct RelationalOpExpr : Expr {
  RelationalOpExpr(std::string op, Expr* l, Expr* r)
      : Expr(ExprKind::kRelationalOp), op(std::move(op)), lhs(l), rhs(r) {}
  std::string op;
  Expr* lhs;
  Expr* rhs;
};
struct StringConcatOpExpr : Expr {
  StringConcatOpExpr(Expr* l, Expr* r) : Expr(ExprKind::kStringConcatOp), lhs(l), rhs(r) {}
  Expr* lhs;
  Expr* rhs;
};
struct ArithmeticOpExpr : Expr {
  ArithmeticOpExpr(std::string op, Expr* l, Expr* r)
      : Expr(ExprKind::kArithmeticOp), op(std::move(op)), lhs(l), rhs(r) {}
  std::string op;
  Expr* lhs;
  Expr* rhs;
};
struct UnaryOpExpr : Expr {
  UnaryOpExpr(ExprKind k, Expr* e) : Expr(k), expr(e) {}
  Expr* expr;
};
struct ParList {
  bool has_vargs = false;
  std::vector<std::string> names;
};
struct FunctionExpr : Expr {
  FunctionExpr() : Expr(ExprKind::kFunction) {}
  ParList parlist;
  StmtList stmts;
};

// ---- statements

struct AssignStmt : Stmt {
  AssignStmt() : Stmt(StmtKind::kAssign) {}
  ExprList lhs;
  ExprList rhs;
};
struct LocalAssignStmt : Stmt {
  LocalAssignStmt() : Stmt(StmtKind::kLocalAssign) {}
  std::vector<std::string> names;
  ExprList exprs;
};
struct FuncCallStmt : Stmt {
  explicit FuncCallStmt(Expr* e) : Stmt(StmtKind::kFuncCall), expr(e) {}
  Expr* expr;
};
struct DoBlockStmt : Stmt {
  DoBlockStmt() : Stmt(StmtKind::kDoBlock) {}
  StmtList stmts;
};
struct WhileStmt : Stmt {
  WhileStmt() : Stmt(StmtKind::kWhile) {}
  Expr* condition = nullptr;
  StmtList stmts;
};
struct RepeatStmt : Stmt {
  RepeatStmt() : Stmt(StmtKind::kRepeat) {}
  Expr* condition = nullptr;
  StmtList stmts;
};
struct IfStmt : Stmt {
  IfStmt() : Stmt(StmtKind::kIf) {}
  Expr* condition = nullptr;
  StmtList then;
  StmtList els;
};
struct NumberForStmt : Stmt {
  NumberForStmt() : Stmt(StmtKind::kNumberFor) {}
  std::string name;
  Expr* init = nullptr;
  Expr* limit = nullptr;
  Expr* step = nullptr;  // absent when the loop gives none
  StmtList stmts;
};
struct GenericForStmt : Stmt {
  GenericForStmt() : Stmt(StmtKind::kGenericFor) {}
  std::vector<std::string> names;
  ExprList exprs;
  StmtList stmts;
};
struct FuncName {
  Expr* func = nullptr;
  Expr* receiver = nullptr;
  std::string method;
};
struct FuncDefStmt : Stmt {
  FuncDefStmt() : Stmt(StmtKind::kFuncDef) {}
  FuncName name;
  FunctionExpr* func = nullptr;
};
struct ReturnStmt : Stmt {
  ReturnStmt() : Stmt(StmtKind::kReturn) {}
  ExprList exprs;
};
struct BreakStmt : Stmt {
  BreakStmt() : Stmt(StmtKind::kBreak) {}
};
struct LabelStmt : Stmt {
  explicit LabelStmt(std::string n) : Stmt(StmtKind::kLabel), name(std::move(n)) {}
  std::string name;
};
struct GotoStmt : Stmt {
  explicit GotoStmt(std::string l) : Stmt(StmtKind::kGoto), label(std::move(l)) {}
  std::string label;
};

// Owns every node (and every helper object) of one chunk.
class Arena {
 public:
  template <class T, class... Args>
  T* New(Args&&... args) {
    auto p = std::make_shared<T>(std::forward<Args>(args)...);
    T* raw = p.get();
    objects_.push_back(std::move(p));
    return raw;
  }
  size_t size() const { return objects_.size(); }

 private:
  std::vector<std::shared_ptr<void>> objects_;
};

// A parsed chunk: its top-level statements and the arena behind them.
struct Chunk {
  std::unique_ptr<Arena> arena = std::make_unique<Arena>();
  StmtList stmts;
};

}  // namespace kivo::luavm::ast
