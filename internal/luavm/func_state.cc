/*
 * Pools constants, gives locals their registers, opens and closes blocks, and binds gotos to
 * labels for one function. Blocks are chained through their parent pointers, and each one entered
 * places its locals from the current register top upwards. A goto waits under its number in
 * unresolved_gotos; when a block closes, its pending gotos take on the parent's local count and
 * are tried against the parent's labels.
 */
#include "internal/luavm/func_state.h"

namespace kivo::luavm::codegen {

// v must be a number or a string, as any other type would be compared through str(). NaN equals
// nothing, so each NaN takes a new slot.
int FuncContext::ConstIndex(const LValue& v) {
  for (size_t i = 0; i < proto->constants.size(); i++) {
    const LValue& c = proto->constants[i];
    if (c.type() != v.type()) continue;
    if (v.IsNumber() ? c.num() == v.num() : c.str()->view() == v.str()->view()) return static_cast<int>(i);
  }
  int idx = static_cast<int>(proto->constants.size());
  if (idx > kOpArgMaxBx) Fail(proto->line_defined, "too many constants");
  if (v.IsString()) {
    // v may wrap a short-lived object, such as ConstString's tmp, so the prototype keeps its own
    // copy; unique_ptr holds its address steady while owned_strings grows.
    proto->owned_strings.push_back(std::make_unique<LString>(v.str()->s()));
    proto->constants.push_back(LValue::Object(proto->owned_strings.back().get()));
  } else {
    proto->constants.push_back(v);
  }
  return idx;
}

int FuncContext::ConstString(const std::string& s) {
  for (size_t i = 0; i < proto->constants.size(); i++) {
    const LValue& c = proto->constants[i];
    if (c.IsString() && c.str()->view() == s) return static_cast<int>(i);
  }
  LString tmp(s);
  return ConstIndex(LValue::Object(&tmp));
}

int FuncContext::RegisterLocalVar(const std::string& name) {
  int r = block->local_vars.Register(name);
  proto->dbg_locals.push_back({name, code.pc(), 0});
  block->dbg_local_index.push_back(static_cast<int>(proto->dbg_locals.size()) - 1);
  SetRegTop(reg_top + 1);
  return r;
}

int FuncContext::FindLocalVar(const std::string& name, CodeBlock** where) const {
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

void FuncContext::EnterBlock(int break_label, const ast::Node* pos) {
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

int FuncContext::CloseUpvalues() {
  if (block->ref_upvalue) {
    int a = block->parent->local_vars.LastIndex();
    code.AddABC(OP_CLOSE, a, 0, 0, block->last_line);
    return a;
  }
  return -1;
}

int FuncContext::LeaveBlock() {
  // OP_CLOSE is emitted first so that the end_pc set by EndScope covers it, and gotos are handed
  // over while block is still the closing one.
  int closed = CloseUpvalues();
  EndScope();
  if (block->parent != nullptr) ResolveCurrentBlockGotosWithParentBlock();
  block = block->parent;
  SetRegTop(block->local_vars.LastIndex());
  return closed;
}

void FuncContext::ResolveGoto(const GotoLabelDesc& g, const GotoLabelDesc& label, int number) {
  // With 1 local active at the goto and 2 at the label, the jump would skip a declaration.
  if (g.num_active_local_vars < label.num_active_local_vars) {
    std::string local = block->local_vars.names.empty() ? "" : block->local_vars.names.back();
    Fail(label.line + 1,
         fmt::format("<goto {}> at line {} jumps into the scope of local '{}'", label.name, g.line, local));
  }
  code.SetSbx(g.pc, label.id);
  // This destroys the map entry, so callers pass g as a copy.
  unresolved_gotos.erase(number);
}

bool FuncContext::FindLabel(CodeBlock* b, GotoLabelDesc& g, int number) {
  auto it = b->labels.find(g.name);
  if (it == b->labels.end()) return false;
  const GotoLabelDesc& label = it->second;
  if (label.num_active_local_vars < g.num_active_local_vars && b->ref_upvalue) {
    // The instruction just before the jump must be one whose A takes a local count: from 5 locals
    // to a label with 2, A becomes 2.
    code.SetA(g.pc - 1, label.num_active_local_vars);
  }
  ResolveGoto(g, label, number);
  return true;
}

void FuncContext::ResolveForwardGoto(const GotoLabelDesc& label) {
  for (int i = block->first_goto_index; i < gotos_count; i++) {
    auto it = unresolved_gotos.find(i);
    if (it != unresolved_gotos.end() && it->second.name == label.name) {
      GotoLabelDesc g = it->second;
      ResolveGoto(g, label, i);
    }
  }
}

void FuncContext::ResolveCurrentBlockGotosWithParentBlock() {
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
    // If the parent has no such label yet, the goto stays pending for a later label there or for
    // the next block out.
    FindLabel(block->parent, copy, i);
  }
}

}  // namespace kivo::luavm::codegen
