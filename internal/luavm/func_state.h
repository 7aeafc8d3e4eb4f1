// The compiler's per-function state and its code store.
//
// FuncContext is the state of one function being compiled: its prototype,
// the code emitted so far (CodeStore, with symbolic jump labels resolved
// when the function is finished), the blocks with their local variables,
// the upvalues, and the labels and gotos not yet resolved. The compiler
// (codegen.h) keeps one per function on its way down the tree.
//
// Internal to the compiler: nothing outside compiler.cc and the codegen
// files includes this header.
//
// Thread-safety: one compilation runs on one thread and shares nothing.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "internal/luavm/ast/ast.h"
#include "internal/luavm/compiler.h"
#include "internal/luavm/proto.h"

namespace kivo::luavm::codegen {

using ast::Expr;
using ast::ExprKind;
using ast::Stmt;
using ast::StmtKind;

// Thrown by FuncContext::Fail to abandon the compilation; what() is a fixed text, so the source
// name, line and message have to be read from err.
class CompileFailure : public std::exception {
 public:
  explicit CompileFailure(CompileError e) : err(std::move(e)) {}
  const char* what() const noexcept override { return "compile error"; }
  CompileError err;
};

// A fault that parsed input never produces.
class InternalFault : public std::exception {
 public:
  explicit InternalFault(std::string t) : text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
  std::string text;
};

// The compiler's own expression kind: a folded numeric constant.
struct ConstLValueExpr : Expr {
  explicit ConstLValueExpr(double v) : Expr(ExprKind::kCompilerConstant), value(v) {}
  double value;
};

inline int sline(const ast::Node* n) { return n->Line(); }
// A LastLine of 0 counts as not set and falls back to the first line.
inline int eline(const ast::Node* n) { return n->LastLine() != 0 ? n->LastLine() : n->Line(); }

enum ECType { ecGlobal = 0, ecUpvalue = 1, ecLocal = 2, ecTable = 3, ecVararg = 4, ecMethod = 5, ecNone = 6 };
constexpr int kRegNotDefined = 256;

struct ExpContext {
  ECType ctype;
  int reg;
  int varargopt;
};
inline const ExpContext kNone0{ecNone, kRegNotDefined, 0};
inline const ExpContext kNoneM1{ecNone, kRegNotDefined, -1};
inline const ExpContext kNoneM2{ecNone, kRegNotDefined, -2};
inline const ExpContext kMethod{ecMethod, kRegNotDefined, 0};
// Any n other than 0 and -1 yields kNoneM2. The pointers refer to shared constants, so the caller
// owns nothing.
inline const ExpContext* EcNone(int n) { return n == 0 ? &kNone0 : n == -1 ? &kNoneM1 : &kNoneM2; }

struct AssignContext {
  ExpContext ec;
  int keyrk = 0;
  int valuerk = 0;
  bool keyks = false;
  bool needmove = false;
};

// ---------------------------------------------------------------- stores

class CodeStore {
 public:
  CodeStore() {
    codes_.reserve(1024);
    lines_.reserve(1024);
  }
  // Writes at pc_, which after a Pop lies below the vector's size: with 5 words stored and one
  // popped, the next Add overwrites slot 4 instead of appending.
  void Add(uint32_t w, int line) {
    if (static_cast<size_t>(pc_) < codes_.size()) {
      codes_[pc_] = w;
      lines_[pc_] = line;
    } else {
      codes_.push_back(w);
      lines_.push_back(line);
    }
    pc_++;
  }
  void AddABC(int op, int a, int b, int c, int line) { Add(CreateABC(op, a, b, c), line); }
  void AddABx(int op, int a, int bx, int line) { Add(CreateABx(op, a, bx), line); }
  void AddASbx(int op, int a, int sbx, int line) { Add(CreateAsBx(op, a, sbx), line); }
  void AddLoadNil(int a, int b, int line) { AddABC(OP_LOADNIL, a, b, 0, line); }
  // The setters patch an instruction already emitted, in place; i is not checked and must be below
  // pc().
  void SetOpCode(int i, int v) { SetOpcode(&codes_[i], v); }
  void SetA(int i, int v) { SetArgA(&codes_[i], v); }
  void SetB(int i, int v) { SetArgB(&codes_[i], v); }
  void SetC(int i, int v) { SetArgC(&codes_[i], v); }
  void SetBx(int i, int v) { SetArgBx(&codes_[i], v); }
  void SetSbx(int i, int v) { SetArgSbx(&codes_[i], v); }
  uint32_t At(int i) const { return codes_[i]; }
  // Cut at pc_, because popped words stay in the vector behind it.
  std::vector<uint32_t> List() const { return {codes_.begin(), codes_.begin() + pc_}; }
  std::vector<int> PosList() const { return {lines_.begin(), lines_.begin() + pc_}; }
  int LastPC() const { return pc_ - 1; }
  // An empty store gives all ones. The Propagate methods decode that like any other word, so it
  // must not read as OP_LOADK or OP_MOVE, or they would pop below zero.
  uint32_t Last() const { return pc_ == 0 ? 0xffffffffu : codes_[pc_ - 1]; }
  void Pop() { pc_--; }
  int pc() const { return pc_; }

