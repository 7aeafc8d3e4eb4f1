// The compiler: syntax trees to function prototypes.
//
// One pass per function emits code with symbolic jump labels; a final pass
// resolves them, shortens jump chains, merges runs of moves and computes
// the register window. Nested functions are compiled depth first.
//
// The compiler recurses over the tree's real nesting; every level counts
// against kMaxSyntaxDepth so that deeply nested source fails with a compile
// error instead of exhausting the machine stack (a crash comes near 5,000
// levels). Flat chains that the grammar nests (elseif, runs of and/or,
// left-nested arithmetic, calls of calls) are compiled in loops and count
// as one level, so their length is bounded only by the source size.
//
// Thread-safety: one compilation runs on one thread and shares nothing.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "internal/luavm/ast/ast.h"
#include "internal/luavm/proto.h"

namespace kivo::luavm {

inline constexpr int kMaxRegisters = 200;
inline constexpr int kMaxSyntaxDepth = 200;

struct CompileError {
  std::string source;
  int line = 0;
  std::string message;
  // "compile error near line(L) SOURCE: MESSAGE"
  std::string Text() const;
};

// Compiles a chunk's statements (the tree may be completed in place).
std::variant<std::shared_ptr<FunctionProto>, CompileError> Compile(ast::StmtList& chunk, const std::string& name);

}  // namespace kivo::luavm
