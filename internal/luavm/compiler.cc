#include "internal/luavm/compiler.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/luavm/number.h"
#include "internal/luavm/state.h"

namespace kivo::luavm {

std::string CompileError::Text() const {
  return fmt::format("compile error near line({}) {}: {}", line, source, message);
}

namespace {

using ast::Expr;
using ast::ExprKind;
using ast::Stmt;
using ast::StmtKind;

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

int sline(const ast::Node* n) { return n->Line(); }
int eline(const ast::Node* n) { return n->LastLine() != 0 ? n->LastLine() : n->Line(); }

enum ECType { ecGlobal = 0, ecUpvalue = 1, ecLocal = 2, ecTable = 3, ecVararg = 4, ecMethod = 5, ecNone = 6 };
constexpr int kRegNotDefined = 256;

struct ExpContext {
  ECType ctype;
  int reg;
  int varargopt;
};
const ExpContext kNone0{ecNone, kRegNotDefined, 0};
const ExpContext kNoneM1{ecNone, kRegNotDefined, -1};
const ExpContext kNoneM2{ecNone, kRegNotDefined, -2};
const ExpContext kMethod{ecMethod, kRegNotDefined, 0};
const ExpContext* EcNone(int n) { return n == 0 ? &kNone0 : n == -1 ? &kNoneM1 : &kNoneM2; }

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
  void SetOpCode(int i, int v) { SetOpcode(&codes_[i], v); }
  void SetA(int i, int v) { SetArgA(&codes_[i], v); }
  void SetB(int i, int v) { SetArgB(&codes_[i], v); }
  void SetC(int i, int v) { SetArgC(&codes_[i], v); }
  void SetBx(int i, int v) { SetArgBx(&codes_[i], v); }
  void SetSbx(int i, int v) { SetArgSbx(&codes_[i], v); }
  uint32_t At(int i) const { return codes_[i]; }
  std::vector<uint32_t> List() const { return {codes_.begin(), codes_.begin() + pc_}; }
  std::vector<int> PosList() const { return {lines_.begin(), lines_.begin() + pc_}; }
  int LastPC() const { return pc_ - 1; }
  uint32_t Last() const { return pc_ == 0 ? 0xffffffffu : codes_[pc_ - 1]; }
  void Pop() { pc_--; }
  int pc() const { return pc_; }