  // Saves a temporary register for an operand just compiled. If the last instruction only loaded a
  // constant or copied a register into a temporary, it is dropped and *save names the source
  // directly; otherwise *save takes *reg, and *reg advances by inc. With top 3, a last LOADK of
  // constant 7 into register 3 is popped, *save becomes 7 with the RK flag, and *reg stays.
  void PropagateKMV(int top, int* save, int* reg, int inc) {
    uint32_t w = Last();
    // Writes to registers below top are never dropped, since those registers hold values that are
    // still needed.
    if (GetArgA(w) >= top) {
      // A larger constant index has no room beside the RK flag, so its OP_LOADK stays and the
      // operand uses the register.
      if (GetOpcode(w) == OP_LOADK && GetArgBx(w) <= 255) {
        Pop();
        *save = GetArgBx(w) | kOpBitRK;
        return;
      }
      if (GetOpcode(w) == OP_MOVE) {
        Pop();
        *save = GetArgB(w);
        return;
      }
    }
    *save = *reg;
    *reg += inc;
  }
  // Like PropagateKMV, but for operands that must be a register: a constant load is kept.
  void PropagateMV(int top, int* save, int* reg, int inc) {
    uint32_t w = Last();
    if (GetArgA(w) >= top && GetOpcode(w) == OP_MOVE) {
      Pop();
      *save = GetArgB(w);
      return;
    }
    *save = *reg;
    *reg += inc;
  }

 private:
  std::vector<uint32_t> codes_;
  std::vector<int> lines_;
  // Number of live instructions and the index of the next one; codes_ and lines_ run in parallel
  // and may be longer.
  int pc_ = 0;
};

// Maps names to consecutive indexes, where names[i] has index offset + i. It serves both a block's
// locals, with offset as their first register, and a function's upvalues.
struct VarNamePool {
  std::vector<std::string> names;
  int offset = 0;
  // One past the last index in use: offset 3 with two names gives 5, the first free register.
  int LastIndex() const { return offset + static_cast<int>(names.size()); }
  int Find(const std::string& name) const {
    // Searched from the back so that a redeclared name finds its newest declaration.
    for (int i = static_cast<int>(names.size()) - 1; i >= 0; i--) {
      if (names[i] == name) return offset + i;
    }
    return -1;
  }
  int Register(const std::string& name) {
    names.push_back(name);
    return offset + static_cast<int>(names.size()) - 1;
  }
  // Repeated names share one index here, while Register gives each its own, as shadowing locals
  // need.
  int RegisterUnique(const std::string& name) {
    int i = Find(name);
    return i >= 0 ? i : Register(name);
  }
};

// Describes a goto or a label alike. For a goto, pc is the index of its jump instruction; for a
// label, id is what that jump's operand receives.
struct GotoLabelDesc {
  int id = -1;
  std::string name;
  int pc = 0;
  int line = 0;
  // Compared between goto and label to reject jumps into a local's scope; for a pending goto it
  // drops as its enclosing blocks close.
  int num_active_local_vars = 0;
};

struct CodeBlock {
  VarNamePool local_vars;
  std::vector<int> dbg_local_index;  // DbgLocals record of each local
  int break_label = 0;
  // Not owned; FuncContext::blocks keeps every block alive until the function's state goes.
  CodeBlock* parent = nullptr;
  // When set, leaving the block emits OP_CLOSE, and gotos leaving it get their close operand
  // patched.
  bool ref_upvalue = false;
  int line_start = 0;
  int last_line = 0;
  std::map<std::string, GotoLabelDesc> labels;
  // Gotos numbered from here up to gotos_count were issued in this block or in blocks nested in
  // it.
  int first_goto_index = 0;
  // Counts this block and all enclosing ones in the function: 2 outer locals and 1 inner give 3.
  int LocalVarsCount() const {
    int n = 0;
    for (const CodeBlock* b = this; b != nullptr; b = b->parent) n += static_cast<int>(b->local_vars.names.size());
    return n;
  }
};

struct FuncContext {
  std::shared_ptr<FunctionProto> proto;
  CodeStore code;
  FuncContext* parent = nullptr;
  VarNamePool upvalues;
  CodeBlock* block = nullptr;
  std::vector<std::unique_ptr<CodeBlock>> blocks;
  int reg_top = 0;
  int label_id = 1;
  std::unordered_map<int, int> label_pc;
  // Only grows, even when gotos are resolved, so the ranges that blocks remember through
  // first_goto_index stay valid.
  int gotos_count = 0;
  std::map<int, GotoLabelDesc> unresolved_gotos;
  FuncContext(const std::string& source, FuncContext* p) : parent(p) {
    proto = std::make_shared<FunctionProto>();
    proto->source_name = source;
    proto->num_used_registers = 2;
    blocks.push_back(std::make_unique<CodeBlock>());
    block = blocks.back().get();
  }