  void PropagateKMV(int top, int* save, int* reg, int inc) {
    uint32_t w = Last();
    if (GetArgA(w) >= top) {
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
  int pc_ = 0;
};

struct VarNamePool {
  std::vector<std::string> names;
  int offset = 0;
  int LastIndex() const { return offset + static_cast<int>(names.size()); }
  int Find(const std::string& name) const {
    for (int i = static_cast<int>(names.size()) - 1; i >= 0; i--) {
      if (names[i] == name) return offset + i;
    }
    return -1;
  }
  int Register(const std::string& name) {
    names.push_back(name);
    return offset + static_cast<int>(names.size()) - 1;
  }
  int RegisterUnique(const std::string& name) {
    int i = Find(name);
    return i >= 0 ? i : Register(name);
  }
};

struct GotoLabelDesc {
  int id = -1;
  std::string name;
  int pc = 0;
  int line = 0;
  int num_active_local_vars = 0;
};

struct CodeBlock {
  VarNamePool local_vars;
  std::vector<int> dbg_local_index;  // DbgLocals record of each local
  int break_label = 0;
  CodeBlock* parent = nullptr;
  bool ref_upvalue = false;
  int line_start = 0;
  int last_line = 0;
  std::map<std::string, GotoLabelDesc> labels;
  int first_goto_index = 0;

  int LocalVarsCount() const {
    int n = 0;
    for (const CodeBlock* b = this; b != nullptr; b = b->parent) n += static_cast<int>(b->local_vars.names.size());
    return n;
  }
};

class Compiler;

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
  int GetLabelPc(int label) const {
    auto it = label_pc.find(label);
    return it == label_pc.end() ? 0 : it->second;
  }

  int ConstIndex(const LValue& v) {
    for (size_t i = 0; i < proto->constants.size(); i++) {
      const LValue& c = proto->constants[i];
      if (c.type() != v.type()) continue;
      if (v.IsNumber() ? c.num() == v.num() : c.str()->view() == v.str()->view()) return static_cast<int>(i);
    }
    int idx = static_cast<int>(proto->constants.size());
    if (idx > kOpArgMaxBx) Fail(proto->line_defined, "too many constants");
    if (v.IsString()) {
      proto->owned_strings.push_back(std::make_unique<LString>(v.str()->s()));
      proto->constants.push_back(LValue::Object(proto->owned_strings.back().get()));
    } else {
      proto->constants.push_back(v);
    }
    return idx;
  }
  int ConstNumber(double n) { return ConstIndex(LValue::Number(n)); }
  int ConstString(const std::string& s) {
    for (size_t i = 0; i < proto->constants.size(); i++) {
      const LValue& c = proto->constants[i];
      if (c.IsString() && c.str()->view() == s) return static_cast<int>(i);
    }
    LString tmp(s);
    return ConstIndex(LValue::Object(&tmp));
  }

  void SetRegTop(int n) {
    if (n > kMaxRegisters) Fail(proto->line_defined, "too many local variables");
    reg_top = n;
  }
  int RegTop() const { return reg_top; }

  int RegisterLocalVar(const std::string& name) {
    int r = block->local_vars.Register(name);
    proto->dbg_locals.push_back({name, code.pc(), 0});
    block->dbg_local_index.push_back(static_cast<int>(proto->dbg_locals.size()) - 1);
    SetRegTop(reg_top + 1);
    return r;
  }
  int FindLocalVar(const std::string& name, CodeBlock** where = nullptr) const {
    for (CodeBlock* b = block; b != nullptr; b = b->parent) {
      int i = b->local_vars.Find(name);
      if (i >= 0) {
        if (where) *where = b;
        return i;
      }
    }
    if (where) *where = nullptr;
    return -1;
  }
  int BlockLocalVarsCount() const { return block->LocalVarsCount(); }

  void EnterBlock(int break_label, const ast::Node* pos) {
    auto b = std::make_unique<CodeBlock>();
    b->local_vars.offset = reg_top;
    b->break_label = break_label;
    b->parent = block;
    if (pos != nullptr) {
      b->line_start = pos->Line();
      b->last_line = pos->LastLine();
    }
    b->first_goto_index = gotos_count;
    block = b.get();
    blocks.push_back(std::move(b));
  }
  void EnterBlockLines(int break_label, int line, int last) {
    EnterBlock(break_label, nullptr);
    block->line_start = line;
    block->last_line = last;
  }
  int CloseUpvalues() {
    if (block->ref_upvalue) {
      int a = block->parent->local_vars.LastIndex();
      code.AddABC(OP_CLOSE, a, 0, 0, block->last_line);
      return a;
    }
    return -1;
  }
  void EndScope() {
    for (int idx : block->dbg_local_index) proto->dbg_locals[idx].end_pc = code.LastPC();
  }
  int LeaveBlock() {
    int closed = CloseUpvalues();
    EndScope();
    if (block->parent != nullptr) ResolveCurrentBlockGotosWithParentBlock();
    block = block->parent;
    SetRegTop(block->local_vars.LastIndex());
    return closed;
  }

  // ---- named labels and gotos
  void AddUnresolvedGoto(const GotoLabelDesc& g) { unresolved_gotos[gotos_count++] = g; }
  void ResolveGoto(const GotoLabelDesc& g, const GotoLabelDesc& label, int number) {
    if (g.num_active_local_vars < label.num_active_local_vars) {
      std::string local = block->local_vars.names.empty() ? "" : block->local_vars.names.back();
      Fail(label.line + 1,
           fmt::format("<goto {}> at line {} jumps into the scope of local '{}'", label.name, g.line, local));
    }
    code.SetSbx(g.pc, label.id);
    unresolved_gotos.erase(number);
  }
  bool FindLabel(CodeBlock* b, GotoLabelDesc& g, int number) {
    auto it = b->labels.find(g.name);
    if (it == b->labels.end()) return false;
    const GotoLabelDesc& label = it->second;
    if (label.num_active_local_vars < g.num_active_local_vars && b->ref_upvalue) {
      code.SetA(g.pc - 1, label.num_active_local_vars);
    }
    ResolveGoto(g, label, number);
    return true;
  }
  void ResolveForwardGoto(const GotoLabelDesc& label) {
    for (int i = block->first_goto_index; i < gotos_count; i++) {
      auto it = unresolved_gotos.find(i);
      if (it != unresolved_gotos.end() && it->second.name == label.name) {
        GotoLabelDesc g = it->second;
        ResolveGoto(g, label, i);
      }
    }
  }
  void ResolveCurrentBlockGotosWithParentBlock() {
    int a = block->parent->LocalVarsCount();
    for (int i = block->first_goto_index; i < gotos_count; i++) {
      auto it = unresolved_gotos.find(i);
      if (it == unresolved_gotos.end()) continue;
      GotoLabelDesc& g = it->second;
      if (a < g.num_active_local_vars) {
        if (block->ref_upvalue) code.SetA(g.pc - 1, a);
        g.num_active_local_vars = a;
      }
      GotoLabelDesc copy = g;
      FindLabel(block->parent, copy, i);
    }
  }
  void CheckUnresolvedGoto() {
    if (unresolved_gotos.empty()) return;
    const GotoLabelDesc& g = unresolved_gotos.begin()->second;
    Fail(proto->last_line_defined, fmt::format("no visible label '{}' for <goto> at line {}", g.name, g.line));
  }
};

// ---------------------------------------------------------------- compiler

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