  [[noreturn]] void Fail(int line, std::string msg) const {
    throw CompileFailure(CompileError{proto->source_name, line, std::move(msg)});
  }

  int NewLabel() { return label_id++; }
  void SetLabelPc(int label, int pc) { label_pc[label] = pc; }
  // A label never set reads as 0, the same as one set to pc 0.
  int GetLabelPc(int label) const {
    auto it = label_pc.find(label);
    return it == label_pc.end() ? 0 : it->second;
  }

  int ConstIndex(const LValue& v);
  int ConstNumber(double n) { return ConstIndex(LValue::Number(n)); }
  int ConstString(const std::string& s);
  void SetRegTop(int n) {
    // Exactly kMaxRegisters is still accepted.
    if (n > kMaxRegisters) Fail(proto->line_defined, "too many local variables");
    reg_top = n;
  }
  int RegTop() const { return reg_top; }

  int RegisterLocalVar(const std::string& name);
  int FindLocalVar(const std::string& name, CodeBlock** where = nullptr) const;
  int BlockLocalVarsCount() const { return block->LocalVarsCount(); }

  void EnterBlock(int break_label, const ast::Node* pos);
  void EnterBlockLines(int break_label, int line, int last) {
    // Passing no node leaves the lines at 0, to be filled in here for blocks without a syntax node
    // of their own.
    EnterBlock(break_label, nullptr);
    block->line_start = line;
    block->last_line = last;
  }
  int CloseUpvalues();
  void EndScope() {
    for (int idx : block->dbg_local_index) proto->dbg_locals[idx].end_pc = code.LastPC();
  }
  int LeaveBlock();

  // ---- named labels and gotos
  void AddUnresolvedGoto(const GotoLabelDesc& g) { unresolved_gotos[gotos_count++] = g; }
  void ResolveGoto(const GotoLabelDesc& g, const GotoLabelDesc& label, int number);
  bool FindLabel(CodeBlock* b, GotoLabelDesc& g, int number);
  void ResolveForwardGoto(const GotoLabelDesc& label);
  void ResolveCurrentBlockGotosWithParentBlock();
  void CheckUnresolvedGoto() {
    if (unresolved_gotos.empty()) return;
    // The map is ordered by number, so the earliest pending goto is the one reported.
    const GotoLabelDesc& g = unresolved_gotos.begin()->second;
    Fail(proto->last_line_defined, fmt::format("no visible label '{}' for <goto> at line {}", g.name, g.line));
  }
};

}  // namespace kivo::luavm::codegen