  static ECType GetIdentRefType(const FuncContext* ctx, const std::string& name) {
    for (const FuncContext* cur = ctx; cur != nullptr; cur = cur->parent) {
      if (cur->FindLocalVar(name) > -1) return cur == ctx ? ecLocal : ecUpvalue;
    }
    return ecGlobal;
  }

  // ------------------------------------------------------------ functions

  void CompileFunctionExpr(FuncContext* c, ast::FunctionExpr* f, const ExpContext* ec) {
    FunctionProto& p = *c->proto;
    p.line_defined = sline(f);
    p.last_line_defined = eline(f);
    if (f->parlist.names.size() > static_cast<size_t>(kMaxRegisters)) c->Fail(p.line_defined, "register overflow");
    p.num_parameters = static_cast<uint8_t>(f->parlist.names.size());
    if (ec->ctype == ecMethod) {
      p.num_parameters++;
      c->RegisterLocalVar("self");
    }
    for (const auto& n : f->parlist.names) c->RegisterLocalVar(n);
    if (f->parlist.has_vargs) {
      p.is_var_arg = kVarArgHasArg | kVarArgNeedsArg;
      if (c->parent != nullptr) c->RegisterLocalVar("arg");
      p.is_var_arg |= kVarArgIsVarArg;
    }
    CompileChunk(c, f->stmts, false);
    c->code.AddABC(OP_RETURN, 0, 1, 0, eline(f));
    c->EndScope();
    c->CheckUnresolvedGoto();
    p.code = c->code.List();
    p.dbg_source_positions = c->code.PosList();
    p.dbg_upvalues = c->upvalues.names;
    if (p.dbg_upvalues.size() > 255) c->Fail(p.line_defined, "register overflow");
    p.num_upvalues = static_cast<uint8_t>(p.dbg_upvalues.size());
    p.string_constants.clear();
    for (const LValue& k : p.constants) p.string_constants.push_back(k.IsString() ? k.str() : nullptr);
    PatchCode(c);
  }

  void CompileClosure(FuncContext* c, int reg, ast::FunctionExpr* f, const ExpContext* ec) {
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
        b->ref_upvalue = true;
      } else {
        int k = c->upvalues.RegisterUnique(name);
        c->code.AddABC(OP_GETUPVAL, 0, k, 0, sline(f));
      }
    }
  }

  void PatchCode(FuncContext* c) {
    FunctionProto& p = *c->proto;
    int maxreg = std::max(1, static_cast<int>(p.num_parameters));
    int moven = 0;
    auto& code = p.code;
    int n = static_cast<int>(code.size());
    for (int pc = 0; pc < n; pc++) {
      uint32_t inst = code[pc];
      int op = GetOpcode(inst);
      if (op == OP_CLOSURE) {
        pc += p.prototypes[GetArgBx(inst)]->num_upvalues;
        moven = 0;
        continue;
      }
      int curop = op;
      switch (op) {
        case OP_LOADNIL: maxreg = std::max(maxreg, GetArgB(inst)); break;
        case OP_SELF: maxreg = std::max(maxreg, GetArgA(inst) + 1); break;
        case OP_CALL: maxreg = std::max(maxreg, GetArgA(inst) + GetArgC(inst) - 2); break;
        case OP_VARARG: maxreg = std::max(maxreg, GetArgA(inst) + GetArgB(inst) - 1); break;
        case OP_SETGLOBAL: case OP_SETUPVAL: case OP_EQ: case OP_LT: case OP_LE: case OP_TEST:
        case OP_TAILCALL: case OP_RETURN: case OP_FORLOOP: case OP_FORPREP: case OP_TFORLOOP:
        case OP_SETLIST: case OP_CLOSE: case OP_JMP:
          break;
        default: maxreg = std::max(maxreg, GetArgA(inst)); break;
      }
      if (op == OP_JMP) {
        int distance = 0;
        int count = 0;
        for (uint32_t jmp = inst; GetOpcode(jmp) == OP_JMP && count < 5; count++) {
          int label = GetArgSbx(jmp);
          // A word before this one already holds an offset, not a label.
          int target = c->GetLabelPc(label);
          if (target - pc > kOpMaxArgSbx) {
            if (distance == 0) c->Fail(p.line_defined, "too long to jump.");
            break;
          }
          distance = target - pc;
          if (target + 1 >= n || target + 1 <= pc) break;
          jmp = code[target + 1];
          if (GetOpcode(jmp) == OP_JMP && target + 1 < pc) break;
        }
        if (distance == 0) {
          SetOpcode(&code[pc], OP_NOP);
        } else {
          SetArgSbx(&code[pc], distance);
        }
      }
      if (curop == OP_MOVE) {
        moven++;
      } else {
        if (moven > 1) {
          SetOpcode(&code[pc - moven], OP_MOVEN);
          SetArgC(&code[pc - moven], std::min(moven - 1, 511));
        }
        moven = 0;
      }
      if (op == OP_SETLIST && GetArgC(inst) == 0) pc++;
    }
    if (maxreg + 1 > kMaxRegisters) c->Fail(p.line_defined, "register overflow(too many local variables)");
    p.num_used_registers = static_cast<uint8_t>(maxreg + 1);
  }

  // ------------------------------------------------------------ statements

  static bool OnlyLabelsAfter(const ast::StmtList& stmts, size_t i) {
    for (size_t j = i + 1; j < stmts.size(); j++) {
      if (stmts[j]->kind != StmtKind::kLabel) return false;
    }
    return true;
  }

  void CompileChunk(FuncContext* c, ast::StmtList& stmts, bool until_follows) {
    for (size_t i = 0; i < stmts.size(); i++) {
      bool last = !until_follows && OnlyLabelsAfter(stmts, i);
      CompileStmt(c, stmts[i], last);
    }
  }

  void CompileBlock(FuncContext* c, ast::StmtList& stmts) {
    if (stmts.empty()) return;
    c->EnterBlockLines(0, sline(stmts.front()), eline(stmts.back()));
    for (size_t i = 0; i < stmts.size(); i++) CompileStmt(c, stmts[i], OnlyLabelsAfter(stmts, i));
    c->LeaveBlock();
  }

  void CompileStmt(FuncContext* c, Stmt* s, bool is_last) {
    Depth d(this, c, sline(s));
    switch (s->kind) {
      case StmtKind::kAssign: CompileAssignStmt(c, static_cast<ast::AssignStmt*>(s)); break;
      case StmtKind::kLocalAssign: CompileLocalAssignStmt(c, static_cast<ast::LocalAssignStmt*>(s)); break;
      case StmtKind::kFuncCall:
        CompileExpr(c, c->RegTop(), static_cast<ast::FuncCallStmt*>(s)->expr, EcNone(-1));
        break;
      case StmtKind::kDoBlock:
        c->EnterBlock(0, s);
        CompileChunk(c, static_cast<ast::DoBlockStmt*>(s)->stmts, false);
        c->LeaveBlock();
        break;
      case StmtKind::kWhile: CompileWhileStmt(c, static_cast<ast::WhileStmt*>(s)); break;
      case StmtKind::kRepeat: CompileRepeatStmt(c, static_cast<ast::RepeatStmt*>(s)); break;
      case StmtKind::kIf: CompileIfStmt(c, static_cast<ast::IfStmt*>(s)); break;
      case StmtKind::kNumberFor: CompileNumberForStmt(c, static_cast<ast::NumberForStmt*>(s)); break;
      case StmtKind::kGenericFor: CompileGenericForStmt(c, static_cast<ast::GenericForStmt*>(s)); break;
      case StmtKind::kFuncDef: CompileFuncDefStmt(c, static_cast<ast::FuncDefStmt*>(s)); break;
      case StmtKind::kReturn: CompileReturnStmt(c, static_cast<ast::ReturnStmt*>(s)); break;
      case StmtKind::kBreak: CompileBreakStmt(c, s); break;
      case StmtKind::kLabel: CompileLabelStmt(c, static_cast<ast::LabelStmt*>(s), is_last); break;
      case StmtKind::kGoto: CompileGotoStmt(c, static_cast<ast::GotoStmt*>(s)); break;
    }
  }

  void CompileLabelStmt(FuncContext* c, ast::LabelStmt* s, bool is_last) {
    GotoLabelDesc label{c->NewLabel(), s->name, c->code.LastPC(), sline(s), c->BlockLocalVarsCount()};
    auto it = c->block->labels.find(s->name);
    if (it != c->block->labels.end()) {
      c->Fail(sline(s) + 1, fmt::format("label '{}' already defined on line {}", s->name, it->second.line));
    }
    c->SetLabelPc(label.id, label.pc);
    if (is_last) label.num_active_local_vars = c->block->parent == nullptr ? 0 : c->block->parent->LocalVarsCount();
    c->block->labels[s->name] = label;
    c->ResolveForwardGoto(label);
  }

  void CompileGotoStmt(FuncContext* c, ast::GotoStmt* s) {
    int n = c->BlockLocalVarsCount();
    c->code.AddABC(OP_CLOSE, n, 0, 0, sline(s));
    c->code.AddASbx(OP_JMP, 0, 0, sline(s));
    GotoLabelDesc g{-1, s->label, c->code.LastPC(), sline(s), n};
    int k = c->gotos_count;
    c->AddUnresolvedGoto(g);
    c->FindLabel(c->block, g, k);
  }

  void CompileAssignStmtLeft(FuncContext* c, ast::AssignStmt* s, int* reg, std::vector<AssignContext>* acs) {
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

  void CompileAssignStmtRight(FuncContext* c, ast::AssignStmt* s, int* reg, std::vector<AssignContext>* acs) {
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
        int varargopt = static_cast<int>(lennames - namesassigned - 1);
        ExpContext ec{ecNone, kRegNotDefined, varargopt};
        int regstart = *reg;
        int reginc = CompileExpr(c, *reg, e, &ec);
        *reg += reginc;
        for (size_t i = namesassigned; i < namesassigned + static_cast<size_t>(varargopt) + 1; i++) {
          (*acs)[i].needmove = true;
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
    int rightreg = *reg - 1;
    for (size_t i = lennames; i < lenexprs; i++) {
      int varargopt = i == lenexprs - 1 ? -1 : 0;
      *reg += CompileExpr(c, *reg, s->rhs[i], EcNone(varargopt));
    }
    value_reg_ = rightreg;
  }

  void CompileAssignStmt(FuncContext* c, ast::AssignStmt* s) {
    int reg = c->RegTop();
    std::vector<AssignContext> acs;
    CompileAssignStmtLeft(c, s, &reg, &acs);
    CompileAssignStmtRight(c, s, &reg, &acs);
    int v = value_reg_;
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
          if (!IsK(ac.valuerk) && ac.valuerk >= c->RegTop()) v--;
          break;
        }
        default:
          break;
      }
    }
  }

  void CompileRegAssignment(FuncContext* c, const std::vector<std::string>& names, ast::ExprList& exprs, int reg,
                            int nvars, int line) {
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

  void CompileLocalAssignStmt(FuncContext* c, ast::LocalAssignStmt* s) {
    int reg = c->RegTop();
    if (s->names.size() == 1 && s->exprs.size() == 1 && s->exprs[0]->kind == ExprKind::kFunction) {
      int r = c->RegisterLocalVar(s->names[0]);
      CompileRegAssignment(c, s->names, s->exprs, r, 1, sline(s));
      return;
    }
    CompileRegAssignment(c, s->names, s->exprs, reg, static_cast<int>(s->names.size()), sline(s));
    for (const auto& n : s->names) c->RegisterLocalVar(n);
  }

  void CompileReturnStmt(FuncContext* c, ast::ReturnStmt* s) {
    int reg = c->RegTop();
    if (s->exprs.size() == 1) {
      Expr* e = s->exprs[0];
      if (e->kind == ExprKind::kIdent) {
        int idx = c->FindLocalVar(static_cast<ast::IdentExpr*>(e)->value);
        if (idx > -1) {
          c->code.AddABC(OP_RETURN, idx, 2, 0, sline(s));
          return;
        }
      }
      if (e->kind == ExprKind::kFuncCall) {
        if (static_cast<ast::FuncCallExpr*>(e)->adjust_ret) {
          CompileExpr(c, reg, e, EcNone(0));
        } else {
          CompileExpr(c, reg, e, EcNone(-2));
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
    int count = multi ? 0 : static_cast<int>(s->exprs.size()) + 1;
    c->code.AddABC(OP_RETURN, reg, count, 0, sline(s));
  }

  void CompileBranchCondition(FuncContext* c, int reg, Expr* e, int thenlabel, int elselabel, bool hasnextcond) {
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
        if (!hasnextcond) return;
        break;
      case ExprKind::kUnaryNot:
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

  // An elseif is an if nested in the else part; the chain is walked in a
  // loop so that a long one is neither deep recursion nor counted as
  // nesting. The else block of one if holds nothing but the next if, so
  // leaving that block out changes no scope.
  void CompileIfStmt(FuncContext* c, ast::IfStmt* s) {
    int endlabel = c->NewLabel();
    bool jumped = false;
    for (;;) {
      int thenlabel = c->NewLabel(), elselabel = c->NewLabel();
      CompileBranchCondition(c, c->RegTop(), s->condition, thenlabel, elselabel, false);
      c->SetLabelPc(thenlabel, c->code.LastPC());
      CompileBlock(c, s->then);
      if (!s->els.empty()) {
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

  void CompileWhileStmt(FuncContext* c, ast::WhileStmt* s) {
    int thenlabel = c->NewLabel(), elselabel = c->NewLabel(), condlabel = c->NewLabel();
    c->SetLabelPc(condlabel, c->code.LastPC());
    CompileBranchCondition(c, c->RegTop(), s->condition, thenlabel, elselabel, false);
    c->SetLabelPc(thenlabel, c->code.LastPC());
    c->EnterBlock(elselabel, s);
    CompileChunk(c, s->stmts, false);
    c->CloseUpvalues();
    c->code.AddASbx(OP_JMP, 0, condlabel, eline(s));
    c->LeaveBlock();
    c->SetLabelPc(elselabel, c->code.LastPC());
  }

  void CompileRepeatStmt(FuncContext* c, ast::RepeatStmt* s) {
    int initlabel = c->NewLabel(), thenlabel = c->NewLabel(), elselabel = c->NewLabel();
    c->SetLabelPc(initlabel, c->code.LastPC());
    c->SetLabelPc(elselabel, c->code.LastPC());
    c->EnterBlock(thenlabel, s);
    CompileChunk(c, s->stmts, true);
    CompileBranchCondition(c, c->RegTop(), s->condition, thenlabel, elselabel, false);
    c->SetLabelPc(thenlabel, c->code.LastPC());
    int n = c->LeaveBlock();
    if (n > -1) {
      int label = c->NewLabel();
      c->code.AddASbx(OP_JMP, 0, label, eline(s));
      c->SetLabelPc(elselabel, c->code.LastPC());
      c->code.AddABC(OP_CLOSE, n, 0, 0, eline(s));
      c->code.AddASbx(OP_JMP, 0, initlabel, eline(s));
      c->SetLabelPc(label, c->code.LastPC());
    }
  }

  void CompileBreakStmt(FuncContext* c, Stmt* s) {
    bool close = false;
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

  void CompileFuncDefStmt(FuncContext* c, ast::FuncDefStmt* s) {
    if (s->name.func != nullptr) {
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
    CompileExpr(c, reg, s->func, &kMethod);
    c->code.AddABC(OP_SETTABLE, treg, kreg, reg, sline(s->name.receiver));
  }

  void CompileNumberForStmt(FuncContext* c, ast::NumberForStmt* s) {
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
    c->LeaveBlock();
    int flpc = c->code.LastPC() + 1;
    c->code.AddASbx(OP_FORLOOP, index, bodypc - flpc - 1, sline(s));
    c->SetLabelPc(endlabel, c->code.LastPC());
    c->code.SetSbx(bodypc - 1, flpc - bodypc);
  }

  void CompileGenericForStmt(FuncContext* c, ast::GenericForStmt* s) {
    int endlabel = c->NewLabel(), bodylabel = c->NewLabel(), fllabel = c->NewLabel();
    c->EnterBlock(endlabel, s);
    int rgen = c->RegisterLocalVar("(for generator)");
    c->RegisterLocalVar("(for state)");
    c->RegisterLocalVar("(for control)");
    CompileRegAssignment(c, s->names, s->exprs, rgen, 3, sline(s));
    c->code.AddASbx(OP_JMP, 0, fllabel, sline(s));
    for (const auto& n : s->names) c->RegisterLocalVar(n);
    c->SetLabelPc(bodylabel, c->code.LastPC());
    CompileChunk(c, s->stmts, false);
    c->LeaveBlock();
    c->SetLabelPc(fllabel, c->code.LastPC());
    c->code.AddABC(OP_TFORLOOP, rgen, 0, static_cast<int>(s->names.size()), sline(s));
    c->code.AddASbx(OP_JMP, 0, bodylabel, sline(s));
    c->SetLabelPc(endlabel, c->code.LastPC());
  }

  // ------------------------------------------------------------ expressions

  void CompileExprWithPropagation(FuncContext* c, Expr* e, int* reg, int* save, bool kmv) {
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

  static bool LNumberValue(Expr* e, double* out) {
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

  // The arithmetic nodes down the left side of e ((a + b) - c has two), e
  // first. A long left-nested chain is one level of nesting: it is folded
  // and compiled in loops over this list, not by recursion.
  static std::vector<ast::ArithmeticOpExpr*> ArithSpine(Expr* e) {
    std::vector<ast::ArithmeticOpExpr*> spine;
    while (e->kind == ExprKind::kArithmeticOp) {
      auto* a = static_cast<ast::ArithmeticOpExpr*>(e);
      spine.push_back(a);
      e = a->lhs;
    }
    return spine;
  }

  static double FoldOp(const std::string& op, double l, double r) {
    if (op == "+") return l + r;
    if (op == "-") return l - r;
    if (op == "*") return l * r;
    if (op == "/") return l / r;
    if (op == "%") return LuaModulo(l, r);
    if (op == "^") return std::pow(l, r);
    throw InternalFault("unknown binop: " + op);
  }

  // Folds the spine from the bottom up; returns how many of its nodes,
  // counted from the bottom, fold to a constant, with the value of the
  // highest of them.
  size_t FoldSpine(FuncContext* c, const std::vector<ast::ArithmeticOpExpr*>& spine, double* value) {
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

  Expr* ConstFold(FuncContext* c, Expr* e) {
    Depth d(this, c, sline(e));
    if (e->kind == ExprKind::kArithmeticOp) {
      auto spine = ArithSpine(e);
      double v;
      if (FoldSpine(c, spine, &v) < spine.size()) return e;
      return arena.New<ConstLValueExpr>(v);
    }
    if (e->kind == ExprKind::kUnaryMinus) {
      auto* u = static_cast<ast::UnaryOpExpr*>(e);
      u->expr = ConstFold(c, u->expr);
      double v;
      if (LNumberValue(u->expr, &v)) return arena.New<ConstLValueExpr>(-v);
      return e;
    }
    return e;
  }

  int CompileExpr(FuncContext* c, int reg, Expr* e, const ExpContext* ec) {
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
          case ecGlobal: code.AddABx(OP_GETGLOBAL, reg, c->ConstString(name), line); break;
          case ecUpvalue: code.AddABC(OP_GETUPVAL, reg, c->upvalues.RegisterUnique(name), 0, line); break;
          default: code.AddABC(OP_MOVE, reg, c->FindLocalVar(name), 0, line); break;
        }
        return 1;
      }
      case ExprKind::kComma3: {
        if (c->proto->is_var_arg == 0) c->Fail(line, "cannot use '...' outside a vararg function");
        c->proto->is_var_arg &= static_cast<uint8_t>(~kVarArgNeedsArg);
        code.AddABC(OP_VARARG, reg, ec->varargopt + 2, 0, line);
        if (c->RegTop() > reg + 2 + ec->varargopt || ec->varargopt < -1) return 0;
        return ec->varargopt + 1;
      }
      case ExprKind::kAttrGet: {
        auto* ag = static_cast<ast::AttrGetExpr*>(e);
        int a = reg;
        int b = reg;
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
        CompileClosure(c, reg, static_cast<ast::FunctionExpr*>(e), ec->ctype == ecMethod ? ec : EcNone(0));
        return 1;
    }
    throw InternalFault("expr not implemented.");
  }

  static int FloatByte(int x) {
    if (x < 8) return x;
    int e = 0;
    while (x >= 16) {
      x = (x + 1) >> 1;
      e++;
    }
    return ((e + 1) << 3) | (x - 8);
  }

  void CompileTableExpr(FuncContext* c, int reg, ast::TableExpr* t) {
    CodeStore& code = c->code;
    int tablereg = reg;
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
          CompileExpr(c, reg, f.value, EcNone(-2));
          multi = true;
        } else {
          reg += CompileExpr(c, reg, f.value, EcNone(0));
          arraycount++;
        }
        line = sline(f.value);
      }
      bool flush = multi || (f.key == nullptr && arraycount > 0 && arraycount % kFieldsPerFlush == 0) ||
                   (last && arraycount % kFieldsPerFlush != 0);
      if (flush) {
        reg = base;
        int num = multi ? 0 : (arraycount % kFieldsPerFlush == 0 ? kFieldsPerFlush : arraycount % kFieldsPerFlush);
        int batch = multi ? arraycount / kFieldsPerFlush + 1 : (arraycount - 1) / kFieldsPerFlush + 1;
        if (batch <= 511) {
          code.AddABC(OP_SETLIST, tablereg, num, batch, line);
        } else {
          code.AddABC(OP_SETLIST, tablereg, num, 0, line);
          code.Add(static_cast<uint32_t>(batch), line);
        }
      }
    }
    code.SetB(pc, FloatByte(arraycount));
    code.SetC(pc, FloatByte(static_cast<int>(nfields) - arraycount));
  }

  static int ArithOpcode(const std::string& op) {
    if (op == "+") return OP_ADD;
    if (op == "-") return OP_SUB;
    if (op == "*") return OP_MUL;
    if (op == "/") return OP_DIV;
    if (op == "%") return OP_MOD;
    if (op == "^") return OP_POW;
    throw InternalFault("unknown binop: " + op);
  }

  // Compiles a left-nested arithmetic chain bottom-up in a loop. The code is
  // what the recursion over the left operands gives: each step's left value
  // is the previous step's result in register reg, and a constant-folded
  // bottom part is loaded as one constant.
  void CompileArithmeticOpExpr(FuncContext* c, int reg, ast::ArithmeticOpExpr* e) {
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

  void CompileStringConcatOpExpr(FuncContext* c, int reg, ast::StringConcatOpExpr* e) {
    int crange = 1;
    for (Expr* cur = e->rhs; cur->kind == ExprKind::kStringConcatOp;
         cur = static_cast<ast::StringConcatOpExpr*>(cur)->rhs) {
      crange++;
    }
    int a = reg;
    int basereg = reg;
    reg += CompileExpr(c, reg, e->lhs, EcNone(0));
    reg += CompileExpr(c, reg, e->rhs, EcNone(0));
    for (int pc = c->code.LastPC(); pc != 0 && GetOpcode(c->code.At(pc)) == OP_CONCAT; pc--) c->code.Pop();
    c->code.AddABC(OP_CONCAT, a, basereg, basereg + crange, sline(e));
  }

  void CompileUnaryOpExpr(FuncContext* c, int reg, ast::UnaryOpExpr* e) {
    int a = reg;
    int b = reg;
    if (e->kind == ExprKind::kUnaryMinus) {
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

  void CompileRelationalOpExprAux(FuncContext* c, int reg, ast::RelationalOpExpr* e, int flip, int label) {
    int b = reg;
    CompileExprWithKMVPropagation(c, e->lhs, &reg, &b);
    int cc = reg;
    CompileExprWithKMVPropagation(c, e->rhs, &reg, &cc);
    int line = sline(e);
    const std::string& op = e->op;
    if (op == "<") c->code.AddABC(OP_LT, flip, b, cc, line);
    else if (op == ">") c->code.AddABC(OP_LT, flip, cc, b, line);
    else if (op == "<=") c->code.AddABC(OP_LE, flip, b, cc, line);
    else if (op == ">=") c->code.AddABC(OP_LE, flip, cc, b, line);
    else if (op == "==") c->code.AddABC(OP_EQ, flip, b, cc, line);
    else if (op == "~=") c->code.AddABC(OP_EQ, 1 - flip, b, cc, line);
    c->code.AddASbx(OP_JMP, 0, label, line);
  }

  void CompileRelationalOpExpr(FuncContext* c, int reg, ast::RelationalOpExpr* e) {
    int label = c->NewLabel();
    CompileRelationalOpExprAux(c, reg, e, 1, label);
    c->code.AddABC(OP_LOADBOOL, reg, 0, 1, sline(e));
    c->SetLabelPc(label, c->code.LastPC());
    c->code.AddABC(OP_LOADBOOL, reg, 1, 0, sline(e));
  }

  struct Labels {
    int t, f, e;
    bool used;
  };

  // The operands of a left-nested run of one logical operator (a or b or
  // c parses as ((a or b) or c)), in evaluation order. Compiling them in a
  // loop keeps a long chain off the machine stack and out of the nesting
  // count; it emits the same code as the recursion over the left operands.
  static std::vector<Expr*> ChainOperands(ast::LogicalOpExpr* e) {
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

  void CompileLogicalChain(FuncContext* c, int reg, ast::LogicalOpExpr* e, const ExpContext* ec, int thenlabel,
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

  void CompileLogicalOpExpr(FuncContext* c, int reg, ast::LogicalOpExpr* e, const ExpContext* ec) {
    Labels lb{c->NewLabel(), c->NewLabel(), c->NewLabel(), false};
    CompileLogicalChain(c, reg, e, ec, lb.e, lb.e, false, &lb);
    if (lb.used) {
      c->SetLabelPc(lb.f, c->code.LastPC());
      c->code.AddABC(OP_LOADBOOL, reg, 0, 1, sline(e));
      c->SetLabelPc(lb.t, c->code.LastPC());
      c->code.AddABC(OP_LOADBOOL, reg, 1, 0, sline(e));
    }
    uint32_t last = c->code.Last();
    if (c->code.pc() > 0 && GetOpcode(last) == OP_JMP && GetArgSbx(last) == lb.e) c->code.Pop();
    c->SetLabelPc(lb.e, c->code.LastPC());
  }

  void CompileLogicalOpExprAux(FuncContext* c, int reg, Expr* e, const ExpContext* ec, int thenlabel,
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
      ExpContext sub{ec->ctype, reg, ec->varargopt};
      CompileExpr(c, reg, e, &sub);
    }
    code.AddASbx(OP_JMP, 0, jumplabel, line);
  }

  // Calls whose callee or receiver is itself a call (o:a():b(), f()()) form
  // a chain that is compiled innermost first in a loop: every call of the
  // chain uses the same base register, where the previous call left the
  // value the next one calls or indexes.
  int CompileFuncCallExpr(FuncContext* c, int reg, ast::FuncCallExpr* e, const ExpContext* ec) {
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

  // One call of a chain; inner_inc >= 0 says the callee or receiver, a call,
  // is already compiled into reg with that many results.
  int CompileOneCall(FuncContext* c, int reg, ast::FuncCallExpr* e, const ExpContext* ec, int inner_inc) {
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
    int b = islastvararg ? 0 : argc + 1;
    c->code.AddABC(OP_CALL, funcreg, b, ec->varargopt + 2, line);
    c->proto->dbg_calls.push_back({name, c->code.LastPC()});
    if (c->RegTop() > funcreg + 2 + ec->varargopt || ec->varargopt < -1) return 0;
    return ec->varargopt + 1;
  }

 private:
  int value_reg_ = 0;
};

}  // namespace

std::variant<std::shared_ptr<FunctionProto>, CompileError> Compile(ast::StmtList& chunk, const std::string& name) {
  Compiler comp;
  ast::FunctionExpr main;
  main.parlist.has_vargs = true;
  main.stmts = chunk;
  main.SetLine(0);
  if (!chunk.empty()) main.SetLastLine(eline(chunk.back()) + 1);
  FuncContext ctx(name, nullptr);
  try {
    comp.CompileFunctionExpr(&ctx, &main, &kNone0);
  } catch (CompileFailure& f) {
    return f.err;
  }
  return ctx.proto;
}

}  // namespace kivo::luavm
